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

// The colour behind a picture of the tray icon: the median of three of its corners, which the
// mark leaves clear (the fourth holds the update dot). Nothing for an empty picture.
std::optional<QColor> backgroundOfIconPicture(const QImage& picture);

}  // namespace quorlin::ui
