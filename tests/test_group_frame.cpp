#include "window/GroupFrameStyle.h"

#include <QFont>
#include <QGroupBox>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

// The frame drawn without the image plugins is Fusion's frame, pixel for pixel.
TEST(GroupFrameStyleTest, DrawsTheFrameFusionDraws) {
    std::unique_ptr<GroupFrameStyle> style(GroupFrameStyle::forApplicationStyle());
    if (!style)
        GTEST_SKIP() << "the frame is Fusion's own here";
    for (int pixelSize : {11, 16}) {
        QWidget window;
        QFont font = window.font();
        font.setPixelSize(pixelSize);
        window.setFont(font);
        QGroupBox box(QStringLiteral("Nastavení"), &window);
        box.setGeometry(0, 0, 160, 90);
        const QImage fusion = box.grab().toImage();
        box.setStyle(style.get());
        EXPECT_EQ(box.grab().toImage(), fusion) << "title " << pixelSize << " px";
        box.setStyle(nullptr);
    }
}
