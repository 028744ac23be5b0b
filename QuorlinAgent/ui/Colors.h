#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <utility>

class QImage;

namespace quorlin::ui {

// The text colours the views draw beyond the palette's own roles, each derived from the palette it
// is given so that a light and a dark desktop theme both read well. Every result is opaque.

// The contrast ratio of two colours as accessibility guidelines measure it: 1 (none) to 21
// (black on white). Alpha is ignored.
double contrastRatio(const QColor& first, const QColor& second);

// `over` with `colour` drawn on it at the colour's own alpha.
QColor composite(const QColor& colour, const QColor& over);

// The secondary (grey) text: the palette's placeholder text made opaque over the window.
QColor secondaryText(const QPalette& palette);

// The tertiary text: dimmer than the secondary text, yet never under 3:1 against the window
// unless the secondary text itself is that faint.
QColor tertiaryText(const QPalette& palette);

// The destructive red of "Regenerate", "Clear recents" and error lines: a red whose lightness is
// moved until it reads at 4.5:1 or better on the window and on the whole of a button's face (the
// palette's button colour and the lighter top of the gradient styles draw it with). On a
// background where no red gets there, the red with the best contrast.
QColor destructiveText(const QPalette& palette);

// The panel's one-pixel edge: the palette's mid colour when it stands out from the window at 3:1
// or better (what a boundary needs to be seen), else the least move from the window towards its
// text that does, so that the edge shows over a window of the panel's own shade in light and dark
// themes alike.
QColor panelBorder(const QPalette& palette);

// The darkest and the lightest colour the application's style paints a push button's face with
// under `palette`: at rest, under the mouse and pressed, and as a window's default button, whose
// face a style may tint towards the highlight (a dialog makes its focused button its default).
// Main thread: the style paints a sample face.
std::pair<QColor, QColor> buttonFaceRange(const QPalette& palette);

// The ring a control with the keyboard focus draws along its edge: the palette's highlight when
// it stands out at 3:1 or better (what a focus indicator needs to be seen) from the window, the
// fields and a button's face as the style paints it, else the highlight moved towards white on a
// dark window or black on a light one until it does; on backgrounds where no such move gets
// there, the best it finds. Main thread.
QColor focusRing(const QPalette& palette);

// The colour a control's `picture` shows most inside its edge: its face, its field or the window
// behind it. The outer 3 px, where styles draw frames and outlines, are left out, and shades of
// one lightness count together, so that a gradient face counts as one colour (their average).
QColor faceColour(const QImage& picture);

// The focus ring's line and the rounding of its corners, in pixels.
constexpr int kFocusRingWidth = 2;
constexpr int kFocusRingRadius = 3;

// Where inside a control a focus ring lies, and in what colour.
struct FocusRingPlace {
  int inset = 0;  // pixels between the control's edge and the ring's outer line
  QColor colour;
};

// The ring over a control whose `picture` is what its window shows of it: as near its edge as
// lets both of the ring's pixels stand out at 3:1 or better from what they lie on and from the
// control's face, so that a frame line the style draws along a button's or a field's edge is
// passed, not covered; in focusRing's colour, or the least move of it towards white on a dark face
// or black on a light one that gets there (the least move wins over the nearer place). Where no
// place gets there, the one that comes closest. Main thread.
FocusRingPlace focusRingPlace(const QPalette& palette, const QImage& picture);

// `colour` as a style-sheet value, alpha included ("rgba(r,g,b,a)").
QString styleSheetColor(const QColor& colour);

}  // namespace quorlin::ui
