#pragma once

#include <QString>

#include <string>

// Why a port did not open, from the errno its open or lock left: a Czech
// sentence for the window.
QString portFailureReason(int error);
// The status line's tooltip: the device and the reason.
QString portFailureTip(const std::string& path, int error);
// The event log's message: the device as given, the system's text and, where
// it helps, the reason.
std::string portFailureMessage(const std::string& path, int error);
// The same as one line for standard error.
std::string portFailureLogLine(const std::string& path, int error);
