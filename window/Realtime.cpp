/*
 * Gets real-time scheduling for the pulse thread, first directly through the host and, where that
 * is refused, by asking RealtimeKit over the system bus. The code of the first refusal is carried
 * along, so a later failure line can report both attempts. The early exits call said before the
 * function returns; the bus answer reaches it later, from the event loop.
 */
#include "Realtime.h"

#include "monitor/EventLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <cstring>
#include <sys/resource.h>

namespace {

// RealtimeKit grants only a process that bounds its real-time CPU time: past
// this much without blocking, the kernel stops it. The pulse blocks at every
// tick after microseconds of work.
constexpr rlim_t RealtimeCpuUs = 200000;

} // namespace

void requestPulseRealtime(MonitorHost& host, QObject* context,
                          std::function<void(bool, std::string)> said) {
    const int refused = host.requestRealtime();
    if (refused == 0) {
        said(true, eventText::realtimeGranted());
        return;
    }
    const long tid = host.pulseThreadId();
    QDBusConnection bus = QDBusConnection::systemBus();
    rlimit limit{RealtimeCpuUs, RealtimeCpuUs};
    // The checks run in this order so that the limit, which holds for the whole process, is set
    // only when there is a thread to name and a bus to ask. Without privileges a lowered hard
    // limit cannot be raised again.
    if (tid == 0 || !bus.isConnected() || ::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        said(false, eventText::realtimeRefused(refused));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.RealtimeKit1"),
        QStringLiteral("/org/freedesktop/RealtimeKit1"),
        QStringLiteral("org.freedesktop.RealtimeKit1"), QStringLiteral("MakeThreadRealtime"));
    // The method takes a uint64 and a uint32; the casts fix the types that go on the wire.
    call.setArguments({QVariant::fromValue(static_cast<quint64>(tid)),
                       QVariant::fromValue(static_cast<quint32>(MonitorHost::RealtimePriority))});
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [said, refused](QDBusPendingCallWatcher* w) {
                         const QDBusMessage reply = w->reply();
                         w->deleteLater();
                         if (reply.type() == QDBusMessage::ReplyMessage) {
                             said(true, eventText::realtimeGranted("RealtimeKit"));
                             return;
                         }
                         said(false,
                              eventText::realtimeRefused(
                                  refused, "; RealtimeKit: " + reply.errorMessage().toStdString()));
                     });
}
