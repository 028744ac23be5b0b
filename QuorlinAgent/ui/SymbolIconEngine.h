#pragma once

#include <QIconEngine>
#include <QPalette>
#include <QString>
#include <map>
#include <memory>
#include <tuple>

class QSvgRenderer;

namespace quorlin::ui {

// Draws a single-colour symbol (one of our SVG drawings in the resources, or a symbolic icon of the
// desktop's theme) in a colour of the application's palette read when the icon is drawn, so that
// the same icon follows a light or a dark theme and shows disabled and selected states as the
// theme draws their text. Every stroke and fill of the drawing takes the one colour; its own
// colours are ignored, as desktops do with symbolic icons.
// Main thread only (it reads the application palette).
class SymbolIconEngine : public QIconEngine {
 public:
  // `resource` is the drawing's path (":/symbols/trash.svg"); `ink` the palette role it is drawn in.
  SymbolIconEngine(const QString& resource, QPalette::ColorRole ink);
  // A theme's symbolic icon, recoloured in `ink`.
  SymbolIconEngine(QIcon symbolic, QPalette::ColorRole ink);

  // The colour a drawing in `ink` takes for `mode` under `palette`.
  static QColor inkColor(const QPalette& palette, QPalette::ColorRole ink, QIcon::Mode mode);

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
  QIconEngine* clone() const override;
  QString key() const override;
  bool isNull() override;

 private:
  QPalette::ColorRole ink_;
  std::shared_ptr<QSvgRenderer> renderer_;  // our drawing, or null for a theme's icon
  QIcon symbolic_;
  // Pixmaps already drawn, by size and colour: a theme change draws afresh.
  std::map<std::tuple<int, int, QRgb>, QPixmap> drawn_;
};

}  // namespace quorlin::ui
