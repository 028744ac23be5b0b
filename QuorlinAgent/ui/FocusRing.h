#pragma once

class QWidget;

namespace quorlin::ui {

// From now on, whichever control inside `scope` has the keyboard's focus draws a 2 px ring along
// its own edge, at 3:1 or better against the window, the fields, a button's face and the face the
// control itself shows (focusRingOn). The style's own mark is a 1 px line at best, a dotted one on
// a styled button and none at all on a flat one; the ring is drawn over the control whatever the
// style draws, within its own bounds, so no layout moves. Main thread; the rings go with `scope`.
void drawFocusRings(QWidget* scope);

}  // namespace quorlin::ui
