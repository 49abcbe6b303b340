#include "fakes/EventErrors.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

// Like the program's application object, no exception crosses Qt's loop.
class TestApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            if (g_eventErrorHandler)
                g_eventErrorHandler(std::current_exception());
            else
                ADD_FAILURE() << "An exception escaped an event handler";
            return false;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    // Widget tests run headless unless a display is asked for explicitly.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
