#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/apps/SelfUpdater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorlin::ui {

// The window that offers a newer build of the agent while automatic updates are off: the release
// notes, and Install, Skip or Later. Install starts the install and keeps the window open until
// the agent restarts into the new build or the install fails; Skip records the build and closes;
// Later only closes (the next periodic check offers the build again).
class UpdateDialog : public QDialog {
 public:
  static constexpr const char* kTitle = "Quorlin Update";
  static constexpr const char* kHeading = "A new version of Quorlin is available";
  static constexpr const char* kNoNotes = "No release notes came with this update.";
  static constexpr const char* kInstall = "Install";
  static constexpr const char* kSkip = "Skip";
  static constexpr const char* kLater = "Later";
  static constexpr const char* kOpenNotes = "Open in Browser";

  // `openLink` opens a web page of the notes in the browser.
  UpdateDialog(apps::UpdateOffer offer, const std::function<void(const std::string&)>& openLink,
               QWidget* parent = nullptr);

  const apps::UpdateOffer& offer() const { return offer_; }
  bool isInstalling() const { return installing_; }
  // The install failed: the window says why and offers Install and Skip again.
  void showFailure(const QString& message);

  // "Quorlin 2.0 is ready to install; you have 1.0." (without the second half when the installed
  // version is unknown).
  static std::string detailText(const apps::UpdateOffer& offer);

 private:
  void install();

  apps::UpdateOffer offer_;
  bool installing_ = false;
  QPushButton* installButton_;
  QPushButton* skipButton_;
  QLabel* status_;
  QProgressBar* progress_;
  QLabel* error_;
};

// Shows what the agent's updater reports, on the main thread whatever thread it reports from: an
// offer in the update window (one window; a second offer of the same build raises it), the end of
// a check the user asked for ("up to date") and failures, in the window when an install from it
// failed, else in an alert.
class UpdateDialogPresenter : public apps::UpdatePresenter, public std::enable_shared_from_this<UpdateDialogPresenter> {
 public:
  static constexpr const char* kUpToDateTitle = "You\u2019re up to date";
  static constexpr const char* kFailedTitle = "Quorlin couldn\u2019t update";

  explicit UpdateDialogPresenter(std::function<void(const std::string&)> openLink);
  ~UpdateDialogPresenter() override;

  void offer(const apps::UpdateOffer& offer) override;
  void upToDate(const std::string& installedVersion) override;
  void failed(const std::string& message) override;

  // The open window and the last alert, if any (main thread).
  UpdateDialog* dialog() const { return dialog_; }
  QMessageBox* alert() const { return alert_; }

  // "Quorlin 1.0 is the newest version.", or "This is the newest version of Quorlin." when the
  // installed version is unknown.
  static std::string upToDateText(const std::string& installedVersion);

 private:
  void onMain(std::function<void(UpdateDialogPresenter&)> job);
  void showAlert(const QString& objectName, const QString& title, const QString& text, bool warning);

  std::function<void(const std::string&)> openLink_;
  QPointer<UpdateDialog> dialog_;
  QPointer<QMessageBox> alert_;
};

}  // namespace quorlin::ui
