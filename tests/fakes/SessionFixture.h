#pragma once

#include "fakes/CoreFixture.h"
#include "fakes/Waiting.h"
#include "monitor/MonitorSession.h"
#include "monitor/StatusTexts.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A front end that shows nothing and keeps what it was told: every call as
// one line, in order, and the latest status and state; the beeps with the
// moment each came.
struct RecordingView final : MonitorSession::View {
    using State = PulseMonitor::State;

    explicit RecordingView(const ManualClock& clock) : m_clock(clock) {}

    std::vector<std::string> told;
    QString status;
    std::optional<State> state;
    std::vector<std::int64_t> beeps;
    // The messages of the pulse's failures.
    std::vector<std::string> failures;

    // A new front end: nothing told yet.
    void clear() {
        told.clear();
        status.clear();
        state.reset();
        beeps.clear();
        failures.clear();
    }

    static std::string name(State s) {
        switch (s) {
        case State::Stopped:
            return "stopped";
        case State::Running:
            return "running";
        case State::Alarm:
            return "alarm";
        }
        return "?";
    }

    void showStatus(const QString& text) override {
        status = text;
        told.push_back("status " + text.toStdString());
    }
    void showState(State s) override {
        state = s;
        told.push_back("state " + name(s));
    }
    void showPortFailure(const QString& tip) override {
        told.push_back(tip.isEmpty() ? "tip cleared" : "tip " + tip.toStdString());
    }
    void showPulse(bool level, bool echoOk) override {
        told.push_back(std::string("pulse ") + (level ? "high" : "low") +
                       (echoOk ? " agreed" : " wrong"));
    }
    void beep() override {
        beeps.push_back(m_clock.ms());
        told.push_back("beep");
    }
    void attention() override { told.push_back("attention"); }
    void portAway(bool away) override { told.push_back(away ? "away" : "back"); }
    void pulseFailed(std::exception_ptr error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        } catch (...) {
            failures.push_back("?");
        }
        told.push_back("failed " + failures.back());
    }

private:
    const ManualClock& m_clock;
};

// The monitor's session with no front end around it, as both front ends run
// it: on virtual time, in a fresh working folder, telling a RecordingView.
struct SessionFixture : CoreFixture {
    using State = PulseMonitor::State;

    RecordingView view{clock};
    // What the next session's start is given.
    MonitorSession::StartOptions startOptions;
    std::unique_ptr<MonitorSession> session;

    ~SessionFixture() override { session.reset(); }

    // A session on COM1 with the given wiring, its settings file as it is.
    void start(Wiring wiring = Wiring::Looped) {
        lines.add(Com1, wiring).changes.clear();
        construct();
    }
    void construct() {
        session.reset();
        view.clear();
        session = std::make_unique<MonitorSession>(clock, makeHost(),
                                                   [this](const Event& e) { events.push_back(e); });
        session->setView(&view);
        session->start(startOptions);
    }

    // The start-up's held-back writes tried `times` times more, a second
    // apart: each try runs on a thread of its own, and what it did is taken in
    // from the event loop before the next is due.
    void retryHeldBack(int times) {
        for (int i = 0; i < times; ++i) {
            clock.advance(HeldBackWrites::RetryMs);
            ASSERT_TRUE(eventually([&] { return !session->heldBack()->writing(); }));
        }
    }

    // Runs the work where the monitor lives and waits for it.
    void call(const std::function<void(PulseMonitor&)>& work) { session->host().call(work); }
    PulseMonitor::Snapshot pulse() {
        PulseMonitor::Snapshot s;
        call([&](PulseMonitor& m) { s = m.snapshot(); });
        return s;
    }
    // Restarts monitoring at another pulse length, from the current moment.
    void restartAt(int pulseMs) {
        call([&](PulseMonitor& m) {
            m.stop();
            m.StartMonitoring(pulseMs);
        });
    }
    // A front end's LEDs turned on or off.
    void watchLines(bool watching) { session->host().shared().setLedsWanted(watching); }

    // The status as the session has it; the view was told the same.
    std::string status() const {
        EXPECT_EQ(view.status.toStdString(), session->status().toStdString());
        return session->status().toStdString();
    }
    // The state as the session has it, by name; the view, once told any, was
    // told the same.
    std::string state() const {
        const std::string now = RecordingView::name(session->state());
        if (view.state) {
            EXPECT_EQ(RecordingView::name(*view.state), now);
        }
        return now;
    }

    // The first moment at which the view is told of the alarm, scanning ms by ms.
    std::int64_t alarmTime(std::int64_t untilMs) {
        while (clock.ms() < untilMs) {
            clock.advance(1);
            if (view.state == State::Alarm)
                return clock.ms();
        }
        return -1;
    }
};
