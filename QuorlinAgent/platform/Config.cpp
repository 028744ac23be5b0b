/*
 * Reads the agent's settings from environment variables, each with a compiled-in default. An unset
 * or empty variable counts as absent. Ports and the drain bound are range-checked, and a refused
 * value is described in a string the caller supplies; a base address that fails isAllowedBase
 * falls back silently. read gathers every value once into Values and collects the refusal lines.
 */
#include "QuorlinAgent/platform/Config.h"

#include <cstdlib>
#include <optional>

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::platform::Config {
namespace {

constexpr const char* kIdentityBase = "https://auth.quorlin.com";
constexpr const char* kOAuthClientID = "qA7vL2mTx9RkP4sNw8Yc3Hd6Jf1Gb5Ze";
constexpr const char* kOAuthAudience = "https://api.quorlin.com";
constexpr const char* kGravellionBase = "https://gravellion.quorlin.com";
constexpr const char* kLumtaraBase = "https://api.lumtara.quorlin.com";
constexpr const char* kAdminClaimNamespace = "https://lumtara.quorlin.com";
constexpr const char* kLogFile = "/tmp/quorlin-shell.log";
constexpr const char* kBrowser = "xdg-open";
constexpr const char* kChromium = "chromium";
constexpr const char* kApplicationsDir = "/opt/quorlin/Applications";
constexpr const char* kUpdatePublicKey = "FPHTl/fuUZzbg8DC6n0H7AVm3yzuEU/om+LKhOodgNQ=";

// getenv gives null when a variable is unset; an empty value is treated the same, so setting a
// variable to nothing restores its default.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string textOr(const char* name, const char* fallback) { return variable(name).value_or(fallback); }

// A value that fails isAllowedBase yields the fallback with no note, unlike the ports.
std::string baseOr(const char* name, const char* fallback) {
  auto value = variable(name);
  if (!value || !isAllowedBase(*value)) return fallback;
  return *value;
}

// 127.0.0.0/8 written as four decimal octets.
bool isLoopbackIPv4(std::string_view host) {
  int octets = 0;
  while (!host.empty()) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    if (part.size() > 3) return false;  // "0127" is no octet
    auto value = wholeNumber<unsigned>(part, 0, 255);
    if (!value) return false;
    if (octets == 0 && *value != 127) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // A trailing dot, as in "127.0.0.1.", leaves an empty rest and is refused rather than ending
    // the loop.
    if (host.empty()) return false;
  }
  return octets == 4;
}

}  // namespace

namespace {

// When the variable is unset the default is kept with no note. "0" or "70000" also keeps the
// default, but writes the refusal when a place for it was passed.
uint16_t portOr(const char* name, uint16_t fallback, std::string* refusal) {
  auto value = variable(name);
  if (!value) return fallback;
  if (auto port = wholeNumber<uint16_t>(*value, 1, 65535)) return *port;
  if (refusal)
    *refusal = std::string(name) + " is \"" + *value + "\", not a port number from 1 to 65535; the default, " +
               std::to_string(fallback) + ", is used";
  return fallback;
}

}  // namespace

uint16_t playerPort(std::string* refusal) { return portOr("QUORLIN_PLAYER_PORT", 17801, refusal); }
uint16_t httpPort(std::string* refusal) { return portOr("QUORLIN_HTTP_PORT", 17800, refusal); }
uint16_t ollamaPort(std::string* refusal) { return portOr("QUORLIN_OLLAMA_PORT", 11434, refusal); }

std::string identityBase() { return baseOr("QUORLIN_IDENTITY_BASE", kIdentityBase); }
std::string gravellionBase() { return baseOr("QUORLIN_GRAVELLION_BASE", kGravellionBase); }
std::string lumtaraBase() { return baseOr("QUORLIN_LUMTARA_BASE", kLumtaraBase); }
std::string oauthClientID() { return textOr("QUORLIN_OAUTH_CLIENT_ID", kOAuthClientID); }
std::string oauthAudience() { return textOr("QUORLIN_OAUTH_AUDIENCE", kOAuthAudience); }
std::string logFile() { return textOr("QUORLIN_LOG_FILE", kLogFile); }
std::string browser() { return textOr("QUORLIN_BROWSER", kBrowser); }
std::string chromium() { return textOr("QUORLIN_CHROMIUM", kChromium); }
std::string applicationsDir() { return textOr("QUORLIN_APPLICATIONS_DIR", kApplicationsDir); }
std::string updatePublicKey() { return textOr("QUORLIN_UPDATE_PUBLIC_KEY", kUpdatePublicKey); }
std::string adminClaimNamespace() { return textOr("QUORLIN_ADMIN_CLAIM_NAMESPACE", kAdminClaimNamespace); }

// Both an unset and an invalid value return nothing, leaving the listener's own bound in force;
// only the invalid one writes a refusal.
std::optional<std::chrono::milliseconds> drainBound(std::string* refusal) {
  // Past 30 s, an updated agent waiting for this one's socket, port and lock would give up first.
  constexpr unsigned long kMostMilliseconds = 30'000;
  constexpr unsigned long kDefaultMilliseconds = 10'000;  // the listener's own bound
  auto value = variable("QUORLIN_DRAIN_MILLISECONDS");
  if (!value) return std::nullopt;
  // The range is inclusive: 0 and 30000 are taken, and 30001 is refused.
  if (auto milliseconds = wholeNumber<unsigned long>(*value, 0, kMostMilliseconds))
    return std::chrono::milliseconds(*milliseconds);
  if (refusal)
    *refusal = "QUORLIN_DRAIN_MILLISECONDS is \"" + *value + "\", not a whole number of milliseconds from 0 to " +
               std::to_string(kMostMilliseconds) + "; the default, " + std::to_string(kDefaultMilliseconds) +
               ", is used";
  return std::nullopt;
}

std::string secretStoreMode() {
  auto value = variable("QUORLIN_SECRET_STORE");
  // The comparison ignores case, so "FILE" selects file. Any other value, a misspelt one included,
  // reads as auto with no refusal.
  if (value && asciiLowercased(*value) == "file") return "file";
  return "auto";
}

std::vector<std::string> adminEmails() {
  std::vector<std::string> emails;
  const std::string text = variable("QUORLIN_ADMIN_EMAILS").value_or("");
  std::string_view list = text;
  // Example: " A@x , ,b@y" yields "a@x" and "b@y": each piece between commas is trimmed,
  // lower-cased, and dropped when empty.
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trimmedASCIIWhitespace(list.substr(0, comma));
    if (!entry.empty()) emails.push_back(asciiLowercased(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return emails;
}

Values read() {
  Values values;
  // Generic, so it can wrap the port readers and drainBound alike. A refusal line is kept only
  // when the reader filled it, so refused follows the order http, player and ollama port, then the
  // drain bound.
  auto noting = [&values](auto read) {
    std::string refusal;
    auto value = read(&refusal);
    if (!refusal.empty()) values.refused.push_back(std::move(refusal));
    return value;
  };
  values.httpPort = noting(httpPort);
  values.playerPort = noting(playerPort);
  values.ollamaPort = noting(ollamaPort);
  values.identityBase = identityBase();
  values.gravellionBase = gravellionBase();
  values.lumtaraBase = lumtaraBase();
  values.oauthClientID = oauthClientID();
  values.oauthAudience = oauthAudience();
  values.logFile = logFile();
  values.secretStoreMode = secretStoreMode();
  values.browser = browser();
  values.chromium = chromium();
  values.applicationsDir = applicationsDir();
  values.updatePublicKey = updatePublicKey();
  values.adminClaimNamespace = adminClaimNamespace();
  values.drainBound = noting(drainBound);
  values.adminEmails = adminEmails();
  return values;
}

bool isAllowedBase(std::string_view text) {
  // Only absolute addresses: no guessing of a scheme, no default one.
  auto url = absoluteURL(text);
  if (!url || url->host.empty()) return false;
  // Credentials in a base address would be sent with every request and logged with it.
  if (url->hasCredentials) return false;
  // The scheme and host are compared lower-cased, so letter case never changes the verdict.
  auto lowerScheme = asciiLowercased(url->scheme);
  if (lowerScheme == "https") return true;
  if (lowerScheme != "http") return false;
  auto lowerHost = asciiLowercased(url->host);
  // Plain http is taken only for the loopback forms. The IPv6 one must match the bracketed text
  // exactly, so an expanded form such as "[0:0:0:0:0:0:0:1]" fails.
  return lowerHost == "localhost" || lowerHost == "[::1]" || isLoopbackIPv4(lowerHost);
}

}  // namespace quorlin::platform::Config
