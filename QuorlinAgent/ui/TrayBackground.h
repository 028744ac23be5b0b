#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <optional>

namespace quorlin::ui {

// The tray's colour behind the icon shown at `iconGeometry` (global coordinates), read from the
// screen: nothing when the host does not tell where the icon is (a StatusNotifierItem host) or
// the screen cannot be read (a Wayland session). Main thread only.
std::optional<QColor> trayBackground(const QRect& iconGeometry);

// The colour of the desktop's panel, for a host that does not tell where the icon is nor draws
// the icon in its own ink: the commonest colour of the widest strip the panels reserve along an
// edge of the primary screen (the screen less its available area), read from the screen. Nothing
// when no panel reserves a strip (or no window manager says so) or the screen cannot be read.
// Main thread only.
std::optional<QColor> panelBackground();

// The widest strip along an edge of `screen` that `available` leaves out; empty when none.
QRect widestReservedStrip(const QRect& screen, const QRect& available);

// The colour most pixels of a picture have: a panel's background under the few icons it holds.
// Nothing for an empty picture.
std::optional<QColor> commonestColour(const QImage& picture);

// The colour behind a picture of the tray icon: the median of three of its corners, which the
// mark leaves clear (the fourth holds the update dot). Nothing for an empty picture.
std::optional<QColor> backgroundOfIconPicture(const QImage& picture);

}  // namespace quorlin::ui
