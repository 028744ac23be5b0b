#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::apps {

// The namespace prefix of the release elements in every feed ("quorlin:version",
// "quorlin:shortVersionString", "quorlin:releaseNotesLink"). Matched as written: the namespace
// URI bound to it is never looked at.
inline constexpr std::string_view kAppcastPrefix = "quorlin";

// One release of a feed.
struct AppcastItem {
  std::int64_t build = 0;
  std::string shortVersion;
  std::optional<std::string> releaseNotesLink;
  // The item's <enclosure url=… length=…>: where its image is and how long it says it is. Only
  // the agent's own updates download from it.
  std::optional<std::string> enclosureURL;
  std::optional<std::int64_t> enclosureLength;
  bool operator==(const AppcastItem&) const = default;
};

// The failures of reading a feed; none carries a text meant for users.
struct AppcastError : std::exception {
  enum class Kind { badStatus, badXML, noItems };
  Kind kind;
  int status = 0;  // badStatus only
  explicit AppcastError(Kind kind, int status = 0) : kind(kind), status(status) {}
  const char* what() const noexcept override;
};

// What a transport returns: the body, and the HTTP status when the address was an HTTP one (a
// file address has none and is not status-tested).
struct FeedResponse {
  std::string body;
  std::optional<int> status;
};
// Fetches an address; may throw (its failures reach the caller unchanged).
using FeedTransport = std::function<FeedResponse(const std::string& url)>;

// The reader of appcast feeds. Holds only its transport; copies share it; any thread may call.
class AppcastFeed {
 public:
  // The domain of a file address that cannot be decoded.
  static constexpr const char* kErrorDomain = "AppcastFeed";

  // The default transport: a plain GET through the one HTTP client for http and https (body
  // capped at 32 MiB), the file itself for a file: address.
  static FeedTransport defaultTransport();

  explicit AppcastFeed(FeedTransport transport = defaultTransport()) : transport_(std::move(transport)) {}

  // The first item of the feed at `url`. Throws the transport's own error, AppcastError
  // badStatus for an HTTP status outside 200…299, badXML or noItems.
  AppcastItem latest(const std::string& url) const;

  // Up to `limit` valid items in document order (never empty); parsing stops at the end of the
  // item that reaches the limit, so what follows is never read. A limit below 1 counts as 1.
  // Throws AppcastError badXML (malformed before the limit) or noItems.
  static std::vector<AppcastItem> parse(std::string_view bytes, int limit);

 private:
  FeedTransport transport_;
};

}  // namespace quorlin::apps
