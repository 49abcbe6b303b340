#include "fakes/FakeLines.h"
#include "fakes/HeldLock.h"
#include "fakes/InlineMonitorHost.h"
#include "fakes/ManualClock.h"
#include "monitor/StatusTexts.h"
#include "service/Service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Wiring = FakeLines::Wiring;

// The service on virtual time, in a fresh working folder, with what it says
// to systemd and to the log kept with the moment it said it.
struct ServiceTest : ::testing::Test {
    QTemporaryDir folder;
    QString previousFolder = QDir::currentPath();
    ManualClock clock;
    FakeLines lines{clock};
    std::vector<std::pair<std::int64_t, std::string>> notes;
    std::vector<Event> events;
    int quitStatus = -1;
    InlineMonitorHost* host = nullptr;
    std::unique_ptr<Service> service;
    tk::ProfileHooks profileHooks;

    ServiceTest() { QDir::setCurrent(folder.path()); }
    ~ServiceTest() override {
        service.reset();
        serial::resetDevicePaths();
        QDir::setCurrent(previousFolder);
    }

    void writeIni(const QByteArray& bytes) {
        QFile f(folder.filePath(QStringLiteral("TIKOVAR.INI")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    void start(std::int64_t watchdogMs = 0) {
        Service::Services s;
        auto h = std::make_unique<InlineMonitorHost>(clock);
        host = h.get();
        s.host = std::move(h);
        s.log = [this](const Event& e) { events.push_back(e); };
        s.notify = [this](const std::string& m) { notes.emplace_back(clock.ms(), m); };
        s.watchdogMs = watchdogMs;
        s.quit = [this](int status) { quitStatus = status; };
        s.profileHooks = profileHooks;
        service = std::make_unique<Service>(clock, std::move(s));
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
    std::size_t logged(EventKind kind) const {
        std::size_t n = 0;
        for (const Event& e : events)
            n += e.kind == kind;
        return n;
    }
};

const std::string StatusOk = "STATUS=" + Texts::StatusOk.toStdString();
const std::string StatusAlarm = "STATUS=" + Texts::StatusHwMissing.toStdString();

TEST_F(ServiceTest, ReadyThenStatusFollowsTheAlarmToTheMillisecond) {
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
TEST_F(ServiceTest, OkOnlyEndsAnAlarmNeverAGlitch) {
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

TEST_F(ServiceTest, WatchdogAtHalfItsTimeFromTheMainLoop) {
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
TEST_F(ServiceTest, PortMissingAtStartIsTriedOnceASecondUntilItComes) {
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

// systemctl reload: the file's port and pulse length as Apply takes them; a
// storm of signals applies at most once per 100 ms, and the last file wins.
TEST_F(ServiceTest, ReloadAppliesTheFileAndAStormAtMostEvery100ms) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1");
    start();
    clock.advanceTo(1000);
    writeIni("[setup]\nCOM_port=2\ninterval=200\n");
    const int opens = lines.opens;
    for (int i = 0; i < 100; ++i) {
        service->requestReload();
        clock.advance(10);
    }
    // 1000 at once, then every 100 ms while the storm lasts, and the last one
    // at 2000: 1000 ... 2000.
    EXPECT_EQ(lines.opens - opens, 11);
    EXPECT_EQ(lines.opens, lines.closes + 1); // never two ports open
    clock.advanceTo(3000);
    const auto& changes = lines.device("/dev/ttyS1").changes;
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1].ms - changes[0].ms, 200);
    EXPECT_EQ(said("STATUS=").back(), StatusOk);

    writeIni("[setup]\nCOM_port=2\ninterval=10001\n");
    clock.advance(200);
    service->requestReload();
    EXPECT_EQ(said("STATUS=").back(), "STATUS=" + Texts::StatusPulseRange.toStdString());
}

// The pulse's thread held in a hung ioctl: a reload and the stop each wait
// their second, and the main loop goes on (the watchdog with it).
TEST_F(ServiceTest, ReloadAndStopWaitASecondForAHeldPulseThread) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    lines.add("/dev/ttyS0");
    start();
    clock.advanceTo(1000);
    host->holdCommands();
    writeIni("[setup]\nCOM_port=1\ninterval=500\n");
    service->requestReload();
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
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
TEST_F(ServiceTest, ReadOnlySettingsFileKeepsTheFallbackAndSaysSo) {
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
TEST_F(ServiceTest, ReadOnlyFileOfRootsIsUsedAtStartAndReload) {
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
    service->requestReload();
    EXPECT_EQ(lines.device("/dev/ttyS0").openFd, PortHandle);
    EXPECT_EQ(logged(EventKind::SettingsReadOnly), 1u);
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[setup]\nCOM_port=1\ninterval=99\n");
}

// A file too large to be a settings file at reload: the service goes on with
// the settings in force and says why; nothing aborts.
TEST_F(ServiceTest, OversizedFileAtReloadKeepsTheSettingsInForce) {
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
    service->requestReload();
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
TEST_F(ServiceTest, LockHeldAtStartKeepsTheFilesValuesAndWritesLater) {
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
    clock.advanceTo(2500);
    other.release();
    clock.advanceTo(3500);
    QFile f(folder.filePath(QStringLiteral("TIKOVAR.INI")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[setup]\nCOM_port=2\ninterval=300\n");
    EXPECT_EQ(logged(EventKind::SettingsRepaired), 1u);
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
}

// The unit gives a default metrics file, used unless [notify] names its own
// or turns them off with an empty metrics_file=.
TEST_F(ServiceTest, MetricsGoToTheDefaultFileUnlessTheSettingsNameOne) {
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
        s.notify = [](const std::string&) {};
        s.quit = [](int) {};
        s.defaultMetricsFile = out.filePath(QStringLiteral("default.prom")).toStdString();
        service = std::make_unique<Service>(clock, std::move(s));
        service->start();
        service->stop();
        // As the program ends: the metrics are written off the main loop.
        service->waitForNotifyCommands(10000);
        service.reset();
        EXPECT_EQ(QFile::exists(out.filePath(QStringLiteral("default.prom"))), c.atDefault);
        EXPECT_EQ(QFile::exists(folder.filePath(QStringLiteral("own.prom"))), c.atOwn);
        QFile::remove(folder.filePath(QStringLiteral("own.prom")));
        serial::resetDevicePaths();
    }
}

// The pulse itself failed (its thread cannot wait, a timer cannot be had):
// the service closes the port and ends with a failure, so that systemd
// restarts it, rather than answering the watchdog with a dead pulse.
TEST_F(ServiceTest, APulseThatFailsEndsTheServiceWithAFailure) {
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

} // namespace
