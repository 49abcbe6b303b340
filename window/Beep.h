#pragma once

// Starts connecting to the sound system in the background, so that the first
// alarm beep does not wait for it.
void prepareBeep();

// The desktop's alert sound; returns at once, never waits for playback. False
// when nothing can sound it: no sound system answers and the display has no bell.
bool systemBeep();
