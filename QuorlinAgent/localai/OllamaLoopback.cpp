#include "QuorlinAgent/localai/OllamaLoopback.h"

#include <curl/curl.h>

#include <cmath>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::localai {
namespace {

constexpr std::string_view kNotRunning = "Ollama isn't running on this Mac";
constexpr std::string_view kTooSlow = "Ollama took too long to answer";

// The port written in an authority ("host:port", "[::1]:port"); nothing when none is written.
std::optional<std::string> writtenPort(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t hostEnd = 0;
  // A bracketed IPv6 host holds colons, so the separator is looked for only after ']':
  // "[::1]:11434" gives "11434", and "[::1]" gives nothing.
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string_view::npos) return std::nullopt;
  }
  if (hostEnd >= authority.size() || authority[hostEnd] != ':') return std::nullopt;
  return std::string(authority.substr(hostEnd + 1));
}

}  // namespace

std::chrono::milliseconds timeoutMilliseconds(double seconds) {
  // Rounds to the nearest millisecond and raises anything below one. Example: 0.0004 s or a
  // negative time becomes 1 ms, and 120.0 s becomes 120000 ms.
  auto milliseconds = std::llround(seconds * 1000.0);
  return std::chrono::milliseconds(milliseconds < 1 ? 1 : milliseconds);
}

const std::set<std::string>& OllamaLoopback::allowedHosts() {
  static const std::set<std::string> hosts{"127.0.0.1", "localhost", "::1"};
  return hosts;
}

std::string OllamaLoopback::origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string OllamaLoopback::url(std::uint16_t port, std::string_view path) {
  return origin(port) + (path.starts_with("/") ? "" : "/") + std::string(path);
}

bool OllamaLoopback::isAllowed(std::string_view url, std::uint16_t port) {
  auto parsed = platform::absoluteURL(url);
  auto parts = platform::urlParts(url);
  if (!parsed || !parts.authority) return false;
  if (platform::asciiLowercased(parsed->scheme) != "http") return false;
  // Any user part is refused, whether the parser reports credentials or the raw authority merely
  // holds an '@'.
  if (parsed->hasCredentials || parts.authority->find('@') != std::string::npos) return false;
  auto written = writtenPort(*parts.authority);
  if (!written || platform::wholeNumber<std::uint16_t>(*written, 0, 65535) != port) return false;
  // Brackets are stripped, so the host "[::1]" matches the allowed "::1".
  std::string host = platform::asciiLowercased(parsed->host);
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  return allowedHosts().count(host) > 0;
}

std::string OllamaLoopback::describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& failure) {
    if (failure.domain() == platform::kHttpErrorDomain) {
      switch (failure.code()) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
          return std::string(kNotRunning);
        case CURLE_OPERATION_TIMEDOUT:
          return std::string(kTooSlow);
        default:
          break;
      }
    }
    return failure.message();
  } catch (...) {
    return platform::describe(std::current_exception());
  }
}

platform::SendFunction OllamaLoopback::makeSession() {
  return [client = platform::makeCurlSend()](const platform::HttpRequest& request) {
    // The request arrives const, so a copy is made, and only the copy that is sent has redirects
    // forced off.
    auto direct = request;
    direct.followRedirects = false;
    return client(direct);
  };
}

std::string OllamaLoopback::generate(const std::string& body, const std::string& tag,
                                     const platform::SendFunction& session, std::uint16_t port, double timeoutSeconds) {
  auto address = url(port, "/api/generate");
  if (!isAllowed(address, port)) throw AIError::providerUnavailable(tag + ": Ollama must be on this Mac");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers = {{"content-type", "application/json"}};
  request.body = body;
  request.timeout = timeoutMilliseconds(timeoutSeconds);
  platform::HttpResponse response;
  try {
    response = session(request);
  } catch (...) {
    // Any exception from the session, not only a platform error, becomes a transport failure with
    // describe()'s text.
    throw AIError::transport(tag + ": " + describe(std::current_exception()));
  }
  // Example: status 404 with the body {"error":"model not found"} gives "<tag>: HTTP 404, model
  // not found".
  if (response.status != 200)
    throw AIError::transport(tag + ": HTTP " + std::to_string(response.status) + errorSuffix(response.body));
  return std::move(response.body);
}

std::string OllamaLoopback::errorSuffix(std::string_view body) {
  auto object = platform::readJsonObject(body);
  if (!object) return "";
  auto error = object->find("error");
  if (error == object->end() || !error->is_string() || error->get_ref<const std::string&>().empty()) return "";
  return ", " + error->get<std::string>();
}

}  // namespace quorlin::localai
