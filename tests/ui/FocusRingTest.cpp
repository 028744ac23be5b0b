#include <QAbstractButton>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollArea>
#include <QTest>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/app/RecentsTabModel.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/ui/Alerts.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/ConsentAlert.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "support/ManualMainTimer.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/FocusPictures.h"
#include "ui/fixtures/PaletteScope.h"
#include "ui/fixtures/PanelDoubles.h"
#include "ui/fixtures/SettingsPageDoubles.h"
#include "ui/fixtures/StyleScope.h"
#include "ui/fixtures/UpdateOffers.h"

using namespace quorlin::ui_test;

namespace {

std::string nameOf(QWidget* control) {
  if (!control) return "nothing";
  if (!control->objectName().isEmpty()) return control->objectName().toStdString();
  if (!control->accessibleName().isEmpty()) return control->accessibleName().toStdString();
  return control->metaObject()->className();
}

// Every control inside `root`, and `root` itself (a scrolling page is a stop of its own), that
// Tab stops at as it stands: shown, enabled, taking the focus from the keyboard.
std::vector<QWidget*> focusStops(QWidget* root) {
  std::vector<QWidget*> stops;
  auto widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (auto* widget : widgets) {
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

// Tab scrolls the page a control lies on to show it, which giving it the focus alone does not.
void scrollIntoView(QWidget* control) {
  for (QWidget* widget = control->parentWidget(); widget; widget = widget->parentWidget()) {
    if (auto* page = qobject_cast<QScrollArea*>(widget)) {
      page->ensureWidgetVisible(control);
      return;
    }
  }
}

// The ring's colour in `focused`: on the middle line of its left side, the outermost pixel that
// stands out from `unfocused` (a ring may lie inside a frame the style draws).
QColor ringIn(const QImage& focused, const QImage& unfocused) {
  const int y = focused.height() / 2;
  for (int x = 0; x < std::min(6, focused.width()); ++x)
    if (quorlin::ui::contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= 3.0)
      return focused.pixelColor(x, y);
  return focused.pixelColor(1, y);
}

// Each control, given the focus as Tab gives it, is drawn with a ring that stands out at 3:1 or
// better from what the same pixels show once the focus has moved on to `elsewhere`, along at least
// three quarters of its edge (a ring may round the corners), and from what the control shows
// inside its edge, its face, its field or the window behind it. Along the edge of the part of it
// that is seen, its corners left out, both of the ring's pixels stand out so all but everywhere:
// not over a frame line they hardly change, not under a scroll bar, not out of view. `checked`
// gathers the controls read.
void expectEachShowsTheRing(const std::vector<QWidget*>& controls, QWidget* elsewhere, const std::string& look,
                            std::set<std::string>& checked) {
  for (QWidget* control : controls) {
    const std::string name = nameOf(control);
    SCOPED_TRACE(name);
    scrollIntoView(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control) << nameOf(QApplication::focusWidget());
    const QImage focused = picture(control), focusedSeen = seenPicture(control);
    elsewhere->setFocus(Qt::TabFocusReason);
    ASSERT_NE(QApplication::focusWidget(), control);
    const QImage unfocused = picture(control), unfocusedSeen = seenPicture(control);
    const int edge = 2 * (control->width() + control->height());
    EXPECT_GE(4 * pixelsThatStandOut(focused, unfocused), 3 * edge);
    const QColor ring = ringIn(focusedSeen, unfocusedSeen), face = medianInside(unfocused);
    EXPECT_GE(quorlin::ui::contrastRatio(ring, face), 3.0)
        << "ring " << ring.name().toStdString() << " on " << face.name().toStdString();
    // The ink of a text, an icon or a scroll bar's arrow may cross the edge here and there.
    const int seenEdge = 2 * (focusedSeen.width() + focusedSeen.height());
    const int bare = placesWithoutARing(focusedSeen, unfocusedSeen);
    EXPECT_LE(50 * bare, seenEdge) << bare << " places without a ring along the " << seenEdge << " of the part seen ("
                                   << focusedSeen.width() << "x" << focusedSeen.height() << " of " << control->width()
                                   << "x" << control->height() << ")";
    if (::testing::Test::HasFailure())
      focusedSeen.save(QString(QUORLIN_BINARY_DIR "/ui-screenshots/focus-ring-failed-%1-%2.png")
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
    StyleScope style(look.style);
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

// Every page of the settings window, as the agent builds it, with MCP access granted, a launcher
// whose path widens the MCP page's client block past the page, and more models to pick from on the
// Local AI page than it shows without scrolling: the sidebar, every control of the page and the
// page itself draw the ring while they have the focus, where they are seen.
TEST_F(FocusRingTest, EveryControlOfEachSettingsPageDrawsTheRing) {
  quorlin::ui::PageContext context;
  context.pasteboard = [](const std::string&) {};
  context.timer = clock.timer();
  context.alerts = std::make_shared<FakeAlerts>();
  SettingsPageDoubles doubles(folder.path(), context);
  doubles.signInAs("Ada", "ada@quorlin.example");
  doubles.suite->set("com.quorlin.mcp_access", true);
  doubles.launcherPath =
      "/home/ada/.local/share/quorlin/Applications/QuorlinAgent.app/Contents/MacOS/quorlin-mcp-launcher";
  // As many pulled models as make the Local AI page taller than the window: it scrolls.
  std::vector<quorlin::localai::LocalAIProviderInfo> models(16);
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto& model = models[i];
    model.id = "ollama:llava-" + std::to_string(i);
    model.displayName = "llava-" + std::to_string(i);
    model.source = "Ollama";
    for (auto task : quorlin::localai::kAllLocalAITasks) model.pickIDs[task] = model.id;
  }
  doubles.providers->next = {models,
                             {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                             quorlin::platform::systemNow(),
                             true};

  for (const auto& look : focusLooks()) {
    SCOPED_TRACE(look.name);
    StyleScope style(look.style);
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
    for (const char* named :
         {"sidebar", "task.vision.pick", "cloudFallback", "refresh", "mcpSections", "localAIPage", "appsPage"})
      EXPECT_TRUE(checked.count(named)) << named;
  }
}

// The confirmations Regenerate and Clear recents ask take the keyboard from the window that asks,
// and the question about automatic updates at the first start asks before any window: each of
// their buttons draws the ring while it has the focus, as the windows' controls do (the update
// question showed only the style's one-pixel line, at 1.6:1 on a dark desktop's button).
TEST_F(FocusRingTest, EveryButtonOfAConfirmationDrawsTheRing) {
  using quorlin::app::MCPHTTPSection;
  using quorlin::app::RecentsTabModel;
  namespace texts = quorlin::apps::texts;
  using Make = std::function<std::unique_ptr<QMessageBox>()>;
  auto confirmation = [](const char* title, const char* message, const char* confirm, const char* cancel) -> Make {
    return [=] { return quorlin::ui::MessageBoxAlerts::makeBox(nullptr, title, message, confirm, cancel); };
  };
  const struct {
    const char* name;
    Make make;
    std::array<const char*, 2> buttons;  // the default one last
  } questions[] = {{"regenerate",
                    confirmation(MCPHTTPSection::kConfirmTitle, MCPHTTPSection::kConfirmMessage,
                                 MCPHTTPSection::kRegenerate, MCPHTTPSection::kCancel),
                    {"confirm", "cancel"}},
                   {"clear-recents",
                    confirmation(RecentsTabModel::kConfirmTitle, RecentsTabModel::kConfirmMessage,
                                 RecentsTabModel::kConfirmClear, RecentsTabModel::kCancel),
                    {"confirm", "cancel"}},
                   {"update-consent",
                    [] {
                      return quorlin::ui::ConsentAlert::makeBox(
                          std::string(texts::kConsentMessage), std::string(texts::kConsentInformative),
                          std::string(texts::kConsentKeep), std::string(texts::kConsentTurnOff));
                    },
                    {"turnOff", "keep"}}};
  for (const auto& look : focusLooks()) {
    SCOPED_TRACE(look.name);
    StyleScope style(look.style);
    PaletteScope scope(look.palette);
    for (const auto& asked : questions) {
      SCOPED_TRACE(asked.name);
      auto box = asked.make();
      box->show();
      box->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(box.get()));
      const auto stops = focusStops(box.get());
      ASSERT_GE(stops.size(), 2u);
      std::set<std::string> checked;
      expectEachShowsTheRing({stops.begin() + 1, stops.end()}, stops.front(), look.name, checked);
      expectEachShowsTheRing({stops.front()}, stops.back(), look.name, checked);
      for (const char* named : asked.buttons) EXPECT_TRUE(checked.count(named)) << named;
      child<QWidget>(box.get(), asked.buttons[1])->setFocus(Qt::TabFocusReason);
      screenshot(box.get(), std::string("focus-ring-confirmation-") + asked.name + "-" + look.name, false);
    }
  }
}

}  // namespace
