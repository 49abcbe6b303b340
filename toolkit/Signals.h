#pragma once

#include <functional>

namespace tk {

// Runs the callback from the event loop when the process gets SIGTERM, SIGINT
// or SIGHUP, so that a session ending closes the program the normal way.
void onTerminationSignals(std::function<void()> callback);

} // namespace tk
