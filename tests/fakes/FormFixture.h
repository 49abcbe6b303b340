#pragma once

#include "fakes/CoreFixture.h"
#include "fakes/FakeTray.h"
#include "fakes/Waiting.h"
#include "window/DesktopNotifier.h"
#include "window/StateImage.h"
#include "window/Unit1.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The main window on the core's stand-ins, with beeps counted instead of
// sounded. The window keeps its settings file in the fixture's fresh folder.
struct FormFixture : CoreFixture {
    using State = TForm1::DisplayState;

    std::vector<std::int64_t> beeps;
    // What the next window's beeps say of themselves: false, nothing can sound.
    bool sounding = true;
    // The error boxes the window would have shown, and how it would have ended.
    std::vector<std::string> errorBoxes;
    int quitStatus = -1;
    std::unique_ptr<TForm1> form;
    ~FormFixture() override { form.reset(); }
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
        services.makeMonitor = [this] { return makeHost(); };
        services.makeTray = [this] {
            auto t = std::make_unique<FakeTray>();
            t->available = trayAvailable;
            tray = t.get();
            return std::unique_ptr<TrayIcon>(std::move(t));
        };
        form = std::make_unique<TForm1>(clock, services);
    }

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

    // The start-up's held-back writes tried `times` times more, a second
    // apart, each taken in from the event loop before the next is due.
    void retryHeldBack(int times) {
        for (int i = 0; i < times; ++i) {
            clock.advance(HeldBackWrites::RetryMs);
            ASSERT_TRUE(eventually([&] { return !form->writingHeldBack(); }));
        }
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
