/*
 * Checks the window itself: where its controls stand, what a keyboard and a screen reader find,
 * and what Apply does with a port and a pulse length. WindowTest begins with the form running on
 * COM1 and a second line, COM2, at hand; apply() then picks a port, fills the box and clicks the
 * button. The fake clock drives the pulse, and results are read from pulse(), the status text, the
 * shown state and the level changes recorded by the fake lines. Apply closes the old port, opens
 * the new one and only then judges the pulse length.
 */
#include "fakes/FormFixture.h"
#include "serial/serial_lines.h"
#include "window/Application.h"
#include "window/LedShape.h"
#include "window/StateImage.h"
#include "window/Texts.h"
#include "window/Unit1.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <ostream>

// Rectangles in failures as the design writes them.
static void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}

namespace {

using Wiring = FakeLines::Wiring;

// Typing as a keyboard would, any characters at all.
void type(QWidget* w, const QString& text) {
    // QTest::keyClicks() goes through Latin-1, which has no Arabic digits. An event with
    // Key_unknown and the bare text carries any character, one UTF-16 unit at a time.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

struct WindowTest : FormFixture {
    void SetUp() override {
        lines.add(Com2);
        start();
    }

    void apply(int portIndex, const QString& pulse) {
        form->ComboBox1->setCurrentIndex(portIndex);
        form->Edit1->setText(pulse);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
    }
};

// The rightmost column that the widget paints at the given width, or -1.
int inkRight(QWidget* w, int width) {
    const QSize designed = w->size();
    w->resize(width, designed.height());
    // The widget is painted wider than designed onto a transparent picture. DrawChildren alone
    // leaves out the window background, so a pixel that is not transparent is ink.
    QImage picture(w->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    w->render(&picture, {}, {}, QWidget::DrawChildren);
    w->resize(designed);
    // Stays -1 until ink is found. Each row looks only beyond the best column so far: with ink at
    // 30, the search goes on from 31.
    int right = -1;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = right + 1; x < picture.width(); ++x)
            if (qAlpha(picture.pixel(x, y)) != 0)
                right = x;
    return right;
}

TEST_F(WindowTest, ControlsStandWhereTheDesignPutsThem) {
    struct Place {
        QWidget* widget;
        QWidget* parent;
        QRect rect;
        QString text;
    };
    // "ms" sizes itself to its text from its designed corner.
    const QRect label3(QPoint(200, 26), QSize(form->Label3->sizeHint().width(), 13));
    const Place places[] = {
        {form->GroupBox1, form.get(), {8, 8, 321, 225}, Texts::SettingsGroup},
        {form->ComboBox1, form->GroupBox1, {24, 24, 65, 21}, {}},
        {form->Edit1, form->GroupBox1, {152, 24, 41, 21}, {}},
        {form->Label3, form->GroupBox1, label3, Texts::Milliseconds},
        {form->CheckBox1, form->GroupBox1, {232, 26, 73, 17}, Texts::Watching},
        {form->Image1, form->GroupBox1, {32, 56, 162, 112}, {}},
        {form->Label2, form->GroupBox1, {218, 64, 11, 13}, Texts::LedIn},
        {form->Shape1, form->GroupBox1, {232, 62, 17, 17}, {}},
        {form->Label1, form->GroupBox1, {259, 64, 18, 13}, Texts::LedOut},
        {form->Shape2, form->GroupBox1, {280, 62, 17, 17}, {}},
        {form->TrayIconOK, form->GroupBox1, {208, 92, 32, 32}, {}},
        {form->TrayIconSTOP, form->GroupBox1, {208, 112, 32, 32}, {}},
        {form->TrayIconWarn, form->GroupBox1, {208, 132, 32, 32}, {}},
        {form->Image2, form->GroupBox1, {248, 112, 32, 32}, {}},
        {form->Image3, form->GroupBox1, {248, 112, 32, 32}, {}},
        {form->Image4, form->GroupBox1, {248, 112, 32, 32}, {}},
        {form->Button1, form->GroupBox1, {8, 184, 75, 25}, Texts::Apply},
        {form->Button2, form->GroupBox1, {88, 184, 113, 25}, Texts::ApplyAsDefault},
        {form->CheckBox2, form->GroupBox1, {208, 180, 105, 17}, Texts::SoundWarning},
        {form->CheckBox3, form->GroupBox1, {208, 196, 105, 17}, Texts::HideOnStart},
        {form->StatusBar1, form.get(), {0, 243, 337, 19}, {}},
    };
    QList<QWidget*> placed;
    for (const auto& p : places) {
        SCOPED_TRACE(p.widget->objectName().toStdString());
        placed << p.widget;
        EXPECT_EQ(p.widget->parentWidget(), p.parent);
        EXPECT_EQ(p.widget->geometry(), p.rect);
        if (!p.text.isEmpty()) {
            // A group box keeps its caption in title, the other controls in text; entries with an
            // empty text skip this check.
            const char* property = qobject_cast<QGroupBox*>(p.widget) ? "title" : "text";
            EXPECT_EQ(p.widget->property(property).toString(), p.text);
        }
        if (!qobject_cast<StateImage*>(p.widget)) {
            EXPECT_FALSE(p.widget->accessibleName().isEmpty());
        }
    }
    // No control of the window is left out of the table.
    for (QWidget* parent : QList<QWidget*>{form.get(), form->GroupBox1}) {
        for (QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isWindow()) {
                EXPECT_TRUE(placed.contains(w)) << w->objectName().toStdString();
            }
        }
    }
    // The texts are whole at their designed sizes: drawn wider, none reaches further.
    const QList<QWidget*> texts = {form->Label1,    form->Label2,    form->Label3,
                                   form->CheckBox1, form->CheckBox2, form->CheckBox3};
    for (QWidget* w : texts) {
        SCOPED_TRACE(w->objectName().toStdString());
        // Forty spare pixels give a clipped text room to show: ink at or past the designed width
        // means that the design cuts it. The -1 of an empty picture is ruled out first, as it
        // would pass the second check.
        const int right = inkRight(w, w->width() + 40);
        EXPECT_GE(right, 0);
        EXPECT_LT(right, w->width());
    }
    EXPECT_LT(form->Label3->geometry().right(), form->CheckBox1->x());
    // Of the state pictures only the one on display has a name.
    EXPECT_EQ(form->Image2->accessibleName(), Texts::AccessibleStateOk);
    EXPECT_TRUE(form->Image3->accessibleName().isEmpty());
    EXPECT_TRUE(form->Image4->accessibleName().isEmpty());
    EXPECT_TRUE(form->findChild<QLabel*>(QStringLiteral("StatusText"))->accessibleName().isEmpty());

    EXPECT_EQ(form->size(), QSize(337, 262));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(form->windowTitle(), Texts::WindowCaption);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(form->font().pixelSize(), 11);

    const QStringList ports = {"COM1", "COM2", "COM3*", "COM4*"};
    ASSERT_EQ(form->ComboBox1->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(form->ComboBox1->itemText(i), ports[i]);
    EXPECT_FALSE(form->ComboBox1->isEditable());
    EXPECT_TRUE(form->Button1->isDefault());
}

TEST_F(WindowTest, TabOrderFollowsTheDesign) {
    form->show();
    QWidget* order[] = {form->CheckBox1, form->ComboBox1, form->Edit1,    form->Button1,
                        form->Button2,   form->CheckBox2, form->CheckBox3};
    // The focus chain also holds widgets that Tab passes over, so the loop goes on until one
    // accepts Tab. It steps before it tests; otherwise it would return its own starting widget.
    const auto nextTabStop = [](QWidget* w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(nextTabStop(order[i]), order[i + 1]) << i;
}

// What a screen reader finds: roles it knows, and nothing named or placed
// that is not on screen.
TEST_F(WindowTest, ScreenReadersFindKnownRolesAndOnlyWhatIsShown) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), HangGuardMs));
    for (LedShape* led : {form->Shape1, form->Shape2}) {
        SCOPED_TRACE(led->objectName().toStdString());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(led);
        EXPECT_EQ(a->role(), QAccessible::CheckBox);
        EXPECT_TRUE(a->state().readOnly);
        EXPECT_FALSE(a->state().focusable);
    }

    const auto checkPictures = [&] {
        for (StateImage* image : {form->Image2, form->Image3, form->Image4}) {
            SCOPED_TRACE(image->objectName().toStdString());
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(image);
            EXPECT_EQ(a->role(), QAccessible::Graphic);
            EXPECT_EQ(a->state().invisible, !image->isShown());
            EXPECT_EQ(a->text(QAccessible::Name), image->accessibleName());
            ASSERT_NE(a->imageInterface(), nullptr);
            EXPECT_EQ(a->imageInterface()->imageDescription(), image->accessibleName());
        }
    };
    checkPictures();
    wire(Wiring::HeldLow);
    ASSERT_GT(alarmTime(5000), 0);
    checkPictures();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Image4)->text(QAccessible::Name),
              Texts::AccessibleStateWarn);

    // The port list: its entries are on screen only while it is open.
    form->ComboBox1->setCurrentIndex(1);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form->ComboBox1)->child(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 4);
    // Entries are children of the list whether or not it is open; what changes is the invisible
    // flag and the rectangle, which is empty while the list is closed. Index 1 was chosen above,
    // so COM2 alone is selected in both cases.
    const auto checkEntries = [&](bool open) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            QAccessibleInterface* entry = list->child(i);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->role(), QAccessible::ListItem);
            EXPECT_EQ(entry->text(QAccessible::Name), form->ComboBox1->itemText(i));
            EXPECT_EQ(entry->parent()->object(), form->ComboBox1->view());
            EXPECT_EQ(list->indexOfChild(entry), i);
            EXPECT_EQ(entry->state().invisible, !open);
            EXPECT_EQ(entry->state().selected, i == 1);
            if (open)
                EXPECT_TRUE(list->rect().contains(entry->rect()));
            else
                EXPECT_TRUE(entry->rect().isEmpty());
        }
    };
    checkEntries(false);
    form->ComboBox1->showPopup();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->ComboBox1->view()->window(), HangGuardMs));
    checkEntries(true);
    form->ComboBox1->hidePopup();
    QApplication::processEvents();
    ASSERT_FALSE(form->ComboBox1->view()->isVisible());
    checkEntries(false);
}

// The old port is given up before the new one is tried, so a busy COM2 leaves the program with no
// port at all and the pulse stopped, not back on COM1.
TEST_F(WindowTest, ApplyWithAPortHeldElsewhere) {
    lines.device(Com2).heldElsewhere = true;
    apply(1, "500");
    EXPECT_EQ(form->statusText(), Texts::StatusPortBusy);
    EXPECT_EQ(shown(), State::Stopped);
    EXPECT_FALSE(pulse().portOpen);
    EXPECT_EQ(lines.device(Com1).openFd, -1); // the previous port is already closed
    EXPECT_FALSE(pulse().pulsing);
}

// The port is opened before the text is judged, so a bad length stops the pulse but keeps the
// newly chosen port open. 99 and 10001 sit just outside the range of 100 to 10000, and 1e3 is
// refused, so exponents are not read as numbers.
TEST_F(WindowTest, ApplyRejectsPulseLengthsOutOfRange) {
    const char* bad[] = {"99", "10001", "abc", "", "-", " ", "0x", "$FFFFFFFF", "1e3"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        apply(0, QStringLiteral("300")); // running on COM1 again
        ASSERT_EQ(shown(), State::Running);
        apply(1, QString::fromUtf8(text));
        EXPECT_EQ(form->statusText(), Texts::StatusPulseRange);
        EXPECT_EQ(shown(), State::Stopped);
        EXPECT_TRUE(pulse().portOpen); // the newly chosen port stays open
        EXPECT_GE(lines.device(Com2).openFd, 0);
        EXPECT_EQ(lines.device(Com1).openFd, -1);
    }
}

TEST_F(WindowTest, ApplyAcceptsTheRangeLimitsAndKeepsThePulseLevel) {
    struct Case {
        const char* text;
        int pulseMs;
    };
    // A leading blank and the $ prefix for hexadecimal are accepted: $1F4 is 256 + 240 + 4 = 500.
    // waitMs is five pulses, so it goes from 500 at the lower limit to 50000 at the upper.
    const Case good[] = {{"100", 100}, {"10000", 10000}, {" 500", 500}, {"$1F4", 500}};
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        // The level is kept across Apply, so the wave does not restart: if it was high, the first
        // tick on the new port takes it low, and the other way round.
        const bool levelBefore = pulse().pulseLevel;
        apply(1, QString::fromUtf8(c.text));
        EXPECT_EQ(form->statusText(), Texts::StatusOk);
        EXPECT_EQ(shown(), State::Running);
        EXPECT_EQ(pulse().pulseMs, c.pulseMs);
        EXPECT_EQ(pulse().waitMs, 5 * c.pulseMs);
        EXPECT_EQ(pulse().pulseLevel, levelBefore);
        // The new port's first tick comes one pulse after Apply, continuing the wave.
        const auto t0 = clock.ms();
        // Drops whatever opening the port may have recorded, so that exactly one change, the first
        // tick, is left to count.
        lines.device(Com2).changes.clear();
        clock.advance(c.pulseMs);
        ASSERT_EQ(lines.device(Com2).changes.size(), 1u);
        EXPECT_EQ(lines.device(Com2).changes[0].ms, t0 + c.pulseMs);
        EXPECT_EQ(lines.device(Com2).changes[0].level, !levelBefore);
    }
}

TEST_F(WindowTest, ApplyDuringAnAlarmEndsItAndTheNextFailureWaitsAgain) {
    wire(Wiring::HeldLow);
    wire(Wiring::HeldLow, Com2);
    form->CheckBox2->setChecked(true);
    // The first failure at 300 gives the alarm and its beep at 1800. The next beep would come 500
    // ms later, at 2300, but Apply at 2000 ends the alarm, so it is missing from the list below.
    clock.advanceTo(2000);
    ASSERT_EQ(shown(), State::Alarm);
    // A line held low disagrees only while DTR is high. DTR is low after six ticks, so nothing
    // fails until the tick at 2300.
    apply(1, "300"); // at 2000, after six ticks that left DTR low
    EXPECT_EQ(shown(), State::Running);
    EXPECT_FALSE(pulse().waiting);
    EXPECT_EQ(pulse().waitMs, 1500);
    // 2300 raises DTR and fails; the alarm waits 5 x 300 again.
    EXPECT_EQ(alarmTime(10000), 2300 + 1500);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 3800}));
}

TEST_F(WindowTest, EnterApplies) {
    form->show();
    form->ComboBox1->setCurrentIndex(1);
    form->Edit1->setFocus();
    form->Edit1->selectAll();
    QTest::keyClicks(form->Edit1, "700");
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    EXPECT_EQ(pulse().pulseMs, 700);
    EXPECT_GE(lines.device(Com2).openFd, 0);

    // On another button, Enter presses that button; elsewhere the default one.
    form->Edit1->setText("800");
    // A check box is not a push button, so Enter here goes to the default button, Button1, and
    // applies the 800 set above.
    form->CheckBox2->setFocus();
    QTest::keyClick(form->CheckBox2, Qt::Key_Enter);
    EXPECT_EQ(pulse().pulseMs, 800);
}

TEST_F(WindowTest, PulseBoxTakesAnyTypingWithoutHarm) {
    form->show();
    // Each text is either no number or out of range even after the cut to five characters:
    // 99999999999 can leave at most 99999, and $FFFF is 65535, both above 10000.
    const char* typed[] = {"abcdefgh", "-", "   ", "99999999999", "١٢٣", "+", "$FFFF", "12 34"};
    for (const char* text : typed) {
        SCOPED_TRACE(text);
        form->Edit1->clear();
        type(form->Edit1, QString::fromUtf8(text));
        EXPECT_LE(form->Edit1->text().size(), 5);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        EXPECT_EQ(form->statusText(), Texts::StatusPulseRange);
        EXPECT_EQ(shown(), State::Stopped);
    }
    // Pasting is typing too: the box cuts at five characters.
    form->Edit1->clear();
    form->Edit1->insert(QStringLiteral("1234567890"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("12345"));
}

using PulseBoxHistory = FormFixture;

// 0x1000 has six characters, one more than typing may enter, and undo has to bring back all six,
// not a cut text. It is 4096, within the range, so Return then applies it. The bare fixture is
// used because WindowTest would have started the form before the ini file is written.
TEST_F(PulseBoxHistory, UndoAndRedoBringBackExactlyEarlierTexts) {
    // A text longer than typing allows, put there by the program.
    writeIni("[setup]\nCOM_port=1\ninterval=0x1000\n");
    start();
    form->show();
    ASSERT_EQ(form->Edit1->text(), QStringLiteral("0x1000"));
    form->Edit1->setFocus();
    form->Edit1->selectAll();
    QTest::keyClicks(form->Edit1, "5");
    ASSERT_EQ(form->Edit1->text(), QStringLiteral("5"));

    QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("0x1000"));
    form->Edit1->redo();
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("5"));
    form->Edit1->undo();
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("0x1000"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    EXPECT_EQ(pulse().pulseMs, 0x1000);

    // Typing onto the long text still stops at its length.
    form->Edit1->end(false);
    QTest::keyClicks(form->Edit1, "99");
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("0x1000"));
}

TEST_F(WindowTest, ClosingWhileMonitoringReleasesThePort) {
    form->show();
    clock.advanceTo(600);
    form->close();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    EXPECT_EQ(lines.device(Com1).openFd, -1);
    // Two ticks came by 600. A timer that went on would add one every 300 ms, eight more by 3000,
    // so an unchanged count shows that closing stopped it.
    const auto changes = lines.device(Com1).changes.size();
    clock.advanceTo(3000);
    EXPECT_EQ(lines.device(Com1).changes.size(), changes);
}

// Every echo disagrees, so the tick at 300 sets waiting and asks for the alarm timer. That start
// is refused and reported once, but waiting stays set, so no later tick asks again and no alarm
// comes until Apply resets it.
TEST_F(WindowTest, RefusedTimerCountsAsRunningButNeverTicks) {
    std::vector<std::int64_t> errors;
    clock.setErrorHandler([&](std::exception_ptr) { errors.push_back(clock.ms()); });
    wire(Wiring::Inverted); // every echo is wrong
    clock.advanceTo(299);
    clock.refuseTimers = true; // only the alarm timer's start at 300 is refused
    clock.advanceTo(300);
    clock.refuseTimers = false;
    clock.advanceTo(10000);
    EXPECT_EQ(errors, (std::vector<std::int64_t>{300}));
    EXPECT_TRUE(pulse().pulsing);
    EXPECT_TRUE(pulse().waiting);
    // 10000 / 300 gives 33 whole ticks, the last at 9900.
    EXPECT_EQ(lines.device(Com1).changes.size(), 33u); // the pulse went on
    EXPECT_EQ(shown(), State::Running);                // but no alarm came
    // Apply stops it, and monitoring works normally again.
    apply(0, "300");
    // Apply at 10000 puts the next tick at 10300; it fails, and 1500 ms later, at 11800, the alarm
    // is due.
    EXPECT_EQ(alarmTime(20000), 10300 + 1500);
}

TEST(ToolkitTexts, CzechWhenInstalled) {
    QTranslator texts;
    if (!TApplication::loadToolkitTexts(texts))
        GTEST_SKIP() << "Qt's translations are not installed";
    const QString undo = texts.translate("QLineEdit", "&Undo");
    // QTranslator gives back an empty string for a text it does not hold, so that case is checked
    // apart from a text left in English.
    EXPECT_FALSE(undo.isEmpty());
    EXPECT_NE(undo, QStringLiteral("&Undo"));
}

} // namespace
