#pragma once

#include <functional>
#include <optional>
#include <string>

// Whether the desktop that Qt would open the window on answers, tried before
// Qt is, which aborts the program when none does. Empty when one answers, or
// when Qt is asked for a platform with no display server (offscreen and the
// like); else the line to print, naming the display.
std::optional<std::string> displayProblem(int argc, const char* const* argv);

// The same with the environment read through getenv, for tests.
std::optional<std::string> displayProblem(int argc, const char* const* argv,
                                          const std::function<const char*(const char*)>& getenv);
