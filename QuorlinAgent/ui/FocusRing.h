#pragma once

class QWidget;

namespace quorlin::ui {

// From now on, whichever control inside `scope` has the keyboard's focus draws a 2 px ring along
// the edge of the part of it that is seen (a scrolling page may show only part of a control, and a
// scrolling view's own scroll bars cover its sides), at 3:1 or better against the window, the
// fields, a button's face, the face the control itself shows and whatever the ring's pixels lie
// on: inside a frame line the style draws along the edge where it would hardly change that line
// (focusRingPlace). The style's own mark is a 1 px line at best, a dotted one on a styled button
// and none at all on a flat one; the ring is drawn over the control whatever the style draws,
// within its own bounds, so no layout moves. Main thread; the rings go with `scope`.
void drawFocusRings(QWidget* scope);

}  // namespace quorlin::ui
