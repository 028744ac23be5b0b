/*
 * Tests the settings window and each page built from test doubles. It covers the sidebar's tabs
 * and stored selection, the MCP page's notice, problems, polling, copying and secret regeneration,
 * and the recents, rendering, labs, local AI and apps pages. It also covers how switches and
 * choices react when the defaults file cannot be written, and how open pages follow changes made
 * elsewhere. SettingsTestGround is listed as a base before SettingsPageDoubles, so its home,
 * manual clock and alert answers exist when the doubles are built from them. Time moves only
 * through the manual clock's advance, and queued background jobs run when a test drains the queue.
 */
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <filesystem>
#include <functional>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "support/ManualMainTimer.h"
#include "support/TemporaryHome.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/DarkPalette.h"
#include "ui/fixtures/SettingsPageDoubles.h"

using namespace std::chrono_literals;
using namespace quorlin::ui_test;
using quorlin::app::SettingsTab;

namespace {

// The test's home and clock, and the confirmations' answers: made before the doubles that use them.
struct SettingsTestGround {
  // Declared first among these members, so it exists before the clock and before anything that
  // places files under its root.
  quorlin::testing::TemporaryHome home;
  // Timer callbacks fire only when a test advances this clock. That lets tests count pending polls
  // and trigger the copy buttons' reset by hand.
  quorlin::testing::ManualMainTimer clock;
  // Each test sets the answers before the click that asks. It then reads what was asked to check
  // the question's text.
  std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();

  // Copies go to the real system clipboard, so tests read them back through QGuiApplication.
  // Timing goes through the manual clock.
  quorlin::ui::PageContext pageContext() {
    quorlin::ui::PageContext c;
    c.pasteboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); };
    c.timer = clock.timer();
    c.alerts = alerts;
    return c;
  }
};

// Base order matters here: SettingsTestGround is initialized before SettingsPageDoubles, so
// home.root() and pageContext() are usable in the initializer list below.
struct SettingsTest : ::testing::Test, SettingsTestGround, SettingsPageDoubles {
  SettingsTest() : SettingsPageDoubles(home.root(), pageContext()) {}

  // Returns a raw pointer; every test here wraps it in a unique_ptr.
  QWidget* page(SettingsTab tab) { return quorlin::ui::makeSettingsPage(tab, sources()); }
  // Events are processed once after building, so the first page and its layout are in place before
  // a test reads them.
  std::unique_ptr<quorlin::ui::SettingsWindow> window() {
    auto made = makeWindow();
    processEvents();
    return made;
  }
};

TEST_F(SettingsTest, SidebarListsTheSevenTabsAndEachSelectionBuildsItsPageAndIsStored) {
  auto settings = window();
  EXPECT_EQ(settings->minimumSize(), QSize(720, 480));
  auto* sidebar = child<QListWidget>(settings.get(), "sidebar");
  // Seven rows in the order of titles. The loop below indexes kAllSettingsTabs by row, so the
  // sidebar order must match that array.
  ASSERT_EQ(sidebar->count(), 7);
  const char* titles[] = {"Account", "MCP", "Local AI", "Recents", "Apps", "Rendering", "Labs"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sidebar->item(i)->text().toStdString(), titles[i]);
  EXPECT_GE(sidebar->width(), 160);
  EXPECT_LE(sidebar->width(), 220);
  EXPECT_EQ(settings->shownTab(), SettingsTab::account);
  settings->show();
  // Each tab's own page with a control only it has: a page that fell back to its bare title
  // would fail here.
  const struct {
    const char* page;
    const char* control;
  } pages[] = {{"accountPage", "accountButton"}, {"mcpPage", "mcpNoticeTitle"}, {"localAIPage", "cloudFallback"},
               {"recentsPage", "clearRecents"},  {"appsPage", "autoUpdate"},    {"renderingPage", "cacheEnabled"},
               {"labsPage", "labsCaption"}};
  // Selecting each row must show its tab's page, checked by object name and by a control that only
  // that page builds. A screenshot is then taken under the tab's raw value.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(pages[i].page);
    sidebar->setCurrentRow(i);
    processEvents();
    EXPECT_EQ(settings->shownTab(), quorlin::app::kAllSettingsTabs[i]);
    EXPECT_EQ(settings->page()->objectName().toStdString(), pages[i].page);
    EXPECT_NE(settings->page()->findChild<QWidget*>(pages[i].control), nullptr);
    screenshot(settings.get(), "settings-" + std::string(quorlin::app::rawValue(quorlin::app::kAllSettingsTabs[i])));
  }
  // Row 5 is Rendering in the titles above. The choice is read back from the defaults file, not
  // from the window.
  sidebar->setCurrentRow(5);
  processEvents();
  EXPECT_EQ(quorlin::app::AgentPreferences::load(*standard).selectedTab, SettingsTab::rendering);
  // A second window built from the same preferences opens on the stored tab.
  EXPECT_EQ(window()->shownTab(), SettingsTab::rendering);  // a new window opens on it
}

TEST_F(SettingsTest, MCPPageWithoutAccessShowsTheNoticeOnly) {
  std::unique_ptr<QWidget> mcpPage(page(SettingsTab::mcp));
  EXPECT_EQ(textOf(mcpPage.get(), "mcpNoticeTitle"), "MCP access is not enabled for this account.");
  EXPECT_EQ(textOf(mcpPage.get(), "mcpNoticeDetail"), "Contact the admin to enable it.");
  // Without the access flag the status section is never created, not merely hidden.
  EXPECT_EQ(mcpPage->findChild<QWidget*>("liveStatusSection"), nullptr);
}

// A database that cannot be opened leaves the access unknown, so what keeps MCP from being
// served shows above the notice as above the sections.
TEST_F(SettingsTest, MCPPageShowsWhatKeepsMCPFromBeingServedWithOrWithoutAccess) {
  // Runs both with and without the access flag, since the problems line must appear in either
  // layout.
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    suite->set("com.quorlin.mcp_access", granted);
    // An empty snapshot carries no problems, so the label starts hidden.
    status = quorlin::mcp::MCPStatusSnapshot::empty;
    std::unique_ptr<QWidget> mcpPage(page(SettingsTab::mcp));
    mcpPage->show();
    processEvents();
    auto* problems = child<QLabel>(mcpPage.get(), "statusProblems");
    EXPECT_FALSE(problems->isVisible());

    status.storeProblem = "the database /x/Quorlin.sqlite cannot be opened: file is not a database.";
    status.secretProblems = {"cannot read com.quorlin.agent.mcp/bearer-token: open to others"};
    // Hiding and showing the page again is what makes it take up the changed status here; no clock
    // tick is advanced.
    mcpPage->hide();
    mcpPage->show();
    processEvents();
    EXPECT_TRUE(problems->isVisible());
    // One line per problem, each prefixed by its source: the database first, then the secret
    // store.
    EXPECT_EQ(problems->text().toStdString(),
              "Database: the database /x/Quorlin.sqlite cannot be opened: file is not a database.\n"
              "Secret store: cannot read com.quorlin.agent.mcp/bearer-token: open to others");
  }
}

// The page and its live status section each keep the status fresh while on screen, and ask
// nothing once hidden.
TEST_F(SettingsTest, PagesShowingTheMCPStatusPollItOnlyWhileShown) {
  suite->set("com.quorlin.mcp_access", true);
  // The MCP page polls for itself and for its live status section.
  const struct {
    SettingsTab tab;
    std::size_t polls;
  } pages[] = {{SettingsTab::mcp, 2}, {SettingsTab::apps, 1}};
  for (const auto& row : pages) {
    SCOPED_TRACE(static_cast<int>(row.tab));
    std::unique_ptr<QWidget> shown(page(row.tab));
    // Building the page, while hidden, schedules nothing.
    EXPECT_EQ(clock.pending(), 0u);
    shown->show();
    processEvents();
    EXPECT_EQ(clock.pending(), row.polls);
    if (row.tab == SettingsTab::mcp) {
      status.activeConnectionCount = 3;
      // Advancing the clock runs the due poll, so the connection count set on the status double
      // reaches its label.
      clock.advance(2s);
      EXPECT_EQ(textOf(shown.get(), "activeConnectionsValue"), "3");
    }
    shown->hide();
    processEvents();
    // Hiding leaves no poll pending.
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST_F(SettingsTest, MCPPageShowsCopiesAndRegeneratesTheSecret) {
  suite->set("com.quorlin.mcp_access", true);
  suite->set("com.quorlin.mcp_access.owner", "auth0|someone-else");  // the flag alone counts
  std::unique_ptr<QWidget> mcpPage(page(SettingsTab::mcp));
  // A tall size, so all three sections lay out in full for the order and scroll bar checks below.
  mcpPage->resize(640, 900);
  mcpPage->show();
  processEvents();
  auto* stdio = child<QGroupBox>(mcpPage.get(), "stdioSection");
  auto* http = child<QGroupBox>(mcpPage.get(), "httpSection");
  auto* status = child<QGroupBox>(mcpPage.get(), "liveStatusSection");
  EXPECT_EQ(stdio->title(), "Claude Code (stdio)");
  EXPECT_EQ(http->title(), "Claude Desktop / claude.ai (HTTP)");
  EXPECT_EQ(status->title(), "Live status");
  EXPECT_LT(stdio->y(), http->y());
  EXPECT_LT(http->y(), status->y());
  EXPECT_EQ(child<QPlainTextEdit>(mcpPage.get(), "stdioBlock")->toPlainText().toStdString(),
            quorlin::app::MCPStdioSection::configSnippet("/opt/Quorlin/quorlin-mcp-launcher"));
  EXPECT_EQ(textOf(mcpPage.get(), "stdioPath"), "/opt/Quorlin/quorlin-mcp-launcher");
  EXPECT_EQ(textOf(mcpPage.get(), "endpointText"), "http://127.0.0.1:17800/rpc");
  EXPECT_EQ(textOf(mcpPage.get(), "activeConnectionsLabel"), "Active connections");
  EXPECT_EQ(textOf(mcpPage.get(), "lastToolCallValue"), "\u2014");
  EXPECT_EQ(textOf(mcpPage.get(), "errorsInLastHourValue"), "0");
  // The secret double must already hold a token by the time the page shows. That value becomes the
  // expectation for the label and for the copy button.
  ASSERT_TRUE(item->stored);
  auto secret = *item->stored;
  EXPECT_EQ(child<QLabel>(mcpPage.get(), "tokenText")->accessibleName().toStdString(), secret);
  // What a screen reader meets: the page's first stop is named, and the two buttons shown as
  // "Copy" say what each copies.
  EXPECT_EQ(child<QScrollArea>(mcpPage.get(), "mcpSections")->accessibleName(), "MCP");
  EXPECT_EQ(child<QPushButton>(mcpPage.get(), "copyToken")->accessibleName(), "Copy token");
  EXPECT_EQ(child<QPushButton>(mcpPage.get(), "stdioCopy")->accessibleName(), "Copy client settings");
  // The client block is as large as its text: no scroll bars of its own, nothing hidden.
  auto* block = child<QPlainTextEdit>(mcpPage.get(), "stdioBlock");
  EXPECT_EQ(block->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(block->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // A maximum of zero on both bars means the whole text fits in the block.
  EXPECT_EQ(block->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(block->horizontalScrollBar()->maximum(), 0);

  // For each copy button: what should land on the clipboard, and the title it returns to once the
  // Copied state ends.
  struct Copy {
    const char* button;
    std::string copied;
    const char* idle;
  } copies[] = {
      {"copyURL", "http://127.0.0.1:17800/rpc", "Copy URL"},
      {"copyToken", secret, "Copy"},
      {"stdioCopy", quorlin::app::MCPStdioSection::configSnippet("/opt/Quorlin/quorlin-mcp-launcher"), "Copy"}};
  for (const auto& c : copies) {
    child<QPushButton>(mcpPage.get(), c.button)->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.copied) << c.button;
    EXPECT_EQ(textOf(mcpPage.get(), c.button), "Copied") << c.button;
    EXPECT_EQ(child<QPushButton>(mcpPage.get(), c.button)->accessibleName(), "Copied") << c.button;
    // The return to the idle title is driven by the manual clock, two seconds after the click.
    clock.advance(2s);
    EXPECT_EQ(textOf(mcpPage.get(), c.button), c.idle) << c.button;
  }
  screenshot(mcpPage.get(), "mcp-granted", false);

  // Declining the confirmation leaves the stored secret as it was. The question is recorded as
  // title, detail, confirm and cancel joined by bars.
  alerts->answers = {false};
  child<QPushButton>(mcpPage.get(), "regenerate")->click();
  EXPECT_EQ(item->stored, secret);
  ASSERT_EQ(alerts->asked.size(), 1u);
  EXPECT_EQ(alerts->asked[0],
            "Regenerate Bearer token?|Existing Claude clients will need the new token to reconnect.|Regenerate|Cancel");

  // With writes failing, a confirmed regenerate shows an error that includes the double's failure
  // code and keeps the old token in the label.
  item->failWrites = true;
  alerts->answers = {true};
  child<QPushButton>(mcpPage.get(), "regenerate")->click();
  processEvents();
  EXPECT_TRUE(shows(mcpPage.get(), "regenError"));
  EXPECT_NE(textOf(mcpPage.get(), "regenError").find("write failed: 7"), std::string::npos);
  EXPECT_EQ(child<QLabel>(mcpPage.get(), "tokenText")->accessibleName().toStdString(), secret);
  screenshot(mcpPage.get(), "mcp-regenerate-failed", false);

  // With writes working again, a new token is stored that differs from the old one, the label
  // follows it, and the error hides.
  item->failWrites = false;
  alerts->answers = {true};
  child<QPushButton>(mcpPage.get(), "regenerate")->click();
  processEvents();
  EXPECT_FALSE(shows(mcpPage.get(), "regenError"));
  EXPECT_NE(*item->stored, secret);
  EXPECT_EQ(child<QLabel>(mcpPage.get(), "tokenText")->accessibleName().toStdString(), *item->stored);
}

// The count is one choice of several: a screen reader hears radio buttons, and its toggle (which
// checks the button without a click) stores the count as a click does.
TEST_F(SettingsTest, RecentsCountIsRadioButtonsWhoseToggleIsStored) {
  std::unique_ptr<QWidget> recentsPage(page(SettingsTab::recents));
  recentsPage->show();
  processEvents();
  auto* fifty = QAccessible::queryAccessibleInterface(child<QPushButton>(recentsPage.get(), "count.50"));
  ASSERT_NE(fifty, nullptr);
  EXPECT_EQ(fifty->role(), QAccessible::RadioButton);
  ASSERT_TRUE(fifty->actionInterface());
  // The count is chosen through the accessible toggle and then read back from the defaults file.
  fifty->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  processEvents();
  EXPECT_EQ(quorlin::app::AgentPreferences::load(*standard).recentsCount, 50);
  EXPECT_EQ(textOf(recentsPage.get(), "countText"), "Show 50 recent items");
  // The count buttons are exclusive: choosing 50 leaves each of the others unchecked.
  for (const char* other : {"count.10", "count.20", "count.100"})
    EXPECT_FALSE(child<QPushButton>(recentsPage.get(), other)->isChecked()) << other;
  // Pressing the chosen one again keeps it chosen.
  child<QPushButton>(recentsPage.get(), "count.50")->click();
  EXPECT_TRUE(child<QPushButton>(recentsPage.get(), "count.50")->isChecked());
  EXPECT_EQ(quorlin::app::AgentPreferences::load(*standard).recentsCount, 50);
}

TEST_F(SettingsTest, AccountRecentsAndLabsPagesShowTheirTexts) {
  std::unique_ptr<QWidget> account(page(SettingsTab::account));
  // The doubles start signed out, so the page shows a placeholder name and a dash for the email.
  EXPECT_EQ(textOf(account.get(), "accountName"), "Signed out");
  EXPECT_EQ(textOf(account.get(), "accountEmail"), "\u2014");
  EXPECT_EQ(textOf(account.get(), "accountButton"), "Sign in");
  EXPECT_TRUE(shows(account.get(), "signInHint"));
  EXPECT_FALSE(shows(account.get(), "signInHintLast"));

  std::unique_ptr<QWidget> recentsPage(page(SettingsTab::recents));
  // The default count of 20 is both checked and spelled out in the text.
  EXPECT_EQ(textOf(recentsPage.get(), "countText"), "Show 20 recent items");
  EXPECT_TRUE(child<QPushButton>(recentsPage.get(), "count.20")->isChecked());
  child<QPushButton>(recentsPage.get(), "count.50")->click();
  EXPECT_EQ(textOf(recentsPage.get(), "countText"), "Show 50 recent items");
  EXPECT_EQ(quorlin::app::AgentPreferences::load(*standard).recentsCount, 50);
  child<QCheckBox>(recentsPage.get(), "includeLumtara")->click();
  EXPECT_FALSE(quorlin::app::AgentPreferences::load(*standard).includeLumtaraInRecents);
  alerts->answers = {true};
  // The confirmation is answered yes, yet with no account signed in the clear is refused with a
  // message.
  child<QPushButton>(recentsPage.get(), "clearRecents")->click();
  EXPECT_EQ(alerts->asked.back(),
            "Clear all recents?|This removes every entry from the menubar recents panel for the current account."
            "|Clear|Cancel");
  EXPECT_EQ(textOf(recentsPage.get(), "clearError"), "Not signed in \u2014 nothing to clear.");

  std::unique_ptr<QWidget> rendering(page(SettingsTab::rendering));
  EXPECT_EQ(child<QCheckBox>(rendering.get(), "cacheEnabled")->text().toStdString(), "Cache rendered clips");
  // rfind at position 0 checks that the caption starts with the cache folder under the temporary
  // home.
  EXPECT_EQ(
      textOf(rendering.get(), "cacheCaption").rfind("Finished clips live in " + (home.root() / "renders").string(), 0),
      0u);
  EXPECT_EQ(textOf(rendering.get(), "cacheSize"), "Current size: 0 bytes");
  EXPECT_EQ(textOf(rendering.get(), "clearCache"), "Clear cache");
  child<QCheckBox>(rendering.get(), "cacheEnabled")->click();
  EXPECT_FALSE(quorlin::app::AgentPreferences::load(*standard).renderCacheEnabled);

  std::unique_ptr<QWidget> labs(page(SettingsTab::labs));
  // Each of the three apps has its own section, titled with its name and showing the empty
  // message.
  for (const char* app : {"Quorlin", "Lumtara", "Gravellion"}) {
    auto* section = child<QGroupBox>(labs.get(), QString("labsSection.") + app);
    EXPECT_EQ(section->title().toStdString(), app);
    EXPECT_EQ(textOf(section, "labsEmpty"), "No experiments available yet.");
  }
  EXPECT_EQ(textOf(labs.get(), "labsCaption"), "Experimental features may change or disappear between releases.");
}

}  // namespace

namespace {

// A tool module with two do-nothing tools in the lumtara namespace. It gives the apps page an app
// with a tool count to show.
class TwoTools : public quorlin::mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "lumtara"; }
  std::vector<quorlin::mcp::ToolDefinition> tools() const override {
    auto none = [](const quorlin::mcp::NoArguments&, const quorlin::mcp::Identity&) {
      return quorlin::platform::Json::object();
    };
    // Both tools take no arguments and return an empty JSON object. The apps page is expected to
    // count them as 2 tools.
    return {quorlin::mcp::declareTool<quorlin::mcp::NoArguments>("lumtara_list", "d", none),
            quorlin::mcp::declareTool<quorlin::mcp::NoArguments>("lumtara_get", "d", none)};
  }
};

TEST_F(SettingsTest, AppsPageListsModulesSwitchesUpdatesAndConfirmsReverts) {
  // The inputs read registry and automatic through captured references, so changing the fixture's
  // fields changes what the page sees the next time it reads them.
  quorlin::ui::AppsPageInputs inputs{mcp, [&] { return registry; }, [&] { return automatic; },
                                     [&](bool on) { automatic = on; }, revertSection()};

  // Built before any registry is set, so the page shows the MCP notice instead of app rows.
  std::unique_ptr<QWidget> signedOut(quorlin::ui::makeAppsPage(inputs, context()));
  EXPECT_EQ(textOf(signedOut.get(), "mcpNoticeTitle"), "MCP access is not enabled for this account.");

  registry = std::make_shared<quorlin::mcp::ToolRegistry>();
  registry->registerModule(std::make_shared<TwoTools>());
  std::unique_ptr<QWidget> apps(quorlin::ui::makeAppsPage(inputs, context()));
  apps->resize(640, 700);
  apps->show();
  processEvents();
  EXPECT_EQ(textOf(apps.get(), "appTitle.lumtara"), "Lumtara");
  EXPECT_EQ(textOf(apps.get(), "appTools.lumtara"), "2 tools");
  EXPECT_EQ(textOf(apps.get(), "appLastUse.lumtara"), "never");
  auto* toggle = child<QCheckBox>(apps.get(), "autoUpdate");
  EXPECT_EQ(toggle->text().toStdString(), "Install agent updates automatically");
  EXPECT_TRUE(toggle->isChecked());
  const std::string onCaption =
      "On by default (you accepted this on first launch). Off: the agent only updates when you click Install. "
      "Applies to the menu-bar agent only; Lumtara and Gravellion always ask in-app.";
  const std::string offCaption =
      "Off: the agent asks before each update and installs it when you click Install. Applies to the menu-bar agent "
      "only; Lumtara and Gravellion always ask in-app.";
  EXPECT_EQ(textOf(apps.get(), "autoUpdateCaption"), onCaption);
  // The click writes through the setter in the inputs, which flips the fixture's flag and changes
  // the caption.
  toggle->click();
  EXPECT_FALSE(automatic);
  EXPECT_EQ(textOf(apps.get(), "autoUpdateCaption"), offCaption);
  // Changed elsewhere (the consent) while the page was away: shown again, it says what is stored.
  apps->hide();
  automatic = true;
  apps->show();
  processEvents();
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(textOf(apps.get(), "autoUpdateCaption"), onCaption);
  EXPECT_TRUE(automatic) << "showing the page writes nothing";
  EXPECT_EQ(textOf(apps.get(), "revertName.agent"), "Quorlin");
  EXPECT_EQ(textOf(apps.get(), "revertVersion.agent"), "3.0");
  auto* menu = child<QToolButton>(apps.get(), "revertMenu.agent")->menu();
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "No previous versions available");
  // Runs the queued background jobs, which fill the revert menu. Until then the menu holds only
  // the placeholder entry.
  while (!background.empty()) {
    background.front()();
    background.pop_front();
  }
  processEvents();
  // The menu is fetched again rather than reusing the earlier pointer.
  menu = child<QToolButton>(apps.get(), "revertMenu.agent")->menu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Revert to 2.0");
  // The revert confirmation is declined, so only the question's wording is checked.
  alerts->answers = {false};
  menu->actions()[0]->trigger();
  EXPECT_EQ(alerts->asked.back(),
            "Revert Quorlin to 2.0?|The current version keeps running until the older version is installed. The agent "
            "will relaunch itself; Lumtara and Gravellion should be quit first.|Revert|Cancel");
  screenshot(apps.get(), "apps-tab", false);

  // An agent that cannot update itself (a build tree) has nothing to switch.
  inputs.canUpdateItself = [] { return false; };
  std::unique_ptr<QWidget> buildTree(quorlin::ui::makeAppsPage(inputs, context()));
  EXPECT_FALSE(child<QCheckBox>(buildTree.get(), "autoUpdate")->isEnabled());
  EXPECT_EQ(textOf(buildTree.get(), "autoUpdateCaption"),
            "This copy of the agent does not update itself: only an installed release that names an update feed "
            "does.");
}

// With the products installed beside the agent, the rows' "Revert…" buttons are siblings to a
// screen reader: each is named for the application it reverts, and the action a screen reader
// triggers opens its menu, as Space does. Kept as screenshots under a light and a dark palette.
TEST_F(SettingsTest, EachRevertMenuIsNamedForItsApplicationAndItsAccessibleActionOpensIt) {
  using quorlin::apps::AppDistribution;
  using quorlin::apps::UpdatableApp;
  // The agent and both products are installed, so the page can build a revert row for each of
  // them.
  installed = {{UpdatableApp::agent, 30, "3.0", AppDistribution::direct},
               {UpdatableApp::lumtara, 100, "1.0", AppDistribution::direct},
               {UpdatableApp::gravellion, 500, "5.0", AppDistribution::direct}};
  quorlin::ui::AppsPageInputs inputs{mcp, [&] { return registry; }, [&] { return automatic; },
                                     [&](bool on) { automatic = on; }, revertSection()};
  QPalette light = QApplication::palette();
  QPalette dark = quorlin::ui_test::darkDesktopPalette();
  struct Theme {
    const char* name;
    QPalette palette;
  } themes[] = {{"light", light}, {"dark", dark}};
  struct Row {
    const char* key;
    const char* accessibleName;
  } rows[] = {{"agent", "Revert Quorlin\u2026"},
              {"lumtara", "Revert Lumtara\u2026"},
              {"gravellion", "Revert Gravellion\u2026"}};
  for (const auto& theme : themes) {
    SCOPED_TRACE(theme.name);
    QApplication::setPalette(theme.palette);
    std::unique_ptr<QWidget> apps(quorlin::ui::makeAppsPage(inputs, context()));
    apps->resize(640, 700);
    apps->show();
    processEvents();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.key);
      auto* button = child<QToolButton>(apps.get(), QString("revertMenu.") + row.key);
      // A row whose button is absent is skipped, not failed.
      if (!button) continue;
      EXPECT_EQ(button->text().toStdString(), "Revert\u2026");
      EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).toStdString(),
                row.accessibleName);
      EXPECT_TRUE(accessibleActionOpensMenu(button));
    }
    screenshot(apps.get(), std::string("apps-tab-products-") + theme.name, false);
  }
  // Restores the light palette so later tests do not inherit the dark one.
  QApplication::setPalette(light);
}

}  // namespace

namespace {

using quorlin::app::AgentPreferences;
using quorlin::platform::Defaults;

// The defaults file as `store` leaves it, and no write can take its lock any more (the lock's path
// is a folder, which refuses even the superuser): every write fails as a full or read-only disk
// fails.
std::shared_ptr<Defaults> storedThenUnwritable(const std::filesystem::path& file,
                                               const std::function<void(Defaults&)>& store) {
  // Makes sure the file's folder exists before Defaults writes into it.
  std::filesystem::create_directories(file.parent_path());
  auto defaults = std::make_shared<Defaults>(file);
  store(*defaults);
  auto lock = file;
  lock += ".lock";
  // Removes any lock file the store step left behind, since a path already taken by a file cannot
  // become a directory.
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  return defaults;
}

// The preferences record with every switch on, as a new agent has it.
void storeDefaultPreferences(Defaults& defaults) {
  // Encodes the whole snapshot into one data value under the preferences key.
  defaults.setData(AgentPreferences::userDefaultsKey, AgentPreferences::encode(AgentPreferences::Snapshot::defaults));
}

TEST_F(SettingsTest, SwitchWhoseWriteFailsShowsTheErrorAndStaysAsStored) {
  const quorlin::app::LabsExperiment experiment{"fastSheets", "Quorlin", "Faster sheets", "Loads sheets sooner."};
  // Counts calls into the apps page's writer across both presses below.
  int automaticWrites = 0;
  // Builds a store step that sets one boolean key to true, so that switch starts checked.
  auto storeOn = [](const std::string& key) { return [key](Defaults& defaults) { defaults.set(key, true); }; };
  auto storedKey = [](const std::string& key) {
    return [key](const Defaults& defaults) { return defaults.boolValue(key); };
  };
  using Page = std::function<QWidget*(std::shared_ptr<Defaults>)>;
  // A recents page whose environment returns an empty optional and whose callback does nothing.
  auto recentsPage = [&](const std::shared_ptr<Defaults>& defaults) -> QWidget* {
    return quorlin::ui::makeRecentsPage(
        std::make_shared<quorlin::app::RecentsTabModel>(
            std::make_shared<AgentPreferences>(defaults),
            quorlin::app::RecentsTabModel::Environment{[] { return std::optional<std::string>(); },
                                                       [](const std::string&) {}}),
        context());
  };
  // Each case holds the switch's and its error label's object names, how the file is seeded so the
  // switch starts on, how to read the stored value back, and how to build the page over the given
  // defaults.
  struct Case {
    const char* name;
    const char* toggle;
    const char* error;
    std::function<void(Defaults&)> store;
    std::function<bool(const Defaults&)> stored;
    Page page;
  } cases[] = {
      {"autoUpdate", "autoUpdate", "autoUpdateError", storeOn("selfUpdate.automaticallyDownloads"),
       storedKey("selfUpdate.automaticallyDownloads"),
       [&](const std::shared_ptr<Defaults>& defaults) {
         quorlin::ui::AppsPageInputs inputs;
         inputs.mcp = mcp;
         inputs.registry = [] { return std::shared_ptr<quorlin::mcp::ToolRegistry>(); };
         inputs.readAutomatic = [defaults] { return defaults->boolValue("selfUpdate.automaticallyDownloads"); };
         // Each write is counted and then stored through the same unwritable defaults, so it fails
         // just as the other cases' writes do.
         inputs.writeAutomatic = [defaults, &automaticWrites](bool on) {
           ++automaticWrites;
           defaults->set("selfUpdate.automaticallyDownloads", on);
         };
         return quorlin::ui::makeAppsPage(std::move(inputs), context());
       }},
      {"labs", "labs.fastSheets", "labsError.fastSheets", storeOn(quorlin::app::LabsTabModel::key(experiment)),
       storedKey(quorlin::app::LabsTabModel::key(experiment)),
       [&](const std::shared_ptr<Defaults>& defaults) {
         return quorlin::ui::makeLabsPage(std::make_shared<quorlin::app::LabsTabModel>(
             defaults, std::vector<quorlin::app::LabsExperiment>{experiment}));
       }},
      {"includeGravellion", "includeGravellion", "includeGravellionError", storeDefaultPreferences,
       [](const Defaults& defaults) { return AgentPreferences::load(defaults).includeGravellionInRecents; },
       recentsPage},
      {"includeLumtara", "includeLumtara", "includeLumtaraError", storeDefaultPreferences,
       [](const Defaults& defaults) { return AgentPreferences::load(defaults).includeLumtaraInRecents; }, recentsPage},
      {"renderCache", "cacheEnabled", "cacheEnabledError", storeDefaultPreferences,
       [](const Defaults& defaults) { return AgentPreferences::load(defaults).renderCacheEnabled; },
       [&](const std::shared_ptr<Defaults>& defaults) {
         return quorlin::ui::makeRenderingPage(std::make_shared<quorlin::app::RenderingTabModel>(
             std::make_shared<AgentPreferences>(defaults),
             quorlin::render::RenderCache(home.root() / "renders", quorlin::render::RenderCache::defaultMaxBytes,
                                          [] { return true; })));
       }},
      {"cloudFallback", "cloudFallback", "cloudFallbackError", storeDefaultPreferences,
       [](const Defaults& defaults) { return AgentPreferences::load(defaults).cloudFallbackForLocalAI; },
       [&](const std::shared_ptr<Defaults>& defaults) {
         auto preferences = std::make_shared<AgentPreferences>(defaults);
         auto model = quorlin::app::LocalAITabViewModel::make(
             preferences, std::make_shared<quorlin::localai::StubLocalAIProviders>(),
             [](const std::function<void()>& fetch) { fetch(); });
         return quorlin::ui::makeLocalAIPage(model, preferences);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file and lock under the home, so one case's lock folder does not
    // affect the next.
    auto file = home.root() / c.name / "defaults.json";
    auto defaults = storedThenUnwritable(file, c.store);
    std::unique_ptr<QWidget> page(c.page(defaults));
    page->resize(640, 600);
    page->show();
    processEvents();
    auto* toggle = child<QCheckBox>(page.get(), c.toggle);
    ASSERT_TRUE(toggle->isChecked());
    EXPECT_FALSE(shows(page.get(), c.error));

    toggle->click();
    processEvents();
    // After the refused write the switch snaps back to checked and the file still says on.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(c.stored(*defaults));
    EXPECT_TRUE(shows(page.get(), c.error));
    // The error names the lock path that refused the write.
    EXPECT_NE(textOf(page.get(), c.error).find(file.string() + ".lock"), std::string::npos)
        << textOf(page.get(), c.error);
    screenshot(page.get(), std::string("switch-write-failed-") + c.name, false);

    // Writable again: the next change is stored and the error goes.
    std::filesystem::remove(file.string() + ".lock");
    toggle->click();
    processEvents();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(c.stored(*defaults));
    EXPECT_FALSE(shows(page.get(), c.error));
  }
  // One write per press: putting the switch back wrote nothing.
  EXPECT_EQ(automaticWrites, 2);
}

TEST_F(SettingsTest, CountAndTabChoicesWhoseWriteFailsShowTheErrorAndStayAsStored) {
  // The fixture's shared defaults file is made unwritable in the same way, affecting both the
  // recents page and the window's sidebar.
  auto lock = home.root() / "standard.json.lock";
  // Seeded while still writable, so the count starts at 20 and the selected tab at account.
  storeDefaultPreferences(*standard);
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);

  std::unique_ptr<QWidget> recents(page(SettingsTab::recents));
  recents->resize(640, 600);
  recents->show();
  processEvents();
  child<QPushButton>(recents.get(), "count.50")->click();
  processEvents();
  // The refused choice leaves 20 chosen in the buttons, in the text and in the file.
  EXPECT_TRUE(child<QPushButton>(recents.get(), "count.20")->isChecked());
  EXPECT_FALSE(child<QPushButton>(recents.get(), "count.50")->isChecked());
  EXPECT_EQ(textOf(recents.get(), "countText"), "Show 20 recent items");
  EXPECT_TRUE(shows(recents.get(), "countError"));
  EXPECT_NE(textOf(recents.get(), "countError").find(lock.string()), std::string::npos);
  EXPECT_EQ(AgentPreferences::load(*standard).recentsCount, 20);
  screenshot(recents.get(), "recents-count-write-failed", false);

  auto settings = window();
  settings->show();
  processEvents();
  auto* sidebar = child<QListWidget>(settings.get(), "sidebar");
  // The row is the tab's enum value cast to int, which relies on the sidebar following the enum's
  // order.
  sidebar->setCurrentRow(static_cast<int>(SettingsTab::recents));
  processEvents();
  // After the refused write the window stays on account and the sidebar's current row moves back
  // to it.
  EXPECT_EQ(settings->shownTab(), SettingsTab::account);
  EXPECT_EQ(sidebar->currentRow(), static_cast<int>(SettingsTab::account));
  EXPECT_TRUE(shows(settings.get(), "selectionError"));
  EXPECT_NE(textOf(settings.get(), "selectionError").find(lock.string()), std::string::npos);
  EXPECT_EQ(AgentPreferences::load(*standard).selectedTab, SettingsTab::account);
  screenshot(settings.get(), "settings-selection-write-failed");

  // Writable again: both choices are stored and their errors go.
  std::filesystem::remove(lock);
  child<QPushButton>(recents.get(), "count.50")->click();
  processEvents();
  EXPECT_TRUE(child<QPushButton>(recents.get(), "count.50")->isChecked());
  EXPECT_FALSE(shows(recents.get(), "countError"));
  EXPECT_EQ(AgentPreferences::load(*standard).recentsCount, 50);
  sidebar->setCurrentRow(static_cast<int>(SettingsTab::recents));
  processEvents();
  EXPECT_EQ(settings->shownTab(), SettingsTab::recents);
  EXPECT_FALSE(shows(settings.get(), "selectionError"));
  EXPECT_EQ(AgentPreferences::load(*standard).selectedTab, SettingsTab::recents);
}

}  // namespace

namespace {

// The settings window open on `tab`, fitted to show its page whole.
std::unique_ptr<quorlin::ui::SettingsWindow> openOn(SettingsTest& test, SettingsTab tab) {
  // The tab is stored before the window is built, since a new window opens on the stored tab.
  test.preferences->mutate([tab](AgentPreferences::Snapshot& snapshot) { snapshot.selectedTab = tab; });
  auto settings = test.window();
  settings->resize(900, 800);
  settings->show();
  processEvents();
  EXPECT_EQ(settings->shownTab(), tab);
  return settings;
}

TEST_F(SettingsTest, EachPageFollowsAChangeWhileTheWindowIsOpen) {
  // Each case gives setup done before the window opens, checks on the page as first drawn, a
  // change made outside the window, and checks on the same page afterwards.
  struct Case {
    const char* what;
    SettingsTab tab;
    std::function<void()> before;
    std::function<void(QWidget* page)> expectBefore;
    std::function<void()> change;
    std::function<void(QWidget* page)> expectAfter;
  } cases[] = {
      {"signed in from the panel", SettingsTab::account, [] {},
       [](QWidget* page) {
         EXPECT_EQ(textOf(page, "accountName"), "Signed out");
         EXPECT_EQ(textOf(page, "accountButton"), "Sign in");
         EXPECT_TRUE(shows(page, "signInHint"));
       },
       [this] {
         signInAs("Ada", "ada@example.com");
         // Every case here that changes sign-in, access or the registry ends with this
         // announcement, which is the notice the open page reacts to.
         access.announce();
       },
       [](QWidget* page) {
         EXPECT_EQ(textOf(page, "accountName"), "Ada");
         EXPECT_EQ(textOf(page, "accountEmail"), "ada@example.com");
         EXPECT_EQ(textOf(page, "accountButton"), "Sign out");
         EXPECT_FALSE(shows(page, "signInHint"));
       }},
      {"signed out from the panel", SettingsTab::mcp,
       [this] {
         signInAs("Ada", "ada@example.com");
         suite->set("com.quorlin.mcp_access", true);
       },
       [this](QWidget* page) {
         EXPECT_TRUE(shows(page, "stdioBlock"));
         // While signed in with access, the secret double holds a token and the label carries it.
         ASSERT_TRUE(item->stored);
         EXPECT_EQ(child<QLabel>(page, "tokenText")->accessibleName().toStdString(), *item->stored);
       },
       [this] {
         // The sign-out withdraws the access flag, then the surface goes down.
         signOut();
         suite->set("com.quorlin.mcp_access", false);
         access.announce();
       },
       [](QWidget* page) {
         // After sign-out the token and the client block are removed from the page, not just
         // hidden.
         EXPECT_EQ(page->findChild<QWidget*>("tokenText"), nullptr);
         EXPECT_EQ(page->findChild<QWidget*>("stdioBlock"), nullptr);
         EXPECT_EQ(textOf(page, "mcpNoticeTitle"), "MCP access is not enabled for this account.");
       }},
      {"access granted by the profile sync", SettingsTab::mcp, [] {},
       [](QWidget* page) { EXPECT_TRUE(shows(page, "mcpNotice")); },
       [this] {
         suite->set("com.quorlin.mcp_access", true);
         access.announce();
       },
       [](QWidget* page) {
         EXPECT_FALSE(shows(page, "mcpNotice"));
         EXPECT_TRUE(shows(page, "stdioBlock"));
         EXPECT_TRUE(shows(page, "liveStatusSection"));
       }},
      {"MCP surface brought up", SettingsTab::apps, [] {}, [](QWidget* page) { EXPECT_TRUE(shows(page, "mcpNotice")); },
       [this] {
         registry = std::make_shared<quorlin::mcp::ToolRegistry>();
         registry->registerModule(std::make_shared<TwoTools>());
         access.announce();
       },
       [](QWidget* page) {
         EXPECT_FALSE(shows(page, "mcpNotice"));
         EXPECT_EQ(textOf(page, "appTools.lumtara"), "2 tools");
       }},
      {"recents settings changed elsewhere", SettingsTab::recents, [] {},
       [](QWidget* page) {
         EXPECT_EQ(textOf(page, "countText"), "Show 20 recent items");
         EXPECT_TRUE(child<QCheckBox>(page, "includeLumtara")->isChecked());
       },
       [this] {
         // No announcement follows here, so the preferences change alone must reach the open
         // recents page.
         preferences->mutate([](AgentPreferences::Snapshot& snapshot) {
           snapshot.recentsCount = 100;
           snapshot.includeLumtaraInRecents = false;
         });
       },
       [](QWidget* page) {
         EXPECT_EQ(textOf(page, "countText"), "Show 100 recent items");
         EXPECT_TRUE(child<QPushButton>(page, "count.100")->isChecked());
         EXPECT_FALSE(child<QCheckBox>(page, "includeLumtara")->isChecked());
       }},
      {"signed in after a clear was refused for want of an account", SettingsTab::recents,
       [this] { alerts->answers = {true}; },
       [](QWidget* page) {
         child<QPushButton>(page, "clearRecents")->click();
         EXPECT_EQ(textOf(page, "clearError"), "Not signed in \u2014 nothing to clear.");
       },
       [this] {
         signInAs("Ada", "ada@example.com");
         access.announce();
       },
       [](QWidget* page) { EXPECT_FALSE(shows(page, "clearError")); }},
      {"local AI pick and fallback changed elsewhere", SettingsTab::localAI,
       [this] {
         // The providers double reports every local AI task as supported, so a row exists for the
         // parse task.
         providers->next.supportedTasks.assign(quorlin::localai::kAllLocalAITasks.begin(),
                                               quorlin::localai::kAllLocalAITasks.end());
       },
       [](QWidget* page) {
         EXPECT_EQ(textOf(page, "task.parse.pick"), "Cloud");
         EXPECT_TRUE(child<QCheckBox>(page, "cloudFallback")->isChecked());
       },
       [this] {
         preferences->mutate([](AgentPreferences::Snapshot& snapshot) {
           // The pick only has to differ from the default; the check afterwards is that the label
           // no longer reads Cloud.
           snapshot.localAIPicks["parse"] = "ollama:llama3";
           snapshot.cloudFallbackForLocalAI = false;
         });
       },
       [](QWidget* page) {
         EXPECT_NE(textOf(page, "task.parse.pick"), "Cloud");
         EXPECT_FALSE(child<QCheckBox>(page, "cloudFallback")->isChecked());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts signed out, with no access or registry and with default preferences, so no
    // case carries state into the next.
    signOut();
    suite->set("com.quorlin.mcp_access", false);
    registry.reset();
    preferences->update(AgentPreferences::Snapshot::defaults);
    c.before();
    auto settings = openOn(*this, c.tab);
    QWidget* page = settings->page();
    c.expectBefore(page);
    c.change();
    processEvents();
    EXPECT_EQ(settings->page(), page);  // the same page, redrawn: not rebuilt by a tab change
    c.expectAfter(page);
    screenshot(settings.get(), std::string("follows-") + std::string(quorlin::app::rawValue(c.tab)), false);
  }
}

TEST_F(SettingsTest, AWindowOpenedAgainShowsThePresentState) {
  auto settings = openOn(*this, SettingsTab::account);
  EXPECT_EQ(textOf(settings->page(), "accountName"), "Signed out");
  settings->close();
  processEvents();
  // Changed while the window was closed, with no announcement the page could have heard.
  signInAs("Ada", "ada@example.com");
  // Presenting the window again must make the page read the present sign-in state, since no
  // announcement was made.
  settings->present();
  processEvents();
  EXPECT_EQ(textOf(settings->page(), "accountName"), "Ada");
  EXPECT_EQ(textOf(settings->page(), "accountButton"), "Sign out");
}

TEST_F(SettingsTest, AFailedSignInShowsWhyOnTheAccountPage) {
  auto settings = openOn(*this, SettingsTab::account);
  EXPECT_FALSE(shows(settings->page(), "signInError"));
  signIn = [] {
    throw quorlin::platform::Error("Process", 2, "cannot start no-such-browser: No such file or directory");
  };
  child<QPushButton>(settings->page(), "accountButton")->click();
  // The error shows after only processing events, with the waiting line gone and the button
  // reading Sign in again.
  processEvents();
  EXPECT_TRUE(shows(settings->page(), "signInError"));
  EXPECT_EQ(textOf(settings->page(), "signInError"),
            "Couldn't open your browser to sign in. Check that a web browser is installed and set as your default, "
            "then try again.");
  EXPECT_FALSE(shows(settings->page(), "signInWaiting"));
  EXPECT_EQ(textOf(settings->page(), "accountButton"), "Sign in");
  screenshot(settings.get(), "account-sign-in-failed");

  // A sign-in that succeeds clears the earlier error and shows the new account's name.
  signIn = [this] { signInAs("Ada", "ada@example.com"); };
  child<QPushButton>(settings->page(), "accountButton")->click();
  processEvents();
  EXPECT_FALSE(shows(settings->page(), "signInError"));
  EXPECT_EQ(textOf(settings->page(), "accountName"), "Ada");
}

}  // namespace
