#include <QPointer>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/ui/TrayIcon.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/PanelDoubles.h"

using namespace quorlin::apps;
using namespace quorlin::ui_test;

namespace {

// Holds every feed request of a check until it is opened, so that the check runs as long as the
// test needs it to; opened for good when it goes, so that no request waits past the test.
class FeedGate {
 public:
  ~FeedGate() { open(); }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

std::string focusedName() {
  auto* focused = QApplication::focusWidget();
  return focused ? focused->objectName().toStdString() : std::string("nothing");
}

struct FocusHandBackTest : ::testing::Test, PanelDoubles {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<FeedGate> gate = std::make_shared<FeedGate>();

  std::shared_ptr<UpdateHub> gatedHub() {
    UpdateHub::Dependencies dependencies{
        AppcastFeed([gate = gate](const std::string&) {
          gate->pass();
          return FeedResponse{
              "<rss><channel><item><quorlin:version>100</quorlin:version>"
              "<quorlin:shortVersionString>1.0</quorlin:shortVersionString></item></channel></rss>",
              200};
        }),
        [] {
          return std::vector<InstalledAppInfo>{{UpdatableApp::lumtara, 100, "1.0", AppDistribution::direct}};
        },
        [](UpdatableApp, const AppcastItem&) {}, std::make_shared<quorlin::platform::Defaults>(folder / "d.json")};
    dependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
    return UpdateHub::make(std::move(dependencies));
  }

  // The panel of a signed-in user with the updates section and the footer's update check, over a
  // hub whose checks wait at the gate, redrawn as a check starts and ends.
  std::unique_ptr<quorlin::ui::MenuBarPanel> panelWithUpdateCheck() {
    signedIn = true;
    auto hub = gatedHub();
    quorlin::ui::UpdateActions updates{hub, nullptr, [](UpdatableApp) {}, {}};
    updatesSection = [updates] { return quorlin::ui::makeUpdatesSection(updates); };
    updateMenuButton = [updates] { return quorlin::ui::makeUpdateMenuButton(updates); };
    redrawOn.push_back(
        [hub](std::function<void()> redraw) { return hub->observe(UpdateHub::kIsChecking, std::move(redraw)); });
    return panel();
  }

  // Waits until the panel is drawn anew with "Check for Updates…" enabled or not: `before`, the
  // button it had, has gone.
  static bool redrawn(QWidget* panel, const QPointer<QPushButton>& before, bool enabled) {
    return quorlin::testing::eventually([&] {
      processEvents();
      auto* now = panel->findChild<QPushButton*>("checkForUpdates");
      return before.isNull() && now && now->isEnabled() == enabled;
    });
  }

  // Space on "Check for Updates…": the check starts and holds at the gate, the panel keeping the
  // button's place.
  static void startCheckWithSpace(QWidget* panel) {
    QPointer<QPushButton> pressed = child<QPushButton>(panel, "checkForUpdates");
    ASSERT_NE(pressed, nullptr);
    pressed->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), pressed.data());
    QTest::keyClick(pressed, Qt::Key_Space);
    ASSERT_TRUE(redrawn(panel, pressed, false)) << "the check did not start";
  }
};

// Space on "Check for Updates…" starts a check and draws the panel anew with the button disabled
// while the check runs, which Qt lets hold no focus: the keyboard stays at the button's place, Tab
// and Shift+Tab go on from there to the buttons beside it, and once the check ends the button has
// the focus again if it was not moved on (it was lost: the next Tab went to Sign out).
TEST_F(FocusHandBackTest, SpaceOnCheckForUpdatesKeepsTheKeyboardsPlace) {
  auto widget = panelWithUpdateCheck();
  widget->becomeWindow();
  widget->present();
  ASSERT_TRUE(QTest::qWaitForWindowActive(widget.get()));
  const struct {
    const char* name;
    Qt::Key key;  // pressed while the check runs; none: nothing is
    Qt::KeyboardModifiers modifiers;
    const char* focused;  // during the check after the key, and after the check
  } cases[] = {{"no key", Qt::Key_unknown, Qt::NoModifier, "checkForUpdates"},
               {"Tab", Qt::Key_Tab, Qt::NoModifier, "quitButton"},
               {"Shift+Tab", Qt::Key_Tab, Qt::ShiftModifier, "settingsButton"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate->close();
    ASSERT_NO_FATAL_FAILURE(startCheckWithSpace(widget.get()));
    EXPECT_NE(QApplication::focusWidget(), nullptr) << "the keyboard's focus left the panel";
    if (c.key == Qt::Key_unknown) screenshot(widget.get(), "panel-checking-for-updates", false);
    if (c.key != Qt::Key_unknown) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : widget.get(), c.key, c.modifiers);
      EXPECT_EQ(focusedName(), c.focused);
    }
    QPointer<QPushButton> checking = child<QPushButton>(widget.get(), "checkForUpdates");
    gate->open();
    ASSERT_TRUE(redrawn(widget.get(), checking, true)) << "the check did not end";
    EXPECT_EQ(focusedName(), c.focused);
  }
}

// The tray panel closing while it keeps the place of "Check for Updates…" (Escape, or the focus
// going to another window) lets the place go: it opens again on the control it first opened on,
// with its ring, the check still running (it opened holding the focus itself, no control focused
// and no ring anywhere).
TEST_F(FocusHandBackTest, PanelClosedWhileKeepingAPlaceOpensAgainOnAControl) {
  auto widget = panelWithUpdateCheck();
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  quorlin::ui::TrayIcon::Actions actions;
  actions.showPanel = [&] { widget->present(); };
  quorlin::ui::TrayIcon tray(
      widget.get(), std::move(actions), [&] { return now; }, [] { return QPoint(); });
  // A click on the icon, late enough after any before to be a new one.
  auto clickIcon = [&] {
    now += quorlin::ui::TrayIcon::kSameClickUnmoved;
    emit tray.systemTrayIcon()->activated(QSystemTrayIcon::Trigger);
    return QTest::qWaitForWindowActive(widget.get(), static_cast<int>(quorlin::testing::kPatience.count()));
  };
  ASSERT_TRUE(clickIcon());
  const std::string opening = focusedName();
  ASSERT_NE(opening, "nothing");
  ASSERT_NE(opening, "menuBarPanel");
  QWidget elsewhere;
  elsewhere.setWindowTitle("elsewhere");
  auto focusElsewhere = [&] {
    elsewhere.show();
    elsewhere.activateWindow();
  };
  const struct {
    const char* name;
    std::function<void()> close;
  } cases[] = {{"escape", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
               {"focus-loss", focusElsewhere}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate->close();
    ASSERT_NO_FATAL_FAILURE(startCheckWithSpace(widget.get()));
    ASSERT_EQ(QApplication::focusWidget(), widget.get()) << "the panel keeps no place";
    c.close();
    ASSERT_TRUE(quorlin::testing::eventually([&] {
      processEvents();
      return !widget->isVisible();
    })) << "the panel did not close";
    // The desktop gives the focus to another window once the panel has gone; the offscreen
    // platform leaves it with the hidden panel, which would then show again without activating.
    focusElsewhere();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, static_cast<int>(quorlin::testing::kPatience.count())));
    ASSERT_TRUE(clickIcon());
    EXPECT_EQ(focusedName(), opening);
    QWidget* focused = QApplication::focusWidget();
    QWidget* ring = focused ? focused->findChild<QWidget*>("focusRing") : nullptr;
    EXPECT_TRUE(ring && ring->isVisible()) << "no ring on " << focusedName();
    screenshot(widget.get(), std::string("panel-reopened-after-") + c.name, false);
    QPointer<QPushButton> checking = child<QPushButton>(widget.get(), "checkForUpdates");
    gate->open();
    ASSERT_TRUE(redrawn(widget.get(), checking, true)) << "the check did not end";
    elsewhere.hide();
  }
}

}  // namespace
