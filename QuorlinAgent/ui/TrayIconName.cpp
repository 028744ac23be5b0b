/*
 * Keeps the tray icon's SVG drawings, read from Qt resources, in the user's hicolor theme folder,
 * rewriting a file only when its bytes differ. It also wraps a set of pixmaps in an icon engine
 * that reports a theme name. All drawing, sizing and null checks go to the wrapped pixmaps, and
 * the engine adds only the name. A host that looks names up can then find the installed files,
 * while others use the pixmaps.
 */
#include "QuorlinAgent/ui/TrayIconName.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "QuorlinAgent/platform/AtomicFile.h"

namespace quorlin::ui {
namespace {

// The pictures of one icon, reported under a theme name. Qt's StatusNotifierItem sends the name
// as the item's IconName and these pictures as its IconPixmap.
class NamedIconEngine : public QIconEngine {
 public:
  NamedIconEngine(QIcon pixmaps, QString name) : pixmaps_(std::move(pixmaps)), name_(std::move(name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixmaps_.pixmap(size, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixmaps_.actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return pixmaps_.availableSizes(mode, state);
  }
  // A clone copies both the pixmaps and the name, so copies of the icon keep reporting the same
  // name.
  QIconEngine* clone() const override { return new NamedIconEngine(pixmaps_, name_); }
  QString key() const override { return "NamedIconEngine"; }
  QString iconName() override { return name_; }
  // Null whenever the pixmaps are null, whatever the name.
  bool isNull() override { return pixmaps_.isNull(); }

 private:
  QIcon pixmaps_;
  QString name_;
};

// A missing or unreadable file yields an empty string, so the comparison below fails and the
// drawing gets written.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

bool installTrayIconNames(const std::filesystem::path& dataHome) {
  auto folder = dataHome / "icons" / "hicolor" / "scalable" / "apps";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Without the folder nothing can be written, so the function stops before touching any resource.
  if (error) return false;
  bool installed = true;
  for (const char* name : {kTrayIconName, kTrayIconUpdateName}) {
    QFile drawing(QString(":/tray-icons/") + name + ".svg");
    // A missing resource ends the loop at once, and any names after it are not tried.
    if (!drawing.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = drawing.readAll();
    auto path = folder / (std::string(name) + ".svg");
    // Unchanged content is skipped, so repeated runs leave the files alone.
    if (contentOf(path) == bytes.toStdString()) continue;
    // The write is evaluated before `installed`, so every remaining name is still attempted after
    // an earlier failure.
    installed = !platform::writeFileAtomically(
                    path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), 0644) &&
                installed;
  }
  return installed;
}

// The QIcon takes ownership of the new engine.
QIcon namedIcon(const QIcon& pixmaps, const QString& name) { return QIcon(new NamedIconEngine(pixmaps, name)); }

}  // namespace quorlin::ui
