#pragma once

#include "monitor/EventLog.h"
#include "toolkit/Timer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QDBusPendingCallWatcher;

// The alarm as a notification of the desktop (org.freedesktop.Notifications):
// critical and lasting while the alarm stands, replaced by "OK ..." when the
// echo is back, closed by Apply and by the end of the program. Every call is
// asynchronous and only one is in flight; a server that is slow, absent or
// gone costs nobody a wait, and what it missed is sent as the latest state.
// A call that fails is not sent again before CallTimeoutMs from its start: a
// bus with no server answers at once, and must not be asked in a loop.
// A click on the notification (its default action) brings the window up.
class DesktopNotifier final : public QObject {
    Q_OBJECT
public:
    // Sends one method call to the notification server; answer gets the reply's
    // first value as an id (0 on an error or no reply). Tests stand in for it.
    struct Call {
        QString method;
        QVariantList args;
    };
    using Transport = std::function<void(const Call&, std::function<void(quint32 id)> answer)>;

    DesktopNotifier(Transport transport, tk::Clock& clock, QObject* parent = nullptr);
    // The session bus; null where there is none.
    static std::unique_ptr<DesktopNotifier> forSessionBus(tk::Clock& clock);

    // The sink.
    void event(const Event& e);
    // What a click on the notification does.
    void setActivated(std::function<void()> activated) { m_activated = std::move(activated); }
    // The server's ActionInvoked signal: a notification of another program,
    // or one already replaced, is none of ours.
    void actionInvoked(quint32 id, const QString& action);

    static constexpr int OkExpiresMs = 10000;
    static constexpr int CallTimeoutMs = 5000;

private slots:
    void onActionInvoked(uint id, const QString& action) { actionInvoked(id, action); }

private:
    enum class Want { Nothing, Alarm, Ok };
    void pursue();

    Transport m_transport;
    std::function<void()> m_activated;
    tk::Clock& m_clock;
    // Runs while a failed call rests.
    tk::Timer m_rest;
    Want m_want = Want::Nothing;
    Want m_shown = Want::Nothing;
    std::string m_port;
    quint32 m_id = 0;
    bool m_inFlight = false;
};
