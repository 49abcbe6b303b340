#include "window/GroupFrameStyle.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QImage>
#include <QLibraryInfo>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct FrameCase {
    const char* what;
    const char* title;
    int pixelSize;
    bool checkable;
    bool flat;
};

// The window's box, a larger title, and the shapes for which Fusion places its
// frame otherwise: no title, a check box for one, flat.
const FrameCase FrameCases[] = {
    {"the window's box", " Nastavení: ", 11, false, false},
    {"a 16 px title", "Nastavení", 16, false, false},
    {"no title", "", 11, false, false},
    {"a check box, no title", "", 11, true, false},
    {"a checkable title", "Nastavení", 11, true, false},
    {"flat", "Nastavení", 11, false, true},
};

// Where two pictures of one size first differ, for the failure message.
std::string firstDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return "the sizes differ";
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return "first at (" + std::to_string(x) + ", " + std::to_string(y) +
                       "): " + QColor(a.pixel(x, y)).name().toStdString() + " instead of " +
                       QColor(b.pixel(x, y)).name().toStdString();
            }
        }
    }
    return "the formats differ";
}

} // namespace

// The style stands in for Fusion's own frame, so it must draw that frame pixel
// for pixel on the Qt it is used with.
TEST(GroupFrameStyleTest, DrawsTheFrameFusionDraws) {
    const QString qt = QLibraryInfo::version().toString();
    std::unique_ptr<GroupFrameStyle> style(GroupFrameStyle::forApplicationStyle());
    if (!style)
        GTEST_SKIP() << "GroupFrameStyle is off with Qt " << qt.toStdString() << " and the "
                     << QApplication::style()->name().toStdString() << " style";
    for (const FrameCase& c : FrameCases) {
        QWidget window;
        QFont font = window.font();
        font.setPixelSize(c.pixelSize);
        window.setFont(font);
        QGroupBox box(QString::fromUtf8(c.title), &window);
        box.setCheckable(c.checkable);
        box.setFlat(c.flat);
        box.setGeometry(0, 0, 160, 90);
        const QImage fusion = box.grab().toImage();
        box.setStyle(style.get());
        const QImage proxied = box.grab().toImage();
        box.setStyle(nullptr);
        EXPECT_TRUE(proxied == fusion)
            << c.what << ": GroupFrameStyle no longer draws Fusion's group-box frame on Qt "
            << qt.toStdString() << " (" << firstDifference(proxied, fusion)
            << "); update it to Fusion's drawing there, or remove it";
    }
}
