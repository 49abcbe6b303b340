#pragma once

#include <QString>

#include <string>

// The name the service program runs under, as the system shows a lock holder.
inline constexpr char ServiceProgramName[] = "tikovar-service";

// Why a port did not open, from the errno its open or lock left and the
// process holding its lock, where known: a Czech sentence for the window.
QString portFailureReason(int error, const std::string& holder = {});
// The status line's tooltip: the device and the reason.
QString portFailureTip(const std::string& path, int error, const std::string& holder = {});
// The event log's message, which standard error shows too: the device as
// given, the system's text in the user's locale and, where it helps, the
// reason in English.
std::string portFailureMessage(const std::string& path, int error, const std::string& holder = {});
