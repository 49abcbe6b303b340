#include "monitor/EventLog.h"
#include "monitor/Settings.h"
#include "monitor/StatusTexts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The range message comes from the table; the window shows it as it always did.
TEST(SettingsTable, RangeMessageNamesApplysLimits) {
    EXPECT_EQ(Texts::StatusPulseRange,
              QStringLiteral("Povolený rozsah délky impulzu je 100ms až 10000ms!"));
    EXPECT_TRUE(settings::PulseRange.contains(settings::DefaultPulseMs));
    EXPECT_TRUE(settings::PortRange.contains(settings::DefaultPort));
}

// Without a journal every event is one whole line on standard error; the
// log's own thread writes it, so flush() is what the test waits for, as long
// as that thread takes.
TEST(JournalLogTest, WithoutAJournalEachEventIsOneLineOnStandardError) {
    testing::internal::CaptureStderr();
    {
        JournalLog log(JournalTarget{});
        for (const char* m : {"/dev/ttyS0: open", "/dev/ttyS0: alarm"})
            log.record(Event{EventKind::PortOpened, "/dev/ttyS0", 300, m, {}});
        log.flush(-1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tikovar: /dev/ttyS0: open\ntikovar: /dev/ttyS0: alarm\n");
}

TEST(JournalLogTest, EveryKindHasItsOwnNameAndMessageId) {
    std::set<std::string> names, ids;
    for (int k = 0; k <= static_cast<int>(EventKind::Error); ++k) {
        const EventInfo& info = eventInfo(static_cast<EventKind>(k));
        names.insert(info.name);
        ids.insert(info.messageId);
        EXPECT_EQ(std::string(info.messageId).size(), 32u) << info.name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(EventKind::Error) + 1);
    EXPECT_EQ(ids.size(), names.size());
    EXPECT_STREQ(eventInfo(EventKind::Alarm).name, "alarm");
    EXPECT_EQ(eventInfo(EventKind::Alarm).priority, 3);    // LOG_ERR
    EXPECT_EQ(eventInfo(EventKind::PortLost).priority, 4); // LOG_WARNING
    EXPECT_EQ(eventInfo(EventKind::Ok).priority, 5);       // LOG_NOTICE
}

} // namespace
