#include "fakes/CoreFixture.h"
#include "fakes/HeldLock.h"
#include "fakes/HeldReadings.h"
#include "fakes/Waiting.h"
#include "monitor/StatusTexts.h"
#include "service/Service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Wiring = FakeLines::Wiring;

// The service on virtual time, in a fresh working folder, with what it says
// to systemd and to the log kept with the moment it said it. The pulse runs on
// the test's thread, on a thread of its own on virtual time, or as the program
// runs it (its own thread and real clock).
using Host = CoreFixture::Host;

struct ServiceFixture : CoreFixture {
    // The main loop's time on the real host, whose pulse keeps the real time:
    // the lines' clock stays still there, as the pulse's thread reads it.
    ManualClock loopClock;
    std::vector<std::pair<std::int64_t, std::string>> notes;
    int quitStatus = -1;
    std::unique_ptr<Service> service;
    tk::ProfileHooks profileHooks;
    std::optional<std::string> busAddress;

    ~ServiceFixture() override { service.reset(); }

    void start(std::int64_t watchdogMs = 0) {
        Service::Services s;
        s.host = makeHost();
        s.log = [this](const Event& e) { events.push_back(e); };
        // At the main loop's time.
        s.tellSystemd = [this](const std::string& m) {
            notes.emplace_back((hostKind == Host::Real ? loopClock : clock).ms(), m);
        };
        s.watchdogMs = watchdogMs;
        s.quit = [this](int status) { quitStatus = status; };
        s.profileHooks = profileHooks;
        s.busAddress = busAddress;
        service =
            std::make_unique<Service>(hostKind == Host::Real ? loopClock : clock, std::move(s));
        service->start();
    }

    std::vector<std::string> said(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& [ms, m] : notes)
            if (m.rfind(prefix, 0) == 0)
                out.push_back(m);
        return out;
    }
    std::int64_t firstSaid(const std::string& message) const {
        for (const auto& [ms, m] : notes)
            if (m == message)
                return ms;
        return -1;
    }
    // The moments at which systemd was told this.
    std::vector<std::int64_t> saidAt(const std::string& message) const {
        std::vector<std::int64_t> out;
        for (const auto& [ms, m] : notes)
            if (m == message)
                out.push_back(ms);
        return out;
    }
    std::size_t logged(EventKind kind) const {
        std::size_t n = 0;
        for (const Event& e : events)
            n += e.kind == kind;
        return n;
    }

    // A reload's reading runs on a thread of its own; what it read is taken
    // in from the event loop, at the virtual time that stands meanwhile.
    void readingsBack() {
        ASSERT_TRUE(eventually([&] { return !service->reloading(); }));
    }
    void reload() {
        service->requestReload();
        readingsBack();
    }
    // On to toMs; each try of the start-up's held-back writes runs on a thread
    // of its own, and what it did is taken in before the next is due.
    void advanceTakingTriesIn(std::int64_t toMs) {
        for (std::int64_t next =
                 (clock.ms() / HeldBackWrites::RetryMs + 1) * HeldBackWrites::RetryMs;
             next <= toMs; next += HeldBackWrites::RetryMs) {
            clock.advanceTo(next);
            ASSERT_TRUE(eventually([&] { return !service->writingHeldBack(); }));
        }
        clock.advanceTo(toMs);
    }
};

// Every step ms from `from` up to `until`.
std::vector<std::int64_t> every(std::int64_t step, std::int64_t from, std::int64_t until) {
    std::vector<std::int64_t> out;
    for (std::int64_t ms = from; ms <= until; ms += step)
        out.push_back(ms);
    return out;
}

std::vector<std::int64_t> flipTimes(const FakeLines::Device& device) {
    std::vector<std::int64_t> out;
    for (const FakeLines::Change& c : device.changes)
        out.push_back(c.ms);
    return out;
}

struct ServiceTest : ServiceFixture, ::testing::WithParamInterface<Host> {
    ServiceTest() { hostKind = GetParam(); }

    // Running at 300 ms from 0, at 1000 the pulse's thread is held (a hung
    // ioctl) and a reload for 500 ms waits its second.
    void reloadWithThePulseThreadHeld() {
        writeIni("[setup]\nCOM_port=1\ninterval=300\n");
        lines.add("/dev/ttyS0");
        start();
        clock.advanceTo(1000);
        host->holdCommands();
        writeIni("[setup]\nCOM_port=1\ninterval=500\n");
        reload();
        EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, ServiceTest, ::testing::Values(Host::Inline, Host::Thread),
                         [](const ::testing::TestParamInfo<Host>& param) {
                             return param.param == Host::Inline ? "Inline" : "Thread";
                         });

const std::string StatusOk = "STATUS=" + Texts::StatusOk.toStdString();
const std::string StatusAlarm = "STATUS=" + Texts::StatusHwMissing.toStdString();

TEST_P(ServiceTest, ReadyThenStatusFollowsTheAlarmToTheMillisecond) {
    lines.add("/dev/ttyS0", Wiring::Looped);
    start();
    EXPECT_EQ(said("READY=1").size(), 1u);
    EXPECT_EQ(said("STATUS=").front(), StatusOk);
    clock.advanceTo(1000);
    lines.device("/dev/ttyS0").wiring = Wiring::HeldLow;
    // 1200 lowers DTR and agrees; 1500 raises it and fails: the alarm 5 x P later.
    clock.advanceTo(5000);
    EXPECT_EQ(firstSaid(StatusAlarm), 1500 + 5 * 300);
    lines.device("/dev/ttyS0").wiring = Wiring::Looped;
    clock.advanceTo(7000);
    EXPECT_EQ(said("STATUS="), (std::vector<std::string>{StatusOk, StatusAlarm, StatusOk}));
    EXPECT_EQ(logged(EventKind::Alarm), 1u);
    EXPECT_EQ(logged(EventKind::Ok), 1u);

    service->stop();
    EXPECT_EQ(notes.back().second, "STOPPING=1");
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

// A flapping cable: each glitch stops the countdown before the alarm, and only
// the one that lasted gives an alarm and, once it ends, an ok.
TEST_P(ServiceTest, OkOnlyEndsAnAlarmNeverAGlitch) {
    lines.add("/dev/ttyS0", Wiring::Looped);
    start();
    auto& wiring = lines.device("/dev/ttyS0").wiring;
    for (int glitch = 0; glitch < 10; ++glitch) {
        // Low across one raising tick (at 1500 + 1200 k), then looped again.
        clock.advanceTo(1400 + 1200 * glitch);
        wiring = Wiring::HeldLow;
        clock.advanceTo(1550 + 1200 * glitch);
        wiring = Wiring::Looped;
    }
    clock.advanceTo(20000);
    EXPECT_EQ(logged(EventKind::Alarm), 0u);
    EXPECT_EQ(logged(EventKind::Ok), 0u);
    wiring = Wiring::HeldLow;
    clock.advanceTo(25000);
    wiring = Wiring::Looped;
    clock.advanceTo(27000);
    EXPECT_EQ(logged(EventKind::Alarm), 1u);
    EXPECT_EQ(logged(EventKind::Ok), 1u);
    EXPECT_EQ(said("STATUS="), (std::vector<std::string>{StatusOk, StatusAlarm, StatusOk}));
}

TEST_P(ServiceTest, WatchdogAtHalfItsTimeFromTheMainLoop) {
    lines.add("/dev/ttyS0");
    start(2000);
    clock.advanceTo(4500);
    std::vector<std::int64_t> at;
    for (const auto& [ms, m] : notes)
        if (m == "WATCHDOG=1")
            at.push_back(ms);
    EXPECT_EQ(at, (std::vector<std::int64_t>{1000, 2000, 3000, 4000}));
}

// At boot the adapter may come after the service: it waits for it, tries once
// a second, says why once, and starts the pulse the moment it opens.
TEST_P(ServiceTest, PortMissingAtStartIsTriedOnceASecondUntilItComes) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    lines.unplug("/dev/ttyS0");
    start();
    EXPECT_EQ(said("READY=1").size(), 1u);
    const std::string status = said("STATUS=").back();
    EXPECT_NE(status.find(Texts::StatusDefaultPort.toStdString()), std::string::npos) << status;
    EXPECT_NE(status.find("/dev/ttyS0"), std::string::npos) << status;
    const int opens = lines.opens;
    clock.advanceTo(3500);
    EXPECT_EQ(lines.opens - opens, 3);
    EXPECT_EQ(logged(EventKind::PortFailed), 1u); // the same reason is not repeated
    EXPECT_TRUE(lines.device("/dev/ttyS0").changes.empty());

    lines.plug("/dev/ttyS0");
    clock.advanceTo(4000); // opened at 4000
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    clock.advanceTo(4300);
    ASSERT_EQ(lines.device("/dev/ttyS0").changes.size(), 1u);
    EXPECT_EQ(lines.device("/dev/ttyS0").changes[0].ms, 4300);
    clock.advanceTo(10000);
    EXPECT_EQ(lines.opens - opens, 4);
}

// The pulse's thread held (a hung ioctl) as a retry comes: the retry waits its
// second and lets the loop go on, and no try stacks behind it. Once the thread
// answers, the port it opened is taken in as any retry's; after the stop, it
// is not.
TEST_P(ServiceTest, ARetryHeldByThePulseThreadWaitsItsSecondOnce) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped meanwhile" : "answered");
        service.reset();
        events.clear();
        notes.clear();
        writeIni("[setup]\nCOM_port=1\ninterval=300\n");
        lines.add("/dev/ttyS0");
        lines.unplug("/dev/ttyS0");
        clock.advanceTo(0);
        start();
        const std::int64_t at = clock.ms();
        lines.plug("/dev/ttyS0");
        host->holdCommands();
        clock.advanceTo(at + Service::RetryMs);
        EXPECT_EQ(clock.ms(), at + Service::RetryMs + MonitorHost::CommandWaitMs);
        clock.advance(5 * Service::RetryMs);
        EXPECT_EQ(host->heldCommands(), 1u);
        EXPECT_EQ(logged(EventKind::PortOpened), 0u);
        const std::size_t statuses = said("STATUS=").size();
        if (stopFirst)
            service->stop();
        host->releaseCommands();
        if (stopFirst) {
            EXPECT_EQ(events.back().kind, EventKind::Stop);
            EXPECT_EQ(logged(EventKind::PortOpened), 0u);
            EXPECT_EQ(PortHandle, EmptyPortHandle);
            continue;
        }
        EXPECT_EQ(logged(EventKind::PortOpened), 1u);
        EXPECT_EQ(logged(EventKind::PortFailed), 1u);
        EXPECT_EQ(said("STATUS=").size(), statuses + 1);
        EXPECT_EQ(said("STATUS=").back(), StatusOk);
        const int opens = lines.opens;
        const std::int64_t opened = clock.ms();
        clock.advance(3 * Service::RetryMs);
        EXPECT_EQ(lines.opens, opens);
        const auto& changes = lines.device("/dev/ttyS0").changes;
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.front().ms, opened + 300);
        service->stop();
    }
}

// systemctl reload: the file's port and pulse length as Apply takes them; a
// storm of signals applies at most once per 100 ms, and the last file wins.
TEST_P(ServiceTest, ReloadAppliesTheFileAndAStormAtMostEvery100ms) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1");
    start();
    clock.advanceTo(1000);
    writeIni("[setup]\nCOM_port=2\ninterval=200\n");
    const int opens = lines.opens;
    for (int i = 0; i < 100; ++i) {
        reload();
        clock.advance(10);
        readingsBack();
    }
    // 1000 at once, then every 100 ms while the storm lasts, and the last one
    // at 2000: 1000 ... 2000. Only the first finds anything to change.
    EXPECT_EQ(lines.opens - opens, 1);
    EXPECT_EQ(logged(EventKind::Reload), 10u);
    EXPECT_EQ(lines.opens, lines.closes + 1); // never two ports open
    clock.advanceTo(3000);
    const auto& changes = lines.device("/dev/ttyS1").changes;
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1].ms - changes[0].ms, 200);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);

    // Repaired as the start-up repairs it.
    writeIni("[setup]\nCOM_port=2\ninterval=10001\n");
    clock.advance(200);
    reload();
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=2\ninterval=300\n");
    EXPECT_EQ(logged(EventKind::SettingsRepaired), 1u);
    clock.advanceTo(4000);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.back().ms - changes[changes.size() - 2].ms, 300);
}

// A file that cannot be used at reload (an editor between its writes, a
// folder in its place) leaves the running port and pulse as they are: one
// line says why, the status keeps its text, the pulse its cadence.
TEST_P(ServiceTest, AReloadOfAFileThatCannotBeUsedKeepsThePulse) {
    struct Case {
        const char* what;
        std::function<void(ServiceTest&)> spoil;
        const char* logged;
    };
    const QString ini = folder.filePath(QStringLiteral("TIKOVAR.INI"));
    const std::vector<Case> cases = {
        {"missing", [&](ServiceTest&) { QFile::remove(ini); }, "is missing"},
        {"empty", [](ServiceTest& t) { t.writeIni(""); }, "is empty"},
        {"blank", [](ServiceTest& t) { t.writeIni("\n  \n"); }, "is empty"},
        {"a folder",
         [&](ServiceTest&) {
             QFile::remove(ini);
             QDir().mkdir(ini);
         },
         "cannot be read"},
    };
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start();
    std::int64_t at = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advanceTo(at);
        const std::size_t statuses = said("STATUS=").size();
        const std::size_t reloads = logged(EventKind::Reload);
        const int opens = lines.opens;
        c.spoil(*this);
        reload();
        EXPECT_EQ(logged(EventKind::Reload), reloads + 1);
        EXPECT_NE(events.back().message.find(c.logged), std::string::npos) << events.back().message;
        EXPECT_EQ(said("STATUS=").size(), statuses);
        EXPECT_EQ(service->statusText(), Texts::StatusOk);
        EXPECT_EQ(lines.opens, opens);
        const std::size_t flips = lines.device("/dev/ttyS0").changes.size();
        clock.advanceTo(at + 900);
        EXPECT_EQ(lines.device("/dev/ttyS0").changes.size(), flips + 3);
        QDir().rmdir(ini);
        writeIni("[setup]\nCOM_port=1\ninterval=300\n");
        at += 1000;
    }
}

// A reload that names what runs changes nothing in the monitor: with SIGHUP
// every 100 ms the alarm still comes 5 pulses after the first wrong echo, and
// stays raised.
TEST_P(ServiceTest, ReloadsOfTheRunningValuesKeepAStandingAlarm) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0", Wiring::HeldLow);
    start();
    const int opens = lines.opens;
    while (clock.ms() < 4000) {
        clock.advance(100);
        reload();
    }
    // 300 raises DTR and fails: the alarm at 300 + 5 x 300.
    EXPECT_EQ(firstSaid(StatusAlarm), 1800);
    EXPECT_EQ(said("STATUS=").back(), StatusAlarm);
    EXPECT_EQ(logged(EventKind::Alarm), 1u);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_EQ(service->state(), PulseMonitor::State::Alarm);
}

// Reloads while the pulse's thread is held: the first waits its second, those
// after it hold the main loop not at all, and once the thread is free the
// last file is applied once.
TEST_P(ServiceTest, ReloadsWhileACommandIsPendingAreCoalesced) {
    reloadWithThePulseThreadHeld();
    writeIni("[setup]\nCOM_port=1\ninterval=700\n");
    for (int i = 0; i < 20; ++i) {
        service->requestReload();
        clock.advance(100);
    }
    EXPECT_EQ(clock.ms(), 2000 + 20 * 100); // no reload waited again
    EXPECT_EQ(host->heldCommands(), 1u);
    const int opens = lines.opens;
    host->releaseCommands();
    clock.advance(2 * Service::ReloadGapMs);
    readingsBack();
    EXPECT_EQ(lines.opens, opens + 2); // the held one, then the last file once
    PulseMonitor::Snapshot s;
    host->call([&](PulseMonitor& m) { s = m.snapshot(); });
    EXPECT_EQ(s.pulseMs, 700);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// A reading that a share holds while SIGHUPs come for 10 s: the pulse keeps
// its exact milliseconds and the watchdog is told, the reloads asked meanwhile
// make one reading more once the held one is back, and that one reads the
// file afresh.
TEST_P(ServiceTest, AReadingThatHangsHoldsOnlyTheReloadsBehindIt) {
    const auto readings = std::make_shared<HeldReadings>();
    profileHooks.reading = HeldReadings::hook(readings);
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start(2000);
    readings->arm();
    clock.advanceTo(1000);
    writeIni("[setup]\nCOM_port=1\ninterval=500\n");
    const int opens = lines.opens;
    service->requestReload();
    ASSERT_TRUE(readings->waitFor(1));
    for (int i = 0; i < 100; ++i) {
        clock.advance(100);
        service->requestReload();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(flipTimes(lines.device("/dev/ttyS0")), every(300, 300, clock.ms()));
    EXPECT_EQ(saidAt("WATCHDOG=1"), every(1000, 1000, clock.ms()));
    EXPECT_EQ(readings->count(), 1);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_EQ(logged(EventKind::Reload), 0u);
    EXPECT_TRUE(service->reloading());

    // Back: what it read applies, and the one reading more begins.
    readings->release(1);
    ASSERT_TRUE(readings->waitFor(2));
    EXPECT_EQ(lines.opens, opens + 1);
    writeIni("[setup]\nCOM_port=1\ninterval=700\n");
    readings->release(2);
    readingsBack();
    EXPECT_EQ(lines.opens, opens + 2);
    clock.advance(3000);
    EXPECT_EQ(readings->count(), 2);
    const auto& changes = lines.device("/dev/ttyS0").changes;
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.back().ms - changes[changes.size() - 2].ms, 700);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// The start-up's writes that another program's lock held back, tried once the
// lock is free, on a share that hangs: the pulse keeps its exact milliseconds
// and the watchdog is told, no second try starts while the first hangs, and
// what it wrote is logged once it is back.
TEST_P(ServiceTest, AHeldBackWriteThatHangsHoldsNeitherThePulseNorTheWatchdog) {
    const auto writes = std::make_shared<HeldReadings>("write");
    profileHooks.sleep = [](int) {};
    profileHooks.saving = [hold = HeldReadings::hook(writes)](const std::vector<tk::ProfileEdit>&) {
        hold();
    };
    writeIni("[setup]\nCOM_port=abc\ninterval=300\n");
    lines.add("/dev/ttyS0");
    std::optional<HeldLock> other(std::in_place, folder.path());
    start(2000);
    ASSERT_EQ(logged(EventKind::SettingsLocked), 1u);
    other.reset();
    writes->arm();
    clock.advanceTo(HeldBackWrites::RetryMs);
    ASSERT_TRUE(writes->waitFor(1));
    for (int i = 0; i < 100; ++i) {
        clock.advance(100);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(flipTimes(lines.device("/dev/ttyS0")), every(300, 300, clock.ms()));
    EXPECT_EQ(saidAt("WATCHDOG=1"), every(1000, 1000, clock.ms()));
    EXPECT_EQ(writes->count(), 1);
    EXPECT_EQ(logged(EventKind::SettingsRepaired), 0u);

    writes->release(1);
    ASSERT_TRUE(eventually([&] { return logged(EventKind::SettingsRepaired) > 0; }));
    EXPECT_EQ(events.back().message.rfind("TIKOVAR.INI: written now that the lock is free: ", 0),
              0u)
        << events.back().message;
    for (int i = 0; i < 5; ++i) {
        clock.advance(HeldBackWrites::RetryMs);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(writes->count(), 1);
    EXPECT_EQ(logged(EventKind::SettingsRepaired), 1u);
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=1\ninterval=300\n");
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// A reading back while the pulse's thread still holds the command of the one
// before it: what it read waits, as a reload asked then does, and the loop
// waits for that thread once only.
TEST_P(ServiceTest, AReadingBackWhileACommandIsPendingIsPutOff) {
    const auto readings = std::make_shared<HeldReadings>();
    profileHooks.reading = HeldReadings::hook(readings);
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start();
    readings->arm();
    clock.advanceTo(1000);
    const int opens = lines.opens;
    host->holdCommands();
    writeIni("[setup]\nCOM_port=1\ninterval=500\n");
    service->requestReload();
    ASSERT_TRUE(readings->waitFor(1));
    clock.advance(Service::ReloadGapMs);
    service->requestReload();
    readings->release(2);
    readingsBack();
    EXPECT_EQ(readings->count(), 2);
    EXPECT_EQ(clock.ms(), 1100 + MonitorHost::CommandWaitMs);
    EXPECT_EQ(host->heldCommands(), 1u);

    readings->release(3);
    host->releaseCommands();
    clock.advance(2 * Service::ReloadGapMs);
    readingsBack();
    EXPECT_EQ(readings->count(), 3);
    EXPECT_EQ(lines.opens, opens + 1);
    EXPECT_EQ(logged(EventKind::Reload), 1u); // the one put off: 500 ms runs already
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// A reading still held when systemd stops the service: the stop comes at its
// millisecond, the service goes without waiting for the reading, and what the
// reading brings back afterwards goes nowhere.
TEST_P(ServiceTest, AReadingHeldAtTheEndHoldsNeitherTheStopNorTheExit) {
    const auto readings = std::make_shared<HeldReadings>();
    profileHooks.reading = HeldReadings::hook(readings);
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start(2000);
    profileHooks = {};
    readings->arm();
    clock.advanceTo(1000);
    writeIni("[setup]\nCOM_port=1\ninterval=500\n");
    service->requestReload();
    ASSERT_TRUE(readings->waitFor(1));
    clock.advanceTo(3000);
    service->requestReload(); // one more, behind the held one
    service->stop();
    EXPECT_EQ(firstSaid("STOPPING=1"), 3000);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, EventKind::Stop);
    const std::size_t told = events.size();
    service.reset();

    readings->release(2);
    // The reading's thread lets go of the file as it ends.
    ASSERT_TRUE(eventually([&] { return readings.use_count() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(events.size(), told);
    EXPECT_EQ(readings->count(), 1);
}

// [ports] chooses what opens: at reload too it is taken only from a file that
// nobody else could have written, and one line says what was left unused.
TEST_P(ServiceTest, AReloadTakesPortsOnlyFromAFileNobodyElseCouldWrite) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyUSB0");
    start();
    const QByteArray ini = QFile::encodeName(folder.filePath(QStringLiteral("TIKOVAR.INI")));
    writeIni("[setup]\nCOM_port=1\ninterval=500\n[ports]\nCOM1=/dev/ttyUSB0\n");
    ASSERT_EQ(chmod(ini, 0666), 0);
    reload();
    ASSERT_EQ(logged(EventKind::SettingsIgnored), 1u);
    const Event& ignored = *std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.kind == EventKind::SettingsIgnored;
    });
    EXPECT_NE(ignored.message.find("TIKOVAR.INI: [ports] COM1 ignored: "), std::string::npos)
        << ignored.message;
    EXPECT_EQ(lines.device("/dev/ttyS0").openFd, PortHandle);
    EXPECT_EQ(events.back().kind, EventKind::PortOpened);
    EXPECT_EQ(events.back().pulseMs, 500);

    ASSERT_EQ(chmod(ini, 0644), 0);
    clock.advance(Service::ReloadGapMs);
    reload();
    EXPECT_EQ(lines.device("/dev/ttyUSB0").openFd, PortHandle);
    EXPECT_EQ(logged(EventKind::SettingsIgnored), 1u);
}

// The event tells the status that the reload brought, not the one before it.
TEST_P(ServiceTest, AReloadToABusyPortGivesAPortFailedEventWithItsStatus) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1").heldElsewhere = true;
    start();
    writeIni("[setup]\nCOM_port=2\ninterval=300\n");
    reload();
    ASSERT_EQ(logged(EventKind::PortFailed), 1u);
    const Event& failed = *std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.kind == EventKind::PortFailed;
    });
    EXPECT_EQ(failed.status, "Tento COM port nelze otevřít!");
    EXPECT_EQ(failed.port, "/dev/ttyS1");
}

// While the adapter is away, systemctl status says why after the status text,
// as it does while a port has not opened.
TEST_P(ServiceTest, StatusSaysWhyWhileTheAdapterIsAway) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start();
    clock.advanceTo(1000);
    lines.unplug("/dev/ttyS0");
    clock.advanceTo(1500);
    EXPECT_EQ(said("STATUS=").back(), StatusOk + " (" + eventText::portLost("/dev/ttyS0") + ")");
    clock.advanceTo(3000);
    EXPECT_EQ(said("STATUS=").back(), StatusAlarm + " (" + eventText::portLost("/dev/ttyS0") + ")");
    lines.plug("/dev/ttyS0");
    clock.advanceTo(4000);
    EXPECT_EQ(logged(EventKind::PortBack), 1u);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// The pulse's thread held in a hung ioctl: a reload and the stop each wait
// their second, and the main loop goes on (the watchdog with it).
TEST_P(ServiceTest, ReloadAndStopWaitASecondForAHeldPulseThread) {
    reloadWithThePulseThreadHeld();
    EXPECT_EQ(said("STATUS=").back(), "STATUS=" + Texts::StatusPortHung.toStdString());
    host->releaseCommands();
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    EXPECT_EQ(lines.opens, lines.closes + 1);

    host->holdCommands();
    service->stop();
    EXPECT_EQ(clock.ms(), 1000 + 2 * MonitorHost::CommandWaitMs);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, eventText::stopped(false));
    host->releaseCommands();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

// A read-only file of a user's: the built-in values, as in the window.
TEST_P(ServiceTest, ReadOnlySettingsFileKeepsTheFallbackAndSaysSo) {
    writeIni("[setup]\nCOM_port=2\ninterval=500\n");
    const QByteArray ini = QFile::encodeName(folder.filePath(QStringLiteral("TIKOVAR.INI")));
    ASSERT_EQ(chmod(ini, 0444), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(ini, 1234, 1234), 0);
    }
    lines.add("/dev/ttyS0");
    start();
    EXPECT_EQ(logged(EventKind::SettingsReadOnly), 1u);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

// An admin's file, read-only and root's: used as it stands at start and at
// reload alike, nothing written back, and said once.
TEST_P(ServiceTest, ReadOnlyFileOfRootsIsUsedAtStartAndReload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the file";
    const QByteArray before = "[setup]\nCOM_port=2\ninterval=500\nwatching=x\n";
    writeIni(before);
    const QString ini = folder.filePath(QStringLiteral("TIKOVAR.INI"));
    ASSERT_EQ(chmod(QFile::encodeName(ini), 0444), 0);
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1");
    start();
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    EXPECT_EQ(lines.device("/dev/ttyS1").openFd, PortHandle);
    clock.advanceTo(1000);
    const auto& changes = lines.device("/dev/ttyS1").changes;
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1].ms - changes[0].ms, 500);
    EXPECT_EQ(logged(EventKind::SettingsReadOnly), 1u);

    // A repair is used, not written.
    ASSERT_EQ(chmod(QFile::encodeName(ini), 0644), 0);
    writeIni("[setup]\nCOM_port=1\ninterval=99\n");
    ASSERT_EQ(chmod(QFile::encodeName(ini), 0444), 0);
    reload();
    EXPECT_EQ(lines.device("/dev/ttyS0").openFd, PortHandle);
    EXPECT_EQ(logged(EventKind::SettingsReadOnly), 1u);
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[setup]\nCOM_port=1\ninterval=99\n");
}

// A file too large to be a settings file at reload: the service goes on with
// the settings in force and says why; nothing aborts.
TEST_P(ServiceTest, OversizedFileAtReloadKeepsTheSettingsInForce) {
    writeIni("[setup]\nCOM_port=2\ninterval=500\n");
    lines.add("/dev/ttyS1");
    start();
    clock.advanceTo(1000);
    const int opens = lines.opens;
    {
        QFile f(folder.filePath(QStringLiteral("TIKOVAR.INI")));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Sparse: no disk is spent on it.
        ASSERT_TRUE(f.resize(qint64(64) << 30));
    }
    reload();
    clock.advanceTo(2000);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    ASSERT_EQ(logged(EventKind::SettingsIgnored), 1u);
    EXPECT_NE(events.back().message.find("TIKOVAR.INI not reloaded ("), std::string::npos)
        << events.back().message;
    EXPECT_NE(events.back().message.find("is larger than 16 MiB"), std::string::npos)
        << events.back().message;
    const auto& changes = lines.device("/dev/ttyS1").changes;
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.back().ms - changes[changes.size() - 2].ms, 500);
    EXPECT_EQ(quitStatus, -1);
}

// Another program holds the folder's lock at start: the file's port and pulse
// length are used, and the repair is written once the lock is free.
TEST_P(ServiceTest, LockHeldAtStartKeepsTheFilesValuesAndWritesLater) {
    writeIni("[setup]\nCOM_port=2\ninterval=99\n");
    lines.add("/dev/ttyS1");
    int waited = 0;
    profileHooks.sleep = [&](int ms) { waited += ms; };
    HeldLock other(folder.path());
    start();
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    EXPECT_GE(lines.device("/dev/ttyS1").openFd, 0);
    EXPECT_EQ(logged(EventKind::SettingsLocked), 1u);
    EXPECT_EQ(logged(EventKind::SettingsReadOnly), 0u);
    advanceTakingTriesIn(2500);
    other.release();
    advanceTakingTriesIn(3500);
    QFile f(folder.filePath(QStringLiteral("TIKOVAR.INI")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[setup]\nCOM_port=2\ninterval=300\n");
    EXPECT_EQ(logged(EventKind::SettingsRepaired), 1u);
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
}

// The unit gives a default metrics file, used unless [notify] names its own
// or turns them off with an empty metrics_file=.
// The service as systemd starts it, on the test's thread.
struct ServiceStartTest : ServiceFixture {};

TEST_F(ServiceStartTest, MetricsGoToTheDefaultFileUnlessTheSettingsNameOne) {
    struct Case {
        const char* notify;
        bool atDefault;
        bool atOwn;
    };
    for (const Case c :
         {Case{"", true, false}, Case{"[notify]\nmetrics_file=own.prom\n", false, true},
          Case{"[notify]\nmetrics_file=\n", false, false}}) {
        SCOPED_TRACE(c.notify);
        QTemporaryDir out;
        writeIni(QByteArray("[setup]\nCOM_port=1\n") + c.notify);
        lines.add("/dev/ttyS0");
        Service::Services s;
        s.host = std::make_unique<InlineMonitorHost>(clock);
        s.tellSystemd = [](const std::string&) {};
        s.quit = [](int) {};
        s.defaultMetricsFile = out.filePath(QStringLiteral("default.prom")).toStdString();
        service = std::make_unique<Service>(clock, std::move(s));
        service->start();
        service->stop();
        // As the program ends: the metrics are written off the main loop.
        service->waitForNotifyCommands(HangGuardMs);
        service.reset();
        EXPECT_EQ(QFile::exists(out.filePath(QStringLiteral("default.prom"))), c.atDefault);
        EXPECT_EQ(QFile::exists(folder.filePath(QStringLiteral("own.prom"))), c.atOwn);
        QFile::remove(folder.filePath(QStringLiteral("own.prom")));
        serial::setPortDevices({});
    }
}

// The pulse itself failed (its thread cannot wait, a timer cannot be had):
// the service closes the port and ends with a failure, so that systemd
// restarts it, rather than answering the watchdog with a dead pulse.
TEST_P(ServiceTest, APulseThatFailsEndsTheServiceWithAFailure) {
    lines.add("/dev/ttyS0");
    start(2000);
    clock.advanceTo(1000);
    host->call([](PulseMonitor& m) {
        m.failed(std::make_exception_ptr(std::runtime_error("The pulse has stopped")));
    });
    EXPECT_EQ(quitStatus, 1);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().message.find("The pulse has stopped"), std::string::npos);
}

// The pulse as the program runs it: on its own thread and clock.
struct ServiceThreadTest : ServiceFixture {
    ServiceThreadTest() { hostKind = Host::Real; }

    // Read where the lines are driven: the pulse's thread owns them.
    std::size_t flips(const std::string& path) {
        std::size_t n = 0;
        monitorHost->call([&](PulseMonitor&) { n = lines.device(path).changes.size(); });
        return n;
    }
    std::size_t logged(EventKind kind, const std::string& port) const {
        std::size_t n = 0;
        for (const Event& e : events)
            n += e.kind == kind && e.port == port;
        return n;
    }
};

// An adapter is pulled and [ports] pointed at the other one's name: each
// reload comes while the pulse's thread tries to reopen the pulled adapter at
// every tick, five times over, between two adapters. The table reaches that
// thread inside the command, so nothing here races it.
TEST_F(ServiceThreadTest, ReloadWhileThePulseThreadReopensAVanishedAdapter) {
    const std::string names[] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    const auto ini = [](const std::string& device) {
        return QByteArray("[setup]\nCOM_port=1\ninterval=100\n[ports]\nCOM1=") + device.c_str() +
               "\n";
    };
    writeIni(ini(names[0]));
    lines.add(names[0]);
    lines.add(names[1]);
    start();
    ASSERT_TRUE(eventually([&] { return flips(names[0]) >= 2; }));
    for (int i = 0; i < 5; ++i) {
        const std::string& pulled = names[i % 2];
        const std::string& other = names[(i + 1) % 2];
        SCOPED_TRACE(pulled);
        const std::size_t lost = logged(EventKind::PortLost, pulled);
        const std::size_t opened = logged(EventKind::PortOpened, other);
        const std::size_t otherFlips = flips(other);
        monitorHost->call([&](PulseMonitor&) {
            lines.unplug(pulled);
            lines.plug(other);
        });
        ASSERT_TRUE(eventually([&] { return logged(EventKind::PortLost, pulled) > lost; }));
        // Two ticks more, each of them a try of the pulled one: counted where
        // the loop reads them with no lock, so that those tries stay unordered
        // with the reload for ThreadSanitizer.
        const std::uint64_t ticks = monitorHost->shared().pulses();
        ASSERT_TRUE(eventually([&] { return monitorHost->shared().pulses() >= ticks + 2; }));
        writeIni(ini(other));
        service->requestReload();
        readingsBack();
        ASSERT_TRUE(eventually([&] {
            return logged(EventKind::PortOpened, other) > opened && flips(other) >= otherFlips + 2;
        }));
        loopClock.advance(Service::ReloadGapMs);
    }
    service->stop();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

// At boot the adapter is there, but its open() hangs in the driver: the retry
// waits its second for the pulse's thread and lets the loop go on, so systemd
// keeps hearing from it and no try stacks behind the hung one; once the
// driver answers, the port opens and the retries stop.
TEST_F(ServiceThreadTest, ARetryWhoseOpenHangsLetsTheWatchdogGoOn) {
    writeIni("[setup]\nCOM_port=1\ninterval=100\n");
    lines.add("/dev/ttyS0");
    lines.unplug("/dev/ttyS0");
    start(2000);
    ASSERT_EQ(ServiceFixture::logged(EventKind::PortFailed), 1u);
    monitorHost->call([&](PulseMonitor&) { lines.plug("/dev/ttyS0"); });
    lines.hangOpens();
    loopClock.advanceTo(Service::RetryMs);
    ASSERT_FALSE(lines.openHangOutlasted()) << "the main loop waited for the open";
    ASSERT_TRUE(eventually([&] { return lines.openHung(); }));
    for (std::int64_t ms = 1100; ms <= 5000; ms += 100) {
        loopClock.advanceTo(ms);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(saidAt("WATCHDOG=1"), every(1000, 1000, 5000));
    EXPECT_TRUE(lines.openHung());
    EXPECT_EQ(ServiceFixture::logged(EventKind::PortOpened), 0u);

    lines.releaseLines();
    ASSERT_TRUE(eventually([&] { return ServiceFixture::logged(EventKind::PortOpened) > 0; }));
    EXPECT_FALSE(lines.openHangOutlasted());
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
    EXPECT_EQ(service->state(), PulseMonitor::State::Running);
    ASSERT_TRUE(eventually([&] { return flips("/dev/ttyS0") >= 2; }));
    const auto opens = [&] {
        int n = 0;
        monitorHost->call([&](PulseMonitor&) { n = lines.opens; });
        return n;
    };
    const int opened = opens();
    for (std::int64_t ms = 5100; ms <= 8000; ms += 100) {
        loopClock.advanceTo(ms);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(opens(), opened); // the retries have stopped
    std::vector<EventKind> ports;
    for (const Event& e : events)
        if (e.kind == EventKind::PortFailed || e.kind == EventKind::PortOpened)
            ports.push_back(e.kind);
    EXPECT_EQ(ports, (std::vector<EventKind>{EventKind::PortFailed, EventKind::PortOpened}));
    service->stop();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

} // namespace

// The service on a private system bus: what it publishes, and Apply and
// SaveAsDefault for the callers polkit lets in.
#include "fakes/PrivateBus.h"

namespace {

struct ServiceBusTest : ServiceTest {
    PrivateBus bus;
    FakePolkit polkit{bus.address()};
    std::unique_ptr<BusClient> client;

    void startOnTheBus() {
        ASSERT_FALSE(bus.address().empty());
        busAddress = bus.address();
        start();
        client = std::make_unique<BusClient>(bus.address());
        ASSERT_TRUE(eventually([&] { return client->stateProperty() == "running"; }));
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, ServiceBusTest, ::testing::Values(Host::Inline, Host::Thread),
                         [](const ::testing::TestParamInfo<Host>& param) {
                             return param.param == Host::Inline ? "Inline" : "Thread";
                         });

TEST_P(ServiceBusTest, ThePropertiesFollowTheCableToTheMillisecond) {
    lines.add("/dev/ttyS0", Wiring::Looped);
    startOnTheBus();
    EXPECT_EQ(client->text("StatusText"), Texts::StatusOk.toStdString());
    EXPECT_EQ(client->number("Port", 'i'), 1u);
    EXPECT_EQ(client->text("Device"), "/dev/ttyS0");
    EXPECT_EQ(client->number("PulseLength", 'u'), 300u);
    EXPECT_EQ(client->text("PortFailure"), "");
    const std::uint64_t since = client->number("Since", 't');
    EXPECT_GT(since, 0u);

    clock.advanceTo(1000);
    lines.device("/dev/ttyS0").wiring = Wiring::HeldLow;
    clock.advanceTo(2999);
    EXPECT_EQ(client->stateProperty(), "running");
    clock.advanceTo(3000); // 1500 + 5 x 300, as the status says
    EXPECT_EQ(client->stateProperty(), "alarm");
    EXPECT_EQ(client->text("StatusText"), Texts::StatusHwMissing.toStdString());
    EXPECT_EQ(client->number("AlarmsTotal", 't'), 1u);
    EXPECT_GE(client->number("Since", 't'), since);
    EXPECT_GT(client->number("PulsesTotal", 't'), 0u);
    lines.device("/dev/ttyS0").wiring = Wiring::Looped;
    clock.advanceTo(4000);
    EXPECT_EQ(client->stateProperty(), "running");
    EXPECT_EQ(client->number("AlarmsTotal", 't'), 1u);
}

TEST_P(ServiceBusTest, ApplyAndSaveAsDefaultForThoseAllowed) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0", Wiring::Looped);
    lines.add("/dev/ttyS1", Wiring::Looped);
    startOnTheBus();
    std::string text;
    EXPECT_EQ(client->call("Apply", 2, 500, &text), "");
    EXPECT_EQ(text, Texts::StatusOk.toStdString());
    EXPECT_EQ(client->number("Port", 'i'), 2u);
    EXPECT_EQ(client->number("PulseLength", 'u'), 500u);
    EXPECT_EQ(client->text("Device"), "/dev/ttyS1");
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=1\ninterval=300\n"); // Apply saves nothing

    polkit.allow = false;
    EXPECT_EQ(client->call("Apply", 1, 300), bus::ErrorNotAuthorized);
    EXPECT_EQ(client->call("SaveAsDefault", 1, 300), bus::ErrorNotAuthorized);
    EXPECT_EQ(client->number("Port", 'i'), 2u);

    polkit.allow = true;
    // No device for COM3: refused with the status the window would show.
    EXPECT_EQ(client->call("SaveAsDefault", 3, 700, &text), bus::ErrorPortFailed);
    EXPECT_EQ(text.rfind(Texts::StatusPortBusy.toStdString(), 0), 0u) << text;
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=1\ninterval=300\n");

    EXPECT_EQ(client->call("SaveAsDefault", 2, 700, &text), "");
    EXPECT_EQ(text, Texts::StatusOk.toStdString());
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=2\ninterval=700\n");
    EXPECT_EQ(client->number("PulseLength", 'u'), 700u);
    // COM3 was tried again every second since it failed; the Apply that
    // opened COM2 ended that, and the pulse runs on.
    const std::size_t failed = logged(EventKind::PortFailed);
    const std::size_t flipsBefore = lines.device("/dev/ttyS1").changes.size();
    const int opens = lines.opens;
    clock.advance(3 * Service::RetryMs);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_EQ(logged(EventKind::PortFailed), failed);
    EXPECT_GE(lines.device("/dev/ttyS1").changes.size(), flipsBefore + 4);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);
}

TEST_P(ServiceBusTest, TheLinesOnlyWhileSomebodyWatches) {
    lines.add("/dev/ttyS0", Wiring::Looped);
    startOnTheBus();
    EXPECT_FALSE(monitorHost->shared().ledsWanted());
    client->watchLines(true);
    EXPECT_TRUE(eventually([&] { return monitorHost->shared().ledsWanted(); }));
    client->close();
    EXPECT_TRUE(eventually([&] { return !monitorHost->shared().ledsWanted(); }));
}

} // namespace
