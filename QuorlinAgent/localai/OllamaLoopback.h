#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::localai {

// The one way the agent talks HTTP to the user's Ollama server: its address on this machine
// (127.0.0.1, the port the agent was configured with: QUORLIN_OLLAMA_PORT, 11434 by default),
// the guard that refuses every other address, the session every Ollama request goes through
// (built here, owned by whoever uses it), and the texts its failures give. No state: any thread
// may call it.
class OllamaLoopback {
 public:
  OllamaLoopback() = delete;

  static const std::set<std::string>& allowedHosts();  // "127.0.0.1", "localhost", "::1"
  // "http://127.0.0.1:<port>".
  static std::string origin(std::uint16_t port);
  // The origin followed by the path, with a "/" put in front of a path without one.
  static std::string url(std::uint16_t port, std::string_view path);

  // True only for an http URL without user or password, with the explicit port `port`, whose
  // host (lower-cased, brackets removed) is one of allowedHosts().
  static bool isAllowed(std::string_view url, std::uint16_t port);

  // The text a user reads for a failed transfer: "Ollama isn't running on this Mac" when the
  // connection was refused, lost or its host not found; "Ollama took too long to answer" when
  // it timed out; the error's own description otherwise.
  static std::string describe(const std::exception_ptr& error);

  // A new send function for Ollama requests: the platform HTTP client with redirects never
  // followed (a 3xx answer is the response) and no proxy (loopback requests never use one).
  // The client keeps no cache, cookies or credentials of its own. Its owner (the composition
  // root, for the provider registry and its probe) passes it to what sends.
  static platform::SendFunction makeSession();

  // POSTs `body` to "/api/generate" of the server on `port`, on `session` with the timeout, and
  // returns the answer's body.
  // Failures, each an AIError whose text starts with `tag` and ": ": providerUnavailable "Ollama
  // must be on this Mac" when the guard refuses the address; transport with describe() of a
  // failed transfer; transport "HTTP <status>" and errorSuffix() for any status but 200.
  static std::string generate(const std::string& body, const std::string& tag, const platform::SendFunction& session,
                              std::uint16_t port, double timeoutSeconds);

  // ", " and the answer's "error" text when the body is a JSON object whose "error" is a
  // non-empty text; "" otherwise.
  static std::string errorSuffix(std::string_view body);
};

// A timeout in seconds as the HTTP client takes it (at least a millisecond).
std::chrono::milliseconds timeoutMilliseconds(double seconds);

}  // namespace quorlin::localai
