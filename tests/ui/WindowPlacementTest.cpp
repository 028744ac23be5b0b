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

// A StatusNotifierItem host never tells where the icon is. A click on the icon was made at the
// pointer; a notice clicked mid-screen, the tray's menu or a second start open the panel where the
// last click on the icon put it, else under the status area, never at the pointer.
TEST(WindowPlacementTest, OnlyAClickOnTheIconPlacesThePanelAtThePointer) {
  const QRect screen(0, 0, 1600, 900);
  const QSize panel(320, 400);
  const QPoint midScreen(800, 450);
  const QRect told(1000, 4, 24, 24);
  struct Case {
    const char* what;
    QRect iconGeometry;
    std::optional<QPoint> clickedAt;
    std::optional<QRect> lastClick;
    QRect available;
    QPoint expected;
  } cases[] = {
      {"the host tells where the icon is", told, midScreen, std::nullopt, kAvailable, {1011 - 160, 28 + kGap}},
      // The click's point is in the bar: the panel drops to the work area's top.
      {"a click on the icon", {}, QPoint(1000, 12), std::nullopt, kAvailable, {1000 - 160, 32}},
      {"a notice after a click on the icon", {}, std::nullopt, QRect(1000, 12, 1, 1), kAvailable, {1000 - 160, 32}},
      {"a notice before any click, panel along the top",
       {},
       std::nullopt,
       std::nullopt,
       kAvailable,
       {1600 - 320, 32 + kGap}},
      {"a notice before any click, panel along the bottom",
       {},
       std::nullopt,
       std::nullopt,
       QRect(0, 0, 1600, 868),
       {1600 - 320, 868 - kGap - 400}},
      {"a notice before any click, no panel", {}, std::nullopt, std::nullopt, screen, {1600 - 320, 1 + kGap}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QRect icon = WindowPlacement::trayIconArea(c.iconGeometry, c.clickedAt, c.lastClick, screen, c.available);
    QPoint position = WindowPlacement::underTrayIcon(icon, panel, c.available);
    EXPECT_EQ(position, c.expected);
    EXPECT_TRUE(c.available.contains(QRect(position, panel)));
    // Opened by anything but a click, the panel keeps away from the pointer in the middle.
    if (!c.clickedAt) {
      EXPECT_FALSE(QRect(position, panel).contains(midScreen));
    }
  }
}

}  // namespace
