#include <QPointer>
#include <QTest>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "QuorlinAgent/apps/UpdateHub.h"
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
};

// Space on "Check for Updates…" starts a check and draws the panel anew with the button disabled
// while the check runs, which Qt lets hold no focus: the keyboard stays at the button's place, Tab
// and Shift+Tab go on from there to the buttons beside it, and once the check ends the button has
// the focus again if it was not moved on (it was lost: the next Tab went to Sign out).
TEST_F(FocusHandBackTest, SpaceOnCheckForUpdatesKeepsTheKeyboardsPlace) {
  signedIn = true;
  auto hub = gatedHub();
  quorlin::ui::UpdateActions updates{hub, nullptr, [](UpdatableApp) {}, {}};
  updatesSection = [updates] { return quorlin::ui::makeUpdatesSection(updates); };
  updateMenuButton = [updates] { return quorlin::ui::makeUpdateMenuButton(updates); };
  redrawOn.push_back(
      [hub](std::function<void()> redraw) { return hub->observe(UpdateHub::kIsChecking, std::move(redraw)); });
  auto widget = panel();
  widget->becomeWindow();
  widget->present();
  ASSERT_TRUE(QTest::qWaitForWindowActive(widget.get()));
  auto redrawn = [&](const QPointer<QPushButton>& before, bool enabled) {
    return quorlin::testing::eventually([&] {
      processEvents();
      auto* now = widget->findChild<QPushButton*>("checkForUpdates");
      return before.isNull() && now && now->isEnabled() == enabled;
    });
  };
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
    QPointer<QPushButton> pressed = child<QPushButton>(widget.get(), "checkForUpdates");
    ASSERT_NE(pressed, nullptr);
    pressed->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), pressed.data());
    QTest::keyClick(pressed, Qt::Key_Space);
    ASSERT_TRUE(redrawn(pressed, false)) << "the check did not start";
    EXPECT_NE(QApplication::focusWidget(), nullptr) << "the keyboard's focus left the panel";
    if (c.key == Qt::Key_unknown) screenshot(widget.get(), "panel-checking-for-updates", false);
    if (c.key != Qt::Key_unknown) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : widget.get(), c.key, c.modifiers);
      EXPECT_EQ(focusedName(), c.focused);
    }
    QPointer<QPushButton> checking = child<QPushButton>(widget.get(), "checkForUpdates");
    gate->open();
    ASSERT_TRUE(redrawn(checking, true)) << "the check did not end";
    EXPECT_EQ(focusedName(), c.focused);
  }
}

}  // namespace
