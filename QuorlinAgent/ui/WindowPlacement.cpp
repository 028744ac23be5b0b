#include "QuorlinAgent/ui/WindowPlacement.h"

#include <algorithm>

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

}  // namespace quorlin::ui::WindowPlacement
