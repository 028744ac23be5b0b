#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::platform {

// The values the agent takes from its environment (values a desktop build would take from its bundle or
// from constants). Each call reads the environment afresh, so a test sets a variable and sees it.
// Production defaults are the fixed values of the maker's services; tests point them at loopback.
namespace Config {

// The ports: a whole number from 1 to 65535, digits only (no sign, no blank). The default when
// unset, and when the value is anything else: then `refusal`, when given, says so, naming the
// variable, its value, the range and the default used.
// QUORLIN_HTTP_PORT; 17800 by default.
uint16_t httpPort(std::string* refusal = nullptr);
// QUORLIN_PLAYER_PORT, the loopback port a running Lumtara Player answers on; 17801 by default.
uint16_t playerPort(std::string* refusal = nullptr);
// QUORLIN_OLLAMA_PORT, the port of the user's Ollama server on 127.0.0.1; 11434 by default.
uint16_t ollamaPort(std::string* refusal = nullptr);

// Base addresses. A value that is not an allowed base (see isAllowedBase) is ignored in favour of
// the production default, silently: a stray variable must never send tokens in clear text.
std::string identityBase();    // QUORLIN_IDENTITY_BASE
std::string gravellionBase();  // QUORLIN_GRAVELLION_BASE, the checklist web-site base
std::string lumtaraBase();     // QUORLIN_LUMTARA_BASE, the previsualisation API base

std::string oauthClientID();  // QUORLIN_OAUTH_CLIENT_ID
std::string oauthAudience();  // QUORLIN_OAUTH_AUDIENCE

std::string logFile();          // QUORLIN_LOG_FILE, "/tmp/quorlin-shell.log" by default
std::string secretStoreMode();  // QUORLIN_SECRET_STORE: "auto" (default) or "file"; others read as "auto"
std::string browser();          // QUORLIN_BROWSER, "xdg-open" by default
// QUORLIN_CHROMIUM, the headless browser of the render page: a path, or a name looked up on PATH;
// "chromium" by default.
std::string chromium();
// QUORLIN_APPLICATIONS_DIR, where applications are installed when that folder exists and may be
// written (else ~/Applications); "/opt/quorlin/Applications" by default.
std::string applicationsDir();
// QUORLIN_UPDATE_PUBLIC_KEY, base64 of the raw Ed25519 key that signs product images; the maker's
// key by default.
std::string updatePublicKey();

// The administrator test's deployment values: the claim namespace in front of "/isAdmin"
// (QUORLIN_ADMIN_CLAIM_NAMESPACE) and the administrator e-mail list (QUORLIN_ADMIN_EMAILS,
// comma-separated; entries trimmed and lower-cased, empty ones dropped; empty by default).
std::string adminClaimNamespace();
std::vector<std::string> adminEmails();

// QUORLIN_DRAIN_MILLISECONDS: how long a take-down of the MCP surface, and the agent's stop, let
// the requests already read run before they are cut; a whole number from 0 to 30,000. Nothing
// when unset, and when the value is anything else: the listener's own bound (10,000), and then
// `refusal`, when given, says so, naming the variable, its value and the range.
std::optional<std::chrono::milliseconds> drainBound(std::string* refusal = nullptr);

// Every value above, read once. The agent's entry point reads it at start and hands the fields to
// whatever needs them, so one process never sees two ports or two bases however its environment
// changes later.
struct Values {
  uint16_t httpPort = 17800;
  uint16_t playerPort = 17801;
  uint16_t ollamaPort = 11434;
  std::string identityBase;
  std::string gravellionBase;
  std::string lumtaraBase;
  std::string oauthClientID;
  std::string oauthAudience;
  std::string logFile;
  std::string secretStoreMode;
  std::string browser;
  std::string chromium;
  std::string applicationsDir;
  std::string updatePublicKey;
  std::string adminClaimNamespace;
  std::vector<std::string> adminEmails;
  std::optional<std::chrono::milliseconds> drainBound;
  // One line for each variable whose value was not taken, saying what is used instead: the
  // entry point says each on standard error and in the log, since a value a user set and the
  // agent silently ignored would leave them believing it holds.
  std::vector<std::string> refused;
};
Values read();

// True for an https address with a host, or an http address whose host is loopback
// (127.0.0.0/8, "localhost", [::1]). Addresses with user information are refused.
bool isAllowedBase(std::string_view url);

}  // namespace Config
}  // namespace quorlin::platform
