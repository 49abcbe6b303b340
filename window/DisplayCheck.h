#pragma once

#include <functional>
#include <optional>
#include <string>

struct xcb_connection_t;

// Tries the desktop that Qt would open the window on, before Qt does: Qt
// aborts the program when none answers.
class DisplayCheck {
public:
    DisplayCheck(int argc, const char* const* argv);
    // With the environment read through getenv, for tests.
    DisplayCheck(int argc, const char* const* argv,
                 const std::function<const char*(const char*)>& getenv);
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

    // Empty when a display answers, or when Qt is asked for a platform with no
    // display server (offscreen and the like); else the line to print, naming
    // the display.
    const std::optional<std::string>& problem() const { return m_problem; }

    // An X server left with no client resets, and refuses connections while it
    // does: the connection that answered is kept until Qt has its own.
    void close();

private:
    std::optional<std::string> m_problem;
    xcb_connection_t* m_x = nullptr;
};
