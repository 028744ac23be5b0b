#include "QuorlinAgent/ui/WindowPlacement.h"

#include <algorithm>

#include "QuorlinAgent/ui/TrayBackground.h"

namespace quorlin::ui::WindowPlacement {

QPoint keptOnScreen(QPoint position, QSize size, QRect available) {
  // QRect::right() is the last pixel inside, so a window ending at the screen's edge starts at
  // left + width - size.
  int x = std::clamp(position.x(), available.left(),
                     std::max(available.left(), available.x() + available.width() - size.width()));
  int y = std::clamp(position.y(), available.top(),
                     std::max(available.top(), available.y() + available.height() - size.height()));
  return {x, y};
}

QPoint beside(QRect anchor, QSize size, QRect available) {
  QPoint right(anchor.x() + anchor.width() + kGap, anchor.y());
  QPoint left(anchor.x() - kGap - size.width(), anchor.y());
  int screenEnd = available.x() + available.width();
  if (right.x() + size.width() <= screenEnd) return keptOnScreen(right, size, available);
  if (left.x() >= available.left()) return keptOnScreen(left, size, available);
  return keptOnScreen(anchor.topLeft(), size, available);
}

QPoint underTrayIcon(QRect icon, QSize size, QRect available) {
  QPoint position(icon.center().x() - size.width() / 2, icon.y() + icon.height() + kGap);
  if (position.y() + size.height() > available.y() + available.height()) position.setY(icon.y() - kGap - size.height());
  return keptOnScreen(position, size, available);
}

QRect trayIconArea(QRect iconGeometry, std::optional<QPoint> clickedAt, std::optional<QRect> lastClick, QRect screen,
                   QRect available) {
  if (iconGeometry.isValid() && !iconGeometry.isEmpty()) return iconGeometry;
  if (clickedAt) return QRect(*clickedAt, QSize(1, 1));
  if (lastClick) return *lastClick;
  // Status areas sit at the trailing end of a panel: the right end of a bar along the top or the
  // bottom, the lower end of one along a side.
  QRect strip = widestReservedStrip(screen, available);
  if (strip.isEmpty()) return QRect(available.x() + available.width() - 1, available.y(), 1, 1);
  if (strip.width() >= strip.height()) return QRect(strip.x() + strip.width() - 1, strip.y(), 1, strip.height());
  return QRect(strip.x(), strip.y() + strip.height() - 1, strip.width(), 1);
}

}  // namespace quorlin::ui::WindowPlacement
