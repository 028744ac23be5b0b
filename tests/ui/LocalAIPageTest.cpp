#include <QCheckBox>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <utility>
#include <vector>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/LocalAITabViewModel.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "support/Patience.h"
#include "support/TemporaryHome.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/DarkPalette.h"

using namespace quorlin::ui_test;
using quorlin::localai::LocalAIProviderInfo;
using quorlin::localai::LocalAIProvidersSnapshot;
using quorlin::localai::LocalAITask;

namespace {

class FixedProviders : public quorlin::localai::LocalAITabProviders {
 public:
  LocalAIProvidersSnapshot next;
  LocalAIProvidersSnapshot snapshot() const override { return next; }
};

LocalAIProviderInfo row(std::string id, std::string name, std::string source, std::map<LocalAITask, std::string> picks,
                        bool internet = false, bool embeddings = false) {
  LocalAIProviderInfo info;
  info.id = std::move(id);
  info.displayName = std::move(name);
  info.source = std::move(source);
  info.pickIDs = std::move(picks);
  info.needsInternet = internet;
  info.embeddingOnly = embeddings;
  return info;
}

// `count` Ollama models, each offered for every task, as a machine with many pulled models lists
// them.
std::vector<LocalAIProviderInfo> models(int count) {
  std::vector<LocalAIProviderInfo> rows;
  for (int i = 0; i < count; ++i) {
    const std::string id = "ollama:model-" + std::to_string(i);
    rows.push_back(row(id, "model-" + std::to_string(i), "Ollama",
                       {{LocalAITask::vision, id}, {LocalAITask::parse, id}, {LocalAITask::generate, id}}));
  }
  return rows;
}

// The page where the settings window puts it, in a window of the smallest size the window allows:
// the page gets that room and no more, whatever its content asks for.
struct SmallWindow {
  QWidget window;
  explicit SmallWindow(QWidget* page) {
    window.setFixedSize(
        quorlin::app::SettingsWindowModel::kMinimumWidth - quorlin::app::SettingsWindowModel::kSidebarIdealWidth,
        quorlin::app::SettingsWindowModel::kMinimumHeight);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
    window.show();
    processEvents();
  }
};

// The application's font at `pointSize` (0 keeps it), and the dark palette when asked, while the
// scope lasts; they apply to the widgets already made too.
struct LookScope {
  QFont font = QApplication::font();
  QPalette palette = QApplication::palette();
  LookScope(double pointSize, bool dark) {
    QFont changed = font;
    if (pointSize > 0) changed.setPointSizeF(pointSize);
    QApplication::setFont(changed);
    if (dark) QApplication::setPalette(quorlin::ui_test::darkDesktopPalette());
  }
  ~LookScope() {
    QApplication::setFont(font);
    QApplication::setPalette(palette);
  }
};

struct LocalAIPageTest : ::testing::Test {
  quorlin::testing::TemporaryHome home;
  std::shared_ptr<quorlin::platform::Defaults> standard =
      std::make_shared<quorlin::platform::Defaults>(home.root() / "standard.json");
  std::shared_ptr<quorlin::app::AgentPreferences> preferences =
      std::make_shared<quorlin::app::AgentPreferences>(standard);
  std::shared_ptr<FixedProviders> providers = std::make_shared<FixedProviders>();
  // Fetches run at once on the calling thread; the model hands the result back as a main job.
  std::shared_ptr<quorlin::app::LocalAITabViewModel> model = quorlin::app::LocalAITabViewModel::make(
      preferences, providers, [](const std::function<void()>& fetch) { fetch(); });

  // A model of the tab whose fetches wait until endFetches() lets them end.
  std::vector<std::function<void()>> fetches;
  std::shared_ptr<quorlin::app::LocalAITabViewModel> held = quorlin::app::LocalAITabViewModel::make(
      preferences, providers, [this](const std::function<void()>& fetch) { fetches.push_back(fetch); });
  void endFetches() {
    for (const auto& fetch : std::exchange(fetches, {})) fetch();
    processEvents();
  }
  // The settings window's model, its Local AI tab chosen.
  std::shared_ptr<quorlin::app::SettingsWindowModel> localAIChosen() {
    auto windowModel = std::make_shared<quorlin::app::SettingsWindowModel>(preferences);
    windowModel->select(quorlin::app::SettingsTab::localAI);
    return windowModel;
  }

  std::unique_ptr<QWidget> page() {
    std::unique_ptr<QWidget> made(quorlin::ui::makeLocalAIPage(model, preferences));
    made->resize(640, 720);
    made->show();
    processEvents();
    return made;
  }
};

TEST_F(LocalAIPageTest, StatusLineAndCaptionsFollowWhatWasDetected) {
  const auto tasks =
      std::vector<LocalAITask>(quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end());
  struct Case {
    const char* name;
    LocalAIProvidersSnapshot snapshot;
    std::string status;  // "" = no status line
  };
  const auto now = quorlin::platform::systemNow();
  const Case cases[] = {
      {"nothing loaded", {{}, tasks, quorlin::localai::kDistantPast, false}, ""},
      {"nothing found", {{}, tasks, now, false}, "No local providers detected. Open Ollama, then press Refresh."},
      {"clip analysis only",
       {{row("clip-analyze", "clip-analyze", "clip-analyze", {{LocalAITask::vision, "clip-analyze"}})},
        tasks,
        now,
        false},
       "Ollama isn't running. Open it, then press Refresh."},
      {"Ollama running", {{}, tasks, now, true}, "Ollama is running on this Mac."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers->next = c.snapshot;
    auto shown = page();
    EXPECT_EQ(shows(shown.get(), "providerStatus"), !c.status.empty());
    if (!c.status.empty()) {
      EXPECT_EQ(textOf(shown.get(), "providerStatus"), c.status);
    }
  }

  providers->next = {{row("ollama:llava", "llava", "Ollama",
                          {{LocalAITask::vision, "ollama:llava"},
                           {LocalAITask::parse, "ollama:llava"},
                           {LocalAITask::generate, "ollama:llava"}}),
                      row("ollama:embed", "embed", "Ollama", {}, true, true),
                      row("clip-analyze", "clip-analyze", "clip-analyze", {{LocalAITask::vision, "clip-analyze"}})},
                     tasks,
                     now,
                     true};
  auto shown = page();
  EXPECT_EQ(textOf(shown.get(), "provider.ollama:llava.caption"), "Ollama \u00B7 Vision \u00B7 Parse \u00B7 Generate");
  EXPECT_EQ(textOf(shown.get(), "provider.ollama:embed.caption"),
            "Ollama \u00B7 Embeddings only, not used for these tasks \u00B7 needs internet");
  EXPECT_EQ(textOf(shown.get(), "provider.clip-analyze.caption"), "clip-analyze \u00B7 Vision");
  screenshot(shown.get(), "settings-localAI-detected", false);
}

// Content taller than the window scrolls rather than squash its rows: every control and line
// keeps the height it asks for, at the desktop's ordinary font and at a large one (a 15 pt font,
// or the ordinary one at 120-144 DPI), where fewer models already overflow. Kept as screenshots
// under a light and a dark palette.
TEST_F(LocalAIPageTest, ContentTallerThanTheWindowScrollsAndKeepsEveryRowsHeight) {
  struct Case {
    const char* name;
    double pointSize;  // 0 = the ordinary font
    int models;
    bool dark;
  } cases[] = {
      {"ten-models-light", 0, 10, false}, {"ten-models-dark", 0, 10, true}, {"four-models-15pt-light", 15, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookScope look(c.pointSize, c.dark);
    providers->next = {models(c.models),
                       {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                       quorlin::platform::systemNow(),
                       true};
    auto* page = quorlin::ui::makeLocalAIPage(model, preferences);
    SmallWindow shown(page);

    int checked = 0;
    for (auto* control : page->findChildren<QWidget*>()) {
      if (!qobject_cast<QLabel*>(control) && !qobject_cast<QAbstractButton*>(control)) continue;
      if (!control->isVisibleTo(page)) continue;
      const int wanted =
          control->hasHeightForWidth() ? control->heightForWidth(control->width()) : control->sizeHint().height();
      EXPECT_GE(control->height(), wanted) << control->objectName().toStdString();
      ++checked;
    }
    EXPECT_GT(checked, 2 * c.models);

    auto* scroll = qobject_cast<QScrollArea*>(page);
    if (!scroll) scroll = page->findChild<QScrollArea*>();
    EXPECT_NE(scroll, nullptr);
    if (!scroll || !scroll->widget()) continue;
    EXPECT_GT(scroll->widget()->height(), scroll->viewport()->height());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(shows(page, QString::fromStdString("provider.ollama:model-" + std::to_string(c.models - 1))));
    screenshot(&shown.window, std::string("settings-localAI-scrolls-") + c.name, false);
  }
}

// A model chosen from a picker's menu with the keyboard leaves the focus on that task's picker,
// which the page draws anew with the choice: the next key goes where the user was.
TEST_F(LocalAIPageTest, ChoosingWithTheKeyboardKeepsTheFocusOnThePicker) {
  providers->next = {models(2),
                     {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                     quorlin::platform::systemNow(),
                     true};
  auto* page = quorlin::ui::makeLocalAIPage(model, preferences);
  SmallWindow shown(page);
  // The offscreen popup takes the window's activation with it; the window gets it back as it
  // does on a desktop when the menu closes, and the focus goes where the window keeps it. The
  // focus lands in events of its own after the activation: what is waited for is the focus on the
  // named picker; true once the window is active with the focus there.
  auto activateOnto = [&](const char* name) {
    shown.window.activateWindow();
    const bool landed = QTest::qWaitFor(
        [&] {
          auto* focused = QApplication::focusWidget();
          return shown.window.isActiveWindow() && focused && focused->objectName() == QLatin1String(name);
        },
        static_cast<int>(quorlin::testing::kPatience.count()));
    return QTest::qWaitForWindowActive(&shown.window) && landed;
  };
  auto focusedName = [] {
    auto* focused = QApplication::focusWidget();
    return focused ? focused->objectName().toStdString() : std::string("nothing");
  };
  struct Case {
    LocalAITask task;
    const char* pick;
    const char* choice;  // the menu's entry, as shown
    std::optional<std::string> stored;
  } cases[] = {
      {LocalAITask::vision, "task.vision.pick", "model-1", "ollama:model-1"},
      {LocalAITask::parse, "task.parse.pick", "model-0", "ollama:model-0"},
      {LocalAITask::generate, "task.generate.pick", "model-1", "ollama:model-1"},
      {LocalAITask::vision, "task.vision.pick", "Cloud", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pick) + " -> " + c.choice);
    QPointer<QToolButton> pick = child<QToolButton>(page, c.pick);
    ASSERT_NE(pick, nullptr);
    pick->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(activateOnto(c.pick)) << focusedName();
    ASSERT_EQ(QApplication::focusWidget(), pick.data());
    // The menu runs until it is closed: from within, the entry is made the active one, as the
    // arrows make it, and Return chooses it.
    QMenu* menu = pick->menu();
    QObject::connect(
        menu, &QMenu::aboutToShow, menu,
        [menu, &c] {
          QTimer::singleShot(0, menu, [menu, &c] {
            for (auto* action : menu->actions())
              if (action->text() == c.choice) menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
          });
        },
        Qt::SingleShotConnection);
    QTest::keyPress(pick, Qt::Key_Space);
    if (pick) QTest::keyRelease(pick, Qt::Key_Space);
    processEvents();

    EXPECT_EQ(model->currentPick(c.task), c.stored);
    ASSERT_TRUE(activateOnto(c.pick)) << focusedName();
    auto* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->objectName().toStdString(), c.pick);
    EXPECT_EQ(focused, page->findChild<QToolButton*>(c.pick));
    EXPECT_EQ(textOf(page, c.pick), c.choice);
  }
}

// Space on Refresh keeps the keyboard on the page, in the settings window beside its sidebar:
// while the load runs Refresh is disabled and the focus waits on the page, and when the load
// ends it is back on Refresh, unless the user moved it meanwhile, even away and back onto the page.
TEST_F(LocalAIPageTest, RefreshWithTheKeyboardKeepsTheFocusOnThePage) {
  providers->next = {models(2),
                     {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                     quorlin::platform::systemNow(),
                     true};
  auto name = [](QWidget* widget) { return widget ? widget->objectName().toStdString() : std::string("nothing"); };
  auto windowModel = localAIChosen();

  struct Case {
    const char* name;
    std::vector<Qt::KeyboardModifiers> tabs;  // Tab presses while it loads; Shift goes back
    bool backWhereItWaited;
  } cases[] = {{"waits for the load", {}, false},
               {"tabs on while it loads", {Qt::NoModifier}, false},
               {"tabs away and back onto the page while it loads", {Qt::NoModifier, Qt::ShiftModifier}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorlin::ui::SettingsWindow window(windowModel, [&](quorlin::app::SettingsTab tab) -> QWidget* {
      if (tab == quorlin::app::SettingsTab::localAI) return quorlin::ui::makeLocalAIPage(held, preferences);
      return new QWidget;
    });
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    endFetches();
    QWidget* page = window.page();
    ASSERT_NE(page, nullptr);
    auto* refresh = child<QPushButton>(page, "refresh");
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isEnabled());
    refresh->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), refresh);

    QTest::keyClick(refresh, Qt::Key_Space);
    processEvents();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_FALSE(refresh->isEnabled());
    QWidget* waiting = QApplication::focusWidget();
    EXPECT_TRUE(waiting == page || page->isAncestorOf(waiting)) << name(waiting);
    // A picker the user moved to is drawn anew with the snapshot, under the same name.
    std::string after = "refresh";
    for (Qt::KeyboardModifiers modifiers : c.tabs) {
      QWidget* from = QApplication::focusWidget();
      ASSERT_NE(from, nullptr);
      QTest::keyClick(from, Qt::Key_Tab, modifiers);
      after = name(QApplication::focusWidget());
      EXPECT_NE(after, name(from));
    }
    if (c.backWhereItWaited) {
      EXPECT_EQ(after, name(waiting));
    }
    endFetches();
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(name(QApplication::focusWidget()), after);
  }
}

// At a large font the page is taller than the smallest settings window, and while a load runs the
// page holds the focus: its keys scroll it, past Refresh to the models below. When the load ends
// and Refresh gets the focus back, it is brought into view, so that the next Space reloads where
// the user sees it.
TEST_F(LocalAIPageTest, RefreshGivenTheFocusBackIsInView) {
  providers->next = {models(10),
                     {quorlin::localai::kAllLocalAITasks.begin(), quorlin::localai::kAllLocalAITasks.end()},
                     quorlin::platform::systemNow(),
                     true};
  auto windowModel = localAIChosen();
  struct Case {
    const char* name;
    Qt::Key key;
    int presses;  // on the page while it loads
  } cases[] = {{"pages-down", Qt::Key_PageDown, 3}, {"lines-down", Qt::Key_Down, 40}};
  LookScope look(15, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorlin::ui::SettingsWindow window(windowModel, [&](quorlin::app::SettingsTab tab) -> QWidget* {
      if (tab == quorlin::app::SettingsTab::localAI) return quorlin::ui::makeLocalAIPage(held, preferences);
      return new QWidget;
    });
    window.resize(window.minimumSize());
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    endFetches();
    auto* scroll = qobject_cast<QScrollArea*>(window.page());
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the page fits the window";
    auto* refresh = child<QPushButton>(scroll, "refresh");
    ASSERT_NE(refresh, nullptr);
    auto inView = [&] {
      return scroll->viewport()->rect().contains(QRect(refresh->mapTo(scroll->viewport(), QPoint()), refresh->size()));
    };
    refresh->setFocus(Qt::TabFocusReason);
    scroll->ensureWidgetVisible(refresh);
    ASSERT_TRUE(inView());

    QTest::keyClick(refresh, Qt::Key_Space);
    processEvents();
    ASSERT_EQ(fetches.size(), 1u);
    for (int press = 0; press < c.presses; ++press) QTest::keyClick(QApplication::focusWidget(), c.key);
    ASSERT_FALSE(inView()) << "the keys left Refresh in view";
    endFetches();
    ASSERT_EQ(QApplication::focusWidget(), refresh);
    EXPECT_TRUE(inView()) << "scrolled to " << scroll->verticalScrollBar()->value();
    screenshot(&window, std::string("settings-localAI-refresh-in-view-") + c.name, false);
  }
}

TEST_F(LocalAIPageTest, MenusOfferTheRowsOfEachTaskAndChoicesReachThePreferences) {
  const auto now = quorlin::platform::systemNow();
  providers->next = {{row("clip-analyze", "clip-analyze", "clip-analyze", {{LocalAITask::vision, "clip-analyze"}})},
                     {LocalAITask::vision, LocalAITask::parse, LocalAITask::generate},
                     now,
                     false};
  auto shown = page();
  auto* visionMenu = child<QMenu>(shown.get(), "task.vision.menu");
  ASSERT_NE(visionMenu, nullptr);
  ASSERT_EQ(visionMenu->actions().size(), 3);  // Cloud, a divider, the clip-analysis row
  EXPECT_EQ(visionMenu->actions()[0]->text().toStdString(), "Cloud");
  EXPECT_TRUE(visionMenu->actions()[1]->isSeparator());
  EXPECT_EQ(visionMenu->actions()[2]->text().toStdString(), "clip-analyze");
  auto* parseMenu = child<QMenu>(shown.get(), "task.parse.menu");
  ASSERT_EQ(parseMenu->actions().size(), 1);  // "Cloud" alone, no divider

  EXPECT_EQ(child<QToolButton>(shown.get(), "task.vision.pick")->text().toStdString(), "Cloud");
  // A screen reader's action on a pick opens its menu, as Space does.
  for (const char* pick : {"task.vision.pick", "task.parse.pick", "task.generate.pick"})
    EXPECT_TRUE(accessibleActionOpensMenu(child<QToolButton>(shown.get(), pick))) << pick;
  visionMenu->actions()[2]->trigger();
  processEvents();
  EXPECT_EQ(model->currentPick(LocalAITask::vision), std::optional<std::string>("clip-analyze"));
  EXPECT_EQ(child<QToolButton>(shown.get(), "task.vision.pick")->text().toStdString(),
            model->pickLabel(LocalAITask::vision));
  EXPECT_NE(model->pickLabel(LocalAITask::vision), "Cloud");
  child<QMenu>(shown.get(), "task.vision.menu")->actions()[0]->trigger();
  processEvents();
  EXPECT_EQ(model->currentPick(LocalAITask::vision), std::nullopt);

  auto* fallback = child<QCheckBox>(shown.get(), "cloudFallback");
  EXPECT_EQ(fallback->isChecked(), preferences->snapshot().cloudFallbackForLocalAI);
  const bool before = fallback->isChecked();
  fallback->click();
  processEvents();
  EXPECT_EQ(preferences->snapshot().cloudFallbackForLocalAI, !before);
  EXPECT_TRUE(child<QPushButton>(shown.get(), "refresh")->isEnabled());
  EXPECT_FALSE(shows(shown.get(), "loadingIndicator"));
  screenshot(shown.get(), "settings-localAI-picks", false);
}

TEST_F(LocalAIPageTest, PickWhoseWriteFailsShowsTheErrorAndKeepsTheStoredPick) {
  providers->next = {{row("clip-analyze", "clip-analyze", "clip-analyze", {{LocalAITask::vision, "clip-analyze"}})},
                     {LocalAITask::vision},
                     quorlin::platform::systemNow(),
                     false};
  auto shown = page();
  EXPECT_FALSE(shows(shown.get(), "pickError"));
  // The lock's path is a folder, which refuses even the superuser: every write fails.
  auto lock = home.root() / "standard.json.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);

  child<QMenu>(shown.get(), "task.vision.menu")->actions()[2]->trigger();
  processEvents();
  EXPECT_EQ(model->currentPick(LocalAITask::vision), std::nullopt);
  EXPECT_EQ(child<QToolButton>(shown.get(), "task.vision.pick")->text().toStdString(), "Cloud");
  EXPECT_TRUE(shows(shown.get(), "pickError"));
  EXPECT_NE(textOf(shown.get(), "pickError").find(lock.string()), std::string::npos);
  EXPECT_TRUE(quorlin::app::AgentPreferences::load(*standard).localAIPicks.empty());
  screenshot(shown.get(), "settings-localAI-pick-write-failed", false);

  std::filesystem::remove(lock);
  child<QMenu>(shown.get(), "task.vision.menu")->actions()[2]->trigger();
  processEvents();
  EXPECT_EQ(model->currentPick(LocalAITask::vision), std::optional<std::string>("clip-analyze"));
  EXPECT_FALSE(shows(shown.get(), "pickError"));
  EXPECT_EQ(quorlin::app::AgentPreferences::load(*standard).localAIPicks.at("vision"), "clip-analyze");
}

}  // namespace
