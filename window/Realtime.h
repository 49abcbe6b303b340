#pragma once

#include "monitor/MonitorHost.h"

class QObject;

#include <functional>
#include <string>

// Real-time scheduling for the pulse thread on a desktop: asked of the system
// first (a limit or capability may grant it), then of RealtimeKit on the
// system bus, as sound servers do. said gets one line on the outcome, on the
// window's thread, possibly later; nothing waits for the bus. Before that,
// said gets one line on the memory locked for the pulse, as far as
// RLIMIT_MEMLOCK allows.
// context: the answer is dropped once it is gone.
void requestPulseRealtime(MonitorHost& host, QObject* context,
                          std::function<void(bool granted, std::string)> said);
