#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace quorlin::ui {

// Keeps the keyboard's place in a window that makes all its controls anew at each redraw (the
// tray panel): a chip pressed with Space changes the filter, "Check for Updates…" starts a check,
// and either redraws the window. The control's new self, found by its name, takes the focus back;
// else the focus would leave with the old one and the next Tab start over at the top. A control
// that cannot take it now (the check's button is disabled while the check runs, and Qt gives no
// disabled widget the focus) leaves it with `holder`, which keeps the control's place: Tab and
// Shift+Tab go on from there, and the redraw that finds the control able to take it again gives
// it back. The place lasts while `holder` shows: once it hides, the place and the focus it holds
// there go, so that it shows again on a control, as it first opened. Main thread; owned by
// `holder`:
//
//   handBack_ = new FocusHandBack(this);
//   handBack_->remember(content_);   // before the old content goes
//   handBack_->handBack(content_);   // once the new content shows
class FocusHandBack : public QObject {
 public:
  explicit FocusHandBack(QWidget* holder);

  // Notes the control inside `content` that has the keyboard's focus, by its object name; while
  // `holder` keeps a control's place, that place stays noted. Anything else forgets it.
  void remember(const QWidget* content);
  // Gives the focus to the control noted, as found in `content` now; `holder` takes it when the
  // control is there but disabled. Nothing when no control was noted or none of its name is left.
  void handBack(QWidget* content);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The control Tab (or Shift+Tab when not `forward`) goes to from the place kept, in the
  // window's focus order; none when the place is gone or no other control takes the focus.
  QWidget* nextFromPlace(bool forward) const;
  // Forgets the place kept, and takes the focus from `holder` if it holds it.
  void letPlaceGo();

  QWidget* holder_;
  QPointer<QWidget> content_;
  QString place_;
};

}  // namespace quorlin::ui
