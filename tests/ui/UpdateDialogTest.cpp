#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/UpdateDialog.h"
#include "support/Eventually.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/DarkPalette.h"
#include "ui/fixtures/FocusPictures.h"
#include "ui/fixtures/PaletteScope.h"

using namespace quorlin::ui_test;
using quorlin::apps::AppcastItem;
using quorlin::apps::UpdateOffer;
using quorlin::ui::UpdateDialog;
using quorlin::ui::UpdateDialogPresenter;

namespace {

// The palettes the window's marks must read on: the application's own light one and a dark
// desktop's.
struct Look {
  const char* name;
  QPalette palette;
};
std::vector<Look> looks() { return {{"light", QApplication::palette()}, {"dark", darkDesktopPalette()}}; }

struct UpdateDialogTest : ::testing::Test {
  // An offer of build 20 ("2.0") over 1.0 that counts what the user chose.
  UpdateOffer offer(std::int64_t build = 20, std::optional<std::string> notes = std::nullopt) {
    UpdateOffer made;
    made.item = AppcastItem{build, std::to_string(build / 10) + ".0", "https://quorlin.example/notes/20"};
    made.installedVersion = "1.0";
    made.releaseNotes = std::move(notes);
    made.install = [this] { ++installs; };
    made.skip = [this] { ++skips; };
    return made;
  }

  // The presenter's report from another thread, as the updater's task makes it.
  void fromTask(const std::function<void()>& report) {
    std::thread task(report);
    task.join();
    processEvents();
  }

  // The window of an offer with notes, shown and active, kept when it closes.
  std::unique_ptr<UpdateDialog> activeDialog() {
    auto dialog = std::make_unique<UpdateDialog>(offer(20, "<p>Faster sync.</p>"), [](const std::string&) {});
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->show();
    dialog->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  std::shared_ptr<UpdateDialogPresenter> presenter =
      std::make_shared<UpdateDialogPresenter>([this](const std::string& link) { opened.push_back(link); });
  std::atomic<int> installs{0};
  std::atomic<int> skips{0};
  std::vector<std::string> opened;
};

TEST_F(UpdateDialogTest, AnOfferShowsTheNotesAndInstallKeepsTheWindowUntilItFails) {
  fromTask([&] {
    presenter->offer(offer(20,
                           "<h1>Fixes</h1><p>Faster sync. <a href=\"https://quorlin.example/more\">More</a>"
                           "<a href=\"file:///etc/passwd\">local</a></p>"));
  });
  UpdateDialog* dialog = presenter->dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(textOf(dialog, "updateDialogHeading"), "A new version of Quorlin is available");
  EXPECT_EQ(textOf(dialog, "updateDialogDetail"), "Quorlin 2.0 is ready to install; you have 1.0.");
  auto* notes = child<QTextBrowser>(dialog, "updateDialogNotes");
  EXPECT_EQ(notes->toPlainText().toStdString(), "Fixes\nFaster sync. Morelocal");
  // Nothing the notes name is loaded, neither a local file nor a web image.
  EXPECT_FALSE(notes->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
  EXPECT_FALSE(notes->loadResource(QTextDocument::ImageResource, QUrl("https://quorlin.example/x.png")).isValid());
  emit notes->anchorClicked(QUrl("file:///etc/passwd"));
  emit notes->anchorClicked(QUrl("https://quorlin.example/more"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://quorlin.example/more"});
  screenshot(dialog, "update-dialog");

  // The same build offered again (the user pressed "Update…" once more) raises the one window.
  fromTask([&] { presenter->offer(offer(20)); });
  EXPECT_EQ(presenter->dialog(), dialog);

  child<QPushButton>(dialog, "updateDialogInstall")->click();
  child<QPushButton>(dialog, "updateDialogInstall")->click();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(skips, 0);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(textOf(dialog, "updateDialogStatus"), "Installing Quorlin 2.0\u2026 Quorlin restarts when it is done.");
  EXPECT_FALSE(child<QPushButton>(dialog, "updateDialogSkip")->isEnabled());
  // A newer build found meanwhile does not take the window from the install.
  fromTask([&] { presenter->offer(offer(30)); });
  EXPECT_EQ(presenter->dialog(), dialog);

  fromTask([&] { presenter->failed("The update couldn\u2019t be installed: Download failed (HTTP 404)."); });
  EXPECT_EQ(presenter->alert(), nullptr);
  EXPECT_TRUE(shows(dialog, "updateDialogError"));
  EXPECT_EQ(textOf(dialog, "updateDialogError"), "The update couldn\u2019t be installed: Download failed (HTTP 404).");
  EXPECT_FALSE(shows(dialog, "updateDialogProgress"));
  EXPECT_TRUE(child<QPushButton>(dialog, "updateDialogInstall")->isEnabled());
  child<QPushButton>(dialog, "updateDialogInstall")->click();
  EXPECT_EQ(installs, 2);
}

TEST_F(UpdateDialogTest, SkipRecordsTheBuildAndLaterOnlyCloses) {
  struct Case {
    const char* button;
    int skips;
  } cases[] = {{"updateDialogSkip", 1}, {"updateDialogLater", 0}};
  for (const auto& c : cases) {
    skips = 0;
    installs = 0;
    fromTask([&] { presenter->offer(offer()); });
    QPointer<UpdateDialog> dialog = presenter->dialog();
    ASSERT_TRUE(dialog) << c.button;
    EXPECT_EQ(child<QTextBrowser>(dialog, "updateDialogNotes")->toPlainText().toStdString(),
              "No release notes came with this update.");
    child<QPushButton>(dialog, c.button)->click();
    processEvents();
    EXPECT_FALSE(dialog) << c.button << ": the window is gone";
    EXPECT_EQ(skips, c.skips) << c.button;
    EXPECT_EQ(installs, 0) << c.button;
  }
}

// Tab takes the focus through the window as it is laid out: the notes, "Open in Browser" when the
// notes have a page, then every button along the bottom from left to right, and round again;
// Shift+Tab walks the same stops back. The notes, a stop of their own, are named for a screen
// reader.
TEST_F(UpdateDialogTest, TabReachesEveryButtonInTheOrderShownAndShiftTabWalksItBack) {
  struct Case {
    const char* name;
    bool notesPage;
  } cases[] = {{"notes with a page", true}, {"notes without a page", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = offer(20, "<p>Faster sync.</p>");
    if (!c.notesPage) made.item.releaseNotesLink.reset();
    UpdateDialog dialog(made, [](const std::string&) {});
    dialog.setAttribute(Qt::WA_DeleteOnClose, false);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));

    auto* notes = child<QTextBrowser>(&dialog, "updateDialogNotes");
    ASSERT_NE(notes, nullptr);
    EXPECT_FALSE(notes->accessibleName().isEmpty());
    std::vector<QWidget*> bottom;
    for (const char* name : {"updateDialogSkip", "updateDialogLater", "updateDialogInstall"})
      bottom.push_back(child<QPushButton>(&dialog, name));
    std::sort(bottom.begin(), bottom.end(), [&](QWidget* a, QWidget* b) {
      return a->mapTo(&dialog, QPoint()).x() < b->mapTo(&dialog, QPoint()).x();
    });
    std::vector<QWidget*> order{notes};
    if (c.notesPage) order.push_back(child<QPushButton>(&dialog, "updateDialogOpenNotes"));
    order.insert(order.end(), bottom.begin(), bottom.end());
    const int stops = static_cast<int>(order.size());

    auto name = [](QWidget* widget) { return widget ? widget->objectName().toStdString() : std::string("nothing"); };
    struct Direction {
      const char* name;
      Qt::Key key;
      int step;
    } directions[] = {{"Tab", Qt::Key_Tab, 1}, {"Shift+Tab", Qt::Key_Backtab, -1}};
    for (const auto& direction : directions) {
      SCOPED_TRACE(direction.name);
      auto at = std::find(order.begin(), order.end(), QApplication::focusWidget());
      ASSERT_NE(at, order.end()) << name(QApplication::focusWidget());
      int index = static_cast<int>(at - order.begin());
      for (int press = 0; press < stops + 1; ++press) {
        QTest::keyClick(QApplication::focusWidget(), direction.key,
                        direction.step < 0 ? Qt::ShiftModifier : Qt::NoModifier);
        index = (index + direction.step + stops) % stops;
        EXPECT_EQ(name(QApplication::focusWidget()), name(order[index])) << "press " << press + 1;
      }
    }
  }
}

// The window opens with the focus on its default button, Install, as the updater offers it and
// whatever it shows above the buttons: Return or Space installs, and nothing above it takes the
// keyboard first.
TEST_F(UpdateDialogTest, OpensWithTheFocusOnItsDefaultButton) {
  struct Case {
    const char* name;
    std::optional<std::string> notes;
    bool notesPage;
  } cases[] = {{"notes with a page", "<p>Faster sync.</p>", true},
               {"notes without a page", "Faster sync.", false},
               {"no notes", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = offer(20, c.notes);
    if (!c.notesPage) made.item.releaseNotesLink.reset();
    fromTask([&] { presenter->offer(made); });
    QPointer<UpdateDialog> dialog = presenter->dialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    auto* install = child<QPushButton>(dialog, "updateDialogInstall");
    ASSERT_NE(install, nullptr);
    EXPECT_TRUE(install->isDefault());
    QWidget* focused = QApplication::focusWidget();
    EXPECT_EQ(focused ? focused->objectName().toStdString() : "nothing", "updateDialogInstall");
    dialog->close();
    processEvents();
  }
}

// Every stop of the Tab chain shows the focus while it has it, the default button from the
// window's opening on: its picture then stands out from its picture once Tab has moved on along
// at least three quarters of the stop's edge (a mark a user finds at a glance, not a shade; a
// ring may round the corners and lie over the style's own frame line), under a light and a dark
// palette; and along the edge of the part seen, both of the ring's pixels stand out so all but
// everywhere, a frame line the style draws there passed, not covered.
TEST_F(UpdateDialogTest, EveryStopOfTheTabChainShowsItsFocus) {
  for (const auto& look : looks()) {
    SCOPED_TRACE(look.name);
    PaletteScope scope(look.palette);
    auto dialog = activeDialog();
    ASSERT_TRUE(dialog->isActiveWindow());

    struct Picture {
      QWidget* stop;
      std::string when;
      QImage image, seen;
    };
    QWidget* at = QApplication::focusWidget();
    ASSERT_NE(at, nullptr);
    std::vector<Picture> withFocus{{at, "at the opening", picture(at), seenPicture(at)}};
    std::map<QWidget*, QImage> withoutFocus, seenWithoutFocus;
    // The notes, "Open in Browser" and the three buttons, and round once more.
    constexpr int kStops = 5;
    for (int press = 1; press <= kStops + 1; ++press) {
      QTest::keyClick(at, Qt::Key_Tab);
      QWidget* next = QApplication::focusWidget();
      ASSERT_NE(next, nullptr);
      ASSERT_NE(next, at);
      withoutFocus[at] = picture(at);
      seenWithoutFocus[at] = seenPicture(at);
      withFocus.push_back({next, "after Tab " + std::to_string(press), picture(next), seenPicture(next)});
      at = next;
    }
    EXPECT_EQ(withoutFocus.size(), static_cast<std::size_t>(kStops));
    for (const auto& shown : withFocus) {
      const auto unfocused = withoutFocus.find(shown.stop);
      ASSERT_NE(unfocused, withoutFocus.end()) << shown.stop->objectName().toStdString();
      const int edge = 2 * (shown.stop->width() + shown.stop->height());
      EXPECT_GE(4 * pixelsThatStandOut(shown.image, unfocused->second), 3 * edge)
          << shown.stop->objectName().toStdString() << " " << shown.when;
      const int seenEdge = 2 * (shown.seen.width() + shown.seen.height());
      EXPECT_LE(50 * placesWithoutARing(shown.seen, seenWithoutFocus[shown.stop]), seenEdge)
          << shown.stop->objectName().toStdString() << " " << shown.when;
    }
    screenshot(dialog.get(), std::string("update-dialog-focus-") + look.name);
  }
}

// The ring on a focused button stands out at 3:1 or better from the button's face as the style
// draws it, a dialog's focused button being its default, which the style tints towards the
// highlight: the ring's own pixels against the band of face along its inner edge, at rest, under
// the mouse and pressed, under light and dark palettes.
TEST_F(UpdateDialogTest, TheRingStandsOutFromTheFocusedButtonsFaceAsDrawn) {
  struct Moment {
    const char* name;
    bool underMouse, down;
  } moments[] = {{"at-rest", false, false}, {"under-the-mouse", true, false}, {"pressed", false, true}};
  for (const auto& look : looks()) {
    PaletteScope scope(look.palette);
    auto dialog = activeDialog();
    ASSERT_TRUE(dialog->isActiveWindow());
    auto* install = child<QPushButton>(dialog.get(), "updateDialogInstall");
    ASSERT_NE(install, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), install);
    ASSERT_TRUE(install->isDefault());
    for (const auto& moment : moments) {
      const std::string name = std::string(look.name) + "-" + moment.name;
      SCOPED_TRACE(name);
      install->setAttribute(Qt::WA_UnderMouse, moment.underMouse);
      install->setDown(moment.down);
      const QImage image = install->grab().toImage().convertToFormat(QImage::Format_RGB32);
      auto* ringOver = install->findChild<QWidget*>("focusRing");
      ASSERT_NE(ringOver, nullptr);
      ringOver->hide();
      const QImage bare = install->grab().toImage().convertToFormat(QImage::Format_RGB32);
      ringOver->show();
      const int width = image.width(), height = image.height();
      // The ring's 2 px lie along the edge, or inside a frame the style draws there: where the
      // picture first differs from the button's own; the face begins inside them. Only the
      // straight middle of each side is read, away from the rounded corners and the title: three
      // pixels of face beside the ring's sides, the one line along its top and bottom, over
      // which the title's ascenders rise to a ring lying inside a frame.
      int inset = 0;
      while (inset < 4 && image.pixelColor(inset, height / 2) == bare.pixelColor(inset, height / 2)) ++inset;
      const QColor ring = image.pixelColor(inset, height / 2);
      double worst = 21;
      QColor closest;
      auto read = [&](int x, int y) {
        const double contrast = quorlin::ui::contrastRatio(ring, image.pixelColor(x, y));
        if (contrast >= worst) return;
        worst = contrast;
        closest = image.pixelColor(x, y);
      };
      for (int depth = inset + 2; depth < inset + 5; ++depth) {
        for (int y = height / 4; y < 3 * height / 4; ++y) {
          read(depth, y);
          read(width - 1 - depth, y);
        }
      }
      for (int x = width / 4; x < 3 * width / 4; ++x) {
        read(x, inset + 2);
        read(x, height - 3 - inset);
      }
      EXPECT_GE(worst, 3.0) << "ring " << ring.name().toStdString() << " on " << closest.name().toStdString();
      screenshot(install, "update-dialog-ring-" + name, false);
    }
    install->setDown(false);
  }
}

TEST_F(UpdateDialogTest, ACheckTheUserAskedForAnswersWithAnAlert) {
  struct Case {
    std::function<void()> report;
    const char* objectName;
    std::string title;
    std::string text;
  } cases[] = {
      {[&] { presenter->upToDate("1.0"); }, "updateUpToDate", "You\u2019re up to date",
       "Quorlin 1.0 is the newest version."},
      {[&] { presenter->upToDate(""); }, "updateUpToDate", "You\u2019re up to date",
       "This is the newest version of Quorlin."},
      {[&] {
         presenter->failed("Quorlin 2.0 can\u2019t be installed: the update feed gives no download address for it.");
       },
       "updateFailed", "Quorlin couldn\u2019t update",
       "Quorlin 2.0 can\u2019t be installed: the update feed gives no download address for it."},
  };
  for (const auto& c : cases) {
    fromTask(c.report);
    QMessageBox* alert = presenter->alert();
    ASSERT_NE(alert, nullptr) << c.text;
    EXPECT_EQ(alert->objectName().toStdString(), c.objectName);
    EXPECT_TRUE(alert->isVisible()) << c.text;
    EXPECT_EQ(alert->text().toStdString(), c.title);
    EXPECT_EQ(alert->informativeText().toStdString(), c.text);
  }
  EXPECT_EQ(presenter->dialog(), nullptr);
}

}  // namespace
