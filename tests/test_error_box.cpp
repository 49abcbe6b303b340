// The standard error box (TApplication::ShowException) with the window's
// queue going on behind it.
#include "fakes/MainQueueItems.h"
#include "window/Application.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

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
