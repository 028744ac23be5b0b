/*
 * Guesses the colour behind the tray icon by grabbing screen pixels. It reads either the icon's
 * own rectangle, judged by three of its corners, or the widest strip the primary screen reserves
 * outside its available area, judged by the colour most of its pixels share. Rectangles are
 * translated from global coordinates to the screen's own before each grab, and each step returns
 * nothing when a rectangle is invalid or empty.
 */
#include "QuorlinAgent/ui/TrayBackground.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <array>
#include <map>

namespace quorlin::ui {

std::optional<QColor> backgroundOfIconPicture(const QImage& picture) {
  if (picture.isNull() || picture.width() < 2 || picture.height() < 2) return std::nullopt;
  int right = picture.width() - 1, bottom = picture.height() - 1;
  std::array<QColor, 3> corners{picture.pixelColor(0, 0), picture.pixelColor(0, bottom),
                                picture.pixelColor(right, bottom)};
  // Sorting by lightness puts the median in the middle, so a single odd corner cannot decide the
  // result: with dark, dark and light corners, dark wins.
  std::sort(corners.begin(), corners.end(),
            [](const QColor& a, const QColor& b) { return a.lightness() < b.lightness(); });
  QColor median = corners[1];
  // The result is forced opaque, whatever alpha the grabbed pixel had.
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

QRect widestReservedStrip(const QRect& screen, const QRect& available) {
  if (!screen.isValid() || !available.isValid() || !screen.contains(available)) return {};
  // For a 1920×1080 screen with 1920×1048 available at y 32, the top strip is 1920×32, and the
  // other three have zero height or width and are skipped.
  std::array<QRect, 4> strips{
      QRect(screen.left(), screen.top(), screen.width(), available.top() - screen.top()),
      QRect(screen.left(), available.bottom() + 1, screen.width(), screen.bottom() - available.bottom()),
      QRect(screen.left(), screen.top(), available.left() - screen.left(), screen.height()),
      QRect(available.right() + 1, screen.top(), screen.right() - available.right(), screen.height())};
  QRect widest;
  for (const QRect& strip : strips) {
    if (strip.isValid() && !strip.isEmpty() &&
        (widest.isEmpty() || strip.width() * strip.height() > widest.width() * widest.height()))
      widest = strip;
  }
  return widest;
}

std::optional<QColor> commonestColour(const QImage& picture) {
  if (picture.isNull()) return std::nullopt;
  QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
  std::map<QRgb, int> counts;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) ++counts[pixels.pixel(x, y)];
  }
  auto commonest =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // On equal counts max_element keeps the first, so a tie goes to the lowest QRgb value in key
  // order.
  return QColor(commonest->first);
}

std::optional<QColor> panelBackground() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  QRect strip = widestReservedStrip(screen->geometry(), screen->availableGeometry());
  if (strip.isEmpty()) return std::nullopt;
  QRect local = strip.translated(-screen->geometry().topLeft());
  return commonestColour(screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage());
}

}  // namespace quorlin::ui
