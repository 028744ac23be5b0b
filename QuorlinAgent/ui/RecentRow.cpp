/*
 * Builds one recents row as a flat push button whose own layout holds a 16 px symbol and two
 * elided labels. The children let mouse events pass through, so a press anywhere on the row
 * reaches the button.
 */
#include "QuorlinAgent/ui/RecentRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "QuorlinAgent/recents/RecentsSection.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

QPushButton* makeRecentRow(const recents::RecentItem& item) {
  // Room for the symbol and the row's margins beside the texts.
  constexpr int kTextWidth = MenuBarPanel::kWidth - 60;
  auto* row = new QPushButton;
  row->setObjectName("recentRow." + qs(item.id));
  row->setFlat(true);
  row->setAccessibleName(qs(item.title));
  // The hover background is the palette's text colour washed at 0.09. Border and padding are
  // cleared so that the child layout alone sets the row's look.
  row->setStyleSheet(QString("QPushButton{text-align:left;border:none;padding:0;}"
                             "QPushButton:hover{background:%1;}")
                         .arg(paletteWash(QPalette::WindowText, 0.09)));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(12, 5, 12, 5);
  rowLayout->setSpacing(8);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon(recents::RecentsSection::rowSymbol(item.app), QPalette::PlaceholderText).pixmap(16, 16));
  icon->setFixedWidth(18);
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  rowLayout->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* itemTitle = new QLabel;
  itemTitle->setObjectName("recentTitle");
  // Each text is cut to kTextWidth, which is 260 px at the panel's 320. The symbol column (18),
  // the spacing (8) and both side margins (24) take 50 of the 60 held back.
  itemTitle->setText(itemTitle->fontMetrics().elidedText(qs(item.title), Qt::ElideRight, kTextWidth));
  itemTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* subtitle = new QLabel;
  subtitle->setObjectName("recentSubtitle");
  setSecondary(subtitle);
  setPointSizeDelta(subtitle, -1);
  subtitle->setText(subtitle->fontMetrics().elidedText(qs(item.subtitle), Qt::ElideRight, kTextWidth));
  subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(itemTitle);
  texts->addWidget(subtitle);
  rowLayout->addLayout(texts, 1);
  // Reserves both labels' heights plus 12: that covers the 5 px top and bottom margins, the 1 px
  // between the labels and one spare pixel.
  row->setMinimumHeight(itemTitle->sizeHint().height() + subtitle->sizeHint().height() + 12);
  return row;
}

}  // namespace quorlin::ui
