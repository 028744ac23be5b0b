/*
 * Builders shared by the views. They make labels, buttons and dividers, recolour text through the
 * palette, style a segmented button, and clear a layout. errorLabel makes a hidden red caption
 * that runShowingFailure fills or empties through showError. bindStoredSwitch uses
 * runShowingFailure for each toggle and, when a write fails, puts the box back to the stored value
 * with its signals blocked.
 */
#include "QuorlinAgent/ui/Widgets.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLayout>
#include <QPalette>
#include <QSignalBlocker>
#include <exception>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/ui/AccessibleRoles.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/Symbols.h"

namespace quorlin::ui {

QLabel* label(const QString& objectName, const QString& text, QWidget* parent) {
  auto* result = new QLabel(text, parent);
  result->setObjectName(objectName);
  result->setAccessibleName(text);
  // Selectable by mouse only, not by keyboard, so the text can be copied while the label never
  // takes keyboard focus.
  result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return result;
}

QPushButton* button(const QString& objectName, const QString& text, std::string_view symbol, QWidget* parent) {
  auto* result = new QPushButton(text, parent);
  result->setObjectName(objectName);
  result->setAccessibleName(text);
  if (!symbol.empty()) result->setIcon(symbolIcon(symbol));
  return result;
}

QFrame* divider(QWidget* parent) {
  auto* line = separatorLine(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

namespace {

// A disabled control keeps the theme's disabled text: only the enabled groups take the colour.
void setTextColor(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, colour);
    palette.setColor(group, QPalette::ButtonText, colour);
  }
  widget->setPalette(palette);
}

}  // namespace

void setSecondary(QWidget* widget) { setTextColor(widget, secondaryText(widget->palette())); }

void setTertiary(QWidget* widget) { setTextColor(widget, tertiaryText(widget->palette())); }

void setRed(QWidget* widget) { setTextColor(widget, destructiveText(widget->palette())); }

void setPointSizeDelta(QWidget* widget, int delta) {
  QFont font = widget->font();
  // A font sized in pixels reports a point size of -1 and is left as it is. Otherwise the new size
  // never drops below 6 points: 7 pt with a delta of -2 gives 6, not 5.
  if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() + delta));
  widget->setFont(font);
}

QString paletteWash(QPalette::ColorRole role, double alpha) {
  QColor colour = QGuiApplication::palette().color(role);
  // `alpha` runs from 0 to 1, so 0.5 gives the role's colour half transparent over whatever lies
  // behind.
  colour.setAlphaF(static_cast<float>(alpha));
  return styleSheetColor(colour);
}

void setSegment(QPushButton* segment) {
  // The palette is read before the style sheet is set, so the checked colours come from the theme
  // as it was.
  QPalette palette = segment->palette();
  segment->setCheckable(true);
  // The chosen segment keeps the size the style gives the others.
  segment->setMinimumSize(segment->sizeHint());
  segment->setStyleSheet(QString("QPushButton:checked{background:%1;color:%2;border:1px solid %3;border-radius:3px;"
                                 "padding:3px 6px;}")
                             .arg(styleSheetColor(palette.color(QPalette::Highlight)),
                                  styleSheetColor(palette.color(QPalette::HighlightedText)),
                                  styleSheetColor(palette.color(QPalette::Highlight).darker(120))));
}

QLabel* errorLabel(const QString& objectName) {
  auto* error = label(objectName, "");
  error->setWordWrap(true);
  setRed(error);
  setPointSizeDelta(error, -1);
  // The caption stays hidden until showError gives it some text.
  error->setVisible(false);
  return error;
}

namespace {

void showError(QLabel* error, const QString& text) {
  error->setText(text);
  error->setAccessibleName(text);
  // Empty text hides the caption, which is how a success clears a failure shown earlier.
  error->setVisible(!text.isEmpty());
}

}  // namespace

bool runShowingFailure(QLabel* error, const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    // catch (...) takes a throw of any type, and describe turns it into the text shown.
    showError(error, qs(platform::describe(std::current_exception())));
    return false;
  }
  showError(error, QString());
  return true;
}

void bindStoredSwitch(QCheckBox* toggle, QLabel* error, std::function<bool()> read, std::function<void(bool)> write) {
  // The first state is set before the connection exists, so it never causes a write.
  toggle->setChecked(read());
  QObject::connect(toggle, &QCheckBox::toggled, toggle,
                   [toggle, error, read = std::move(read), write = std::move(write)](bool on) {
                     // A successful write returns here; only a failed one goes on to restore the
                     // box.
                     if (runShowingFailure(error, [&] { write(on); })) return;
                     // With signals blocked, the revert does not re-enter this handler. Without
                     // that, it would run write again and, if that worked, hide the error that was
                     // just shown.
                     QSignalBlocker quiet(toggle);
                     toggle->setChecked(read());
                   });
}

void clearLayout(QLayout* layout) {
  // takeAt(0) is repeated until it gives null, emptying the layout from the front.
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // deleteLater waits for the event loop, so the widget is hidden now rather than staying
      // visible until then.
      widget->hide();
      widget->deleteLater();
    } else if (auto* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

}  // namespace quorlin::ui
