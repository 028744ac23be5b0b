#include <gtest/gtest.h>

#include <string>

#include "QuorlinAgent/platform/Text.h"
#include "quorlin-mcp-launcher/LauncherTexts.h"

namespace quorlin::launcher_test {
namespace {

// A socket path comes from the user's environment (XDG_DATA_HOME, HOME): its control characters
// reach standard error escaped, as the agent's log escapes them, so a line the client shows stays
// one line and no part of the path passes for a line of the launcher's or the agent's own.
TEST(LauncherTexts, SocketPathsAreOneLineEscapedAsTheAgentsLogEscapes) {
  struct Case {
    const char* name;
    std::string path;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "/home/u/.local/share/quorlin/mcp.sock", "/home/u/.local/share/quorlin/mcp.sock"},
      {"forged line", "/home/u\nlauncher: connected (gen 1)\r\n/mcp.sock",
       "/home/u\\nlauncher: connected (gen 1)\\r\\n/mcp.sock"},
      {"tab, escape and delete", "/a\tb\x1b[2Kc\x7f", "/a\\tb\\u001b[2Kc\\u007f"},
      {"other C0 controls", std::string("/a\0b\x01\x1f", 6), "/a\\u0000b\\u0001\\u001f"},
      {"C1 controls", "/a\xc2\x80\xc2\x85\xc2\x9f", "/a\\u0080\\u0085\\u009f"},
      {"line and paragraph separators", "/a\xe2\x80\xa8z\xe2\x80\xa9", "/a\\u2028z\\u2029"},
      {"kept as they are", "/caf\xc3\xa9/\xc2\xa0/\xe2\x80\xa7/back\\slash/\xe2\x80\x94",
       "/caf\xc3\xa9/\xc2\xa0/\xe2\x80\xa7/back\\slash/\xe2\x80\x94"},
      {"cut sequences", "/a\xc2", "/a\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcher::escapedControlCharacters(c.path), c.escaped);
    EXPECT_EQ(launcher::escapedControlCharacters(c.path), platform::escapedControlCharacters(c.path));
    EXPECT_EQ(launcher::texts::socketMissing(c.path),
              "launcher: " + c.escaped +
                  " missing \u2014 the QuorlinAgent menubar app must be running with MCP access enabled.");
    EXPECT_EQ(launcher::texts::notAnswering(c.path),
              "launcher: " + c.escaped + " is not answering \u2014 still trying\u2026");
  }
}

}  // namespace
}  // namespace quorlin::launcher_test
