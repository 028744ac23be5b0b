/*
 * Checks how a program path becomes a desktop-entry Exec argument. The path is wrapped in double
 * quotes, and $, backtick, double quote and backslash each get a backslash. Every backslash is
 * then doubled and % becomes %%. UTF-8 passes through unchanged, while empty paths and paths with
 * control characters are refused.
 */
#include "QuorlinAgent/platform/DesktopEntry.h"

#include <gtest/gtest.h>

namespace quorlin::platform {
namespace {

TEST(DesktopEntryTest, ExecArgumentIsQuotedThenEscapedOrRefused) {
  struct Case {
    std::string path;
    std::optional<std::string> argument;
  } cases[] = {
      {"/usr/bin/QuorlinAgent", R"("/usr/bin/QuorlinAgent")"},
      {"/opt/Quorlin Agent/QuorlinAgent", R"("/opt/Quorlin Agent/QuorlinAgent")"},
      {"/odd/$HOME/`x`/a\"b/100%", R"("/odd/\\$HOME/\\`x\\`/a\\"b/100%%")"},
      {"/back\\slash", R"("/back\\\\slash")"},
      {"/caf\xc3\xa9/agent", "\"/caf\xc3\xa9/agent\""},
      {"", std::nullopt},
      {"/bad\npath", std::nullopt},
      {"/bad\tpath", std::nullopt},
      {"/bad\x7fpath", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopEntryExecArgument(c.path), c.argument) << c.path;
}

}  // namespace
}  // namespace quorlin::platform
