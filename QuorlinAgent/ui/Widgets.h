#pragma once

#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

class QCheckBox;
class QWidget;
class QLayout;

namespace quorlin::ui {

// Small builders shared by the views, so each view file only says what it shows.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// A label found by `objectName`; its accessible name is its text.
QLabel* label(const QString& objectName, const QString& text, QWidget* parent = nullptr);
// A push button found by `objectName`, with the symbol's icon when one is named.
QPushButton* button(const QString& objectName, const QString& text, std::string_view symbol = {},
                    QWidget* parent = nullptr);
// A line between sections, announced as a separator.
QFrame* divider(QWidget* parent = nullptr);
// The secondary (grey) and the dimmer tertiary text, and the destructive red (of labels and of
// buttons' titles, readable on the widget's palette), each derived from the widget's palette; and
// the caption sizes.
void setSecondary(QWidget* widget);
void setTertiary(QWidget* widget);
void setRed(QWidget* widget);
void setPointSizeDelta(QWidget* widget, int delta);
// A faint wash of the application palette's `role` at `alpha`, as a style-sheet value: for
// backgrounds that must read on light and dark themes (a chip's face, a row under the mouse).
QString paletteWash(QPalette::ColorRole role, double alpha);
// A checkable button of a segmented choice: the chosen one is drawn in the palette's selection
// colours, which every theme keeps apart from a button's face (a checked face is barely darker
// under dark themes).
void setSegment(QPushButton* segment);
// A hidden red caption found by `objectName`, where a failure of the control above it is shown.
QLabel* errorLabel(const QString& objectName);
// Runs `action`, the write behind a press. Nothing may throw through a Qt signal handler (the
// process would abort), so a throw is caught here: `error` shows its description and the result
// is false. Success hides `error` and gives true.
bool runShowingFailure(QLabel* error, const std::function<void()>& action);
// A switch over a stored setting: it starts as `read` says and each change is written at once by
// `write`. Nothing may throw through a Qt signal handler (the process would abort), so a write
// that throws is caught here: `error` shows its description and the switch goes back to what
// `read` says is stored, without a second write. The next write that succeeds hides the error.
// `read` must not throw.
void bindStoredSwitch(QCheckBox* toggle, QLabel* error, std::function<bool()> read, std::function<void(bool)> write);
// Removes every item of `layout`, deleting its widgets later (one may be running a slot).
void clearLayout(QLayout* layout);

}  // namespace quorlin::ui
