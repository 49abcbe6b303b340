#pragma once

// Starts connecting to the sound system in the background, so that the first
// alarm beep does not wait for it.
void prepareBeep();

// The desktop's alert sound; returns at once, never waits for playback.
void systemBeep();
