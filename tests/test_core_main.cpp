/*
 * Runs the test binary under a Qt application whose notify override catches what event handlers
 * throw and passes it to g_eventErrorHandler, or records a test failure when none is set.
 */
#include "fakes/EventErrors.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// Like the service's application object, no exception crosses Qt's loop.
class CoreTestApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QCoreApplication::notify(receiver, event);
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
    // Lives until RUN_ALL_TESTS returns, because events in the tests are delivered through it.
    CoreTestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
