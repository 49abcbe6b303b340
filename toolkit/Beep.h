#pragma once

namespace tk {

// The desktop's alert sound; returns at once, never waits for playback.
void systemBeep();

// Blocks the calling thread; the pulse tick waits between driving and sampling.
void blockingSleep(int ms);

} // namespace tk
