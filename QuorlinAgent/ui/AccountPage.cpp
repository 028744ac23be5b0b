/*
 * Builds the Account tab and the plain titled page. AccountPage lays out its widgets once, with
 * empty texts, and draw() fills every text and visibility from the model each time the model
 * notifies. The button hands the click to the model, which then notifies, so the page never
 * changes its own state. makeTitledPage gives other tabs the same heading style with nothing under
 * it.
 */
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/account/SignInHint.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

class AccountPage : public QWidget {
 public:
  explicit AccountPage(std::shared_ptr<account::AccountTabModel> model) : model_(std::move(model)) {
    setObjectName("accountPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* title = label("pageTitle", "Account");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() + 4);
    title->setFont(big);
    column->addWidget(title);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    auto* avatar = new QLabel;
    avatar->setPixmap(symbolIcon("person.crop.circle.fill", QPalette::Highlight).pixmap(56, 56));
    identity->addWidget(avatar);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    name_ = label("accountName", "");
    QFont semibold = name_->font();
    semibold.setPointSizeF(semibold.pointSizeF() + 3);
    semibold.setWeight(QFont::DemiBold);
    name_->setFont(semibold);
    email_ = label("accountEmail", "");
    setSecondary(email_);
    names->addWidget(name_);
    names->addWidget(email_);
    identity->addLayout(names);
    identity->addStretch(1);
    column->addLayout(identity);

    auto* buttonRow = new QHBoxLayout;
    button_ = button("accountButton", "");
    // The model decides between signing in and out; the redraw after it notifies sets the new
    // title.
    connect(button_, &QPushButton::clicked, this, [this] { model_->signInOrOut(); });
    buttonRow->addWidget(button_);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    signInError_ = label("signInError", "");
    signInError_->setWordWrap(true);
    setRed(signInError_);
    column->addWidget(signInError_);
    waiting_ = label("signInWaiting", account::kWaitingForBrowser);
    setSecondary(waiting_);
    column->addWidget(waiting_);

    hint_ = new QWidget;
    hint_->setObjectName("signInHint");
    auto* hintLines = new QVBoxLayout(hint_);
    hintLines->setContentsMargins(0, 0, 0, 0);
    hintLines->setSpacing(2);
    auto* fixed = label("signInHintText", account::kSignInHintText);
    fixed->setWordWrap(true);
    setSecondary(fixed);
    hintLast_ = label("signInHintLast", "");
    hintLast_->setWordWrap(true);
    QFont medium = hintLast_->font();
    medium.setWeight(QFont::Medium);
    hintLast_->setFont(medium);
    setSecondary(hintLast_);
    hintLines->addWidget(fixed);
    hintLines->addWidget(hintLast_);
    column->addWidget(hint_);
    column->addStretch(1);

    // Observed before refresh(), so a change refresh() reports also redraws; the draw() after it
    // covers the state already there.
    subscription_ = model_->observe([this] { draw(); });
    model_->refresh();
    draw();
  }

 private:
  // Every shown text also becomes its label's accessible name, so a screen reader says the current
  // value, not the empty text set at construction.
  void draw() {
    name_->setText(qs(model_->name()));
    name_->setAccessibleName(name_->text());
    email_->setText(qs(model_->email()));
    email_->setAccessibleName(email_->text());
    button_->setText(qs(model_->buttonTitle()));
    button_->setAccessibleName(button_->text());
    // Visibility follows has_value, not the text: an error of "" still shows its empty label.
    signInError_->setVisible(model_->signInError().has_value());
    signInError_->setText(qs(model_->signInError().value_or("")));
    signInError_->setAccessibleName(signInError_->text());
    waiting_->setVisible(model_->busy());
    // Hiding hint_ also hides hintLast_ inside it, whatever hintLast_ is set to on the next line.
    hint_->setVisible(model_->showsHint());
    hintLast_->setVisible(model_->hintLine().has_value());
    hintLast_->setText(qs(model_->hintLine().value_or("")));
    hintLast_->setAccessibleName(hintLast_->text());
  }

  std::shared_ptr<account::AccountTabModel> model_;
  QLabel* name_;
  QLabel* email_;
  QPushButton* button_;
  QLabel* signInError_;
  QLabel* waiting_;
  QWidget* hint_;
  QLabel* hintLast_;
  platform::Subscription subscription_;
};

}  // namespace

// The page has no parent; the caller takes ownership, usually by adding it to a layout or stack.
QWidget* makeAccountPage(std::shared_ptr<account::AccountTabModel> model) { return new AccountPage(std::move(model)); }

// Same margins and title font as the Account page; the stretch below the heading keeps it at the
// top.
QWidget* makeTitledPage(const QString& objectName, const QString& title) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 20, 20, 20);
  auto* heading = label("pageTitle", title);
  QFont big = heading->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() + 4);
  heading->setFont(big);
  column->addWidget(heading);
  column->addStretch(1);
  return page;
}

}  // namespace quorlin::ui
