#include "fakes/ManualClock.h"
#include "fakes/Waiting.h"
#include "window/LedShape.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace {

// Counts the paint events of the widgets it watches.
struct PaintCounter : QObject {
    std::map<QObject*, int> paints;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints[watched];
        return false;
    }
};

// An LED on a titled group box on a filled window, as the main window has it.
struct LedTest : ::testing::Test {
    ManualClock clock;
    QWidget window;
    QGroupBox* group = new QGroupBox(QStringLiteral("Nastavení:"), &window);
    LedShape* led = new LedShape(clock, group);

    LedTest() {
        window.setAutoFillBackground(true);
        window.resize(200, 120);
        group->setGeometry(8, 8, 180, 100);
        led->setGeometry(60, 40, 17, 17);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, HangGuardMs));
        QApplication::processEvents();
    }

    QImage ledPixels() {
        return window.grab(QRect(led->mapTo(&window, QPoint()), led->size())).toImage();
    }

    // What the LED must look like: the group box as it is without the LED,
    // with an outlined disc drawn on it.
    QImage expectedPixels(const QColor& color) {
        led->hide();
        QImage image = ledPixels();
        led->show();
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(color);
        p.drawEllipse(QRectF(0, 0, 17, 17).adjusted(0.5, 0.5, -0.5, -0.5));
        return image;
    }
};

TEST_F(LedTest, AColourChangeRepaintsTheLedAlone) {
    PaintCounter counter;
    for (QObject* o :
         {static_cast<QObject*>(&window), static_cast<QObject*>(group), static_cast<QObject*>(led)})
        o->installEventFilter(&counter);

    for (const QColor& color : {QColor(0, 255, 0), QColor(Qt::white), QColor(0, 255, 0)}) {
        led->setColor(color);
        QApplication::processEvents();
    }
    EXPECT_EQ(counter.paints[led], 3);
    EXPECT_EQ(counter.paints[group], 0);
    EXPECT_EQ(counter.paints[&window], 0);

    led->setColor(QColor(0, 255, 0)); // the colour it has: nothing to paint
    QApplication::processEvents();
    EXPECT_EQ(counter.paints[led], 3);
}

TEST_F(LedTest, LooksLikeADiscDrawnOnTheGroupBox) {
    const QColor colors[] = {QColor(0, 255, 0), QColor(Qt::white),
                             led->palette().color(QPalette::Light), QColor(Qt::white)};
    for (const QColor& color : colors) {
        SCOPED_TRACE(color.name().toStdString());
        led->setColor(color);
        EXPECT_EQ(ledPixels(), expectedPixels(color));
    }
}

TEST_F(LedTest, FollowsAChangeOfWhatIsBehindIt) {
    led->setColor(QColor(0, 255, 0));
    ASSERT_EQ(ledPixels(), expectedPixels(QColor(0, 255, 0)));

    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 90));
    window.setPalette(dark);
    QApplication::processEvents();
    EXPECT_EQ(ledPixels(), expectedPixels(QColor(0, 255, 0)));

    led->move(0, 40); // over the frame line
    QApplication::processEvents();
    EXPECT_EQ(ledPixels(), expectedPixels(QColor(0, 255, 0)));
}

// Whoever draws the LED elsewhere hears once of each change of its faces or
// place, not again when the faces are drawn anew for it.
TEST_F(LedTest, EachChangeOfItsFacesIsToldOnce) {
    int told = 0;
    QObject::connect(led, &LedShape::drawingChanged, [&] { ++told; });
    led->move(0, 40);
    QApplication::processEvents();
    EXPECT_EQ(told, 1);

    told = 0;
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 90));
    window.setPalette(dark);
    QApplication::processEvents();
    EXPECT_EQ(told, 1);
    // Drawn anew for the change, all the same.
    EXPECT_EQ(ledPixels(), expectedPixels(led->color()));
}

// The LED's changes are kept back for a screen reader, at most one a second,
// by a timer; a reader that starts is told through Qt's activation observers.
// Qt passes nothing on with no reader here, so what is seen is the timer.
struct ReaderLedTest : LedTest {
    ~ReaderLedTest() override { QAccessible::setActive(false); }

    // A change a tick for the given time; whether a timer of the LED's clock
    // ran after any of them, to wake the window's thread.
    bool timerRanWhileFlipping(int ms) {
        bool ran = false;
        for (int t = 0; t < ms; t += 100) {
            led->setColor(t % 200 == 0 ? QColor(0, 255, 0) : QColor(Qt::white));
            ran = ran || clock.anyTimerRunning();
            clock.advance(100);
        }
        return ran;
    }
};

TEST_F(ReaderLedTest, NoTimerRunsForAScreenReaderWhileNoneListens) {
    ASSERT_FALSE(QAccessible::isActive()) << "this test needs no screen reader listening";
    EXPECT_FALSE(timerRanWhileFlipping(3000));

    QAccessible::setActive(true); // as the desktop's bridge says when one starts
    EXPECT_TRUE(timerRanWhileFlipping(3000)) << "a reader that came would hear nothing";

    QAccessible::setActive(false);
    clock.advance(LedShape::AnnounceGapMs);
    EXPECT_FALSE(timerRanWhileFlipping(3000));

    // Hidden, the LED keeps nothing back even for a reader that listens.
    QAccessible::setActive(true);
    led->hide();
    EXPECT_FALSE(timerRanWhileFlipping(3000));
}

} // namespace
