#pragma once

#include "monitor/BusInterface.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusServiceWatcher;

// The Tikovar service as the window sees it on the system bus: whether it is
// there, its state as it changes, and Apply / SaveAsDefault sent to it. Every
// call is asynchronous and the connection is made off the window's thread, so
// a bus or service that hangs never holds the window up.
class ServiceClient final : public QObject {
    Q_OBJECT
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The service came onto the bus, with its state as of then.
        virtual void serviceShown(const bus::State& state) = 0;
        // A change, with the whole state after it.
        virtual void serviceChanged(const bus::State& state) = 0;
        virtual void serviceGone() = 0;
    };
    using Reply = std::function<void(const bus::Outcome&)>;

    // Connects to the system bus on a thread of its own; nothing happens
    // until it is there.
    explicit ServiceClient(Listener& listener, QObject* parent = nullptr);
    // The connection the test gives.
    ServiceClient(Listener& listener, const QDBusConnection& connection, QObject* parent = nullptr);
    ~ServiceClient() override;

    bool serviceThere() const { return m_state.has_value(); }
    const std::optional<bus::State>& state() const { return m_state; }

    // While the LEDs show, the service sends the lines.
    void watchLines(bool watch);
    // "Použít" (saveAsDefault false) or "Použít jako default": the reply
    // comes once polkit and the service have answered.
    void apply(int port, unsigned pulseMs, bool saveAsDefault, Reply reply);

    // A password prompt may take a while.
    static constexpr int MethodTimeoutMs = 180'000;

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);

private:
    void attach(const QDBusConnection& connection);
    void ownerChanged(const QString& owner);
    void fetch();
    void sendWatch();

    Listener& m_listener;
    std::optional<QDBusConnection> m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    std::optional<bus::State> m_state;
    QString m_owner;
    bool m_watchLines = false;
    // Answers to a GetAll of a service that has gone since are dropped.
    quint64 m_generation = 0;
};
