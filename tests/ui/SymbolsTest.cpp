#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <set>

#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/recents/RecentsSection.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/TrayBackground.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/PaletteScope.h"

using namespace quorlin::ui;
using namespace quorlin::ui_test;

namespace {

// Every symbol name the views draw: the settings tabs', the panel's and the pages' own.
std::vector<std::string> symbolsTheViewsName() {
  std::vector<std::string> names{"person.crop.circle.fill",
                                 "square.stack.3d.up.fill",
                                 "film.stack",
                                 "checklist",
                                 "arrow.down.circle",
                                 "doc.on.doc",
                                 "arrow.triangle.2.circlepath",
                                 "trash",
                                 "lock.shield",
                                 "chart.line.uptrend.xyaxis",
                                 "play.rectangle",
                                 "ellipsis.circle"};
  for (auto tab : quorlin::app::kAllSettingsTabs) names.emplace_back(quorlin::app::symbolName(tab));
  for (auto app : quorlin::recents::kAllQuorlinApps)
    names.emplace_back(quorlin::recents::RecentsSection::rowSymbol(app));
  return names;
}

// The theme the test sets while it runs: none (an empty search path) unless a fixture is given.
class IconThemeScope {
 public:
  explicit IconThemeScope(const QString& searchPath = {}, const QString& name = {})
      : paths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()) {
    QIcon::setThemeSearchPaths(searchPath.isEmpty() ? QStringList() : QStringList{searchPath});
    QIcon::setThemeName(name);
  }
  ~IconThemeScope() {
    QIcon::setThemeSearchPaths(paths_);
    QIcon::setThemeName(name_);
  }

 private:
  QStringList paths_;
  QString name_;
};

// The distinct colours of the opaque pixels of a picture, and how many pixels carry ink.
struct Inks {
  std::set<QRgb> colours;
  int covered = 0;
};
Inks inksOf(const QImage& picture) {
  Inks inks;
  QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() < 255) continue;
      ++inks.covered;
      inks.colours.insert(qRgb(pixel.red(), pixel.green(), pixel.blue()));
    }
  }
  return inks;
}

QPalette darkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x91, 0x91, 0x91));
  return dark;
}

TEST(SymbolsTest, WithoutAThemeEverySymbolIsOurOwnDrawingInThePaletteInk) {
  IconThemeScope noTheme;
  std::map<QByteArray, std::string> drawings;
  for (const auto& name : symbolsTheViewsName()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(QFile::exists(":/symbols/" + QString::fromStdString(name) + ".svg"));
    QIcon icon = symbolIcon(name);
    ASSERT_FALSE(icon.isNull());
    QImage picture = icon.pixmap(32, 32).toImage();
    Inks inks = inksOf(picture);
    // A drawing, not a dot: a twentieth of the square or more is inked, and only in the text colour.
    EXPECT_GT(inks.covered, 32 * 32 / 20);
    EXPECT_EQ(inks.colours, std::set<QRgb>{QApplication::palette().color(QPalette::ButtonText).rgb()});
    QByteArray bits(reinterpret_cast<const char*>(picture.constBits()), static_cast<int>(picture.sizeInBytes()));
    auto [other, fresh] = drawings.emplace(bits, name);
    // Aliases of one meaning aside, no two names share a drawing (a stand-in would).
    EXPECT_TRUE(fresh || name == other->second) << "same drawing as " << other->second;
  }
}

TEST(SymbolsTest, OneIconFollowsThePaletteAndItsStatesWhenDrawn) {
  IconThemeScope noTheme;
  QIcon icon = symbolIcon("doc.on.doc");
  PaletteScope dark(darkPalette());
  struct Case {
    QIcon::Mode mode;
    QColor ink;
  } cases[] = {{QIcon::Normal, QColor(0xee, 0xee, 0xee)},
               {QIcon::Disabled, QColor(0x91, 0x91, 0x91)},
               {QIcon::Selected, QApplication::palette().color(QPalette::HighlightedText)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(inksOf(icon.pixmap(QSize(24, 24), c.mode).toImage()).colours, std::set<QRgb>{c.ink.rgb()});
  }
  QIcon accent = symbolIcon("person.crop.circle.fill", QPalette::Highlight);
  EXPECT_EQ(inksOf(accent.pixmap(24, 24).toImage()).colours,
            std::set<QRgb>{QApplication::palette().color(QPalette::Highlight).rgb()});
}

// The theme's icon wins where the theme has one: a symbolic one in the palette's ink (the fixture's
// is a full square, which none of our drawings is), a full-colour one as the theme drew it.
TEST(SymbolsTest, TheThemesIconWinsWhereTheThemeHasOne) {
  QTemporaryDir folder;
  QDir(folder.path()).mkpath("fixture/16x16/actions");
  {
    QFile index(folder.filePath("fixture/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=fixture\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
    QImage square(16, 16, QImage::Format_ARGB32);
    square.fill(Qt::green);
    ASSERT_TRUE(square.save(folder.filePath("fixture/16x16/actions/edit-copy.png")));
    square.fill(QColor(0x2e, 0x34, 0x36));
    ASSERT_TRUE(square.save(folder.filePath("fixture/16x16/actions/user-trash-symbolic.png")));
  }
  IconThemeScope fixture(folder.path(), "fixture");
  QIcon copy = symbolIcon("doc.on.doc");
  EXPECT_EQ(copy.name(), "edit-copy");
  EXPECT_EQ(copy.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::green));

  PaletteScope dark(darkPalette());
  Inks trash = inksOf(symbolIcon("trash").pixmap(16, 16).toImage());
  EXPECT_EQ(trash.covered, 16 * 16);
  EXPECT_EQ(trash.colours, std::set<QRgb>{QColor(0xee, 0xee, 0xee).rgb()});

  // A name the theme lacks gets our drawing; an unknown name nothing.
  Inks refresh = inksOf(symbolIcon("arrow.triangle.2.circlepath").pixmap(16, 16).toImage());
  EXPECT_GT(refresh.covered, 0);
  EXPECT_LT(refresh.covered, 16 * 16 / 2);
  EXPECT_TRUE(symbolIcon("nonexistent.symbol").isNull());
  EXPECT_TRUE(ownSymbolIcon("").isNull());
}

// The tray icon reads on the tray it lands on: each case's background gets the ink of the better
// contrast, and the mark keeps an outline a wrong guess still shows.
TEST(SymbolsTest, TrayIconStandsOutOnLightAndDarkTrays) {
  struct Case {
    const char* name;
    QColor tray;
  } cases[] = {{"black", QColor(0, 0, 0)},
               {"dark grey", QColor(0x30, 0x30, 0x30)},
               {"light grey", QColor(0xd6, 0xd6, 0xd6)},
               {"white", QColor(255, 255, 255)}};
  QImage sheet(48 * 2, 48 * std::size(cases), QImage::Format_ARGB32);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    for (bool dot : {false, true}) {
      for (int size : {16, 22, 48}) {
        QImage onTray(size, size, QImage::Format_ARGB32);
        onTray.fill(c.tray);
        QPainter painter(&onTray);
        painter.drawPixmap(0, 0, trayIcon(c.tray, dot).pixmap(size, size));
        painter.end();
        // The inked part of the mark: its pixels that differ most from the tray.
        double best = 0;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) best = std::max(best, contrastRatio(onTray.pixelColor(x, y), c.tray));
        }
        EXPECT_GE(best, 7.0) << size;
        // The corners it leaves clear give the tray's colour back.
        auto seen = backgroundOfIconPicture(onTray);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->rgb(), c.tray.rgb()) << size;
        if (size == 48) {
          QPainter sheetPainter(&sheet);
          sheetPainter.drawImage(48 * dot, 48 * static_cast<int>(i), onTray);
        }
      }
    }
  }
  QDir(QString(QUORLIN_BINARY_DIR) + "/ui-screenshots").mkpath(".");
  sheet.save(QString(QUORLIN_BINARY_DIR) + "/ui-screenshots/tray-icons.png");
  // The opposite guess still leaves an outline that reads: a dark-tray icon on a white tray.
  QImage wrong(22, 22, QImage::Format_ARGB32);
  wrong.fill(Qt::white);
  QPainter painter(&wrong);
  painter.drawPixmap(0, 0, trayIcon(QColor(Qt::black), false).pixmap(22, 22));
  painter.end();
  double darkest = 21;
  for (int y = 0; y < 22; ++y) {
    for (int x = 0; x < 22; ++x) darkest = std::min(darkest, 21 / contrastRatio(wrong.pixelColor(x, y), Qt::white));
  }
  EXPECT_LE(darkest, 21 / 2.0);
}

// Every own drawing at the sizes the views use, in a light and a dark palette: an artifact to look at.
TEST(SymbolsTest, SheetOfEveryDrawing) {
  IconThemeScope noTheme;
  QStringList files = QDir(":/symbols").entryList({"*.svg"}, QDir::Files, QDir::Name);
  ASSERT_FALSE(files.isEmpty());
  QImage sheet(static_cast<int>(files.size()) * 56, 2 * 72, QImage::Format_ARGB32);
  QPainter painter(&sheet);
  QPalette light = QApplication::palette();
  for (int row = 0; row < 2; ++row) {
    PaletteScope scope(row == 0 ? light : darkPalette());
    painter.fillRect(QRect(0, row * 72, sheet.width(), 72), QApplication::palette().color(QPalette::Window));
    for (int i = 0; i < files.size(); ++i) {
      QIcon icon = ownSymbolIcon(files[i].chopped(4).toStdString());
      painter.drawPixmap(i * 56 + 4, row * 72 + 4, icon.pixmap(48, 48));
      painter.drawPixmap(i * 56 + 20, row * 72 + 54, icon.pixmap(16, 16));
    }
  }
  painter.end();
  QDir(QString(QUORLIN_BINARY_DIR) + "/ui-screenshots").mkpath(".");
  EXPECT_TRUE(sheet.save(QString(QUORLIN_BINARY_DIR) + "/ui-screenshots/symbols.png"));
}

}  // namespace
