#include "QuorlinAgent/ui/Symbols.h"

#include <QPainter>
#include <QPixmap>
#include <map>
#include <string>

namespace quorlin::ui {
namespace {

// Freedesktop icon theme names, by symbol name.
const std::map<std::string, const char*, std::less<>>& themeNames() {
  static const std::map<std::string, const char*, std::less<>> names{
      {"person.crop.circle", "avatar-default"},
      {"person.crop.circle.fill", "avatar-default"},
      {"bolt.horizontal.circle", "network-transmit-receive"},
      {"cpu", "computer"},
      {"clock.arrow.circlepath", "document-open-recent"},
      {"square.stack.3d.up", "applications-other"},
      {"square.stack.3d.up.fill", "applications-other"},
      {"film", "video-x-generic"},
      {"film.stack", "video-x-generic"},
      {"testtube.2", "applications-science"},
      {"checklist", "x-office-document"},
      {"arrow.down.circle", "document-save"},
      {"doc.on.doc", "edit-copy"},
      {"arrow.triangle.2.circlepath", "view-refresh"},
      {"trash", "user-trash"},
      {"lock.shield", "security-high"},
      {"chart.line.uptrend.xyaxis", "utilities-system-monitor"},
  };
  return names;
}

// The bundled stand-in: the symbol's first letter in a rounded square.
QIcon drawnIcon(std::string_view symbolName) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(90, 90, 90), 2));
  painter.drawRoundedRect(QRectF(3, 3, 26, 26), 6, 6);
  QFont font = painter.font();
  font.setPixelSize(16);
  font.setBold(true);
  painter.setFont(font);
  QString letter = symbolName.empty() ? QString("?") : QString(QChar(symbolName[0])).toUpper();
  painter.drawText(QRectF(3, 3, 26, 26), Qt::AlignCenter, letter);
  return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(std::string_view symbolName) {
  auto found = themeNames().find(symbolName);
  if (found != themeNames().end() && QIcon::hasThemeIcon(found->second)) return QIcon::fromTheme(found->second);
  return drawnIcon(symbolName);
}

QIcon trayIcon(bool darkPanel, bool updateDot) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = darkPanel ? QColor(240, 240, 240) : QColor(30, 30, 30);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    // Three stacked slabs.
    qreal unit = size / 16.0;
    for (int layer = 0; layer < 3; ++layer) {
      qreal y = (3 + layer * 4) * unit;
      painter.drawRoundedRect(QRectF(2 * unit, y, 11 * unit, 3 * unit), unit, unit);
    }
    if (updateDot) {
      // 6×6 at the 16-pixel size, moved out to the top-trailing corner.
      qreal dot = 6 * unit;
      painter.setBrush(QColor(255, 59, 48));
      painter.drawEllipse(QRectF(size - dot, 0, dot, dot));
    }
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace quorlin::ui
