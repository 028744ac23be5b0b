#include <gtest/gtest.h>

#include "QuorlinAgent/ui/WindowPlacement.h"

namespace {

namespace WindowPlacement = quorlin::ui::WindowPlacement;
using WindowPlacement::kGap;

// A 1600×900 screen whose top 32 rows are a panel.
const QRect kAvailable(0, 32, 1600, 868);

TEST(WindowPlacementTest, BesideGoesRightThenLeftThenOverAndStaysOnScreen) {
  struct Case {
    const char* what;
    QRect anchor;
    QSize size;
    QPoint expected;
  } cases[] = {
      {"room on the right", {100, 100, 320, 300}, {800, 540}, {100 + 320 + kGap, 100}},
      // The panel near the right edge: on the right, Settings would end 177 px or more past it.
      {"no room on the right", {1000, 100, 320, 300}, {800, 540}, {1000 - kGap - 800, 100}},
      {"room on neither side", {500, 100, 320, 300}, {800, 540}, {500, 100}},
      {"anchor low on the screen", {100, 700, 320, 300}, {800, 540}, {100 + 320 + kGap, 900 - 540}},
      {"anchor above the work area", {100, 0, 320, 300}, {800, 540}, {100 + 320 + kGap, 32}},
      {"wider than the screen", {1000, 100, 320, 300}, {1700, 540}, {0, 100}},
      {"taller than the screen", {100, 100, 320, 300}, {800, 1000}, {100 + 320 + kGap, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QPoint position = WindowPlacement::beside(c.anchor, c.size, kAvailable);
    EXPECT_EQ(position, c.expected);
    if (c.size.width() <= kAvailable.width() && c.size.height() <= kAvailable.height()) {
      EXPECT_TRUE(kAvailable.contains(QRect(position, c.size))) << position.x() << "," << position.y();
    }
  }
}

TEST(WindowPlacementTest, UnderTrayIconDropsBelowOrRisesAboveAndStaysOnScreen) {
  const QSize panel(320, 400);
  // QRect::center() of a 24 px icon at 700 is 711.
  struct Case {
    const char* what;
    QRect icon;
    QPoint expected;
  } cases[] = {
      {"tray at the top", {700, 4, 24, 24}, {711 - 160, 28 + kGap}},
      {"tray at the top right corner", {1570, 4, 24, 24}, {1600 - 320, 28 + kGap}},
      {"tray at the top left corner", {4, 4, 24, 24}, {0, 28 + kGap}},
      {"tray at the bottom", {700, 870, 24, 24}, {711 - 160, 870 - kGap - 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QPoint position = WindowPlacement::underTrayIcon(c.icon, panel, QRect(0, 0, 1600, 900));
    EXPECT_EQ(position, c.expected);
    EXPECT_TRUE(QRect(0, 0, 1600, 900).contains(QRect(position, panel)));
  }
}

}  // namespace
