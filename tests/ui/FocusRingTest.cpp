#include <QAbstractButton>
#include <QListWidget>
#include <QTest>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "support/ManualMainTimer.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/FocusPictures.h"
#include "ui/fixtures/PaletteScope.h"
#include "ui/fixtures/PanelDoubles.h"
#include "ui/fixtures/SettingsPageDoubles.h"
#include "ui/fixtures/UpdateOffers.h"

using namespace quorlin::ui_test;

namespace {

std::string nameOf(QWidget* control) {
  if (!control) return "nothing";
  if (!control->objectName().isEmpty()) return control->objectName().toStdString();
  if (!control->accessibleName().isEmpty()) return control->accessibleName().toStdString();
  return control->metaObject()->className();
}

// Every control inside `root` that Tab stops at as it stands: shown, enabled, taking the focus
// from the keyboard.
std::vector<QWidget*> focusStops(QWidget* root) {
  std::vector<QWidget*> stops;
  for (auto* widget : root->findChildren<QWidget*>()) {
    if (widget->isWindow() || !widget->isVisibleTo(root->window()) || !widget->isEnabled()) continue;
    if (!(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy()) continue;
    stops.push_back(widget);
  }
  return stops;
}

// The pixel of median lightness inside the control's 3 px edge: its face, its field or the window
// behind it, whatever text or icon lies over them.
QColor medianInside(const QImage& image) {
  const QRect inside = image.rect().adjusted(3, 3, -3, -3);
  std::vector<QColor> pixels;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) pixels.push_back(image.pixelColor(x, y));
  if (pixels.empty()) return {};
  auto middle = pixels.begin() + static_cast<std::ptrdiff_t>(pixels.size() / 2);
  std::nth_element(pixels.begin(), middle, pixels.end(), [](const QColor& a, const QColor& b) {
    return quorlin::ui::contrastRatio(a, Qt::black) < quorlin::ui::contrastRatio(b, Qt::black);
  });
  return *middle;
}

// Each control, given the focus as Tab gives it, is drawn with a ring that stands out at 3:1 or
// better from what the same pixels show once the focus has moved on to `elsewhere`, along at least
// three quarters of its edge (a ring may round the corners), and from what the control shows
// inside its edge, its face, its field or the window behind it. `checked` gathers the controls read.
void expectEachShowsTheRing(const std::vector<QWidget*>& controls, QWidget* elsewhere, const std::string& look,
                            std::set<std::string>& checked) {
  for (QWidget* control : controls) {
    const std::string name = nameOf(control);
    SCOPED_TRACE(name);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control) << nameOf(QApplication::focusWidget());
    const QImage focused = picture(control);
    elsewhere->setFocus(Qt::TabFocusReason);
    ASSERT_NE(QApplication::focusWidget(), control);
    const QImage unfocused = picture(control);
    const int edge = 2 * (control->width() + control->height());
    EXPECT_GE(4 * pixelsThatStandOut(focused, unfocused), 3 * edge);
    const QColor ring = focused.pixelColor(1, focused.height() / 2), face = medianInside(unfocused);
    EXPECT_GE(quorlin::ui::contrastRatio(ring, face), 3.0)
        << "ring " << ring.name().toStdString() << " on " << face.name().toStdString();
    if (::testing::Test::HasFailure())
      focused.save(QString(QUORLIN_BINARY_DIR "/ui-screenshots/focus-ring-failed-%1-%2.png")
                       .arg(QString::fromStdString(look), QString::fromStdString(name)));
    checked.insert(name);
  }
}

struct FocusRingTest : ::testing::Test {
  quorlin::testing::ManualMainTimer clock;
  quorlin::testing::TemporaryFolder folder;
};

// The panel as an administrator signed in with recents sees it, updates with notes on offer and
// the update check in its footer: every control of it draws the ring while it has the focus, the
// buttons without a face of their own and the Recent filter's chips included.
TEST_F(FocusRingTest, EveryControlOfThePanelDrawsTheRing) {
  PanelDoubles doubles;
  doubles.signedIn = doubles.admin = true;
  doubles.user = "auth0|u1";
  const auto now = quorlin::platform::systemNow();
  for (int i = 0; i < 2; ++i) doubles.queries.touch("auth0|u1", "gravellion", "g" + std::to_string(i), now);
  doubles.products[quorlin::recents::QuorlinApp::gravellion] = {true};
  auto hub = hubOfferingTwoUpdates(folder.path());
  quorlin::ui::UpdateActions updates{hub, nullptr, [](quorlin::apps::UpdatableApp) {}, {}};
  doubles.updatesSection = [updates] { return quorlin::ui::makeUpdatesSection(updates); };
  doubles.updateMenuButton = [updates] { return quorlin::ui::makeUpdateMenuButton(updates); };

  for (const auto& look : focusLooks()) {
    SCOPED_TRACE(look.name);
    PaletteScope scope(look.palette);
    auto panel = doubles.panel();
    panel->becomeWindow();
    panel->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    const auto stops = focusStops(panel.get());
    ASSERT_GE(stops.size(), 2u);
    std::set<std::string> checked;
    expectEachShowsTheRing({stops.begin() + 1, stops.end()}, stops.front(), look.name, checked);
    expectEachShowsTheRing({stops.front()}, stops.back(), look.name, checked);
    for (const char* named : {"updateWhatsNew.lumtara", "updateWhatsNew.gravellion", "checkForUpdates",
                              "settingsButton", "quitButton", "chip.all", "chip.gravellion", "chip.lumtara",
                              "headerButton", "productButton.gravellion", "recentRow.g0", "updateMenu.lumtara"})
      EXPECT_TRUE(checked.count(named)) << named;
    child<QWidget>(panel.get(), "chip.all")->setFocus(Qt::TabFocusReason);
    screenshot(panel.get(), std::string("focus-ring-panel-chip-") + look.name, false);
    child<QWidget>(panel.get(), "updateWhatsNew.lumtara")->setFocus(Qt::TabFocusReason);
    screenshot(panel.get(), std::string("focus-ring-panel-whats-new-") + look.name, false);
  }
}

// Every page of the settings window, as the agent builds it, with MCP access granted and models to
// pick from on the Local AI page: the sidebar and every control of the page draw the ring while they have the focus.
TEST_F(FocusRingTest, EveryControlOfEachSettingsPageDrawsTheRing) {
  quorlin::ui::PageContext context;
  context.pasteboard = [](const std::string&) {};
  context.timer = clock.timer();
  context.alerts = std::make_shared<FakeAlerts>();
  SettingsPageDoubles doubles(folder.path(), context);
  doubles.signInAs("Ada", "ada@quorlin.example");
  doubles.suite->set("com.quorlin.mcp_access", true);
  quorlin::localai::LocalAIProviderInfo model;
  model.id = "ollama:llava";
  model.displayName = "llava";
  model.source = "Ollama";
  for (auto task : quorlin::localai::kAllLocalAITasks) model.pickIDs[task] = model.id;
  doubles.providers->next = {{model},
                             {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                             quorlin::platform::systemNow(),
                             true};

  for (const auto& look : focusLooks()) {
    SCOPED_TRACE(look.name);
    PaletteScope scope(look.palette);
    auto window = doubles.makeWindow();
    window->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* sidebar = window->findChild<QListWidget*>("sidebar");
    ASSERT_NE(sidebar, nullptr);
    std::set<std::string> checked;
    for (int row = 0; row < sidebar->count(); ++row) {
      const std::string title = sidebar->item(row)->text().toStdString();
      SCOPED_TRACE(title);
      sidebar->setCurrentRow(row);
      processEvents();
      const auto stops = focusStops(window->page());
      expectEachShowsTheRing(stops, sidebar, look.name, checked);
      if (!stops.empty()) {
        expectEachShowsTheRing({sidebar}, stops.front(), look.name, checked);
        stops.front()->setFocus(Qt::TabFocusReason);
      }
      screenshot(window.get(), "focus-ring-settings-" + std::to_string(row) + "-" + look.name, false);
    }
    for (const char* named : {"sidebar", "task.vision.pick", "cloudFallback", "refresh"})
      EXPECT_TRUE(checked.count(named)) << named;
  }
}

}  // namespace
