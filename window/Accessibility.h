#pragma once

class QWidget;

namespace Accessibility {

// Gives the window's own controls what a screen reader needs beyond Qt's
// defaults: a frame role for the window, Czech names that stay put, the LEDs as
// read-only check boxes that tell their lit state, the state pictures as
// images, no nodes for pictures that are not drawn, and the port list's
// entries on screen only while the list is open. Idempotent.
void install();

// Makes a screen reader speak the status line's text now.
void announce(QWidget* statusText);

} // namespace Accessibility
