#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/ui/Alerts.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui_test;
using quorlin::app::MCPHTTPSection;
using quorlin::ui::MessageBoxAlerts;

namespace {

// The Regenerate question as a window manager frames it: its whole title fits the title bar beside
// the window's icon and buttons (it was cut to "Regener… r token?"), and it offers no maximize.
TEST(AlertsTest, ConfirmationFitsItsTitleAndOffersNoMaximize) {
  auto box = MessageBoxAlerts::makeBox(nullptr, MCPHTTPSection::kConfirmTitle, MCPHTTPSection::kConfirmMessage,
                                       MCPHTTPSection::kRegenerate, MCPHTTPSection::kCancel);
  box->show();
  processEvents();
  QFont titleFont = QApplication::font();
  titleFont.setBold(true);
  // A title bar's icon and three buttons take some 120 px beside the title.
  int needed = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 120;
  EXPECT_GE(box->width(), needed) << box->windowTitle().toStdString();
  EXPECT_EQ(box->windowTitle(), "Regenerate Bearer token?");

  Qt::WindowFlags flags = box->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  // One size, the one it took for its texts: a window manager that ignores the flags (openbox)
  // offers no maximize either.
  EXPECT_EQ(box->minimumSize(), box->size());
  EXPECT_EQ(box->maximumSize(), box->size());
  EXPECT_EQ(box->windowHandle()->minimumSize(), box->windowHandle()->maximumSize());
  // Cancel stays the default, and both answers are there.
  EXPECT_EQ(box->defaultButton()->text(), "Cancel");
  EXPECT_EQ(box->findChild<QPushButton*>("confirm")->text(), "Regenerate");
  screenshot(box.get(), "confirmation-regenerate", false);
}

}  // namespace
