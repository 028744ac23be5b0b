#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <deque>
#include <string>

#include "QuorlinAgent/ui/Alerts.h"

namespace quorlin::ui_test {

// Lets queued calls (the main executor's jobs, deferred deletes, redraws) run.
void processEvents();

// Saves the widget's picture as <build>/ui-screenshots/<name>.png, kept as an artifact; the widget
// is first fitted to its content unless `fit` is false (a scrolling page keeps its size).
void screenshot(QWidget* widget, const std::string& name, bool fit = true);

// The child of `root` named `objectName`, failing the test when there is none.
template <typename T>
T* child(QWidget* root, const QString& objectName) {
  auto* found = root->findChild<T*>(objectName);
  EXPECT_NE(found, nullptr) << "no " << objectName.toStdString();
  return found;
}
// The shown text of a label or a button named `objectName`.
std::string textOf(QWidget* root, const QString& objectName);
// Whether a child of that name exists and would be drawn with its window.
bool shows(QWidget* root, const QString& objectName);

// Whether the action a screen reader triggers on `button`, which opens a menu, does open it: the
// action comes first of those the button offers to assistive technologies, and once it was done
// the menu shows. The menu is closed again.
bool accessibleActionOpensMenu(QToolButton* button);

// Answers the confirmations from a queue and records what was asked.
class FakeAlerts : public ui::Alerts {
 public:
  bool confirm(QWidget*, const QString& title, const QString& message, const QString& confirmLabel,
               const QString& cancelLabel) override;
  std::deque<bool> answers;
  std::vector<std::string> asked;  // "<title>|<message>|<confirm>|<cancel>"
};

}  // namespace quorlin::ui_test
