#pragma once

#include <cstdio>
#include <optional>

// --help and --version (-h, -v) are answered on standard output before any
// display, settings file or port is touched. Every other argument is ignored.
// Returns the exit status when the program should end at once.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::FILE* out = stdout);
