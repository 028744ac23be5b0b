#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/Widgets.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui;

namespace {

// The palettes the colours must read on: Qt's own light one, the light and dark desktop themes the
// agent meets most, and the extremes.
struct Theme {
  const char* name;
  QColor window, button, text, placeholder, base;
};
const Theme kThemes[] = {
    {"light (Qt)", QColor(0xef, 0xef, 0xef), QColor(0xef, 0xef, 0xef), Qt::black, QColor(0, 0, 0, 128), Qt::white},
    {"light (desktop)", QColor(0xf6, 0xf5, 0xf4), QColor(0xf6, 0xf5, 0xf4), QColor(0x2e, 0x34, 0x36),
     QColor(0x92, 0x95, 0x95), Qt::white},
    {"dark (desktop)", QColor(0x35, 0x35, 0x35), QColor(0x2d, 0x2d, 0x2d), QColor(0xee, 0xee, 0xec),
     QColor(0x91, 0x91, 0x90), QColor(0x2d, 0x2d, 0x2d)},
    {"dark, light buttons", QColor(0x20, 0x20, 0x20), QColor(0x45, 0x45, 0x45), Qt::white, QColor(255, 255, 255, 140),
     QColor(0x18, 0x18, 0x18)},
    {"white", Qt::white, Qt::white, Qt::black, QColor(0, 0, 0, 100), Qt::white},
    {"black", Qt::black, Qt::black, Qt::white, QColor(255, 255, 255, 100), Qt::black},
};

QPalette paletteOf(const Theme& theme) {
  QPalette palette;
  palette.setColor(QPalette::Window, theme.window);
  palette.setColor(QPalette::Base, theme.base);
  palette.setColor(QPalette::Button, theme.button);
  palette.setColor(QPalette::WindowText, theme.text);
  palette.setColor(QPalette::ButtonText, theme.text);
  palette.setColor(QPalette::PlaceholderText, theme.placeholder);
  return palette;
}

TEST(ColorsTest, ContrastRatioMatchesTheKnownPairs) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
  // The red the dark theme made unreadable.
  EXPECT_LT(contrastRatio(QColor(215, 0, 21), QColor(0x35, 0x35, 0x35)), 3.0);
}

TEST(ColorsTest, DestructiveRedReadsOnEveryThemeAndStaysRed) {
  for (const auto& theme : kThemes) {
    SCOPED_TRACE(theme.name);
    QColor red = destructiveText(paletteOf(theme));
    EXPECT_GE(contrastRatio(red, theme.window), 4.5);
    EXPECT_GE(contrastRatio(red, theme.button), 4.5);
    // The lighter top of a button drawn with a gradient.
    EXPECT_GE(contrastRatio(red, theme.button.lighter(130)), 4.5);
    EXPECT_EQ(red.alpha(), 255);
    // Still a red (a light one on dark buttons): of a red hue, the red channel leading.
    int hue = red.hslHue();
    EXPECT_TRUE(hue >= 340 || (hue >= 0 && hue <= 10)) << hue;
    EXPECT_GT(red.red(), std::max(red.green(), red.blue()) + 30);
  }
}

TEST(ColorsTest, TertiaryTextIsDimmerThanSecondaryYetReadable) {
  for (const auto& theme : kThemes) {
    SCOPED_TRACE(theme.name);
    QPalette palette = paletteOf(theme);
    double secondary = contrastRatio(secondaryText(palette), theme.window);
    double tertiary = contrastRatio(tertiaryText(palette), theme.window);
    EXPECT_LT(tertiary, secondary - 0.4);
    // 3:1 at least, unless the theme's own secondary text is about that faint already.
    EXPECT_GE(tertiary, std::min(2.99, 0.8 * secondary));
    EXPECT_EQ(tertiaryText(palette).alpha(), 255);
  }
}

TEST(ColorsTest, PanelBorderStandsOutFromTheWindowAtThreeToOne) {
  for (const auto& theme : kThemes) {
    SCOPED_TRACE(theme.name);
    QPalette palette = paletteOf(theme);
    // A mid grey of the window's own shade, as dark themes give.
    palette.setColor(QPalette::Mid, theme.window.darker(120));
    QColor border = panelBorder(palette);
    EXPECT_GE(contrastRatio(border, theme.window), 3.0);
    EXPECT_EQ(border.alpha(), 255);
    // A mid colour that already stands out is kept.
    palette.setColor(QPalette::Mid, contrastRatio(Qt::black, theme.window) > contrastRatio(Qt::white, theme.window)
                                        ? QColor(Qt::black)
                                        : QColor(Qt::white));
    EXPECT_EQ(panelBorder(palette), palette.color(QPalette::Mid));
  }
}

// The focus ring stands out at 3:1 or better from all it is drawn on, whatever accent the theme
// gives: Qt's own blue, a light desktop's, a dark desktop's deep blue that its window swallows and
// a pale one; it stays of the accent's hue, and an accent that already stands out is kept.
TEST(ColorsTest, FocusRingStandsOutFromTheWindowTheFieldsAndTheButtons) {
  const QColor accents[] = {QColor(0x30, 0x8c, 0xc6), QColor(0x35, 0x84, 0xe4), QColor(0x15, 0x53, 0x9e),
                            QColor(0xa0, 0xc8, 0xf0)};
  for (const auto& theme : kThemes) {
    for (const auto& accent : accents) {
      SCOPED_TRACE(std::string(theme.name) + " " + accent.name().toStdString());
      QPalette palette = paletteOf(theme);
      palette.setColor(QPalette::Highlight, accent);
      QColor ring = focusRing(palette);
      for (const QColor& background : {theme.window, theme.base, theme.button, theme.button.lighter(130)})
        EXPECT_GE(contrastRatio(ring, background), 3.0) << background.name().toStdString();
      EXPECT_EQ(ring.alpha(), 255);
      if (ring.hslSaturation() > 40) {
        EXPECT_LE(std::abs(ring.hslHue() - accent.hslHue()), 4);
      }
    }
  }
  QPalette white = paletteOf(kThemes[4]);
  white.setColor(QPalette::Highlight, QColor(0x15, 0x53, 0x9e));
  EXPECT_EQ(focusRing(white), QColor(0x15, 0x53, 0x9e));
}

// A control's picture: its face inside `frame`, the lines a style draws along its edge from the
// outside in; every side alike.
QImage framedPicture(const QColor& face, const std::vector<QColor>& frame) {
  QImage picture(72, 28, QImage::Format_RGB32);
  picture.fill(face);
  for (int depth = 0; depth < static_cast<int>(frame.size()); ++depth) {
    for (int x = depth; x < picture.width() - depth; ++x) {
      picture.setPixelColor(x, depth, frame[depth]);
      picture.setPixelColor(x, picture.height() - 1 - depth, frame[depth]);
    }
    for (int y = depth; y < picture.height() - depth; ++y) {
      picture.setPixelColor(depth, y, frame[depth]);
      picture.setPixelColor(picture.width() - 1 - depth, y, frame[depth]);
    }
  }
  return picture;
}

// The ring's place on a control as drawn: both of its pixels stand out at 3:1 or better from what
// they lie on and from the face, so a frame line it would hardly change is passed, not covered; a
// control without a frame, or with one the ring stands out from, has it along its very edge.
TEST(ColorsTest, FocusRingLiesWhereBothItsPixelsStandOut) {
  const QColor light(0xef, 0xef, 0xef), dark(0x3a, 0x3a, 0x3a);
  const struct {
    const char* name;
    QPalette palette;
    QColor face;
    std::vector<QColor> frame;
    int inset;
  } cases[] = {
      {"no frame (a flat button, a chip)", QApplication::palette(), light, {}, 0},
      {"a mid grey line, then a light one", QApplication::palette(), light, {QColor(0xa0, 0xa0, 0xa0), Qt::white}, 1},
      {"two grey lines", QApplication::palette(), light, {QColor(0x69, 0x69, 0x69), QColor(0xa0, 0xa0, 0xa0)}, 2},
      {"a default button's line before its bevel",
       QApplication::palette(),
       light,
       {Qt::black, QColor(0x69, 0x69, 0x69), QColor(0xa0, 0xa0, 0xa0)},
       3},
      {"a dark face with a darker line", paletteOf(kThemes[2]), dark, {QColor(0x1e, 0x1e, 0x1e)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage picture = framedPicture(c.face, c.frame);
    const FocusRingPlace place = focusRingPlace(c.palette, picture);
    EXPECT_EQ(place.inset, c.inset);
    EXPECT_GE(contrastRatio(place.colour, c.face), 3.0);
    for (int depth = place.inset; depth < place.inset + kFocusRingWidth; ++depth) {
      const QColor under = picture.pixelColor(depth, picture.height() / 2);
      EXPECT_GE(contrastRatio(place.colour, under), 3.0) << depth << " " << under.name().toStdString();
    }
  }
}

// The styles reach the widgets: a label drawn red, secondary or tertiary has the colour of its
// palette, and a disabled one keeps the theme's disabled text.
TEST(ColorsTest, StylesColourTheEnabledTextOfWidgets) {
  for (const auto& theme : kThemes) {
    SCOPED_TRACE(theme.name);
    struct Case {
      void (*style)(QWidget*);
      QColor (*expected)(const QPalette&);
    } cases[] = {{setRed, destructiveText}, {setSecondary, secondaryText}, {setTertiary, tertiaryText}};
    for (const auto& c : cases) {
      QLabel styled;
      styled.setPalette(paletteOf(theme));
      QColor disabled = styled.palette().color(QPalette::Disabled, QPalette::WindowText);
      c.style(&styled);
      QColor expected = c.expected(paletteOf(theme));
      EXPECT_EQ(styled.palette().color(QPalette::Active, QPalette::WindowText), expected);
      EXPECT_EQ(styled.palette().color(QPalette::Inactive, QPalette::ButtonText), expected);
      EXPECT_EQ(styled.palette().color(QPalette::Disabled, QPalette::WindowText), disabled);
    }
  }
}

}  // namespace

// The chosen segment of a choice stands apart from the others on light and dark themes alike (a
// checked face is barely darker than an unchecked one under a dark theme), at the same size.
TEST(ColorsTest, ChosenSegmentStandsApartAtTheSameSize) {
  QPalette saved = QApplication::palette();
  for (const auto& theme : kThemes) {
    SCOPED_TRACE(theme.name);
    QPalette palette = paletteOf(theme);
    palette.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    QApplication::setPalette(palette);
    QWidget row;
    QPushButton chosen("20", &row), other("50", &row);
    setSegment(&chosen);
    setSegment(&other);
    chosen.setChecked(true);
    chosen.resize(chosen.sizeHint());
    other.resize(other.sizeHint());
    EXPECT_EQ(chosen.size(), other.size());
    QImage chosenPicture = chosen.grab().toImage(), otherPicture = other.grab().toImage();
    QPoint inside(4, chosenPicture.height() / 2);
    EXPECT_GE(contrastRatio(chosenPicture.pixelColor(inside), otherPicture.pixelColor(inside)), 1.5);
  }
  QApplication::setPalette(saved);
}
