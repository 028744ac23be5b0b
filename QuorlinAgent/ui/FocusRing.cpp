#include "QuorlinAgent/ui/FocusRing.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "QuorlinAgent/ui/Colors.h"

namespace quorlin::ui {
namespace {

// The part of a scrolling view (a page, a list, a text block) its scroll bars leave: they cover
// its sides, and a ring along its whole edge would lie under them.
QRect besideScrollBars(QAbstractScrollArea* view) {
  QRect part = view->rect();
  for (QScrollBar* bar : {view->verticalScrollBar(), view->horizontalScrollBar()}) {
    if (!bar || !bar->isVisibleTo(view)) continue;
    const QRect covered(bar->mapTo(view, QPoint(0, 0)), bar->size());
    if (bar->orientation() == Qt::Horizontal) {
      part.setBottom(std::min(part.bottom(), covered.top() - 1));
    } else if (covered.center().x() > part.center().x()) {
      part.setRight(std::min(part.right(), covered.left() - 1));
    } else {
      part.setLeft(std::max(part.left(), covered.right() + 1));
    }
  }
  return part;
}

// The part of `control` its window shows, in the control's own coordinates: what its ancestors
// leave of it, and a scrolling view's own scroll bars. A block wider than a scrolling page is cut
// off by the page's viewport, and a ring along the block's whole edge would lie partly out of view.
QRect seenPart(QWidget* control) {
  auto* scrolling = qobject_cast<QAbstractScrollArea*>(control);
  QRect seen = scrolling ? besideScrollBars(scrolling) : control->rect();
  for (QWidget* widget = control; !widget->isWindow() && widget->parentWidget(); widget = widget->parentWidget()) {
    QWidget* parent = widget->parentWidget();
    seen &= QRect(control->mapFrom(parent, QPoint(0, 0)), parent->size());
  }
  return seen;
}

// The ring over one control, a child of it over the part of it that is seen, letting the mouse
// through. A focus frame, because assistive technologies and the parent's layout take no notice
// of one: the control's accessible children and its layout stay what they were. Its place and
// colour are read from the control as drawn, so that it stands out from a face the palette does
// not tell of (a chosen segment in the highlight, a chip's own tint) and passes a frame the style
// draws; they are read again once the event loop is free after each of the control's paints, as
// the face changes with the control's state, and after each move of the control or of what holds
// it, as a scrolling page changes what is seen of it.
class Ring : public QFocusFrame {
 public:
  explicit Ring(QWidget* control) : QFocusFrame(control) {
    setObjectName("focusRing");
    setAttribute(Qt::WA_NoSystemBackground);
    for (QWidget* widget = control; widget && !widget->isWindow(); widget = widget->parentWidget())
      widget->installEventFilter(this);
    read();
    raise();
    show();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // A child the control makes later (a page drawn anew, a scroll bar shown) would cover the ring.
    if (watched == parent() && type == QEvent::ChildAdded) raise();
    const bool repainted = watched == parent() && type == QEvent::Paint;
    if ((repainted || type == QEvent::Move || type == QEvent::Resize) && !reading_ && !readQueued_) {
      readQueued_ = true;
      QTimer::singleShot(0, this, [this] {
        readQueued_ = false;
        if (read()) update();
      });
    }
    return QFocusFrame::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    if (reading_) return;
    constexpr double kHalf = kFocusRingWidth / 2.0;
    const double inward = place_.inset + kHalf;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(place_.colour, kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(inward, inward, -inward, -inward), kFocusRingRadius,
                            kFocusRingRadius);
  }

 private:
  // Whether the place or the colour changed.
  bool read() {
    QWidget* control = parentWidget();
    const QRect seen = seenPart(control);
    FocusRingPlace place = place_;
    if (!seen.isEmpty()) {
      reading_ = true;
      // Read from the window, not the control alone: a face drawn translucent (a chip's faint
      // tint) is seen over what lies behind it, and alone it reads as its tint at full strength.
      QWidget* window = control->window();
      const QImage drawn = window->grab(QRect(control->mapTo(window, seen.topLeft()), seen.size())).toImage();
      reading_ = false;
      place = focusRingPlace(control->palette(), drawn);
    }
    const bool changed = seen != geometry() || place.inset != place_.inset || place.colour != place_.colour;
    place_ = place;
    setGeometry(seen);
    return changed;
  }

  FocusRingPlace place_;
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
