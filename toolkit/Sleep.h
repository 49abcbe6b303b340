#pragma once

namespace tk {

// Blocks the calling thread for the whole time, through signals; the pulse
// tick waits this long between driving and sampling.
void blockingSleep(int ms);

} // namespace tk
