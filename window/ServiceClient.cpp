/*
 * Follows one service on the system bus and keeps a local copy of its properties for a listener.
 * Once a connection is attached, ownerChanged drives everything: a new owner leads to a GetAll,
 * whose answer fills m_state and gives serviceShown, and from then on PropertiesChanged signals
 * update that copy. When the owner goes or is replaced, the copy is dropped first. Requests to the
 * service need a connection and a known owner, but not a fetched state.
 */
#include "ServiceClient.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>

#include <thread>

namespace {

constexpr char PropertiesInterface[] = "org.freedesktop.DBus.Properties";

// One property into the state; what this program does not know is left.
void take(bus::State& s, const QString& name, const QVariant& value) {
    // Names are matched exactly, and a value of another type is converted by QVariant, which gives
    // zero, false or an empty string where it cannot.
    if (name == QLatin1String("State"))
        s.state = value.toString().toStdString();
    else if (name == QLatin1String("StatusText"))
        s.statusText = value.toString().toStdString();
    else if (name == QLatin1String("Port"))
        s.port = value.toInt();
    else if (name == QLatin1String("Device"))
        s.device = value.toString().toStdString();
    else if (name == QLatin1String("PulseLength"))
        s.pulseLength = value.toUInt();
    else if (name == QLatin1String("PortFailure"))
        s.portFailure = value.toString().toStdString();
    else if (name == QLatin1String("Dtr"))
        s.dtr = value.toBool();
    else if (name == QLatin1String("Dsr"))
        s.dsr = value.toBool();
    else if (name == QLatin1String("AlarmsTotal"))
        s.alarmsTotal = value.toULongLong();
    else if (name == QLatin1String("PulsesTotal"))
        s.pulsesTotal = value.toULongLong();
    else if (name == QLatin1String("Since"))
        s.since = value.toULongLong();
}

QDBusMessage call(const char* method) {
    return QDBusMessage::createMethodCall(bus::ServiceName, bus::ObjectPath, bus::Interface,
                                          method);
}

} // namespace

ServiceClient::ServiceClient(Listener& listener, QObject* parent)
    : QObject(parent), m_listener(listener) {
    // The thread may outlive this object, so it carries a guarded pointer in place of this.
    QPointer<ServiceClient> self(this);
    // connectToBus waits for the bus's answer; the window must not.
    std::thread([self] {
        const QDBusConnection connection =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, "tikovar-system-bus");
        if (!connection.isConnected())
            return;
        // Back to the application's thread, the only place where self is tested and used: a client
        // destroyed while the connection was being made is passed over.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, connection] {
                if (self)
                    self->attach(connection);
            },
            Qt::QueuedConnection);
    }).detach();
}

ServiceClient::ServiceClient(Listener& listener, const QDBusConnection& connection, QObject* parent)
    : QObject(parent), m_listener(listener) {
    attach(connection);
}

ServiceClient::~ServiceClient() = default;

void ServiceClient::attach(const QDBusConnection& connection) {
    m_bus = connection;
    m_watcher = new QDBusServiceWatcher(bus::ServiceName, *m_bus,
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ownerChanged(owner); });
    // The owner watcher and this subscription are both set up before GetNameOwner is sent, so a
    // service that starts between the question and its answer is not missed.
    m_bus->connect(bus::ServiceName, bus::ObjectPath, PropertiesInterface, "PropertiesChanged",
                   this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // Whether it is there already.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
    ask << QString::fromLatin1(bus::ServiceName);
    auto* pending = new QDBusPendingCallWatcher(m_bus->asyncCall(ask), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QString> reply = *w;
        // An error means that nobody has the name yet, and the watcher will report whoever takes
        // it. If m_owner is already filled, the watcher was quicker and this answer adds nothing.
        if (!reply.isError() && m_owner.isEmpty())
            ownerChanged(reply.value());
    });
}

// An empty owner means the service has left. A change straight from :1.20 to :1.31 counts as a
// departure and an arrival: the old state goes, then the new owner is asked for its own.
void ServiceClient::ownerChanged(const QString& owner) {
    if (owner == m_owner)
        return;
    m_owner = owner;
    // Makes answers still on their way stale. A GetAll sent at generation 1 whose answer comes
    // after a restart, at generation 2, is dropped in fetch.
    ++m_generation;
    // serviceGone is told only to a listener that had serviceShown before, and m_state is already
    // empty when it runs.
    if (m_state) {
        m_state.reset();
        m_listener.serviceGone();
    }
    if (!owner.isEmpty()) {
        fetch();
        sendWatch();
    }
}

void ServiceClient::fetch() {
    QDBusMessage ask = QDBusMessage::createMethodCall(bus::ServiceName, bus::ObjectPath,
                                                      PropertiesInterface, "GetAll");
    ask << QString::fromLatin1(bus::Interface);
    auto* pending = new QDBusPendingCallWatcher(m_bus->asyncCall(ask), this);
    const quint64 generation = m_generation;
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QVariantMap> reply = *w;
                // After an error m_state stays empty and change signals are ignored; the next
                // GetAll goes out only when the owner changes.
                if (reply.isError() || generation != m_generation || m_owner.isEmpty())
                    return;
                // Starts from a fresh state, so a property the service leaves out keeps its
                // default and not an older value.
                bus::State s;
                const QVariantMap values = reply.value();
                for (auto it = values.cbegin(); it != values.cend(); ++it)
                    take(s, it.key(), it.value());
                m_state = s;
                m_listener.serviceShown(s);
            });
}

void ServiceClient::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList&) {
    // Until GetAll has answered, its answer is the newer truth.
    if (interface != QLatin1String(bus::Interface) || !m_state)
        return;
    // Overwrites just the properties the signal names; the others keep their last values, which is
    // how the listener still gets a whole state.
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        take(*m_state, it.key(), it.value());
    m_listener.serviceChanged(*m_state);
}

void ServiceClient::watchLines(bool watch) {
    if (watch == m_watchLines)
        return;
    // The wish is stored even with no service there; ownerChanged sends it to each new owner,
    // which cannot know what an earlier one was told.
    m_watchLines = watch;
    sendWatch();
}

void ServiceClient::sendWatch() {
    if (!m_bus || m_owner.isEmpty())
        return;
    QDBusMessage ask = call("WatchLines");
    ask << m_watchLines;
    m_bus->asyncCall(ask);
}

void ServiceClient::apply(int port, unsigned pulseMs, bool saveAsDefault, Reply reply) {
    // Here the reply runs inside this call, before apply returns; otherwise it comes later from
    // the event loop. Callers must cope with both.
    if (!m_bus || m_owner.isEmpty()) {
        reply({bus::ErrorFailed, "The Tikovar service is not on the system bus."});
        return;
    }
    QDBusMessage ask = call(saveAsDefault ? "SaveAsDefault" : "Apply");
    ask << port << pulseMs;
    // polkit may ask the user for a password through the session's agent.
    ask.setInteractiveAuthorizationAllowed(true);
    // The watcher is a child of this object, so if the client is destroyed first, the reply is
    // never called.
    auto* pending = new QDBusPendingCallWatcher(m_bus->asyncCall(ask, MethodTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [reply = std::move(reply)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QString> answer = *w;
                // An empty first field marks success, with the service's text in the second. A
                // timeout, a refusal or an answer of the wrong type comes through as an error name
                // and message.
                if (answer.isError())
                    reply({answer.error().name().toStdString(),
                           answer.error().message().toStdString()});
                else
                    reply({{}, answer.value().toStdString()});
            });
}
