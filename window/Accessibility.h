#pragma once

class QWidget;

namespace Accessibility {

// Gives the window's own controls what a screen reader needs beyond Qt's
// defaults: a frame role for the window, Czech names that stay put, the LEDs'
// lit state, and no nodes for pictures that are not drawn. Idempotent.
void install();

// Makes a screen reader speak the status line's text now.
void announce(QWidget* statusText);

} // namespace Accessibility
