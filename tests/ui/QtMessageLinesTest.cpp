#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>
#include <functional>
#include <string>

#include "QuorlinAgent/ui/QtMessageLines.h"

namespace {

Q_LOGGING_CATEGORY(xcbCategory, "qt.qpa.xcb")

// Qt quotes outside text in its warnings (a runtime folder, a display name): each reaches standard
// error as one line behind Qt's own prefix, its control characters escaped as the log escapes them.
TEST(QtMessageLines, EachMessageIsOneEscapedLineOnStandardError) {
  struct Case {
    const char* name;
    std::function<void()> say;
    std::string line;
  };
  const Case cases[] = {
      {"runtime folder with a forged line",
       [] {
         qWarning("QStandardPaths: wrong permissions on runtime directory %s, 0755 instead of 0700",
                  "/tmp/run\nQuorlinAgent: MCP is not served");
       },
       "QStandardPaths: wrong permissions on runtime directory /tmp/run\\nQuorlinAgent: MCP is not served, 0755 "
       "instead of 0700\n"},
      {"category and CR LF", [] { qCWarning(xcbCategory, "could not connect to display %s", ":9\r\nx"); },
       "qt.qpa.xcb: could not connect to display :9\\r\\nx\n"},
      {"other controls", [] { qCritical("a\tb\x1b[2Kc\x7f d\xc2\x85 e\xe2\x80\xa8"); },
       "a\\tb\\u001b[2Kc\\u007f d\\u0085 e\\u2028\n"},
  };
  quorlin::ui::installQtMessageLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    c.say();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  qInstallMessageHandler(nullptr);
}

}  // namespace
