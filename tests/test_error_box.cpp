// The standard error box (TApplication::ShowException): its text, and the
// window's queue going on behind it.
#include "fakes/MainQueueItems.h"
#include "window/Application.h"
#include "window/Texts.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace {

TEST(ErrorBox, FullStopRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Boom", "Boom."},
        {"Boom.", "Boom."},
        {"Boom!", "Boom!"},
        {"Boom 1", "Boom 1."},
        {"Boom?", "Boom?."},
        {"Boom -", "Boom -"},
        {"Chyba ř", "Chyba ř."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TApplication::errorBoxText(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(ErrorBox, ShowsTheMessageCaptionedWithTheTitle) {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->accept();
    });
    TApplication::ShowException(std::make_exception_ptr(std::runtime_error("Not enough timers")));
    EXPECT_EQ(caption, Texts::AppTitle);
    EXPECT_EQ(text, QStringLiteral("Not enough timers."));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::Ok);
}

void closeErrorBox() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->accept();
}

// The program's handler of an exception is the error box: the pulse's
// notifications behind an item that threw must not wait for it to close.
using ErrorBoxQueueTest = MainQueueFixture;

TEST_F(ErrorBoxQueueTest, TheQueueRunsOnInsideTheBoxOfAnItemThatThrew) {
    expectAThrowLeavesTheQueueRunning(
        [](std::exception_ptr error) {
            // A guard against a hang, should the queue stay stuck behind the box.
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, closeErrorBox);
            guard.start(HangGuardMs);
            TApplication::ShowException(error);
        },
        closeErrorBox);
}

} // namespace
