#include "QuorlinAgent/ui/Colors.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace quorlin::ui {
namespace {

// The destructive hue (a slightly blue red) and the contrast it is brought to, a little over the
// 4.5:1 of ordinary text so that rounding to 8-bit channels never lands under it.
constexpr int kDestructiveHue = 355;
constexpr double kReadableContrast = 4.6;
constexpr double kTertiaryFloor = 3.0;
// A boundary's contrast, a little over 3:1 for the same reason.
constexpr double kBoundaryContrast = 3.1;
constexpr int kLighterFacePercent = 140;

double channel(int value) {
  double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
  QColor rgb = colour.toRgb();
  return 0.2126 * channel(rgb.red()) + 0.7152 * channel(rgb.green()) + 0.0722 * channel(rgb.blue());
}

QColor mix(const QColor& from, const QColor& to, double share) {
  auto blend = [share](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * share)); };
  QColor a = from.toRgb(), b = to.toRgb();
  return QColor(blend(a.red(), b.red()), blend(a.green(), b.green()), blend(a.blue(), b.blue()));
}

double worstContrast(const QColor& colour, std::initializer_list<QColor> backgrounds) {
  double worst = 21;
  for (const auto& background : backgrounds) worst = std::min(worst, contrastRatio(colour, background));
  return worst;
}

}  // namespace

double contrastRatio(const QColor& first, const QColor& second) {
  double a = luminance(first), b = luminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor composite(const QColor& colour, const QColor& over) {
  QColor top = colour.toRgb();
  return mix(over, QColor(top.red(), top.green(), top.blue()), top.alphaF());
}

QColor secondaryText(const QPalette& palette) {
  return composite(palette.color(QPalette::PlaceholderText), palette.color(QPalette::Window));
}

QColor tertiaryText(const QPalette& palette) {
  QColor window = palette.color(QPalette::Window);
  QColor secondary = secondaryText(palette);
  double secondaryContrast = contrastRatio(secondary, window);
  double target = secondaryContrast > kTertiaryFloor ? std::max(kTertiaryFloor, 0.75 * secondaryContrast)
                                                     : 0.85 * secondaryContrast;
  // The contrast grows with the share of the secondary colour: the least share that reaches the
  // target is the dimmest text allowed.
  double low = 0, high = 1;
  for (int step = 0; step < 20; ++step) {
    double middle = (low + high) / 2;
    (contrastRatio(mix(window, secondary, middle), window) < target ? low : high) = middle;
  }
  return mix(window, secondary, high);
}

QColor destructiveText(const QPalette& palette) {
  QColor window = palette.color(QPalette::Window);
  QColor button = palette.color(QPalette::Button);
  // Styles draw a button's face as a gradient up to this much lighter than the palette's colour.
  QColor lighterFace = button.lighter(kLighterFacePercent);
  bool darkBackground = luminance(window) < 0.18;
  // From the full red towards black on a light background, towards white on a dark one: the first
  // lightness that reads is the most saturated red that does.
  QColor best;
  double bestContrast = 0;
  for (int step = 0; step <= 100; ++step) {
    double lightness = darkBackground ? 0.5 + step * 0.005 : 0.5 - step * 0.005;
    QColor red = QColor::fromHslF(kDestructiveHue / 360.0f, 1.0f, static_cast<float>(lightness)).toRgb();
    double contrast = worstContrast(red, {window, button, lighterFace});
    if (contrast >= kReadableContrast) return red;
    if (contrast > bestContrast) {
      best = red;
      bestContrast = contrast;
    }
  }
  return best;
}

QColor panelBorder(const QPalette& palette) {
  QColor window = palette.color(QPalette::Window);
  QColor mid = palette.color(QPalette::Mid);
  mid.setAlpha(255);
  if (contrastRatio(mid, window) >= kBoundaryContrast) return mid;
  QColor text = palette.color(QPalette::WindowText);
  text.setAlpha(255);
  if (contrastRatio(text, window) < kBoundaryContrast) return text;
  // The contrast grows with the share of the text's colour: the least share that reaches 3:1.
  double low = 0, high = 1;
  for (int step = 0; step < 20; ++step) {
    double middle = (low + high) / 2;
    (contrastRatio(mix(window, text, middle), window) < kBoundaryContrast ? low : high) = middle;
  }
  return mix(window, text, high);
}

std::pair<QColor, QColor> buttonFaceRange(const QPalette& palette) {
  // A sample big enough for the style's gradient and corners; its edge (the style's frame lines)
  // is left out, where a focus ring lies over it.
  constexpr int kWidth = 64, kHeight = 32, kEdge = 2;
  const QStyleOptionButton::ButtonFeatures kinds[] = {QStyleOptionButton::None, QStyleOptionButton::DefaultButton};
  const QStyle::State moments[] = {QStyle::State_None, QStyle::State_MouseOver, QStyle::State_Sunken};
  QColor darkest, lightest;
  double darkestLuminance = 2, lightestLuminance = -1;
  for (auto kind : kinds) {
    for (auto moment : moments) {
      QStyleOptionButton option;
      option.palette = palette;
      option.rect = QRect(0, 0, kWidth, kHeight);
      option.state = QStyle::State_Enabled | QStyle::State_Active | QStyle::State_HasFocus |
                     QStyle::State_KeyboardFocusChange | QStyle::State_Raised | moment;
      option.features = kind;
      QImage face(kWidth, kHeight, QImage::Format_RGB32);
      face.fill(palette.color(QPalette::Window));
      {
        QPainter painter(&face);
        QApplication::style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &painter);
      }
      for (int y = kEdge; y < kHeight - kEdge; ++y) {
        for (int x = kEdge; x < kWidth - kEdge; ++x) {
          QColor pixel = face.pixelColor(x, y);
          double shade = luminance(pixel);
          if (shade < darkestLuminance) {
            darkest = pixel;
            darkestLuminance = shade;
          }
          if (shade > lightestLuminance) {
            lightest = pixel;
            lightestLuminance = shade;
          }
        }
      }
    }
  }
  return {darkest, lightest};
}

namespace {

// The ring focusRing answers, worked out anew.
QColor ringAgainstFaces(const QPalette& palette) {
  QColor window = palette.color(QPalette::Window);
  QColor base = palette.color(QPalette::Base);
  // A face's shades lie between these two: a ring that stands apart from both does from them all.
  auto [darkestFace, lightestFace] = buttonFaceRange(palette);
  QColor accent = palette.color(QPalette::Highlight);
  accent.setAlpha(255);
  QColor away = luminance(window) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  QColor best = accent;
  double bestContrast = 0;
  for (int step = 0; step <= 100; ++step) {
    QColor ring = mix(accent, away, step / 100.0);
    double contrast = worstContrast(ring, {window, base, darkestFace, lightestFace});
    if (contrast >= kBoundaryContrast) return ring;
    if (contrast > bestContrast) {
      best = ring;
      bestContrast = contrast;
    }
  }
  return best;
}

}  // namespace

QColor focusRing(const QPalette& palette) {
  // Every paint of a focused control asks; the style paints six sample faces to answer, so the
  // answer is kept while the palette and the style stay what they were.
  static struct {
    qint64 paletteKey = 0;
    const QStyle* style = nullptr;
    QColor ring;
  } last;
  if (last.style == QApplication::style() && last.paletteKey == palette.cacheKey()) return last.ring;
  QColor ring = ringAgainstFaces(palette);
  last = {palette.cacheKey(), QApplication::style(), ring};
  return ring;
}

QColor faceColour(const QImage& picture) {
  constexpr int kEdge = 3, kShades = 50;
  const QRect inside = picture.rect().adjusted(kEdge, kEdge, -kEdge, -kEdge);
  const QRect read = inside.isEmpty() ? picture.rect() : inside;
  struct Shade {
    int count = 0;
    double red = 0, green = 0, blue = 0;
  };
  std::array<Shade, kShades + 1> shades{};
  for (int y = read.top(); y <= read.bottom(); ++y) {
    for (int x = read.left(); x <= read.right(); ++x) {
      const QColor pixel = picture.pixelColor(x, y);
      auto& shade = shades[static_cast<std::size_t>(std::lround(luminance(pixel) * kShades))];
      ++shade.count;
      shade.red += pixel.red();
      shade.green += pixel.green();
      shade.blue += pixel.blue();
    }
  }
  const auto& most =
      *std::max_element(shades.begin(), shades.end(), [](const Shade& a, const Shade& b) { return a.count < b.count; });
  if (most.count == 0) return {};
  auto average = [&](double sum) { return static_cast<int>(std::lround(sum / most.count)); };
  return QColor(average(most.red), average(most.green), average(most.blue));
}

namespace {

// A frame may lie this deep along a control's edge: a window's default button under a style of
// bevelled buttons draws its own line and then a bevel of two.
constexpr int kDeepestInset = 3;

double contrastOfLuminances(double first, double second) {
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The shades of one line of pixels that hold a run of a few pixels or more (by a fiftieth of
// luminance), each as the average of its pixels.
void addRunShades(const std::vector<double>& line, std::vector<double>& shades) {
  constexpr int kShades = 50, kRun = 4;
  std::size_t start = 0;
  auto bucket = [](double shade) { return std::lround(shade * kShades); };
  for (std::size_t end = 1; end <= line.size(); ++end) {
    if (end < line.size() && bucket(line[end]) == bucket(line[start])) continue;
    if (end - start >= kRun) {
      double sum = 0;
      for (std::size_t i = start; i < end; ++i) sum += line[i];
      shades.push_back(sum / static_cast<double>(end - start));
    }
    start = end;
  }
}

// What a ring `inset` from the picture's edge lies on that it must stand out from, in ascending
// luminance: along each side's line at each of the ring's depths, their rounded corners left out,
// every shade that holds a run of pixels: a frame line the style draws along the edge, the face,
// a chosen row's fill. A shade found only in shorter runs is no surface the ring must be told
// from, and the ring covers it: the style's own dotted focus mark, the ink of a text or an icon
// crossing the line.
std::vector<double> shadesUnderRing(const QImage& picture, int inset) {
  std::vector<double> shades;
  const int corner = inset + kFocusRingRadius + 1;
  const int width = picture.width(), height = picture.height();
  for (int depth = inset; depth < inset + kFocusRingWidth; ++depth) {
    std::vector<double> top, bottom, left, right;
    for (int x = corner; x < width - corner; ++x) {
      top.push_back(luminance(picture.pixelColor(x, depth)));
      bottom.push_back(luminance(picture.pixelColor(x, height - 1 - depth)));
    }
    for (int y = corner; y < height - corner; ++y) {
      left.push_back(luminance(picture.pixelColor(depth, y)));
      right.push_back(luminance(picture.pixelColor(width - 1 - depth, y)));
    }
    for (const auto* line : {&top, &bottom, &left, &right}) addRunShades(*line, shades);
  }
  std::sort(shades.begin(), shades.end());
  return shades;
}

// The least contrast of a colour of luminance `shade` with any of the ascending `shades`: the
// nearest one on either side decides.
double worstAgainst(double shade, const std::vector<double>& shades) {
  double worst = 21;
  auto above = std::lower_bound(shades.begin(), shades.end(), shade);
  if (above != shades.end()) worst = std::min(worst, contrastOfLuminances(shade, *above));
  if (above != shades.begin()) worst = std::min(worst, contrastOfLuminances(shade, *std::prev(above)));
  return worst;
}

}  // namespace

FocusRingPlace focusRingPlace(const QPalette& palette, const QImage& picture) {
  constexpr int kSteps = 100;
  const QColor face = faceColour(picture);
  const QColor ring = focusRing(palette);
  const QColor away = luminance(face) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  FocusRingPlace found, best{0, ring};
  int foundStep = kSteps + 1;
  double bestContrast = 0;
  for (int inset = 0; inset <= kDeepestInset; ++inset) {
    const int smallest = 2 * (inset + kFocusRingWidth + kFocusRingRadius + 1);
    if (picture.width() < smallest || picture.height() < smallest) break;
    auto shades = shadesUnderRing(picture, inset);
    shades.insert(std::lower_bound(shades.begin(), shades.end(), luminance(face)), luminance(face));
    for (int step = 0; step <= kSteps && step < foundStep; ++step) {
      const QColor moved = mix(ring, away, step / static_cast<double>(kSteps));
      const double contrast = worstAgainst(luminance(moved), shades);
      if (contrast >= kBoundaryContrast) {
        found = {inset, moved};
        foundStep = step;
        break;
      }
      if (contrast > bestContrast) {
        best = {inset, moved};
        bestContrast = contrast;
      }
    }
  }
  return foundStep <= kSteps ? found : best;
}

QString styleSheetColor(const QColor& colour) {
  QColor rgb = colour.toRgb();
  return QString("rgba(%1,%2,%3,%4)")
      .arg(rgb.red())
      .arg(rgb.green())
      .arg(rgb.blue())
      .arg(QString::number(rgb.alphaF(), 'f', 3));
}

}  // namespace quorlin::ui
