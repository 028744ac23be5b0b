#include "QuorlinAgent/ui/Alerts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "QuorlinAgent/ui/FocusRing.h"

namespace quorlin::ui {

std::unique_ptr<QMessageBox> MessageBoxAlerts::makeBox(QWidget* parent, const QString& title, const QString& message,
                                                       const QString& confirmLabel, const QString& cancelLabel) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setObjectName("confirmation");
  box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowCloseButtonHint);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(title);
  box->setText(title);
  box->setInformativeText(message);
  box->addButton(confirmLabel, QMessageBox::DestructiveRole)->setObjectName("confirm");
  auto* cancel = box->addButton(cancelLabel, QMessageBox::RejectRole);
  cancel->setObjectName("cancel");
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // The box takes the keyboard from the window that asks; its buttons show the focus as that
  // window's controls do, not by the style's one-pixel line, which some themes hardly show.
  drawFocusRings(box.get());
  // The box sizes itself to its texts as it shows; a title bar draws the title in a bold font
  // beside its controls, and cut the title short ("Regener… r token?"). The text's label asks
  // for that width, which the box then keeps.
  QFont titleFont = QApplication::font();
  titleFont.setBold(true);
  int titleWidth = QFontMetrics(titleFont).horizontalAdvance(title) + kTitleBarControls;
  if (auto* text = box->findChild<QLabel*>("qt_msgbox_label")) text->setMinimumWidth(titleWidth);
  return box;
}

bool MessageBoxAlerts::confirm(QWidget* parent, const QString& title, const QString& message,
                               const QString& confirmLabel, const QString& cancelLabel) {
  auto box = makeBox(parent, title, message, confirmLabel, cancelLabel);
  box->exec();
  return box->clickedButton() == box->findChild<QPushButton*>("confirm");
}

}  // namespace quorlin::ui
