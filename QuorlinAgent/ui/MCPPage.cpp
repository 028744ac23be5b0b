/*
 * Builds the MCP settings page, which shows a red list of status problems above either the client
 * sections or a notice, depending on whether the access gate grants MCP. The client sections are a
 * stdio block with a launcher snippet to copy, an HTTP block with the endpoint, bearer token, copy
 * buttons and a regenerate button, and three live status rows. Every section reads the shared
 * MCPTabViewModel through observer subscriptions held in its own members, so a section stops
 * redrawing when it is destroyed. Copy buttons follow their CopyFeedback through bindCopyButton,
 * and the page and the live status section each create a StatusPollWhileShown for the model.
 */
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/ui/AccessibleTexts.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/StatusPollWhileShown.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

using app::MCPHTTPSection;
using app::MCPStdioSection;

// Starts from the system fixed-width font and shifts its point size by delta, never below 6
// points; a font with no point size (pixel-sized, so the size reads as zero or less) is returned
// unchanged. For example, 11 pt with delta -1 gives 10 pt, and 6.5 pt with -1 gives 6 pt, not 5.5.
QFont monospace(int delta) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() + delta));
  return font;
}

QLabel* pageTitle(const QString& text) {
  auto* title = label("pageTitle", text);
  QFont big = title->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() + 4);
  title->setFont(big);
  return title;
}

// Keeps a copy button's label in step with its feedback. `spokenIdle` is its accessible name
// while idle, where the shown "Copy" alone would not say what it copies.
void bindCopyButton(QPushButton* copy, app::CopyFeedback& feedback, const std::string& idle,
                    std::vector<platform::Subscription>& subscriptions, const std::string& spokenIdle = {}) {
  // The lambda keeps feedback by reference, so the feedback must outlive the subscription stored
  // in subscriptions. While copied, or when no spoken text is given, the accessible name is the
  // visible label.
  auto draw = [copy, &feedback, idle, spokenIdle] {
    copy->setText(qs(feedback.label(idle)));
    copy->setAccessibleName(feedback.copied() || spokenIdle.empty() ? copy->text() : qs(spokenIdle));
  };
  // Drawn once now, so the button starts with the right label before the feedback's first change.
  draw();
  subscriptions.push_back(feedback.observe(draw));
}

// A read-only block as large as its text, so it never scrolls inside itself: a long path widens
// the page, which scrolls as a whole.
void fitToText(QPlainTextEdit* block) {
  // With both bars off, no space is taken by a scroll bar and the block cannot scroll inside
  // itself.
  block->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  block->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Polishing applies the style sheet's padding and font first, so the margins and metrics read
  // below are the ones that will be drawn.
  block->ensurePolished();
  QFontMetrics metrics(block->font());
  const QStringList lines = block->toPlainText().split('\n');
  int widest = 0;
  // widest is the advance of the longest line, since NoWrap keeps each line whole.
  for (const auto& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  // The frame and padding of the style sheet, the document's margin on each side, and the cursor's
  // width past the last character.
  int chrome = 2 * (block->frameWidth() + static_cast<int>(block->document()->documentMargin())) +
               block->contentsMargins().left() + block->contentsMargins().right();
  // The same chrome, counted vertically.
  int chromeHeight = 2 * (block->frameWidth() + static_cast<int>(block->document()->documentMargin())) +
                     block->contentsMargins().top() + block->contentsMargins().bottom();
  // For example, a 300 px line, a 1 px frame, a 4 px document margin and 8 px padding on each side
  // give 300 + 26 + cursor width + 2.
  block->setMinimumWidth(widest + chrome + block->cursorWidth() + 2);
  // Height is exact: five lines at a 16 px spacing give 80 px plus the vertical chrome plus 2.
  block->setFixedHeight(static_cast<int>(lines.size()) * metrics.lineSpacing() + chromeHeight + 2);
}

// Shows the configuration snippet for launcherPath_ in a block sized to its text, a Copy button
// that copies that same snippet, and the path in a smaller secondary label.
class StdioSection : public QGroupBox {
 public:
  StdioSection(std::string launcherPath, const PageContext& context)
      : QGroupBox(MCPStdioSection::kTitle),
        launcherPath_(std::move(launcherPath)),
        copy_(context.pasteboard, context.timer) {
    setObjectName("stdioSection");
    setAccessibleName(title());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(8);
    auto* instruction = label("stdioInstruction", "Add this block to <code>~/.claude.json</code>:");
    // The label renders the <code> markup, so its accessible name is given as plain text without
    // tags.
    instruction->setTextFormat(Qt::RichText);
    instruction->setAccessibleName("Add this block to ~/.claude.json:");
    column->addWidget(instruction);

    auto* block = new QPlainTextEdit(qs(MCPStdioSection::configSnippet(launcherPath_)));
    block->setObjectName("stdioBlock");
    block->setAccessibleName("Configuration block");
    block->setAccessibleDescription("Configuration block");
    block->setReadOnly(true);
    block->setLineWrapMode(QPlainTextEdit::NoWrap);
    block->setFont(monospace(-1));
    block->setStyleSheet("QPlainTextEdit{border:1px solid palette(mid);border-radius:6px;padding:8px;}");
    fitToText(block);
    column->addWidget(block);

    auto* row = new QHBoxLayout;
    auto* copy = button("stdioCopy", "Copy", "doc.on.doc");
    copy->setAccessibleDescription("Copy the configuration block");
    // The snippet is rebuilt from launcherPath_ at each press, so the copied text matches the
    // shown block.
    connect(copy, &QPushButton::clicked, this, [this] { copy_.press(MCPStdioSection::configSnippet(launcherPath_)); });
    bindCopyButton(copy, copy_, "Copy", subscriptions_, AccessibleTexts::kCopyClientSettings);
    row->addWidget(copy);
    row->addStretch(1);
    auto* path = label("stdioPath", qs(launcherPath_));
    path->setFont(monospace(-1));
    setSecondary(path);
    row->addWidget(path);
    column->addLayout(row);
  }

 private:
  std::string launcherPath_;
  app::CopyFeedback copy_;
  // Declared after copy_, so it is destroyed first and the observer is dropped before the feedback
  // it refers to.
  std::vector<platform::Subscription> subscriptions_;
};

// Shows the HTTP endpoint and the bearer token with copy buttons, plus a red regenerate button
// that asks for confirmation; draw() refreshes the token, copy state and regeneration error.
class HTTPSection : public QGroupBox {
 public:
  // model_ is declared before section_, so model_(model) copies the pointer before section_ takes
  // it with std::move; swapping the declaration order would leave model_ null.
  HTTPSection(std::shared_ptr<app::MCPTabViewModel> model, std::string endpoint, const PageContext& context)
      : QGroupBox(MCPHTTPSection::kTitle),
        model_(model),
        section_(std::move(model), std::move(endpoint), context.pasteboard, context.timer),
        alerts_(context.alerts) {
    setObjectName("httpSection");
    setAccessibleName(title());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(10);

    auto* endpointRow = new QHBoxLayout;
    auto* endpointTexts = new QVBoxLayout;
    endpointTexts->setSpacing(2);
    auto* endpointLabel = label("endpointLabel", MCPHTTPSection::kEndpointLabel);
    setSecondary(endpointLabel);
    setPointSizeDelta(endpointLabel, -1);
    auto* endpointText = label("endpointText", qs(section_.endpoint()));
    endpointText->setFont(monospace(0));
    endpointTexts->addWidget(endpointLabel);
    endpointTexts->addWidget(endpointText);
    endpointRow->addLayout(endpointTexts, 1);
    auto* copyURL = button("copyURL", MCPHTTPSection::kCopyURL, "doc.on.doc");
    connect(copyURL, &QPushButton::clicked, this, [this] { section_.copyURL(); });
    bindCopyButton(copyURL, section_.urlCopy(), MCPHTTPSection::kCopyURL, subscriptions_);
    endpointRow->addWidget(copyURL);
    column->addLayout(endpointRow);
    column->addWidget(divider());

    auto* tokenRow = new QHBoxLayout;
    auto* tokenTexts = new QVBoxLayout;
    tokenTexts->setSpacing(2);
    auto* tokenLabel = label("tokenLabel", MCPHTTPSection::kTokenLabel);
    setSecondary(tokenLabel);
    setPointSizeDelta(tokenLabel, -1);
    token_ = label("tokenText", "");
    token_->setAccessibleDescription(MCPHTTPSection::kTokenLabel);
    token_->setFont(monospace(0));
    token_->setMinimumWidth(120);
    // An ignored horizontal policy keeps a long token from widening the page; draw() elides it to
    // the label's width instead.
    token_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tokenTexts->addWidget(tokenLabel);
    tokenTexts->addWidget(token_);
    tokenRow->addLayout(tokenTexts, 1);
    copyToken_ = button("copyToken", MCPHTTPSection::kCopy, "doc.on.doc");
    copyToken_->setAccessibleDescription("Copy the bearer token");
    connect(copyToken_, &QPushButton::clicked, this, [this] { section_.copyToken(); });
    bindCopyButton(copyToken_, section_.tokenCopy(), MCPHTTPSection::kCopy, subscriptions_,
                   AccessibleTexts::kCopyToken);
    tokenRow->addWidget(copyToken_);
    auto* regenerate = button("regenerate", MCPHTTPSection::kRegenerate, "arrow.triangle.2.circlepath");
    setRed(regenerate);
    connect(regenerate, &QPushButton::clicked, this, [this] { confirmRegeneration(); });
    tokenRow->addWidget(regenerate);
    column->addLayout(tokenRow);

    regenError_ = label("regenError", "");
    regenError_->setWordWrap(true);
    setRed(regenError_);
    setPointSizeDelta(regenError_, -1);
    column->addWidget(regenError_);

    // The token is redrawn both when the model's bearer token changes and when the section reports
    // a change.
    subscriptions_.push_back(model_->observe(app::MCPTabViewModel::kBearerToken, [this] { draw(); }));
    subscriptions_.push_back(section_.observe([this] { draw(); }));
    section_.appeared();
    draw();
  }

 protected:
  // Elision depends on the label's width, so each resize elides the token again.
  void resizeEvent(QResizeEvent* event) override {
    QGroupBox::resizeEvent(event);
    draw();
  }

 private:
  // Without an Alerts object, or when the user cancels, nothing happens; only a confirmed dialog
  // reaches regenerateConfirmed().
  void confirmRegeneration() {
    if (!alerts_ || !alerts_->confirm(this, MCPHTTPSection::kConfirmTitle, MCPHTTPSection::kConfirmMessage,
                                      MCPHTTPSection::kRegenerate, MCPHTTPSection::kCancel)) {
      return;
    }
    section_.regenerateConfirmed();
  }

  void draw() {
    QString token = qs(section_.tokenText());
    // The width never falls below 120, the label's minimum, so an unlaid-out label (width near
    // zero) does not elide the token to nothing.
    int width = std::max(120, token_->width());
    token_->setText(token_->fontMetrics().elidedText(token, Qt::ElideMiddle, width));
    // Screen readers and the tool tip get the whole token, not the elided text.
    token_->setAccessibleName(token);
    token_->setToolTip(token);
    copyToken_->setEnabled(section_.canCopyToken());
    // The error line shows only while the section holds an error; otherwise it is hidden and its
    // text set to empty.
    regenError_->setVisible(section_.regenError().has_value());
    regenError_->setText(qs(section_.regenError().value_or("")));
    regenError_->setAccessibleName(regenError_->text());
  }

  std::shared_ptr<app::MCPTabViewModel> model_;
  MCPHTTPSection section_;
  std::shared_ptr<Alerts> alerts_;
  QLabel* token_;
  QPushButton* copyToken_;
  QLabel* regenError_;
  std::vector<platform::Subscription> subscriptions_;
};

// Three label/value rows built from the model's status and the current time, redrawn when the
// model's status changes.
class LiveStatusSection : public QGroupBox {
 public:
  LiveStatusSection(std::shared_ptr<app::MCPTabViewModel> model, const PageContext& context)
      : QGroupBox(app::kLiveStatusTitle), model_(std::move(model)), now_(context.now) {
    setObjectName("liveStatusSection");
    setAccessibleName(title());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(8);
    // These give object names such as "activeConnectionsLabel" and "activeConnectionsValue".
    const char* names[] = {"activeConnections", "lastToolCall", "errorsInLastHour"};
    for (int i = 0; i < 3; ++i) {
      auto* row = new QHBoxLayout;
      labels_[i] = label(QString(names[i]) + "Label", "");
      setSecondary(labels_[i]);
      values_[i] = label(QString(names[i]) + "Value", "");
      QFont digits = values_[i]->font();
      digits.setStyleHint(QFont::TypeWriter);
      values_[i]->setFont(digits);
      row->addWidget(labels_[i]);
      row->addStretch(1);
      row->addWidget(values_[i]);
      column->addLayout(row);
    }
    subscription_ = model_->observe(app::MCPTabViewModel::kStatus, [this] { draw(); });
    draw();
    new StatusPollWhileShown(this, model_);
  }

 private:
  // Reads rows 0 to 2 of liveStatusRows, so it relies on that result holding at least three rows.
  void draw() {
    auto rows = app::liveStatusRows(model_->status(), now_());
    for (int i = 0; i < 3; ++i) {
      labels_[i]->setText(qs(rows[i].label));
      labels_[i]->setAccessibleName(labels_[i]->text());
      values_[i]->setText(qs(rows[i].value));
      values_[i]->setAccessibleName(values_[i]->text());
      // Resetting to the section's palette first lets a value that was red turn back to normal
      // when its row no longer asks for red.
      values_[i]->setPalette(palette());
      if (rows[i].red) setRed(values_[i]);
    }
  }

  std::shared_ptr<app::MCPTabViewModel> model_;
  // Called at each draw, so times are measured against the moment of that redraw.
  platform::Now now_;
  QLabel* labels_[3];
  QLabel* values_[3];
  platform::Subscription subscription_;
};

}  // namespace

// Public factory for the live status section, whose class is local to this file.
QWidget* makeLiveStatusSection(std::shared_ptr<app::MCPTabViewModel> model, const PageContext& context) {
  return new LiveStatusSection(std::move(model), context);
}

// The page shown without MCP access: the page title on top, then the lock icon, bold title and
// secondary detail centred between two equal stretches.
QWidget* makeMCPNotice() {
  auto* notice = new QWidget;
  notice->setObjectName("mcpNotice");
  auto* column = new QVBoxLayout(notice);
  column->setSpacing(12);
  column->addWidget(pageTitle("MCP"));
  column->addStretch(1);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("lock.shield", QPalette::PlaceholderText).pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* title = label("mcpNoticeTitle", app::kMCPNoticeTitle);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* detail = label("mcpNoticeDetail", app::kMCPNoticeDetail);
  setSecondary(detail);
  detail->setAlignment(Qt::AlignCenter);
  column->addWidget(detail);
  column->addStretch(1);
  return notice;
}

namespace {

// The MCP tab: the client sections while the account has MCP access, else the notice. The gate
// is asked again at each access change and the content swapped only when the answer differs, so
// the Copy feedback and the poll of a page that stays granted are not reset.
class MCPPage : public QWidget {
 public:
  // problems_ is added to the layout before draw() adds the content, so the problem list always
  // sits above whichever content is shown.
  MCPPage(std::shared_ptr<app::MCPTabViewModel> model, account::AccessGate gate, std::uint16_t httpPort,
          std::string launcherPath, const PageContext& context, const ChangeSource& accessChanges)
      : model_(std::move(model)),
        gate_(std::move(gate)),
        httpPort_(httpPort),
        launcherPath_(std::move(launcherPath)),
        context_(context) {
    setObjectName("mcpPage");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    problems_ = label("statusProblems", "");
    problems_->setWordWrap(true);
    problems_->setContentsMargins(16, 8, 16, 0);
    setRed(problems_);
    layout_->addWidget(problems_);
    status_ = model_->observe(app::MCPTabViewModel::kStatus, [this] { drawProblems(); });
    drawProblems();
    draw();
    // With an empty change source the gate is asked only once, here in the constructor.
    if (accessChanges) subscription_ = accessChanges([this] { draw(); });
    new StatusPollWhileShown(this, model_);
  }

 private:
  // Joins the lines with newlines, so ["a", "b"] becomes "a\nb"; with no lines the label is
  // hidden.
  void drawProblems() {
    auto lines = app::statusProblemLines(model_->status());
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    problems_->setText(qs(text));
    problems_->setAccessibleName(problems_->text());
    problems_->setVisible(!lines.empty());
  }

  void draw() {
    bool granted = gate_.isGranted();
    // The first call always builds, because content_ is still null; after that, an unchanged
    // answer keeps the current widgets and their state.
    if (content_ && granted == granted_) return;
    granted_ = granted;
    if (content_) {
      layout_->removeWidget(content_);
      content_->hide();
      // Removed and hidden at once, but deleted later from the event loop rather than during this
      // call.
      content_->deleteLater();
    }
    content_ = granted ? sections() : makeMCPNotice();
    layout_->addWidget(content_);
  }

  // Builds a fresh scroll area holding the title and all three sections; widgetResizable lets the
  // content take the area's width.
  QWidget* sections() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName("mcpSections");
    // The page's first stop for the keyboard: a screen reader names it.
    scroll->setAccessibleName("MCP");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    column->addWidget(pageTitle("MCP"));
    column->addWidget(new StdioSection(launcherPath_, context_));
    // The endpoint text is derived from httpPort_ at each build.
    column->addWidget(new HTTPSection(model_, MCPHTTPSection::endpoint(httpPort_), context_));
    column->addWidget(makeLiveStatusSection(model_, context_));
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
  }

  std::shared_ptr<app::MCPTabViewModel> model_;
  account::AccessGate gate_;
  std::uint16_t httpPort_;
  std::string launcherPath_;
  // Kept by value because sections are built again whenever access is granted anew.
  PageContext context_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  QLabel* problems_;
  bool granted_ = false;
  platform::Subscription subscription_;
  platform::Subscription status_;
};

}  // namespace

// Creates an MCPPage; the gate and launcher path are copied into it.
QWidget* makeMCPPage(std::shared_ptr<app::MCPTabViewModel> model, const account::AccessGate& gate,
                     std::uint16_t httpPort, const std::string& launcherPath, const PageContext& context,
                     const ChangeSource& accessChanges) {
  return new MCPPage(std::move(model), gate, httpPort, launcherPath, context, accessChanges);
}

}  // namespace quorlin::ui
