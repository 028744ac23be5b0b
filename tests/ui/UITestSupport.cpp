/*
 * Starts one QApplication on the offscreen platform for the whole test program, through a gtest
 * global environment, and installs a Qt-backed shared main executor on it. It also gives the UI
 * tests their helpers: pumping events, saving screenshots, reading a child's text or visibility,
 * checking a button's accessible menu action, and a fake that answers confirmations from a queue.
 */
#include "ui/UITestSupport.h"

#include <QAccessible>
#include <QDir>
#include <QMenu>
#include <QTimer>
#include <cstdlib>

#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/ui/QtMainExecutor.h"

namespace quorlin::ui_test {
namespace {

// One QApplication for the program, on the offscreen platform, backing the main executor.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before the QApplication is built, because the platform plugin is chosen when it is
    // constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    // Static, because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
    platform::MainExecutor::setShared(std::make_shared<ui::QtMainExecutor>());
  }
  void TearDown() override {
    // Runs pending jobs and deferred deletes while the application still exists.
    processEvents();
    delete application_;
  }

 private:
  QApplication* application_ = nullptr;
};

// Registering at static initialisation makes gtest call SetUp before the first test; gtest owns
// the environment it is given.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void processEvents() {
  // Five rounds, so work that one round posts runs in the next. Deferred deletes are sent
  // explicitly because processEvents alone does not deliver them.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void screenshot(QWidget* widget, const std::string& name, bool fit) {
  QDir folder(QString(QUORLIN_BINARY_DIR) + "/ui-screenshots");
  folder.mkpath(".");
  if (fit) widget->adjustSize();
  EXPECT_TRUE(widget->grab().save(folder.filePath(QString::fromStdString(name) + ".png"))) << name;
}

std::string textOf(QWidget* root, const QString& objectName) {
  auto* widget = root->findChild<QWidget*>(objectName);
  if (!widget) {
    ADD_FAILURE() << "no " << objectName.toStdString();
    return {};
  }
  // A label's text first, then a button's, else the accessible name.
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  return widget->accessibleName().toStdString();
}

bool shows(QWidget* root, const QString& objectName) {
  auto* widget = root->findChild<QWidget*>(objectName);
  return widget && widget->isVisibleTo(root);
}

bool accessibleActionOpensMenu(QToolButton* button) {
  auto* accessible = QAccessible::queryAccessibleInterface(button);
  auto* actions = accessible ? accessible->actionInterface() : nullptr;
  if (!actions || !button->menu()) {
    ADD_FAILURE() << button->objectName().toStdString() << " has no accessible action or no menu";
    return false;
  }
  EXPECT_EQ(actions->actionNames().value(0), QAccessibleActionInterface::showMenuAction())
      << actions->actionNames().join(", ").toStdString();
  QMenu* menu = button->menu();
  bool opened = false;
  // A shown menu runs until it is closed: it is looked at and closed from within.
  auto watch = QObject::connect(
      menu, &QMenu::aboutToShow, menu,
      [menu, &opened] {
        QTimer::singleShot(0, menu, [menu, &opened] {
          opened = menu->isVisible();
          menu->close();
        });
      },
      Qt::SingleShotConnection);
  actions->doAction(QAccessibleActionInterface::showMenuAction());
  processEvents();
  // Removes the watch in case the menu never showed and the single-shot connection never fired.
  QObject::disconnect(watch);
  return opened;
}

bool FakeAlerts::confirm(QWidget*, const QString& title, const QString& message, const QString& confirmLabel,
                         const QString& cancelLabel) {
  asked.push_back((title + "|" + message + "|" + confirmLabel + "|" + cancelLabel).toStdString());
  // An empty queue answers false, as a cancel would.
  if (answers.empty()) return false;
  bool answer = answers.front();
  answers.pop_front();
  return answer;
}

}  // namespace quorlin::ui_test
