#pragma once

#include <cstdio>
#include <string>

// "tikovar --status": the service's state from the system bus as one line in
// the monitoring plugins' form, with their exit codes (0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN); --json prints the properties as one object.
// Needs no display and opens nothing but the bus.
int runStatusCheck(bool json, std::FILE* out, const std::string& address = {});
