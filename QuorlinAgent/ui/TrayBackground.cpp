#include "QuorlinAgent/ui/TrayBackground.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <array>

namespace quorlin::ui {

std::optional<QColor> backgroundOfIconPicture(const QImage& picture) {
  if (picture.isNull() || picture.width() < 2 || picture.height() < 2) return std::nullopt;
  int right = picture.width() - 1, bottom = picture.height() - 1;
  std::array<QColor, 3> corners{picture.pixelColor(0, 0), picture.pixelColor(0, bottom),
                                picture.pixelColor(right, bottom)};
  std::sort(corners.begin(), corners.end(),
            [](const QColor& a, const QColor& b) { return a.lightness() < b.lightness(); });
  QColor median = corners[1];
  median.setAlpha(255);
  return median;
}

std::optional<QColor> trayBackground(const QRect& iconGeometry) {
  if (!iconGeometry.isValid() || iconGeometry.isEmpty()) return std::nullopt;
  QScreen* screen = QGuiApplication::screenAt(iconGeometry.center());
  if (!screen) return std::nullopt;
  QRect local = iconGeometry.translated(-screen->geometry().topLeft());
  QPixmap grabbed = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height());
  return backgroundOfIconPicture(grabbed.toImage());
}

}  // namespace quorlin::ui
