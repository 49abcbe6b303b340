#pragma once

#include <gtest/gtest.h>

#include <QEvent>
#include <QObject>

#include <exception>
#include <functional>
#include <utility>

// Where the test program's application object hands an exception that escapes
// an event handler, as the program's own hands it to the error box. With none
// set, the exception fails the running test.
inline std::function<void(std::exception_ptr)> g_eventErrorHandler;

struct EventErrorHandler {
    explicit EventErrorHandler(std::function<void(std::exception_ptr)> handler) {
        g_eventErrorHandler = std::move(handler);
    }
    EventErrorHandler(const EventErrorHandler&) = delete;
    EventErrorHandler& operator=(const EventErrorHandler&) = delete;
    ~EventErrorHandler() { g_eventErrorHandler = nullptr; }
};

// The test program's application object (QCoreApplication or QApplication):
// like the program's own, it lets no exception cross Qt's loop.
template <typename Application> class TestApplication final : public Application {
public:
    using Application::Application;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Application::notify(receiver, event);
        } catch (...) {
            if (g_eventErrorHandler)
                g_eventErrorHandler(std::current_exception());
            else
                ADD_FAILURE() << "An exception escaped an event handler";
            return false;
        }
    }
};
