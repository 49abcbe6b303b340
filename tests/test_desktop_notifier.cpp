#include "fakes/ManualClock.h"
#include "monitor/EventLog.h"
#include "window/DesktopNotifier.h"
#include "window/Texts.h"

#include <QDBusVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The notification server as the test sees it: each call and who answers it.
struct DesktopNotifierTest : ::testing::Test {
    struct Sent {
        DesktopNotifier::Call call;
        std::function<void(quint32)> answer;
    };
    std::vector<Sent> sent;
    ManualClock clock;
    DesktopNotifier notifier{
        [this](const DesktopNotifier::Call& c, std::function<void(quint32)> a) {
            sent.push_back({c, std::move(a)});
        },
        clock};
    void send(EventKind kind) {
        Event e;
        e.kind = kind;
        e.port = "/dev/ttyS0";
        notifier.event(e);
    }
    uchar urgency(const Sent& s) const {
        return s.call.args.at(6).toMap().value(QStringLiteral("urgency")).value<uchar>();
    }
    QString category(const Sent& s) const {
        return s.call.args.at(6).toMap().value(QStringLiteral("category")).toString();
    }
};

TEST_F(DesktopNotifierTest, AlarmIsCriticalAndLastingThenReplacedByOkThatExpires) {
    send(EventKind::Alarm);
    ASSERT_EQ(sent.size(), 1u);
    const auto& alarm = sent[0].call;
    EXPECT_EQ(alarm.method, QStringLiteral("Notify"));
    EXPECT_EQ(alarm.args.at(3).toString(), QStringLiteral("Tikovar"));
    EXPECT_EQ(alarm.args.at(4).toString(),
              Texts::StatusHwMissing + QStringLiteral(" (/dev/ttyS0)"));
    EXPECT_EQ(alarm.args.at(2).toString(), QStringLiteral("dialog-warning"));
    EXPECT_EQ(urgency(sent[0]), 2);
    EXPECT_EQ(alarm.args.at(7).toInt(), 0);
    sent[0].answer(42);

    send(EventKind::Ok);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].call.args.at(1).toUInt(), 42u); // replaces the alarm's
    EXPECT_EQ(sent[1].call.args.at(4).toString(),
              Texts::StatusOk + QStringLiteral(" (/dev/ttyS0)"));
    EXPECT_EQ(urgency(sent[1]), 1);
    EXPECT_GT(sent[1].call.args.at(7).toInt(), 0);
    EXPECT_EQ(category(sent[0]), QStringLiteral("device.error"));
    EXPECT_EQ(category(sent[1]), QStringLiteral("device"));
}

// A click on the notification raises the window: only on the one shown now,
// and only its default action.
TEST_F(DesktopNotifierTest, AClickOnTheNotificationShowsTheWindow) {
    int shown = 0;
    notifier.setActivated([&] { ++shown; });
    notifier.actionInvoked(0, QStringLiteral("default")); // nothing shown yet
    send(EventKind::Alarm);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].call.args.at(5).toStringList(),
              (QStringList{QStringLiteral("default"), Texts::MenuShow}));
    sent[0].answer(42);
    const struct {
        quint32 id;
        const char* action;
        int shown;
    } cases[] = {{41, "default", 0}, {42, "other", 0}, {42, "default", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        shown = 0;
        notifier.actionInvoked(c.id, QString::fromLatin1(c.action));
        EXPECT_EQ(shown, c.shown);
    }
    send(EventKind::Stop);
    ASSERT_EQ(sent.size(), 2u);
    sent[1].answer(0);
    shown = 0;
    notifier.actionInvoked(42, QStringLiteral("default")); // closed since
    EXPECT_EQ(shown, 0);
}

TEST_F(DesktopNotifierTest, ApplyOrTheEndClosesTheAlarm) {
    for (EventKind end : {EventKind::PortOpened, EventKind::Stop}) {
        sent.clear();
        send(EventKind::Alarm);
        ASSERT_FALSE(sent.empty());
        sent.back().answer(7);
        send(end);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].call.method, QStringLiteral("CloseNotification"));
        EXPECT_EQ(sent[1].call.args.at(0).toUInt(), 7u);
        sent[1].answer(0);
    }
    send(EventKind::PortOpened); // nothing shown: nothing to close
    EXPECT_EQ(sent.size(), 2u);
}

// A server that never answers: one call waits, the rest of the world does not,
// and nothing piles up behind it.
TEST_F(DesktopNotifierTest, AServerThatNeverAnswersGetsOneCallAtATime) {
    for (int i = 0; i < 100; ++i) {
        send(EventKind::Alarm);
        send(EventKind::Ok);
    }
    EXPECT_EQ(sent.size(), 1u);
    // When it does answer, only the state as it is now goes out.
    sent[0].answer(5);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(urgency(sent[1]), 1);
}

// A bus with no notification server refuses at once: the next try waits out
// the rest of the call's time, else the window would ask in a loop. A call
// that failed only after its whole time may be sent again at once.
TEST_F(DesktopNotifierTest, AFailedCallIsTriedAgainNoSoonerThanItsTimeFromTheStart) {
    struct Case {
        int answeredAfterMs;
        int nextAtMs;
    };
    for (const Case c : {Case{0, 5000}, Case{1200, 5000},
                         Case{DesktopNotifier::CallTimeoutMs, DesktopNotifier::CallTimeoutMs}}) {
        SCOPED_TRACE(c.answeredAfterMs);
        sent.clear();
        const std::int64_t start = clock.ms();
        send(EventKind::Alarm);
        ASSERT_EQ(sent.size(), 1u);
        clock.advance(c.answeredAfterMs);
        sent[0].answer(0);
        send(EventKind::Alarm); // a new event does not cut the wait short
        if (c.nextAtMs > c.answeredAfterMs) {
            EXPECT_EQ(sent.size(), 1u);
            clock.advanceTo(start + c.nextAtMs - 1);
            EXPECT_EQ(sent.size(), 1u);
            clock.advanceTo(start + c.nextAtMs);
        }
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].call.method, QStringLiteral("Notify"));
        EXPECT_EQ(urgency(sent[1]), 2);
        sent[1].answer(9);
        send(EventKind::Stop);
        ASSERT_EQ(sent.size(), 3u);
        sent[2].answer(0);
    }
}

} // namespace
