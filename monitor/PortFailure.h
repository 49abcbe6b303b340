#pragma once

#include <QString>

#include <string>

// Why a port did not open, from the errno its open or lock left: a Czech
// sentence for the window.
QString portFailureReason(int error);
// The status line's tooltip: the device and the reason.
QString portFailureTip(const std::string& path, int error);
// One line for standard error: the device as given, the system's text and,
// where it helps, the reason.
std::string portFailureLogLine(const std::string& path, int error);
