/*
 * Keeps one desktop notification in step with the latest state of the monitor. event() records in
 * m_want what should be on screen, and pursue() sends a call when that differs from m_shown. The
 * answer updates m_shown and runs pursue() again, until both agree. While a call is in flight or a
 * failed one rests, new events just overwrite m_want, so states in between are never sent. Clicks
 * come back through the ActionInvoked signal.
 */
#include "DesktopNotifier.h"

#include "Texts.h"
#include "monitor/StatusTexts.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

#include <chrono>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
// The action a click on the notification's body invokes.
const QString DefaultAction = QStringLiteral("default");

} // namespace

DesktopNotifier::DesktopNotifier(Transport transport, tk::Clock& clock, QObject* parent)
    : QObject(parent), m_transport(std::move(transport)), m_clock(clock), m_rest(clock, [this] {
          // Stopped first, because pursue() returns at once while this timer is active.
          m_rest.stop();
          pursue();
      }) {}

std::unique_ptr<DesktopNotifier> DesktopNotifier::forSessionBus(tk::Clock& clock) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return nullptr;
    // Built without a transport, since the transport needs the finished object as the owner of its
    // watchers.
    auto notifier = std::make_unique<DesktopNotifier>(nullptr, clock);
    QObject* owner = notifier.get();
    bus.connect(Service, Path, Service, QStringLiteral("ActionInvoked"), owner,
                SLOT(onActionInvoked(uint, QString)));
    notifier->m_transport = [bus, owner](const Call& call, std::function<void(quint32)> answer) {
        QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Service, call.method);
        message.setArguments(call.args);
        // As a child of the notifier the watcher dies with it, so a late reply cannot call answer
        // on a destroyed object.
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection(bus).asyncCall(message, CallTimeoutMs), owner);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                         [answer](QDBusPendingCallWatcher* w) {
                             const QDBusMessage reply = w->reply();
                             // Stays 0 for an error, a timeout or a reply without arguments.
                             // CloseNotification replies with none, so 0 does not mean failure
                             // there.
                             quint32 id = 0;
                             if (reply.type() == QDBusMessage::ReplyMessage &&
                                 !reply.arguments().isEmpty())
                                 id = reply.arguments().constFirst().toUInt();
                             // Deleted later because this runs inside the watcher's own signal.
                             w->deleteLater();
                             answer(id);
                         });
    };
    return notifier;
}

void DesktopNotifier::event(const Event& e) {
    switch (e.kind) {
    // The port is remembered here alone; the later OK text names the same one.
    case EventKind::Alarm:
        m_want = Want::Alarm;
        m_port = e.port;
        break;
    case EventKind::Ok:
        // Only an alarm that was shown has something to be replaced.
        if (m_want == Want::Alarm || m_shown == Want::Alarm)
            m_want = Want::Ok;
        break;
    // Apply (the port opened or not) and the end of the program.
    case EventKind::PortOpened:
    case EventKind::PortFailed:
    case EventKind::Stop:
        // Also cancels an alarm that is wanted but not yet sent.
        if (m_want == Want::Alarm || m_shown == Want::Alarm)
            m_want = Want::Nothing;
        break;
    default:
        return;
    }
    pursue();
}

// An m_id of 0 means there is no notification, so an id of 0 must not match it.
void DesktopNotifier::actionInvoked(quint32 id, const QString& action) {
    if (id != 0 && id == m_id && action == DefaultAction && m_activated)
        m_activated();
}

void DesktopNotifier::pursue() {
    if (m_inFlight || m_rest.isActive() || m_want == m_shown)
        return;
    Call call;
    // Copied, as m_want may change before the answer arrives.
    const Want target = m_want;
    if (target == Want::Nothing) {
        // Nothing was ever shown or it is already closed, so the states are made equal without a
        // call.
        if (m_id == 0) {
            m_shown = Want::Nothing;
            return;
        }
        call.method = QStringLiteral("CloseNotification");
        call.args = {QVariant::fromValue(m_id)};
    } else {
        const bool alarm = target == Want::Alarm;
        QVariantMap hints;
        // urgency: 1 normal, 2 critical
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(alarm ? 2 : 1)));
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(TIKOVAR_APP_ID));
        hints.insert(QStringLiteral("category"),
                     alarm ? QStringLiteral("device.error") : QStringLiteral("device"));
        const QString port = QString::fromLocal8Bit(m_port.c_str());
        const QString body = (alarm ? Texts::StatusHwMissing : Texts::StatusOk) +
                             (port.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(port));
        call.method = QStringLiteral("Notify");
        // Notify takes its arguments by position and exact type, hence the explicit integer types.
        // An m_id of 0 asks for a new notification, another value replaces that one. An expiry of
        // 0 keeps the alarm up; the OK goes after 10000 ms.
        call.args = QVariantList{Texts::AppTitle,
                                 QVariant::fromValue(m_id),
                                 alarm ? QStringLiteral("dialog-warning")
                                       : QStringLiteral("dialog-information"),
                                 Texts::AppTitle,
                                 body,
                                 QStringList{DefaultAction, Texts::MenuShow},
                                 QVariant(hints),
                                 QVariant::fromValue(qint32(alarm ? 0 : OkExpiresMs))};
    }
    // Set before the call, because a transport may answer before it returns; set afterwards, the
    // flag would stay true and block every later call.
    m_inFlight = true;
    const tk::Nanos sentAt = m_clock.now();
    m_transport(call, [this, target, sentAt](quint32 id) {
        m_inFlight = false;
        // After a close the id is forgotten whatever the reply. A failed Notify keeps the old id,
        // so the next attempt still replaces that notification.
        if (target == Want::Nothing) {
            m_id = 0;
        } else if (id != 0) {
            m_id = id;
        }
        // A server that did not answer showed nothing we know of.
        m_shown = id != 0 || target == Want::Nothing ? target : Want::Nothing;
        if (id == 0 && target != Want::Nothing) {
            const auto spentMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - sentAt);
            // An error after 20 ms rests for the remaining 4980 ms; a call that took the full 5000
            // ms to fail is followed up at once.
            if (spentMs.count() < CallTimeoutMs) {
                m_rest.setInterval(CallTimeoutMs - int(spentMs.count()));
                m_rest.start();
                return;
            }
        }
        // Picks up whatever event() asked for while this call was in flight.
        pursue();
    });
}
