#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/app/CopyFeedback.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::app {

// The texts and the behaviour of the three sections of the MCP tab and of its notice, apart
// from drawing. Main thread only.

inline constexpr const char* kMCPNoticeTitle = "MCP access is not enabled for this account.";
inline constexpr const char* kMCPNoticeDetail = "Contact the admin to enable it.";

// The section that registers the launcher with a command-line MCP client.
struct MCPStdioSection {
  static constexpr const char* kTitle = "Claude Code (stdio)";
  static constexpr const char* kInstruction = "Add this block to `~/.claude.json`:";

  // The launcher installed beside the agent's executable (in the build tree too); fixed at its
  // first use for the life of the process.
  static const std::string& launcherPath();
  static std::string launcherPath(std::string_view agentExecutablePath);

  // The seven-line client configuration naming `launcherPath` as the server's command, with no
  // line feed after the closing brace. The path is written as a JSON string: '"', '\' and control
  // characters escaped, every other byte (blanks and '/' included) as it stands.
  static std::string configSnippet(std::string_view launcherPath);
};

// The HTTP section: the loopback endpoint and the bearer secret with their Copy buttons, and the
// confirmed regeneration.
class MCPHTTPSection {
 public:
  static constexpr const char* kTitle = "Claude Desktop / claude.ai (HTTP)";
  static constexpr const char* kEndpointLabel = "Endpoint";
  static constexpr const char* kTokenLabel = "Bearer token";
  static constexpr const char* kCopyURL = "Copy URL";
  static constexpr const char* kCopy = "Copy";
  static constexpr const char* kRegenerate = "Regenerate";
  static constexpr const char* kConfirmTitle = "Regenerate Bearer token?";
  static constexpr const char* kConfirmMessage = "Existing Claude clients will need the new token to reconnect.";
  static constexpr const char* kCancel = "Cancel";
  static constexpr const char* kRegenError = "regenError";

  // "http://127.0.0.1:<port>/rpc".
  static std::string endpoint(std::uint16_t port);

  MCPHTTPSection(std::shared_ptr<MCPTabViewModel> model, std::string endpoint, const Pasteboard& pasteboard,
                 const platform::MainTimer& timer);

  // Each time the section comes on screen: loads the secret; a failure leaves the row as it was
  // (the model keeps the description in lastError) and shows nothing here.
  void appeared();
  const std::string& endpoint() const { return endpoint_; }
  // The secret in clear, or "—" before one was loaded.
  std::string tokenText() const;
  bool canCopyToken() const { return model_->bearerToken().has_value(); }
  void copyURL() { urlCopy_.press(endpoint_); }
  void copyToken();
  // After the user confirmed: clears the red caption, regenerates, and on failure shows the
  // store's description while the row keeps the old secret.
  void regenerateConfirmed();
  const std::optional<std::string>& regenError() const { return regenError_; }

  CopyFeedback& urlCopy() { return urlCopy_; }
  CopyFeedback& tokenCopy() { return tokenCopy_; }
  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return observers_.observe(kRegenError, std::move(handler));
  }

 private:
  std::shared_ptr<MCPTabViewModel> model_;
  std::string endpoint_;
  CopyFeedback urlCopy_;
  CopyFeedback tokenCopy_;
  std::optional<std::string> regenError_;
  platform::PropertyObservers observers_;
};

// The rows of the "Live status" box.
struct MCPStatusRow {
  std::string label;
  std::string value;
  bool red = false;
  bool operator==(const MCPStatusRow&) const = default;
};
inline constexpr const char* kLiveStatusTitle = "Live status";
// "Active connections", "Last tool call" ("—", or "<name> · <abbreviated time ago>") and
// "Errors in last hour" (red above 0).
std::vector<MCPStatusRow> liveStatusRows(const mcp::MCPStatusSnapshot& status, platform::Date now);

// What keeps MCP from being served as it should, one line each, shown in red at the top of the
// MCP tab whether or not the account has access (a database that cannot be opened leaves the
// access unknown): "Database: …", "HTTP: …", then "Secret store: …" for each of its problems.
// Empty when nothing is wrong.
std::vector<std::string> statusProblemLines(const mcp::MCPStatusSnapshot& status);

}  // namespace quorlin::app
