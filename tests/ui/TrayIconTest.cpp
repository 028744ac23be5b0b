#include <QAction>
#include <QMenu>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "QuorlinAgent/ui/TrayIcon.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui_test;
using quorlin::ui::TrayIcon;
using Reason = QSystemTrayIcon::ActivationReason;

namespace {

struct TrayIconTest : ::testing::Test {
  QWidget panel;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  QPoint pointer{640, 12};
  std::vector<std::string> done;
  std::unique_ptr<TrayIcon> tray;

  void SetUp() override {
    TrayIcon::Actions actions;
    actions.showPanel = [this] {
      done.push_back("show panel");
      panel.show();
    };
    actions.openSettings = [this] { done.push_back("settings"); };
    actions.quit = [this] { done.push_back("quit"); };
    tray = std::make_unique<TrayIcon>(
        &panel, std::move(actions), [this] { return now; }, [this] { return pointer; });
  }

  // What the host reports, as Qt hands it over, a while after the last report.
  void hostReports(Reason reason) {
    now += std::chrono::seconds(1);
    hostReportsAtOnce(reason);
  }
  void hostReportsAtOnce(Reason reason) {
    emit tray->systemTrayIcon()->activated(reason);
    processEvents();
  }
  void focusMovesElsewhere() {
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&panel, &deactivate);
    processEvents();
  }
};

TEST_F(TrayIconTest, LeftClickTogglesThePanelAndOtherClicksLeaveIt) {
  EXPECT_EQ(panel.windowType(), Qt::Tool);
  hostReports(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(panel.isVisible());
  for (Reason other : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
    hostReports(other);
    EXPECT_TRUE(panel.isVisible()) << other;
  }
  hostReports(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(panel.isVisible());
  hostReports(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(done, (std::vector<std::string>{"show panel", "show panel"}));
}

TEST_F(TrayIconTest, PanelClosesWhenTheFocusLeavesAndTheClickThatTookItDoesNotReopenIt) {
  hostReports(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(panel.isVisible());
  // The click on the icon moved the focus first (hiding the panel), then reached the icon.
  focusMovesElsewhere();
  EXPECT_FALSE(panel.isVisible());
  now += TrayIcon::kSameClick - std::chrono::milliseconds(1);
  hostReportsAtOnce(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(panel.isVisible());
  // The next click opens it again, however soon it comes.
  hostReports(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(panel.isVisible());

  // A click on the icon after the focus left, the pointer moved to it since, is a new one.
  focusMovesElsewhere();
  now += TrayIcon::kSameClick;
  pointer += QPoint(0, 300);
  hostReportsAtOnce(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(panel.isVisible());
}

TEST_F(TrayIconTest, OnABusyMachineTheLateReportOfTheClickThatTookTheFocusStillClosesThePanel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds late;
    QPoint moved;
    bool reopens;
  } cases[] = {
      {"late, pointer still", std::chrono::seconds(3), {}, false},
      {"late, pointer moved", std::chrono::seconds(3), {40, 0}, true},
      {"very late, pointer still", TrayIcon::kSameClickUnmoved, {}, true},
  };
  for (const auto& c : cases) {
    hostReports(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(panel.isVisible()) << c.name;
    focusMovesElsewhere();
    now += c.late;
    pointer += c.moved;
    hostReportsAtOnce(QSystemTrayIcon::Trigger);
    EXPECT_EQ(panel.isVisible(), c.reopens) << c.name;
    panel.hide();
  }
}

TEST_F(TrayIconTest, DoubleClickOpensThePanelOnce) {
  // Qt reports the second press of a double click as a Trigger, then the DoubleClick.
  hostReports(QSystemTrayIcon::Trigger);
  now += TrayIcon::kSameClick - std::chrono::milliseconds(1);
  hostReportsAtOnce(QSystemTrayIcon::Trigger);
  hostReportsAtOnce(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(done, (std::vector<std::string>{"show panel"}));
}

TEST_F(TrayIconTest, EscapeClosesThePanel) {
  hostReports(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(panel.isVisible());
  QTest::keyClick(&panel, Qt::Key_Escape);
  EXPECT_FALSE(panel.isVisible());
  // Not a focus loss: the next click opens the panel at once.
  hostReports(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(panel.isVisible());
}

TEST_F(TrayIconTest, MenuOpensThePanelOrSettingsOrQuits) {
  ASSERT_EQ(tray->systemTrayIcon()->contextMenu(), tray->menu());
  std::vector<std::string> texts;
  for (auto* action : tray->menu()->actions()) {
    if (action->isSeparator()) continue;
    texts.push_back(action->text().toStdString());
    action->trigger();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Open Quorlin", "Settings\u2026", "Quit Quorlin"}));
  EXPECT_EQ(done, (std::vector<std::string>{"show panel", "settings", "quit"}));
}

}  // namespace

// A window manager that places the panel by a rule of its own as it maps it (its top-left corner)
// sees it moved back under the icon; each opening lands where the agent placed it.
TEST_F(TrayIconTest, PanelStaysWhereTheAgentPlacedItAtEveryOpening) {
  panel.resize(320, 200);
  for (QPoint placed : {QPoint(900, 40), QPoint(900, 40), QPoint(400, 40)}) {
    tray->placePanel(placed);
    panel.show();
    processEvents();
    panel.windowHandle()->setPosition(0, 0);
    processEvents();
    EXPECT_EQ(panel.pos(), placed);
    panel.hide();
    processEvents();
  }
}
