#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace quorlin::ui {

// Where the agent's windows open. Every answer lies inside `available` (a screen's geometry
// without its panels) as far as the window fits, so no window opens partly off screen.
namespace WindowPlacement {

// The space kept between a window and the one it opens beside, or the tray icon it drops from.
constexpr int kGap = 8;

// `position` moved the least it takes to bring a window of `size` inside `available`; a window
// larger than `available` keeps its top-left corner on screen.
QPoint keptOnScreen(QPoint position, QSize size, QRect available);

// A window of `size` beside `anchor` (a frame): on its right when it fits there, else on its
// left, else over it; top edges aligned; always kept on screen.
QPoint beside(QRect anchor, QSize size, QRect available);

// A popup of `size` dropping from the tray icon at `icon`: centred under it, or above it when the
// tray sits at the bottom of the screen; always kept on screen.
QPoint underTrayIcon(QRect icon, QSize size, QRect available);

}  // namespace WindowPlacement
}  // namespace quorlin::ui
