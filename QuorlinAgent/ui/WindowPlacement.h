#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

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

// Where the tray icon is taken to be as the panel opens, for underTrayIcon: the icon's geometry
// when the host tells it. A host that does not (a StatusNotifierItem host) was clicked at the
// pointer, so a click on the icon (`clickedAt`, the pointer then) stands for it; a panel opened
// otherwise (a notice, the tray's menu, a second start) goes where the last click on the icon put
// it (`lastClick`, what this answered for that click), and before any click under the status
// area: the trailing end of the widest strip the panels reserve on `screen`, or without one the
// top trailing corner of `available`. Never the pointer of a click elsewhere.
QRect trayIconArea(QRect iconGeometry, std::optional<QPoint> clickedAt, std::optional<QRect> lastClick, QRect screen,
                   QRect available);

}  // namespace WindowPlacement
}  // namespace quorlin::ui
