#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <fstream>

#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/TrayBackground.h"
#include "QuorlinAgent/ui/TrayIconName.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui;

namespace {

QByteArray contentOf(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The tray icon names its symbolic drawing, with or without the update dot, and still carries its
// pictures for hosts that take pictures.
TEST(TrayIconNameTest, TrayIconNamesItsSymbolicDrawingAndKeepsItsPictures) {
  for (bool dot : {false, true}) {
    SCOPED_TRACE(dot);
    QIcon icon = trayIcon(QColor(Qt::black), dot);
    EXPECT_EQ(icon.name(), dot ? kTrayIconUpdateName : kTrayIconName);
    EXPECT_EQ(icon.availableSizes().size(), 6);
    QImage picture = icon.pixmap(22, 22).toImage();
    ASSERT_EQ(picture.size(), QSize(22, 22));
    // Light ink for the black tray it was drawn for.
    EXPECT_EQ(picture.pixelColor(11, 6).rgb(), QColor(242, 242, 242).rgb());
  }
}

// The drawings go to the user's hicolor theme, where a host looks the names up. A host fills a
// symbolic drawing's shapes with its own ink (the update dot with its error red): a stroke would
// keep the drawing's own colour, so the drawings are shapes alone.
TEST(TrayIconNameTest, DrawingsGoToTheUsersIconThemeAsShapesAHostCanFill) {
  quorlin::testing::TemporaryFolder dataHome;
  ASSERT_TRUE(installTrayIconNames(dataHome.path()));
  auto folder = dataHome / "icons" / "hicolor" / "scalable" / "apps";
  for (const char* name : {kTrayIconName, kTrayIconUpdateName}) {
    SCOPED_TRACE(name);
    auto path = folder / (std::string(name) + ".svg");
    QByteArray drawing = contentOf(path);
    ASSERT_FALSE(drawing.isEmpty());
    EXPECT_TRUE(QSvgRenderer(drawing).isValid());
    EXPECT_FALSE(drawing.contains("stroke"));
    EXPECT_EQ(drawing.contains("class=\"error\""), std::string(name) == kTrayIconUpdateName);
  }

  // A drawing changed since (an older agent's) is put right; the other is left as it is.
  auto plain = folder / (std::string(kTrayIconName) + ".svg");
  auto update = folder / (std::string(kTrayIconUpdateName) + ".svg");
  QByteArray original = contentOf(plain);
  std::ofstream(plain, std::ios::trunc) << "<svg/>";
  auto untouched = std::filesystem::last_write_time(update);
  ASSERT_TRUE(installTrayIconNames(dataHome.path()));
  EXPECT_EQ(contentOf(plain), original);
  EXPECT_EQ(std::filesystem::last_write_time(update), untouched);

  // A data folder that cannot hold the theme: false, and the host draws the pictures.
  std::ofstream(dataHome / "file") << "x";
  EXPECT_FALSE(installTrayIconNames(dataHome / "file"));
}

// Where the host does not say where the icon is, the panel's colour is read from the strip the
// panels reserve: the widest one, and in it the colour most pixels have.
TEST(TrayIconNameTest, PanelColourIsTheCommonestColourOfTheWidestReservedStrip) {
  const QRect screen(0, 0, 1280, 900);
  struct Case {
    const char* name;
    QRect available;
    QRect strip;
  } cases[] = {
      {"top bar", QRect(0, 32, 1280, 868), QRect(0, 0, 1280, 32)},
      {"bottom bar", QRect(0, 0, 1280, 860), QRect(0, 860, 1280, 40)},
      {"left dock", QRect(48, 0, 1232, 900), QRect(0, 0, 48, 900)},
      {"right dock", QRect(0, 0, 1232, 900), QRect(1232, 0, 48, 900)},
      {"a bar and a wider dock", QRect(48, 32, 1232, 868), QRect(0, 0, 48, 900)},
      {"nothing reserved", screen, QRect()},
      {"no work area", QRect(), QRect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widestReservedStrip(screen, c.available), c.strip);
  }

  QImage bar(1280, 32, QImage::Format_RGB32);
  bar.fill(QColor(0x35, 0x35, 0x35));
  QPainter painter(&bar);
  painter.fillRect(QRect(1240, 4, 24, 24), Qt::white);  // an icon on it
  painter.end();
  ASSERT_TRUE(commonestColour(bar));
  EXPECT_EQ(commonestColour(bar)->rgb(), QColor(0x35, 0x35, 0x35).rgb());
  EXPECT_FALSE(commonestColour(QImage()));
}

}  // namespace
