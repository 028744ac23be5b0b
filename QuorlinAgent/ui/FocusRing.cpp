#include "QuorlinAgent/ui/FocusRing.h"

#include <QApplication>
#include <QEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include "QuorlinAgent/ui/Colors.h"

namespace quorlin::ui {
namespace {

// The ring over one control, a child of it that covers it whole and lets the mouse through. A
// focus frame, because assistive technologies and the parent's layout take no notice of one: the
// control's accessible children and its layout stay what they were. Its colour is read from the
// control as drawn, so that it stands out from a face the palette does not tell of (a chosen
// segment in the highlight, a chip's own tint); it is read again after each of the control's
// paints, once the event loop is free, as the face changes with the control's state.
class Ring : public QFocusFrame {
 public:
  explicit Ring(QWidget* control) : QFocusFrame(control) {
    setObjectName("focusRing");
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(control->rect());
    control->installEventFilter(this);
    readFace();
    raise();
    show();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent()) {
      if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
      // A child the control makes later (a page drawn anew) would cover the ring.
      if (event->type() == QEvent::ChildAdded) raise();
      if (event->type() == QEvent::Paint && !reading_ && !readQueued_) {
        readQueued_ = true;
        QTimer::singleShot(0, this, [this] {
          readQueued_ = false;
          if (readFace()) update();
        });
      }
    }
    return QFocusFrame::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    if (reading_) return;
    constexpr double kWidth = 2, kRadius = 3;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour_, kWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2), kRadius,
                            kRadius);
  }

 private:
  // Whether the colour changed.
  bool readFace() {
    QWidget* control = parentWidget();
    reading_ = true;
    // Read from the window, not the control alone: a face drawn translucent (a chip's faint tint)
    // is seen over what lies behind it, and alone it reads as its tint at full strength.
    QWidget* window = control->window();
    const QImage drawn = window->grab(QRect(control->mapTo(window, QPoint(0, 0)), control->size())).toImage();
    reading_ = false;
    const QColor colour = focusRingOn(control->palette(), faceColour(drawn));
    if (colour == colour_) return false;
    colour_ = colour;
    return true;
  }

  QColor colour_;
  bool reading_ = false;
  bool readQueued_ = false;
};

// Moves the ring to the control that takes the focus inside its scope, and takes it away when the
// focus leaves the control, the window's losing its activation included: the ring shows exactly
// while the control has the focus.
class RingKeeper : public QObject {
 public:
  explicit RingKeeper(QWidget* scope) : QObject(scope), scope_(scope) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    follow(QApplication::focusWidget());
  }

 private:
  void follow(QWidget* now) {
    const bool inScope = now && now != scope_ && scope_->isAncestorOf(now);
    if (ring_ && (!inScope || ring_->parentWidget() != now)) {
      ring_->hide();
      ring_->deleteLater();
      ring_ = nullptr;
    }
    if (inScope && !ring_) ring_ = new Ring(now);
  }

  QWidget* scope_;
  QPointer<Ring> ring_;
};

}  // namespace

void drawFocusRings(QWidget* scope) { new RingKeeper(scope); }

}  // namespace quorlin::ui
