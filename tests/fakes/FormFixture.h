#pragma once

#include "fakes/FakeLines.h"
#include "fakes/FakeTray.h"
#include "fakes/InlineMonitorHost.h"
#include "fakes/ManualClock.h"
#include "fakes/Waiting.h"
#include "window/DesktopNotifier.h"
#include "window/StateImage.h"
#include "window/Unit1.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The main window on virtual time, with stand-in serial devices at the paths
// that COM1..COM4 open, and beeps counted instead of sounded. Each test runs in
// a fresh working folder, where the window keeps its settings file.
struct FormFixture : ::testing::Test {
    using Wiring = FakeLines::Wiring;
    using State = TForm1::DisplayState;

    static inline const std::string Com1 = "/dev/ttyS0";
    static inline const std::string Com2 = "/dev/ttyS1";

    QTemporaryDir folder;
    QString previousFolder = QDir::currentPath();
    ManualClock clock;
    FakeLines lines{clock};

    FormFixture() { QDir::setCurrent(folder.path()); }
    ~FormFixture() override {
        form.reset();
        serial::setPortDevices({});
        QDir::setCurrent(previousFolder);
    }

    QString iniPath() const { return folder.filePath(TForm1::IniFileName); }
    void writeIni(const QByteArray& bytes) {
        QFile f(iniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readIni() const {
        QFile f(iniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    std::vector<std::int64_t> beeps;
    // What the next window's beeps say of themselves: false, nothing can sound.
    bool sounding = true;
    // The error boxes the window would have shown, and how it would have ended.
    std::vector<std::string> errorBoxes;
    int quitStatus = -1;
    // What the window logged, in order.
    std::vector<Event> events;
    // The messages of the events of one kind.
    std::vector<std::string> logged(EventKind kind) const {
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.kind == kind)
                out.push_back(e.message);
        return out;
    }
    std::unique_ptr<TForm1> form;
    // What the next window's settings file is given.
    tk::ProfileHooks profileHooks;
    // How long the next window's closing waits for a save under way.
    int saveWaitAtCloseMs = TForm1::SaveWaitAtCloseMs;
    // The next window's desktop notifications and service; null for none.
    std::function<std::unique_ptr<DesktopNotifier>(tk::Clock&)> makeNotifier;
    std::function<std::unique_ptr<ServiceClient>(ServiceClient::Listener&)> makeServiceClient;
    // When the window asked for the user's attention.
    std::vector<std::int64_t> alerts;

    // The tray the next window gets; null for a desktop without one.
    bool trayAvailable = true;
    FakeTray* tray = nullptr;
    TestMonitorHost* host = nullptr;
    // Where the pulse runs: on the test's thread, on a thread of its own on
    // virtual time, or as the program runs it (its own thread and real clock).
    enum class Host { Inline, Thread, Real };
    Host hostKind = Host::Inline;
    // How long the window waits for the real host's thread before it calls the
    // port hung.
    int realCommandWaitMs = MonitorHost::CommandWaitMs;

    void start(Wiring wiring = Wiring::Looped) {
        lines.add(Com1, wiring).changes.clear();
        construct();
    }

    void construct() {
        TForm1::Services services;
        services.beep = [this] {
            beeps.push_back(clock.ms());
            return sounding;
        };
        services.log = [this](const Event& e) { events.push_back(e); };
        services.showError = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errorBoxes.push_back(e.what());
            }
        };
        services.quit = [this](int status) { quitStatus = status; };
        services.profileHooks = profileHooks;
        services.saveWaitAtCloseMs = saveWaitAtCloseMs;
        services.makeNotifier = makeNotifier;
        services.makeServiceClient = makeServiceClient;
        services.alert = [this](QWidget*) { alerts.push_back(clock.ms()); };
        services.makeMonitor = [this]() -> std::unique_ptr<MonitorHost> {
            std::unique_ptr<TestMonitorHost> h;
            switch (hostKind) {
            case Host::Real:
                host = nullptr;
                return makeThreadMonitorHost([](int) {}, realCommandWaitMs);
            case Host::Thread:
                h = std::make_unique<ThreadedManualHost>(clock);
                break;
            case Host::Inline:
                h = std::make_unique<InlineMonitorHost>(clock);
                break;
            }
            host = h.get();
            return h;
        };
        services.makeTray = [this] {
            auto t = std::make_unique<FakeTray>();
            t->available = trayAvailable;
            tray = t.get();
            return std::unique_ptr<TrayIcon>(std::move(t));
        };
        form = std::make_unique<TForm1>(clock, services);
    }

    void wire(Wiring wiring, const std::string& path = Com1) { lines.device(path).wiring = wiring; }

    // The monitor's own state, read on its thread.
    PulseMonitor::Snapshot pulse() {
        PulseMonitor::Snapshot s;
        form->monitorCall([&](PulseMonitor& m) { s = m.snapshot(); });
        return s;
    }

    // The state picture on display, read from the pictures' own visible settings.
    State shown() const {
        const int visible =
            form->Image2->isShown() + form->Image3->isShown() + form->Image4->isShown();
        EXPECT_EQ(visible, 1);
        if (form->Image4->isShown())
            return State::Alarm;
        return form->Image3->isShown() ? State::Stopped : State::Running;
    }

    // "Použít jako default", and its save waited for and its outcome shown.
    void saveAsDefault() {
        form->Button2->click();
        ASSERT_TRUE(form->finishSave(HangGuardMs)) << "the save never returned";
    }

    // The first moment at which the alarm is raised, scanning ms by ms.
    std::int64_t alarmTime(std::int64_t untilMs) {
        while (clock.ms() < untilMs) {
            clock.advance(1);
            if (form->Image4->isShown())
                return clock.ms();
        }
        return -1;
    }
};
