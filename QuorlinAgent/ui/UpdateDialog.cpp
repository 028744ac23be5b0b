#include "QuorlinAgent/ui/UpdateDialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QThread>
#include <QVBoxLayout>
#include <vector>

#include "QuorlinAgent/apps/UpdateListRows.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/ui/AccessibleTexts.h"
#include "QuorlinAgent/ui/FocusRing.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

// The notes come from the network: they are drawn as they stand and nothing they name is loaded,
// neither images from the web nor files of this machine. Links open in the browser, web ones only.
class NotesView : public QTextBrowser {
 public:
  NotesView() {
    setObjectName("updateDialogNotes");
    setAccessibleName(AccessibleTexts::kReleaseNotes);
    setOpenLinks(false);
    setOpenExternalLinks(false);
  }
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

std::string UpdateDialog::detailText(const apps::UpdateOffer& offer) {
  std::string text = "Quorlin " + offer.item.shortVersion + " is ready to install";
  if (!offer.installedVersion.empty()) text += "; you have " + offer.installedVersion;
  return text + ".";
}

UpdateDialog::UpdateDialog(apps::UpdateOffer offer, const std::function<void(const std::string&)>& openLink,
                           QWidget* parent)
    : QDialog(parent), offer_(std::move(offer)) {
  setObjectName("updateDialog");
  setWindowTitle(kTitle);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);

  auto* heading = label("updateDialogHeading", kHeading);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  column->addWidget(heading);
  column->addWidget(label("updateDialogDetail", qs(detailText(offer_))));

  auto* notes = new NotesView;
  std::vector<QWidget*> stops{notes};
  notes->setMinimumSize(420, 220);
  if (!offer_.releaseNotes || offer_.releaseNotes->empty()) {
    notes->setPlainText(kNoNotes);
  } else {
    QString text = QString::fromUtf8(offer_.releaseNotes->data(), static_cast<int>(offer_.releaseNotes->size()));
    if (Qt::mightBeRichText(text)) {
      notes->setHtml(text);
    } else {
      notes->setPlainText(text);
    }
  }
  QObject::connect(notes, &QTextBrowser::anchorClicked, this, [openLink](const QUrl& url) {
    auto link = url.toString().toStdString();
    if (openLink && apps::UpdateListRows::isWebLink(link)) openLink(link);
  });
  column->addWidget(notes, 1);
  const auto& link = offer_.item.releaseNotesLink;
  if (link && apps::UpdateListRows::isWebLink(*link)) {
    auto* open = button("updateDialogOpenNotes", kOpenNotes);
    stops.push_back(open);
    open->setFlat(true);
    QObject::connect(open, &QPushButton::clicked, this, [openLink, page = *link] {
      if (openLink) openLink(page);
    });
    auto* row = new QHBoxLayout;
    row->addWidget(open);
    row->addStretch(1);
    column->addLayout(row);
  }

  auto* statusRow = new QHBoxLayout;
  progress_ = new QProgressBar;
  progress_->setObjectName("updateDialogProgress");
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumWidth(120);
  progress_->hide();
  status_ = label("updateDialogStatus", "");
  status_->hide();
  statusRow->addWidget(progress_);
  statusRow->addWidget(status_, 1);
  column->addLayout(statusRow);
  error_ = errorLabel("updateDialogError");
  column->addWidget(error_);

  auto* buttons = new QDialogButtonBox;
  skipButton_ = button("updateDialogSkip", kSkip);
  buttons->addButton(skipButton_, QDialogButtonBox::DestructiveRole);
  auto* later = button("updateDialogLater", kLater);
  buttons->addButton(later, QDialogButtonBox::RejectRole);
  installButton_ = button("updateDialogInstall", kInstall);
  buttons->addButton(installButton_, QDialogButtonBox::AcceptRole);
  QObject::connect(installButton_, &QPushButton::clicked, this, [this] { install(); });
  QObject::connect(skipButton_, &QPushButton::clicked, this, [this] {
    if (offer_.skip) offer_.skip();
    close();
  });
  QObject::connect(later, &QPushButton::clicked, this, [this] { close(); });
  column->addWidget(buttons);

  // Tab goes top to bottom, then along the buttons as the desktop's button order lays them out,
  // and Shift+Tab walks exactly back. Left to itself the button box links its buttons apart from
  // the stops above, and its focus proxy makes the box a stop of its own that leads back to its
  // first button: Tab circled there and never reached the others. The chain is given here, and
  // the box keeps no proxy.
  for (int i = 0; i < buttons->layout()->count(); ++i)
    if (auto* shown = qobject_cast<QPushButton*>(buttons->layout()->itemAt(i)->widget())) stops.push_back(shown);
  for (std::size_t i = 1; i < stops.size(); ++i) setTabOrder(stops[i - 1], stops[i]);
  buttons->setFocusProxy(nullptr);
  // Install is the window's default button and has the focus when the window opens. Both are set
  // only now that this window holds the button: set while the box had no parent, they stayed with
  // the box, and the window opened on its first stop, the notes, free to take another button
  // ("Open in Browser") for its default.
  installButton_->setDefault(true);
  installButton_->setFocus();
  drawFocusRings(this);
}

void UpdateDialog::install() {
  if (installing_) return;
  installing_ = true;
  installButton_->setEnabled(false);
  skipButton_->setEnabled(false);
  error_->hide();
  status_->setText(qs("Installing Quorlin " + offer_.item.shortVersion + "\u2026 Quorlin restarts when it is done."));
  status_->show();
  progress_->show();
  if (offer_.install) offer_.install();
}

void UpdateDialog::showFailure(const QString& message) {
  installing_ = false;
  installButton_->setEnabled(true);
  skipButton_->setEnabled(true);
  status_->hide();
  progress_->hide();
  error_->setText(message);
  error_->show();
}

UpdateDialogPresenter::UpdateDialogPresenter(std::function<void(const std::string&)> openLink)
    : openLink_(std::move(openLink)) {}

UpdateDialogPresenter::~UpdateDialogPresenter() {
  // The agent's presenter outlives the application object (it goes with the process's statics),
  // when no widget may be touched any more; the windows then go with the process.
  auto* application = QCoreApplication::instance();
  if (!application || QThread::currentThread() != application->thread()) return;
  delete dialog_.data();
  delete alert_.data();
}

std::string UpdateDialogPresenter::upToDateText(const std::string& installedVersion) {
  if (installedVersion.empty()) return "This is the newest version of Quorlin.";
  return "Quorlin " + installedVersion + " is the newest version.";
}

void UpdateDialogPresenter::onMain(std::function<void(UpdateDialogPresenter&)> job) {
  std::weak_ptr<UpdateDialogPresenter> weak = weak_from_this();
  platform::MainExecutor::shared().post([weak, job = std::move(job)] {
    if (auto self = weak.lock()) job(*self);
  });
}

void UpdateDialogPresenter::offer(const apps::UpdateOffer& offer) {
  onMain([offer](UpdateDialogPresenter& self) {
    if (self.dialog_ && self.dialog_->offer().item.build == offer.item.build) {
      self.dialog_->raise();
      self.dialog_->activateWindow();
      return;
    }
    // A newer build replaces the window of an older one, unless that one is installing.
    if (self.dialog_ && self.dialog_->isInstalling()) return;
    if (self.dialog_) self.dialog_->close();
    self.dialog_ = new UpdateDialog(offer, self.openLink_);
    self.dialog_->show();
    self.dialog_->raise();
    self.dialog_->activateWindow();
  });
}

void UpdateDialogPresenter::upToDate(const std::string& installedVersion) {
  onMain([installedVersion](UpdateDialogPresenter& self) {
    self.showAlert("updateUpToDate", kUpToDateTitle, qs(upToDateText(installedVersion)), false);
  });
}

void UpdateDialogPresenter::failed(const std::string& message) {
  onMain([message](UpdateDialogPresenter& self) {
    if (self.dialog_ && self.dialog_->isInstalling()) {
      self.dialog_->showFailure(qs(message));
      return;
    }
    self.showAlert("updateFailed", kFailedTitle, qs(message), true);
  });
}

void UpdateDialogPresenter::showAlert(const QString& objectName, const QString& title, const QString& text,
                                      bool warning) {
  delete alert_.data();
  auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text);
  box->setObjectName(objectName);
  box->setWindowTitle(UpdateDialog::kTitle);
  box->setInformativeText(text);
  box->setText(title);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  alert_ = box;
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace quorlin::ui
