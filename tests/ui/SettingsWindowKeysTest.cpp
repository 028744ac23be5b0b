/*
 * Tests the settings window's keyboard shortcuts. Each case builds a fresh, shown window whose
 * page is a bare widget holding one focused text field. It types one key combination into whatever
 * has focus, then checks whether the window is still visible and how many times the quit callback
 * ran. The fixture's preferences live in a temporary home, so every window starts from an empty
 * defaults file.
 */
#include <QLineEdit>
#include <QTest>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "support/TemporaryHome.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui_test;

namespace {

struct SettingsWindowKeysTest : ::testing::Test {
  quorlin::testing::TemporaryHome home;
  std::shared_ptr<quorlin::app::AgentPreferences> preferences = std::make_shared<quorlin::app::AgentPreferences>(
      std::make_shared<quorlin::platform::Defaults>(home.root() / "standard.json"));
  int quits = 0;

  // A window whose page holds a text field, where the focus usually is when a key is typed.
  std::unique_ptr<quorlin::ui::SettingsWindow> shownWindow() {
    // The page builder ignores the tab it is given and returns the same bare page every time, so
    // the keys are tested against the window's own handling alone.
    auto window = std::make_unique<quorlin::ui::SettingsWindow>(
        std::make_shared<quorlin::app::SettingsWindowModel>(preferences), [](quorlin::app::SettingsTab) {
          auto* page = new QWidget;
          auto* field = new QLineEdit(page);
          field->setObjectName("field");
          return page;
        });
    window->setQuit([this] { ++quits; });
    window->present();
    processEvents();
    // Focus goes inside the page, so each key must reach the window's shortcuts from a child that
    // takes text input itself.
    window->page()->findChild<QLineEdit*>("field")->setFocus();
    return window;
  }
};

TEST_F(SettingsWindowKeysTest, EscapeAndCtrlWCloseCtrlQQuitsCtrlCommaBringsItBack) {
  struct Case {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool staysOpen;
    int quits;
  } cases[] = {
      {"Escape", Qt::Key_Escape, Qt::NoModifier, false, 0},
      {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, false, 0},
      {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, true, 1},
      {"Ctrl+,", Qt::Key_Comma, Qt::ControlModifier, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, because the fixture and its counter outlive every iteration of the
    // loop.
    quits = 0;
    auto window = shownWindow();
    // Falls back to the window when nothing has focus, so the key is still sent to a widget and
    // not to a null one.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), c.key, c.modifiers);
    processEvents();
    EXPECT_EQ(window->isVisible(), c.staysOpen);
    EXPECT_EQ(quits, c.quits);
  }
}

}  // namespace
