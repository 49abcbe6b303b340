#pragma once

#include <cstdio>
#include <optional>

// --help and --version (-h, -v) are answered on standard output before any
// display, settings file or port is touched; a long option that neither this
// program nor Qt knows is an error with the usage line, status 2. Every other
// argument is ignored. Returns the exit status when the program should end at once.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::FILE* out = stdout,
                                     std::FILE* err = stderr);

// --service: the monitor with no window runs in this process's place, as the
// program beside this one. Returns only when it cannot be started, with the
// status to end with.
std::optional<int> runServiceIfAsked(int argc, char* const* argv);
