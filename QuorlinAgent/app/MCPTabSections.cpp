/*
 * Holds the MCP tab's logic apart from drawing: the stdio launcher path and its client
 * configuration text, the HTTP section's endpoint, secret row and regeneration, and the
 * live-status and problem lines taken from a status snapshot. The HTTP section leaves all secret
 * state to the shared MCPTabViewModel and adds only its own regeneration error, which it publishes
 * through its observers.
 */
#include "QuorlinAgent/app/MCPTabSections.h"

#include <cstdio>
#include <filesystem>

#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/RelativeDateTime.h"

namespace quorlin::app {

const std::string& MCPStdioSection::launcherPath() {
  // A function-local static, so the path is computed on the first call and every later call
  // returns that same text.
  static const std::string path = launcherPath(platform::executablePath());
  return path;
}

std::string MCPStdioSection::launcherPath(std::string_view agentExecutablePath) {
  // For an executable at "/opt/q/bin/agent" the parent is "/opt/q/bin", giving
  // "/opt/q/bin/quorlin-mcp-launcher".
  return (std::filesystem::path(agentExecutablePath).parent_path() / "quorlin-mcp-launcher").string();
}

std::string MCPStdioSection::configSnippet(std::string_view launcherPath) {
  std::string escaped;
  // Iterating as unsigned char keeps bytes at 0x80 and above from comparing as negative, so they
  // fall into the copy-as-is branch.
  for (unsigned char c : launcherPath) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      escaped += code;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"quorlin\": {\n"
         "      \"command\": \"" +
         escaped +
         "\"\n"
         "    }\n"
         "  }\n"
         "}";
}

std::string MCPHTTPSection::endpoint(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/rpc"; }

MCPHTTPSection::MCPHTTPSection(std::shared_ptr<MCPTabViewModel> model, std::string endpoint,
                               const Pasteboard& pasteboard, const platform::MainTimer& timer)
    : model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      urlCopy_(pasteboard, timer),
      tokenCopy_(pasteboard, timer) {}

void MCPHTTPSection::appeared() {
  try {
    model_->loadBearer();
  } catch (...) {
    // The model keeps the description; the row keeps what it showed.
  }
}

std::string MCPHTTPSection::tokenText() const { return model_->bearerToken().value_or("\u2014"); }

void MCPHTTPSection::copyToken() {
  if (auto token = model_->bearerToken()) tokenCopy_.press(*token);
}

void MCPHTTPSection::regenerateConfirmed() {
  // Cleared before the attempt, so a success leaves no caption from an earlier failure.
  observers_.assign(kRegenError, regenError_, std::nullopt);
  try {
    model_->regenerateBearer();
  } catch (...) {
    // The text comes from the model, which set lastError before rethrowing; the model's
    // bearerToken is unchanged, so the row keeps the old secret.
    observers_.assign(kRegenError, regenError_, model_->lastError());
  }
}

std::vector<MCPStatusRow> liveStatusRows(const mcp::MCPStatusSnapshot& status, platform::Date now) {
  std::string lastCall = "\u2014";
  if (status.lastToolCall) {
    lastCall =
        status.lastToolCall->name + " \u00b7 " + platform::relativeDateTimePhrase(status.lastToolCall->timestamp, now);
  }
  return {
      {"Active connections", std::to_string(status.activeConnectionCount), false},
      {"Last tool call", lastCall, false},
      {"Errors in last hour", std::to_string(status.errorsInLastHour), status.errorsInLastHour > 0},
  };
}

std::vector<std::string> statusProblemLines(const mcp::MCPStatusSnapshot& status) {
  std::vector<std::string> lines;
  // Order is fixed: database, then HTTP, then one line per secret-store problem in the snapshot's
  // own order.
  if (status.storeProblem) lines.push_back("Database: " + *status.storeProblem);
  if (status.httpProblem) lines.push_back("HTTP: " + *status.httpProblem);
  for (const auto& problem : status.secretProblems) lines.push_back("Secret store: " + problem);
  return lines;
}

}  // namespace quorlin::app
