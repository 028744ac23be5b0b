#include <QAccessible>
#include <QKeyEvent>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QShortcut>
#include <QTest>
#include <QWindow>
#include <deque>

#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/PlayerRow.h"
#include "QuorlinAgent/ui/Widgets.h"
#include "support/Patience.h"
#include "support/TemporaryHome.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/PanelDoubles.h"

using quorlin::app::MenuBarViewModel;
using quorlin::recents::QuorlinApp;
using quorlin::ui::MenuBarPanel;
using namespace quorlin::ui_test;

namespace {

struct PanelWidgetTest : ::testing::Test, PanelDoubles {};

TEST_F(PanelWidgetTest, SignedOutShowsSignInTheHintAndNoAdminRows) {
  auto widget = panel();
  EXPECT_EQ(widget->width(), 320);
  EXPECT_EQ(textOf(widget.get(), "panelTitle"), "Quorlin");
  EXPECT_EQ(textOf(widget.get(), "headerButton"), "Sign in");
  EXPECT_TRUE(shows(widget.get(), "signInHint"));
  EXPECT_EQ(textOf(widget.get(), "signInHintText"),
            "Use the same sign-in on every device. If you first signed up with Google, choose Continue with Google.");
  EXPECT_FALSE(shows(widget.get(), "rivulaneButton"));
  EXPECT_FALSE(shows(widget.get(), "playerRow"));
  EXPECT_EQ(textOf(widget.get(), "productButton.gravellion"), "Install Gravellion");
  EXPECT_EQ(textOf(widget.get(), "productButton.lumtara"), "Install Lumtara");
  EXPECT_EQ(textOf(widget.get(), "recentsHeader"), "Recent");
  EXPECT_EQ(textOf(widget.get(), "chip.all"), "All");
  EXPECT_EQ(textOf(widget.get(), "recentsEmpty"), "Sign in to see recents");
  EXPECT_FALSE(shows(widget.get(), "clearRecents"));
  EXPECT_EQ(textOf(widget.get(), "settingsButton"), "Settings\u2026");
  EXPECT_EQ(textOf(widget.get(), "quitButton"), "Quit Quorlin");
  screenshot(widget.get(), "panel-signed-out");
}

// Without a tray host the panel is a window of its own: it can be minimized and closed, never
// maximized (a column 320 px wide has nothing to show larger). A window manager that ignores the
// flags (openbox) is told by the window's one size, its content's, kept when the content changes.
TEST_F(PanelWidgetTest, ThePanelWindowOffersNoMaximize) {
  auto widget = panel();
  widget->becomeWindow();
  Qt::WindowFlags flags = widget->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Window));
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

  widget->present();
  processEvents();
  auto fixedAtItsContent = [&] {
    QWindow* window = widget->windowHandle();
    QSize content(MenuBarPanel::kWidth, widget->sizeHint().height());
    return window->minimumSize() == content && window->maximumSize() == content && window->size() == content;
  };
  EXPECT_TRUE(fixedAtItsContent()) << widget->windowHandle()->maximumSize().height();
  int before = widget->height();
  products[QuorlinApp::lumtara] = {false, true, "Downloading\u2026 42%", 0.426, false};
  widget->model()->productsChanged();
  processEvents();
  EXPECT_GT(widget->height(), before);
  EXPECT_TRUE(fixedAtItsContent()) << widget->windowHandle()->maximumSize().height();
}

// A one-pixel border keeps the panel's edge over a window of its own grey: it stands out from the
// panel at 3:1 or better under a light and a dark theme, read from the drawn pixels.
TEST_F(PanelWidgetTest, TheEdgeStandsOutFromThePanelInLightAndDarkThemes) {
  struct Theme {
    const char* name;
    QColor window, mid, text;
  } themes[] = {
      {"light", QColor(0xf6, 0xf5, 0xf4), QColor(0xc0, 0xbf, 0xbc), QColor(0x2e, 0x34, 0x36)},
      // The dark theme whose mid grey left the edge at 1.2:1.
      {"dark", QColor(0x32, 0x32, 0x32), QColor(0x26, 0x26, 0x26), QColor(0xee, 0xee, 0xec)},
  };
  for (const auto& theme : themes) {
    SCOPED_TRACE(theme.name);
    auto widget = panel();
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, theme.window);
    palette.setColor(QPalette::Mid, theme.mid);
    palette.setColor(QPalette::WindowText, theme.text);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
    QImage picture = widget->grab().toImage();
    QColor inside = picture.pixelColor(1, picture.height() / 2);
    EXPECT_EQ(inside.rgb(), theme.window.rgb());
    for (QPoint edge : {QPoint(0, picture.height() / 2), QPoint(picture.width() - 1, picture.height() / 2),
                        QPoint(picture.width() / 2, 0), QPoint(picture.width() / 2, picture.height() - 1)}) {
      EXPECT_GE(quorlin::ui::contrastRatio(picture.pixelColor(edge), inside), 3.0) << edge.x() << "," << edge.y();
    }
    screenshot(widget.get(), std::string("panel-edge-") + theme.name);
  }
}

TEST_F(PanelWidgetTest, AFailedSignInShowsWhyUnderTheHeader) {
  auto widget = panel();
  widget->show();
  EXPECT_FALSE(shows(widget.get(), "signInError"));
  signIn = [] {
    throw quorlin::platform::Error("Process", 2, "cannot start no-such-browser: No such file or directory");
  };
  child<QPushButton>(widget.get(), "headerButton")->click();
  processEvents();
  // While the browser is awaited the header says so.
  EXPECT_EQ(textOf(widget.get(), "signInWaiting"), "Waiting for the browser\u2026");
  screenshot(widget.get(), "panel-waiting-for-browser");
  while (!background.empty()) {
    background.front()();
    background.pop_front();
  }
  processEvents();
  EXPECT_FALSE(shows(widget.get(), "signInWaiting"));
  EXPECT_TRUE(shows(widget.get(), "signInError"));
  // In the user's words; the error itself is in the log.
  EXPECT_EQ(textOf(widget.get(), "signInError"),
            "Couldn't open your browser to sign in. Check that a web browser is installed and set as your default, "
            "then try again.");
  EXPECT_EQ(textOf(widget.get(), "headerButton"), "Sign in");
  EXPECT_TRUE(child<QPushButton>(widget.get(), "headerButton")->isEnabled());
  EXPECT_FALSE(shows(widget.get(), "signInStopped"));
  screenshot(widget.get(), "panel-sign-in-failed");
}

// The panel's "Sign in" stays disabled for the whole wait: the wait says where it can be ended,
// and a wait that ended without the browser (it ran out, or Settings started over) says so.
TEST_F(PanelWidgetTest, TheWaitSaysWhereToStartOverAndAnEndedWaitSaysSo) {
  auto widget = panel();
  widget->show();
  signIn = [] { throw quorlin::account::WebAuthenticationSession::canceledLoginError(); };
  auto runBackground = [this] {
    while (!background.empty()) {
      background.front()();
      background.pop_front();
    }
    processEvents();
  };
  child<QPushButton>(widget.get(), "headerButton")->click();
  processEvents();
  EXPECT_FALSE(child<QPushButton>(widget.get(), "headerButton")->isEnabled());
  EXPECT_EQ(textOf(widget.get(), "signInWaiting"), "Waiting for the browser\u2026");
  EXPECT_EQ(textOf(widget.get(), "signInStartOver"), "To start over, press Sign in under Settings \u2192 Account.");
  EXPECT_TRUE(shows(widget.get(), "signInStartOver"));
  runBackground();
  EXPECT_FALSE(shows(widget.get(), "signInWaiting"));
  EXPECT_FALSE(shows(widget.get(), "signInStartOver"));
  EXPECT_EQ(textOf(widget.get(), "signInStopped"), "Sign-in stopped waiting for the browser.");
  EXPECT_FALSE(shows(widget.get(), "signInError"));
  EXPECT_TRUE(child<QPushButton>(widget.get(), "headerButton")->isEnabled());
  // Whole at the panel's width.
  auto* stopped = child<QLabel>(widget.get(), "signInStopped");
  EXPECT_GE(stopped->height(), stopped->heightForWidth(stopped->width()));
  screenshot(widget.get(), "panel-sign-in-stopped-waiting");

  // The next press speaks for itself.
  signIn = [] {};
  child<QPushButton>(widget.get(), "headerButton")->click();
  processEvents();
  EXPECT_FALSE(shows(widget.get(), "signInStopped"));
  runBackground();
  EXPECT_FALSE(shows(widget.get(), "signInStopped"));
}

TEST_F(PanelWidgetTest, SignedInAdminWithRecentsAndAnInstallUnderWay) {
  signedIn = admin = true;
  user = "auth0|u1";
  auto now = quorlin::platform::systemNow();
  for (int i = 0; i < 10; ++i)
    queries.touch("auth0|u1", "gravellion", "g" + std::to_string(i), now - std::chrono::seconds(i));
  queries.touch("auth0|u1", "lumtara", "p1", now - std::chrono::hours(24 * 30));
  products[QuorlinApp::gravellion] = {true};
  products[QuorlinApp::lumtara] = {false, true, "Downloading\u2026 42%", 0.426, false};
  auto widget = panel();
  EXPECT_EQ(textOf(widget.get(), "headerButton"), "Sign out");
  EXPECT_FALSE(shows(widget.get(), "signInHint"));
  EXPECT_TRUE(shows(widget.get(), "rivulaneButton"));
  EXPECT_EQ(textOf(widget.get(), "rivulaneButton"), "Rivulane");
  EXPECT_EQ(textOf(widget.get(), "playerButton"), "Open Lumtara Player");
  EXPECT_EQ(textOf(widget.get(), "productButton.gravellion"), "Gravellion");
  EXPECT_TRUE(child<QPushButton>(widget.get(), "productButton.gravellion")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(widget.get(), "productButton.lumtara")->isEnabled());
  EXPECT_EQ(textOf(widget.get(), "statusLine.lumtara"), "Lumtara: Downloading\u2026 42%");
  EXPECT_EQ(child<QProgressBar>(widget.get(), "statusProgress.lumtara")->value(), 426);
  EXPECT_EQ(textOf(widget.get(), "recentsHeading.today"), "Today");
  EXPECT_EQ(textOf(widget.get(), "recentsHeading.older"), "Older");
  EXPECT_EQ(widget->findChildren<QPushButton*>(QRegularExpression("^recentRow\\.")).size(), 9);  // 8 + 1
  EXPECT_TRUE(shows(widget.get(), "clearRecents"));
  screenshot(widget.get(), "panel-signed-in-admin");

  child<QPushButton>(widget.get(), "recentRow.g0")->click();
  child<QPushButton>(widget.get(), "productButton.gravellion")->click();
  EXPECT_EQ(opened, (std::vector<std::string>{"gravellion://open?id=g0", "open gravellion"}));

  child<QPushButton>(widget.get(), "chip.lumtara")->click();
  processEvents();
  EXPECT_EQ(widget->findChildren<QPushButton*>(QRegularExpression("^recentRow\\.")).size(), 1);
  EXPECT_TRUE(child<QPushButton>(widget.get(), "chip.lumtara")->isChecked());
  EXPECT_FALSE(child<QPushButton>(widget.get(), "chip.all")->isChecked());
  // The chips act as toggle buttons and say so: buttons, pressed while chosen, not check boxes;
  // pressing one through the accessibility tree chooses it.
  for (const char* name : {"chip.all", "chip.gravellion", "chip.lumtara"}) {
    SCOPED_TRACE(name);
    auto* chip = QAccessible::queryAccessibleInterface(child<QPushButton>(widget.get(), name));
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->role(), QAccessible::Button);
    EXPECT_FALSE(chip->state().checkable);
    EXPECT_EQ(static_cast<bool>(chip->state().pressed), std::string(name) == "chip.lumtara");
  }
  auto* all = QAccessible::queryAccessibleInterface(child<QPushButton>(widget.get(), "chip.all"));
  ASSERT_TRUE(all->actionInterface());
  all->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  processEvents();
  EXPECT_TRUE(child<QPushButton>(widget.get(), "chip.all")->isChecked());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(child<QPushButton>(widget.get(), "chip.all"))->state().pressed);
  child<QPushButton>(widget.get(), "chip.lumtara")->click();
  processEvents();

  products[QuorlinApp::lumtara] = {false, false, "Install failed: disk full", std::nullopt, true};
  widget->model()->productsChanged();
  processEvents();
  auto* failed = child<QLabel>(widget.get(), "statusLine.lumtara");
  EXPECT_EQ(failed->palette().color(QPalette::WindowText), quorlin::ui::destructiveText(QApplication::palette()));
  EXPECT_TRUE(child<QPushButton>(widget.get(), "productButton.lumtara")->isEnabled());
  EXPECT_FALSE(shows(widget.get(), "statusProgress.lumtara"));
  screenshot(widget.get(), "panel-install-failed");
}

TEST_F(PanelWidgetTest, SettingsAnswersTheButtonAndCtrlComma) {
  auto widget = panel();
  child<QPushButton>(widget.get(), "settingsButton")->click();
  EXPECT_EQ(settingsOpened, 1);
  widget->show();
  processEvents();
  auto* shortcut = widget->findChild<QShortcut*>();
  ASSERT_NE(shortcut, nullptr);
  EXPECT_EQ(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  emit shortcut->activated();
  EXPECT_EQ(settingsOpened, 2);
}

TEST_F(PanelWidgetTest, CtrlQQuitsFromThePanel) {
  auto widget = panel();
  widget->show();
  processEvents();
  QTest::keyClick(widget.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
}

// A panel window stays open for the agent's life: bringing it forward, by a second start or by
// the user coming back to it, is what showing it is for a tray panel.
TEST_F(PanelWidgetTest, BringingTheOpenPanelForwardCountsAsShowingIt) {
  auto widget = panel();
  widget->setWindowFlags(Qt::Window);
  widget->present();
  processEvents();
  EXPECT_EQ(pulls, 1);
  widget->present();
  processEvents();
  EXPECT_EQ(pulls, 2);

  auto sendToPanel = [&](QEvent::Type type) {
    QEvent event(type);
    QApplication::sendEvent(widget.get(), &event);
    processEvents();
  };
  // Its own activation right after being shown is the same appearance.
  sendToPanel(QEvent::WindowActivate);
  EXPECT_EQ(pulls, 2);
  sendToPanel(QEvent::WindowDeactivate);
  sendToPanel(QEvent::WindowActivate);
  EXPECT_EQ(pulls, 3);

  widget->hide();
  widget->present();
  processEvents();
  EXPECT_EQ(pulls, 4);
}

TEST_F(PanelWidgetTest, PanelWindowKeepsItsPlaceWhenItsContentChanges) {
  auto widget = panel();
  widget->setWindowFlags(Qt::Window);
  widget->present();
  processEvents();
  widget->move(140, 90);
  processEvents();
  QPoint placed = widget->windowHandle()->position();
  int height = widget->height();
  products[QuorlinApp::lumtara] = {false, true, "Downloading\u2026 42%", 0.426, false};
  widget->model()->productsChanged();
  processEvents();
  ASSERT_GT(widget->height(), height);
  EXPECT_EQ(widget->windowHandle()->position(), placed);
}

// Space on a chip chooses its filter and draws the panel anew: the keyboard stays on the chip
// pressed, its new self, and Tab and Shift+Tab go on from there to the chips beside it.
TEST_F(PanelWidgetTest, SpaceOnAChipKeepsTheFocusOnIt) {
  signedIn = admin = true;
  user = "auth0|u1";
  queries.touch("auth0|u1", "gravellion", "g0", quorlin::platform::systemNow());
  auto widget = panel();
  widget->becomeWindow();
  widget->present();
  ASSERT_TRUE(QTest::qWaitForWindowActive(widget.get()));
  auto focusedName = [] {
    auto* focused = QApplication::focusWidget();
    return focused ? focused->objectName().toStdString() : std::string("nothing");
  };
  const struct {
    const char* chip;
    Qt::KeyboardModifiers tab;
    const char* next;
  } cases[] = {{"chip.gravellion", Qt::NoModifier, "chip.lumtara"},
               {"chip.lumtara", Qt::ShiftModifier, "chip.gravellion"},
               {"chip.all", Qt::NoModifier, "chip.gravellion"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    QPointer<QPushButton> pressed = child<QPushButton>(widget.get(), c.chip);
    ASSERT_NE(pressed, nullptr);
    pressed->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), pressed.data());
    QTest::keyClick(pressed, Qt::Key_Space);
    // The chip pressed goes with the panel it was drawn in.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          processEvents();
          return pressed.isNull();
        },
        static_cast<int>(quorlin::testing::kPatience.count())));
    auto* drawnAnew = child<QPushButton>(widget.get(), c.chip);
    ASSERT_NE(drawnAnew, nullptr);
    EXPECT_TRUE(drawnAnew->isChecked());
    EXPECT_EQ(focusedName(), c.chip);
    EXPECT_EQ(QApplication::focusWidget(), drawnAnew);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : widget.get(), Qt::Key_Tab, c.tab);
    EXPECT_EQ(focusedName(), c.next);
  }
}

}  // namespace

// The footer's buttons keep their whole titles at the panel's fixed width, in the small and the
// large fonts desktops ship with ("Check for Updates…" was cut short).
TEST_F(PanelWidgetTest, FooterButtonsShowTheirWholeTitles) {
  QFont original = QApplication::font();
  for (double points : {9.0, 11.0, 12.0}) {
    SCOPED_TRACE(points);
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    MenuBarViewModel::Services s;
    s.isSignedIn = [] { return true; };
    s.isAdminClaim = [] { return false; };
    s.productState = [](QuorlinApp) { return MenuBarViewModel::ProductState{}; };
    s.background = [](const std::function<void()>& job) { job(); };
    MenuBarPanel::Actions actions;
    actions.now = [] { return quorlin::platform::systemNow(); };
    actions.updateMenuButton = [] {
      return quorlin::ui::button("checkForUpdates", "Check for Updates\u2026", "arrow.triangle.2.circlepath");
    };
    MenuBarPanel widget(MenuBarViewModel::make(std::move(s)), nullptr, std::move(actions));
    widget.show();
    processEvents();
    for (const char* name : {"settingsButton", "checkForUpdates", "quitButton"}) {
      auto* footerButton = child<QPushButton>(&widget, name);
      ASSERT_NE(footerButton, nullptr);
      EXPECT_GE(footerButton->width(), footerButton->sizeHint().width()) << name;
      EXPECT_TRUE(widget.rect().contains(
          footerButton->geometry().translated(footerButton->parentWidget()->mapTo(&widget, QPoint(0, 0)))))
          << name;
    }
    if (points == 11.0) screenshot(&widget, "panel-footer-large-font");
  }
  QApplication::setFont(original);
}

// The header's mark is drawn in the palette's accent, so it shows on a dark theme too (it was
// always drawn dark).
TEST_F(PanelWidgetTest, HeaderMarkTakesThePalettesAccent) {
  QPalette saved = QApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
  dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
  dark.setColor(QPalette::Highlight, QColor(0x4a, 0x9e, 0xe8));
  QApplication::setPalette(dark);
  auto widget = panel();
  QImage mark = child<QLabel>(widget.get(), "panelIcon")->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
  int inked = 0;
  for (int y = 0; y < mark.height(); ++y) {
    for (int x = 0; x < mark.width(); ++x) {
      QColor pixel = mark.pixelColor(x, y);
      if (pixel.alpha() < 255) continue;
      ++inked;
      EXPECT_EQ(pixel.rgb(), QColor(0x4a, 0x9e, 0xe8).rgb()) << x << "," << y;
    }
  }
  EXPECT_GT(inked, 20);
  QApplication::setPalette(saved);
}

// The panel window has its content's height whenever it shows: after a redraw while it shows (the
// new content is shown only later by the event loop, so a fit at once found none and made the
// window a pixel high) and after a row changes what it holds once drawn.
TEST_F(PanelWidgetTest, PanelWindowAlwaysHasItsContentsHeight) {
  auto widget = panel();
  widget->setWindowFlags(Qt::Window);
  widget->present();
  processEvents();
  auto fits = [&] { return widget->windowHandle()->height() == widget->sizeHint().height(); };
  ASSERT_GT(widget->sizeHint().height(), 200);
  EXPECT_TRUE(fits()) << widget->windowHandle()->height();

  widget->redraw();
  EXPECT_TRUE(fits()) << widget->windowHandle()->height();
  processEvents();
  EXPECT_TRUE(fits()) << widget->windowHandle()->height();

  auto* empty = widget->findChild<QLabel*>("recentsEmpty");
  ASSERT_NE(empty, nullptr);
  int before = widget->windowHandle()->height();
  empty->setText("one\ntwo\nthree\nfour\nfive");
  processEvents();
  EXPECT_GT(widget->windowHandle()->height(), before);
  EXPECT_TRUE(fits()) << widget->windowHandle()->height();
}
