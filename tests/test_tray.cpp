/*
 * Checks how the window and its tray icon act together: picture and tip, clicks, the popup menu,
 * hiding at start-up or on minimising, and a tray host that comes and goes. A test prepares the
 * ini file, the fake lines and trayAvailable, constructs the form, then moves the fake clock to a
 * chosen millisecond and reads the form and the fake tray. Two times recur: the start-up tick at
 * 100, and the alarm at 1800 when the echo is held low, which is the first failing tick at 300
 * plus a wait of 5 x 300.
 */
#include "fakes/FormFixture.h"
#include "window/Texts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <utility>

namespace {

using Wiring = FakeLines::Wiring;
using State = TForm1::DisplayState;

struct TrayTest : FormFixture {
    void startWithIni(const QByteArray& ini) {
        // The file and both lines have to be there before construct(), since the form takes its
        // port and options from them at start-up. The clock stays put, so a test can act before
        // the tick at 100.
        writeIni(ini);
        lines.add(Com1);
        lines.add(Com2);
        construct();
        form->show();
    }
    // Shown, past the start-up tick, with no click window open.
    void startShown(Wiring wiring = Wiring::Looped) {
        start(wiring);
        form->show();
        clock.advanceTo(100);
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_FALSE(form->Timer3.isActive());
    }
    // QIcon has no equality operator. Copies of one icon share a cache key, while icons built
    // separately from the same pixels do not, so a match means that the form handed out the very
    // same icon.
    bool sameIcon(const QIcon& a, const QIcon& b) { return a.cacheKey() == b.cacheKey(); }
    void minimise() {
        form->setWindowState(form->windowState() | Qt::WindowMinimized);
        QApplication::processEvents();
    }
};

TEST_F(TrayTest, IconAndTipFollowTheDisplayState) {
    start(Wiring::HeldLow);
    ASSERT_TRUE(tray->shown());
    EXPECT_EQ(tray->menu, form->PopupMenu1);
    EXPECT_EQ(tray->tip, Texts::StatusOk);
    EXPECT_FALSE(tray->attention);
    const QIcon running = tray->icon;

    form->hide();
    clock.advanceTo(1800); // the alarm, while hidden
    EXPECT_EQ(tray->tip, Texts::StatusHwMissing);
    EXPECT_TRUE(tray->attention);
    EXPECT_FALSE(sameIcon(tray->icon, running));
    const QIcon alarm = tray->icon;

    // 99 is one below the lowest pulse that Apply accepts, so monitoring stops and a third picture
    // comes, unlike both running and alarm. Of these three states only the alarm asks for
    // attention.
    form->Edit1->setText(QStringLiteral("99"));
    form->Button1->click();
    EXPECT_EQ(tray->tip, Texts::StatusPulseRange);
    EXPECT_FALSE(tray->attention);
    EXPECT_FALSE(sameIcon(tray->icon, running));
    EXPECT_FALSE(sameIcon(tray->icon, alarm));
    EXPECT_TRUE(sameIcon(tray->icon, form->TrayIconHandle()));
}

// Goes running, stopped, running. The last icon must have the cache key of the first, so the form
// has to keep an icon per state instead of building a new one at each change.
TEST_F(TrayTest, AStateShownAgainBringsBackItsOwnPicture) {
    start();
    const QIcon running = tray->icon;
    form->Edit1->setText(QStringLiteral("99"));
    form->Button1->click();
    EXPECT_FALSE(sameIcon(tray->icon, running));
    form->Edit1->setText(QStringLiteral("300"));
    form->Button1->click();
    EXPECT_TRUE(sameIcon(tray->icon, running));
}

// setStatusText() changes the form's text only; ShowStatusIcon() is what carries it to the tray.
// Of the 200 characters the tip keeps 127.
TEST_F(TrayTest, TipIsCutAndRefreshedOnlyWithTheStatePicture) {
    start();
    const int before = tray->modifications;
    form->setStatusText(QString(200, QLatin1Char('x')));
    EXPECT_EQ(tray->modifications, before); // the text alone does not reach the tip
    form->ShowStatusIcon();
    EXPECT_EQ(tray->tip, QString(127, QLatin1Char('x')));
}

TEST_F(TrayTest, IconGoesWithTheWindow) {
    start();
    bool removed = false;
    tray->removedOut = &removed;
    form.reset();
    EXPECT_TRUE(removed);
}

// The click window lasts 250 ms from its first click, and a further click inside it toggles.
// Clicks 249 ms apart therefore toggle, while one click followed by 300 ms of quiet does not.
TEST_F(TrayTest, ClicksToggleOnlyWithinTheClickWindow) {
    startShown();
    form->hide();
    tray->click(); // a single click leaves a hidden window hidden
    clock.advance(300);
    EXPECT_FALSE(form->isVisible());

    tray->click();
    clock.advance(249);
    tray->click(); // second click inside 250 ms shows it
    EXPECT_TRUE(form->isVisible());
    clock.advance(1);
    EXPECT_FALSE(form->Timer3.isActive());

    // Three quick clicks: the second and the third each toggle.
    tray->click();
    EXPECT_TRUE(form->isVisible()); // a first click on a visible window only brings it to front
    clock.advance(50);
    tray->click();
    EXPECT_FALSE(form->isVisible());
    clock.advance(50);
    tray->click();
    EXPECT_TRUE(form->isVisible());
}

TEST_F(TrayTest, RightClickPopsTheMenuUpOnScreenAndLeavesTheWindowAlone) {
    startShown();
    form->hide();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // An XEmbed tray's right click, and a host that asks for the menu: the
    // tray's own menu is a D-Bus one then, so a plain copy pops up.
    const std::pair<TrayIcon::Click, QMenu*> asks[] = {
        {TrayIcon::Click::Right, form->PopupMenu1},
        {TrayIcon::Click::Menu, form->PopupMenu2},
    };
    for (const auto& [click, menu] : asks) {
        SCOPED_TRACE(menu->objectName().toStdString());
        // Where a host asks with the pointer far off any screen, too.
        for (const QPoint at : {screen.center(), QPoint(100000, -100000)}) {
            SCOPED_TRACE(at.x());
            QCursor::setPos(at);
            tray->click(click);
            ASSERT_TRUE(menu->isVisible());
            EXPECT_FALSE(
                (menu == form->PopupMenu1 ? form->PopupMenu2 : form->PopupMenu1)->isVisible());
            // Has to hold for the point (100000, -100000) too, so a position outside the screen
            // must not be taken as it comes.
            EXPECT_TRUE(screen.contains(menu->geometry()));
            EXPECT_FALSE(form->PopupMenu_Hide->isEnabled());
            EXPECT_TRUE(form->PopupMenu_Show->isEnabled());
            // Asked again while it is open (an XEmbed tray has popped it up
            // already): still the one menu, where it was.
            const QPoint shownAt = menu->pos();
            // Moving the pointer to the corner first makes a difference visible: a menu popped up
            // a second time at the pointer would no longer be at shownAt.
            QCursor::setPos(screen.topLeft());
            tray->click(click);
            EXPECT_EQ(menu->pos(), shownAt);
            menu->hide();
        }
    }
    EXPECT_EQ(form->PopupMenu2->actions(), form->PopupMenu1->actions());
    tray->click(TrayIcon::Click::Other);
    EXPECT_FALSE(form->Timer3.isActive());
    EXPECT_FALSE(form->isVisible());
}

// Before the tick at 100 one click is enough to toggle: the one at 50 hides, the one at 70 shows
// again. The start-up hide is still owed after that, so at 100 the window goes once more, and
// neither the pending flag nor Timer3 stays set.
TEST_F(TrayTest, ClickBeforeTheStartUpTickTogglesAndTheTickStillHides) {
    startWithIni("[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n");
    clock.advanceTo(50);
    tray->click(); // counts as the second click
    EXPECT_FALSE(form->isVisible());
    clock.advanceTo(70);
    tray->click();
    EXPECT_TRUE(form->isVisible());
    clock.advanceTo(100);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->HideOnStartPending);
    EXPECT_FALSE(form->Timer3.isActive());
}

TEST_F(TrayTest, MenuItemsFollowVisibility) {
    start();
    // Before the window is first shown both are enabled.
    EXPECT_TRUE(form->PopupMenu_Hide->isEnabled());
    EXPECT_TRUE(form->PopupMenu_Show->isEnabled());
    form->show();
    EXPECT_TRUE(form->PopupMenu_Hide->isEnabled());
    EXPECT_FALSE(form->PopupMenu_Show->isEnabled());
    form->PopupMenu_Hide->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->PopupMenu_Hide->isEnabled());
    EXPECT_TRUE(form->PopupMenu_Show->isEnabled());
    form->PopupMenu_Show->trigger();
    EXPECT_TRUE(form->isVisible());

    QStringList captions;
    for (QAction* a : form->PopupMenu1->actions())
        captions << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(captions, (QStringList{"Skrýt", "Zobrazit", "-", "Ukončit"}));
}

TEST_F(TrayTest, ExitFromTheMenuClosesAndReleasesThePort) {
    startShown();
    form->hide();
    form->PopupMenu_Exit->trigger();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    EXPECT_FALSE(pulse().portOpen);
}

TEST_F(TrayTest, MinimiseHidesAndMonitoringGoesOn) {
    startShown(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    minimise();
    EXPECT_FALSE(form->isVisible());
    // The minimised state is taken off along with the hiding, so the window does not wait in the
    // background as a minimised one.
    EXPECT_FALSE(form->isMinimized());
    clock.advanceTo(2300);
    // The alarm beeps at once and again 500 ms later, so hiding the window stopped neither the
    // alarm nor its repeated sound.
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300}));
    EXPECT_EQ(tray->tip, Texts::StatusHwMissing);
}

// The hide needs the option to be on, and a configured port that fails keeps the window on screen.
// The fallback case hides all the same, though both lines are held elsewhere.
TEST_F(TrayTest, StartUpHide) {
    struct Case {
        const char* name;
        QByteArray ini;
        bool com1Held, com2Held;
        bool hidden;
    };
    const Case cases[] = {
        {"port opens", "[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n", false, false, true},
        {"option off", "[setup]\nCOM_port=1\ninterval=300\nhide_on_start=0\n", false, false, false},
        {"configured port fails", "[setup]\nCOM_port=2\ninterval=300\nhide_on_start=1\n", false,
         true, false},
        {"fallback without a port", "", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        QFile::remove(iniPath());
        lines.add(Com1).heldElsewhere = c.com1Held;
        lines.add(Com2).heldElsewhere = c.com2Held;
        // An empty ini marks the fallback case. An ordinary start writes the file, then it is made
        // read-only and a second form reads it. The clock does not move meanwhile, so the tick
        // still comes 100 ms after t0.
        if (c.ini.isEmpty()) {
            // An unwritable file that asks for the hide.
            startWithIni("[setup]\nhide_on_start=1\n");
            form.reset();
            QFile::setPermissions(iniPath(), QFile::ReadOwner);
            construct();
            form->show();
            ASSERT_EQ(form->statusText(), Texts::StatusNoDefaults);
        } else {
            startWithIni(c.ini);
        }
        const auto t0 = clock.ms();
        clock.advanceTo(t0 + 99);
        EXPECT_TRUE(form->isVisible());
        clock.advanceTo(t0 + 100);
        EXPECT_EQ(form->isVisible(), !c.hidden);
        QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::WriteOwner);
    }
    lines.add(Com1).heldElsewhere = false;
    lines.add(Com2).heldElsewhere = false;
}

TEST_F(TrayTest, WithoutATrayTheWindowStaysReachable) {
    // Has to be set before the form is constructed. Hiding without an icon would leave the user no
    // way back to the window.
    trayAvailable = false;
    startWithIni("[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n");
    EXPECT_FALSE(form->trayIconShown());
    clock.advanceTo(100);
    EXPECT_TRUE(form->isVisible()); // no start-up hide
    minimise();
    EXPECT_TRUE(form->isMinimized()); // a plain minimised window
    EXPECT_TRUE(form->isVisible());
}

// With no host at the tick the hide is put off for up to TrayAwaitMs. A host at Tick + TrayAwaitMs
// - 1 still triggers it, one at Tick + TrayAwaitMs comes too late, and clearing the option
// meanwhile cancels it.
TEST_F(TrayTest, StartUpHideWaitsForALatePanel) {
    constexpr std::int64_t Tick = 100;
    constexpr std::int64_t Never = -1;
    struct Case {
        const char* name;
        QByteArray ini;
        bool com2Held;
        // When the tray host comes, from the start.
        std::int64_t hostAt;
        bool uncheckedMeanwhile;
        bool hidden;
    };
    const QByteArray com1 = "[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n";
    const QByteArray com2 = "[setup]\nCOM_port=2\ninterval=300\nhide_on_start=1\n";
    const QByteArray off = "[setup]\nCOM_port=1\ninterval=300\nhide_on_start=0\n";
    const Case cases[] = {
        {"just after the tick", com1, false, Tick + 1, false, true},
        {"a second late", com1, false, 1000, false, true},
        {"at the end of the wait", com1, false, Tick + TForm1::TrayAwaitMs - 1, false, true},
        {"after the wait", com1, false, Tick + TForm1::TrayAwaitMs, false, false},
        {"never", com1, false, Never, false, false},
        {"option cleared meanwhile", com1, false, 1000, true, false},
        {"option off", off, false, 1000, false, false},
        {"configured port fails", com2, true, 1000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        QFile::remove(iniPath());
        lines.add(Com2).heldElsewhere = c.com2Held;
        trayAvailable = false;
        const auto t0 = clock.ms();
        startWithIni(c.ini);
        clock.advanceTo(t0 + Tick);
        ASSERT_TRUE(form->isVisible());
        if (c.uncheckedMeanwhile)
            form->CheckBox3->setChecked(false);
        if (c.hostAt != Never) {
            clock.advanceTo(t0 + c.hostAt);
            ASSERT_TRUE(form->isVisible());
            // The hide happens within this call: the clock does not move between it and the check
            // below.
            tray->setHost(true);
            ASSERT_TRUE(form->trayIconShown());
        }
        EXPECT_EQ(form->isVisible(), !c.hidden);
        // Nothing later hides or shows it.
        clock.advance(2 * TForm1::TrayAwaitMs);
        EXPECT_EQ(form->isVisible(), !c.hidden);
    }
    lines.add(Com2).heldElsewhere = false;
}

TEST_F(TrayTest, HidingFollowsTheTrayHostOfTheMoment) {
    // No host at start-up nor while the start-up hide waits for one: the window
    // stays, and a host that comes later gets the icon with the current picture
    // and tip.
    trayAvailable = false;
    startWithIni("[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n");
    clock.advanceTo(100 + TForm1::TrayAwaitMs);
    EXPECT_TRUE(form->isVisible());
    tray->setHost(true);
    EXPECT_TRUE(form->trayIconShown());
    EXPECT_EQ(tray->tip, Texts::StatusOk);
    minimise();
    EXPECT_FALSE(form->isVisible());

    // The host goes before a minimise: a plain minimised window.
    form->PopupMenu_Show->trigger();
    tray->setHost(false);
    EXPECT_FALSE(form->trayIconShown());
    minimise();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
}

TEST_F(TrayTest, HiddenWindowComesBackWhenTheTrayHostStaysAway) {
    startShown();
    minimise();
    ASSERT_FALSE(form->isVisible());

    // A panel restarting ten times in a row: the window waits for it.
    for (int i = 0; i < 10; ++i) {
        // Ten gaps of TrayReturnMs - 1 add up to far more than the limit, yet the window stays
        // hidden, so each loss of the host starts the count afresh and each return ends it.
        tray->setHost(false);
        clock.advance(TForm1::TrayReturnMs - 1);
        tray->setHost(true);
    }
    clock.advance(TForm1::TrayReturnMs);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->trayIconShown());

    // One that stays away.
    tray->setHost(false);
    clock.advance(TForm1::TrayReturnMs - 1);
    EXPECT_FALSE(form->isVisible());
    clock.advance(1);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
}

TEST_F(TrayTest, UnchangedPictureAndTipAreNotSentAgain) {
    start(Wiring::HeldLow);
    const int before = tray->modifications;
    form->ShowStatusIcon();
    form->ShowStatusIcon();
    // Calls with nothing changed add nothing to the count. The alarm changes picture and tip
    // together and adds one, so both travel in a single update.
    EXPECT_EQ(tray->modifications, before);
    clock.advanceTo(1800); // the alarm changes both
    EXPECT_EQ(tray->modifications, before + 1);
    EXPECT_EQ(tray->tip, Texts::StatusHwMissing);
}

} // namespace
