#pragma once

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
