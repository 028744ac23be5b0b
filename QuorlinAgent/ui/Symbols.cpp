#include "QuorlinAgent/ui/Symbols.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <map>
#include <string>

#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/SymbolIconEngine.h"
#include "QuorlinAgent/ui/TrayIconName.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

// The agent's mark, in the tray and in the panel header.
constexpr std::string_view kMark = "square.stack.3d.up.fill";
// The update dot keeps the red of a notification badge on any tray.
const QColor kUpdateDot(255, 59, 48);
const QColor kLightInk(242, 242, 242);
const QColor kDarkInk(28, 28, 28);
// Enough to outline the mark on a tray of its own shade, too little to show on the other.
constexpr qreal kEdgeOpacity = 0.55;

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
      {"arrow.down.circle", "folder-download"},
      {"doc.on.doc", "edit-copy"},
      {"arrow.triangle.2.circlepath", "view-refresh"},
      {"trash", "user-trash"},
      {"lock.shield", "security-high"},
      {"chart.line.uptrend.xyaxis", "utilities-system-monitor"},
      {"play.rectangle", "media-playback-start"},
      {"ellipsis.circle", "view-more"},
  };
  return names;
}

QString resourceOf(std::string_view symbolName) { return ":/symbols/" + qs(symbolName) + ".svg"; }

QImage drawMark(int size, const QColor& colour) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QSvgRenderer(resourceOf(kMark)).render(&painter, QRectF(0, 0, size, size));
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), colour);
  return image;
}

}  // namespace

QIcon ownSymbolIcon(std::string_view symbolName, QPalette::ColorRole ink) {
  QString resource = resourceOf(symbolName);
  if (symbolName.empty() || !QFile::exists(resource)) return QIcon();
  return QIcon(new SymbolIconEngine(resource, ink));
}

QIcon symbolIcon(std::string_view symbolName, QPalette::ColorRole ink) {
  auto found = themeNames().find(symbolName);
  if (found == themeNames().end()) return ownSymbolIcon(symbolName, ink);
  // The theme's symbolic icon takes the palette's ink, as the desktop's own programs draw it; a
  // full-colour one is drawn as the theme made it.
  QString symbolic = QString(found->second) + "-symbolic";
  if (QIcon::hasThemeIcon(symbolic)) return QIcon(new SymbolIconEngine(QIcon::fromTheme(symbolic), ink));
  if (QIcon::hasThemeIcon(found->second)) return QIcon::fromTheme(found->second);
  return ownSymbolIcon(symbolName, ink);
}

QIcon trayIcon(std::optional<QColor> trayBackground, bool updateDot) {
  QColor background = trayBackground.value_or(QGuiApplication::palette().color(QPalette::Window));
  bool lightOnDark = contrastRatio(kLightInk, background) >= contrastRatio(kDarkInk, background);
  QColor ink = lightOnDark ? kLightInk : kDarkInk;
  QColor edge = lightOnDark ? kDarkInk : kLightInk;
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mark a little inside the square, its edge one pixel wide around it.
    int inset = std::max(1, size / 16);
    int inner = size - 2 * inset;
    QImage halo(size, size, QImage::Format_ARGB32_Premultiplied);
    halo.fill(Qt::transparent);
    {
      QPainter haloPainter(&halo);
      QImage edgeImage = drawMark(inner, edge);
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) haloPainter.drawImage(QPoint(inset + dx, inset + dy), edgeImage);
      }
    }
    painter.setOpacity(kEdgeOpacity);
    painter.drawImage(QPoint(0, 0), halo);
    painter.setOpacity(1.0);
    painter.drawImage(QPoint(inset, inset), drawMark(inner, ink));
    if (updateDot) {
      // 6×6 at the 16-pixel size, moved out to the top-trailing corner.
      qreal dot = 6.0 * size / 16.0;
      painter.setPen(Qt::NoPen);
      painter.setBrush(kUpdateDot);
      painter.drawEllipse(QRectF(size - dot, 0, dot, dot));
    }
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return namedIcon(icon, updateDot ? kTrayIconUpdateName : kTrayIconName);
}

}  // namespace quorlin::ui
