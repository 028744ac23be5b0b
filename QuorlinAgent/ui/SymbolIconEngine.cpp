/*
 * Recolours a square symbol, taken from an SVG renderer or from a theme icon, in a palette colour
 * chosen by the icon mode, and caches each result by pixel size and colour. paint scales the
 * request by the device pixel ratio and goes through pixmap, so both share the cache. clone copies
 * the engine, sharing the renderer through its shared pointer and copying the cache.
 */
#include "QuorlinAgent/ui/SymbolIconEngine.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace quorlin::ui {

SymbolIconEngine::SymbolIconEngine(const QString& resource, QPalette::ColorRole ink)
    : ink_(ink), renderer_(std::make_shared<QSvgRenderer>(resource)) {}

SymbolIconEngine::SymbolIconEngine(QIcon symbolic, QPalette::ColorRole ink)
    : ink_(ink), symbolic_(std::move(symbolic)) {}

QColor SymbolIconEngine::inkColor(const QPalette& palette, QPalette::ColorRole ink, QIcon::Mode mode) {
  switch (mode) {
    case QIcon::Disabled:
      // A disabled symbol inked in Highlight takes the disabled ButtonText colour instead; any
      // other role takes its own Disabled colour.
      return palette.color(QPalette::Disabled, ink == QPalette::Highlight ? QPalette::ButtonText : ink);
    case QIcon::Selected:
      return palette.color(QPalette::Active, QPalette::HighlightedText);
    case QIcon::Normal:
    case QIcon::Active:
      break;
  }
  return palette.color(QPalette::Active, ink);
}

void SymbolIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) {
  // On a device at ratio 2, a 16×16 rect asks pixmap for 32×32, and the result is marked at ratio
  // 2 so that it fills the rect without scaling.
  qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  QPixmap drawing = pixmap(rect.size() * ratio, mode, state);
  drawing.setDevicePixelRatio(ratio);
  painter->drawPixmap(rect, drawing);
}

QPixmap SymbolIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) {
  if (size.isEmpty()) return QPixmap();
  QColor ink = inkColor(QGuiApplication::palette(), ink_, mode);
  // The key holds the resolved colour, not the mode, so modes that resolve to the same colour
  // share one entry.
  auto key = std::make_tuple(size.width(), size.height(), ink.rgba());
  if (auto found = drawn_.find(key); found != drawn_.end()) return found->second;

  // The drawing is square; a wider or taller request gets it centred at the smaller side.
  int side = std::min(size.width(), size.height());
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF square((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side);
    if (renderer_) {
      renderer_->render(&painter, square);
    } else {
      painter.drawPixmap(square.toRect(), symbolic_.pixmap(QSize(side, side)));
    }
    // Keeps the drawing's coverage and replaces its colour by the ink.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), ink);
  }
  QPixmap result = QPixmap::fromImage(std::move(image));
  drawn_.emplace(key, result);
  return result;
}

QSize SymbolIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) { return size; }

QIconEngine* SymbolIconEngine::clone() const { return new SymbolIconEngine(*this); }

QString SymbolIconEngine::key() const { return QStringLiteral("quorlin.symbol"); }

bool SymbolIconEngine::isNull() { return renderer_ ? !renderer_->isValid() : symbolic_.isNull(); }

}  // namespace quorlin::ui
