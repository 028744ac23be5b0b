#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <string>
#include <string_view>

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
QFrame* divider(QWidget* parent = nullptr);
// Secondary (grey) and red text, and the caption sizes.
void setSecondary(QWidget* widget);
void setRed(QWidget* widget);
void setPointSizeDelta(QWidget* widget, int delta);
// Removes every item of `layout`, deleting its widgets later (one may be running a slot).
void clearLayout(QLayout* layout);

}  // namespace quorlin::ui
