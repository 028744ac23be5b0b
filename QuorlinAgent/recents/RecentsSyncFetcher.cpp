/*
 * Pulls each product's item list over HTTP and writes every item with a readable update time into
 * recents and, when given, into the product's merge callback. runLoop spawns a detached task that
 * calls pullOnce and then sleeps. pullOnce checks the signed-in user and runs pullGravellion, then
 * pullLumtara. Both go through pull, which fetches with the runner, decodes with a per-product
 * lambda, checks the user again and writes. The anonymous helpers throw platform::Error code 1 in
 * the fetcher's domain for any shape the decoders reject, and pull catches and logs every
 * exception.
 */
#include "QuorlinAgent/recents/RecentsSyncFetcher.h"

#include <cmath>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::recents {
namespace {

using platform::Json;

constexpr const char* kDomain = "RecentsSyncFetcher";
constexpr const char* kSignedOut = "RecentsSyncFetcher: signed out — skip";
constexpr const char* kAccountChanged = "the account changed during the pull";
// The code of a reply outside 2xx: no further detail is passed on.
constexpr long long kBadServerResponse = 1011;

// Code 1 marks a decoding failure; code 2 in pull marks the account change.
platform::Error undecodable(const std::string& what) { return platform::Error(kDomain, 1, what); }

Json parseObject(std::string_view body) {
  // The third argument turns off exceptions: a parse error yields a discarded value instead of
  // throwing.
  Json document = Json::parse(body, nullptr, false);
  if (document.is_discarded()) throw undecodable("the list is not JSON");
  if (!document.is_object()) throw undecodable("the list is not a JSON object");
  return document;
}

const Json& requiredArray(const Json& document, const char* key) {
  auto member = document.find(key);
  if (member == document.end() || !member->is_array())
    throw undecodable(std::string("\"") + key + "\" is missing or no array");
  return *member;
}

std::string requiredText(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_string())
    throw undecodable(std::string("\"") + key + "\" is missing or no text");
  return member->get<std::string>();
}

// Absent for a missing or null member; text as it is; anything else fails the document.
std::optional<std::string> optionalText(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) throw undecodable(std::string("\"") + key + "\" is neither text nor null");
  return member->get<std::string>();
}

const Json& element(const Json& value) {
  if (!value.is_object()) throw undecodable("a listed item is no JSON object");
  return value;
}

}  // namespace

RecentsSyncFetcher::RecentsSyncFetcher(RecentsQueries recents, Merge gravellionMerge, Merge lumtaraMerge,
                                       CurrentUserID currentUserID, platform::BearerFunction bearer, Runner runner,
                                       std::string gravellionBase, std::string lumtaraBase, platform::LogFunction log,
                                       Sleep sleep)
    : recents_(std::move(recents)),
      gravellionMerge_(std::move(gravellionMerge)),
      lumtaraMerge_(std::move(lumtaraMerge)),
      currentUserID_(std::move(currentUserID)),
      bearer_(std::move(bearer)),
      runner_(std::move(runner)),
      gravellionBase_(std::move(gravellionBase)),
      lumtaraBase_(std::move(lumtaraBase)),
      log_(std::move(log)),
      sleep_(std::move(sleep)) {}

platform::Task RecentsSyncFetcher::runLoop(double interval) {
  std::weak_ptr<RecentsSyncFetcher> weak = weak_from_this();
  // The interval in seconds becomes a rounded whole number of nanoseconds, then the steady clock's
  // tick: 1.5 gives 1,500,000,000 ns.
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(interval * 1e9))));
  // The lambda copies the sleep function and the pause rather than reaching them through the
  // fetcher, so it can still sleep after the fetcher is gone.
  Sleep sleep = sleep_;
  return platform::TaskPool::shared().spawnDetached([weak, pause, sleep](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto fetcher = weak.lock()) fetcher->pullOnce();
      // The sleep's result is not checked; a stop during the wait ends the loop at the next test
      // of the token.
      sleep(pause, stop);
    }
  });
}

void RecentsSyncFetcher::pullOnce() const {
  std::optional<std::string> userID;
  try {
    // A std::exception from the provider counts as signed out; any other exception leaves the
    // function.
    userID = currentUserID_();
  } catch (const std::exception&) {
  }
  if (!userID) {
    log_(kSignedOut);
    return;
  }
  pullGravellion(*userID);
  // Lumtara runs even when Gravellion failed, because pull never lets an exception out.
  pullLumtara(*userID);
}

void RecentsSyncFetcher::pullGravellion(const std::string& userID) const {
  pull(
      userID, "gravellion", "/api/user/sheets",
      [](std::string_view body) {
        std::vector<Item> items;
        for (auto& sheet : decodeGravellionList(body))
          items.push_back({sheet.id, sheet.title.value_or(sheet.id), std::move(sheet.updatedAt)});
        return items;
      },
      gravellionMerge_);
}

void RecentsSyncFetcher::pullLumtara(const std::string& userID) const {
  pull(
      userID, "lumtara", "/api/v1/projects",
      [](std::string_view body) {
        std::vector<Item> items;
        for (auto& project : decodeLumtaraList(body))
          items.push_back({project.id, project.name.value_or(project.id), std::move(project.updatedAt)});
        return items;
      },
      lumtaraMerge_);
}

void RecentsSyncFetcher::pull(const std::string& userID, const char* product, const char* path,
                              const std::function<std::vector<Item>(std::string_view)>& decode,
                              const Merge& merge) const {
  const std::string prefix = std::string("RecentsSyncFetcher: ") + product;
  try {
    auto body =
        runner_(platform::joinedURL(product == std::string_view("gravellion") ? gravellionBase_ : lumtaraBase_, path));
    auto items = decode(body);
    // The runner sends the token of whoever is signed in when it asks, which need not be the
    // user this pass began with: a list that may be another account's is never written as
    // this user's.
    if (currentUserID_() != std::optional<std::string>(userID)) throw platform::Error(kDomain, 2, kAccountChanged);
    for (const auto& item : items) {
      // An unreadable time skips only that item; the rest of the list is still written.
      auto date = parseDate(item.updatedAt);
      if (!date) {
        log_(prefix + " " + item.id + " has an " + "unreadable updatedAt \"" + item.updatedAt + "\" — skipped");
        continue;
      }
      // touch comes first and posts the recents scope for every item. merge's result is not used,
      // and a throw from either ends the pass with the earlier items kept.
      recents_.touch(userID, product, item.id, *date);
      if (merge) merge(item.id, userID, item.title, *date);
    }
  } catch (...) {
    log_(prefix + " pull failed " + platform::describe(std::current_exception()));
  }
}

std::vector<RecentsSyncFetcher::ListedSheet> RecentsSyncFetcher::decodeGravellionList(std::string_view body) {
  Json document = parseObject(body);
  std::vector<ListedSheet> sheets;
  for (const auto& value : requiredArray(document, "sheets")) {
    const Json& sheet = element(value);
    ListedSheet listed;
    auto id = sheet.find("id");
    if (id != sheet.end() && id->is_string()) {
      listed.id = id->get<std::string>();
    } else if (id != sheet.end() && id->is_number_integer()) {
      // An integer id is turned into its JSON text, so 42 becomes "42"; a fractional number or any
      // other type fails the whole document.
      listed.id = id->dump();
    } else {
      throw undecodable("id is neither String nor Int");
    }
    // Each is read (and must be text or null) even when an earlier one gave the title.
    auto name = optionalText(sheet, "name");
    auto title = optionalText(sheet, "title");
    auto listName = optionalText(sheet, "listName");
    // An empty string still counts as present, so a name of "" wins over a non-empty title.
    listed.title = name ? name : title ? title : listName;
    listed.updatedAt = requiredText(sheet, "updatedAt");
    sheets.push_back(std::move(listed));
  }
  return sheets;
}

std::vector<RecentsSyncFetcher::ListedProject> RecentsSyncFetcher::decodeLumtaraList(std::string_view body) {
  Json document = parseObject(body);
  std::vector<ListedProject> projects;
  for (const auto& value : requiredArray(document, "projects")) {
    const Json& project = element(value);
    ListedProject listed;
    // Lumtara ids must be text; a numeric id fails the document, unlike a Gravellion one.
    listed.id = requiredText(project, "id");
    listed.name = optionalText(project, "name");
    listed.updatedAt = requiredText(project, "updatedAt");
    projects.push_back(std::move(listed));
  }
  return projects;
}

std::optional<platform::Date> RecentsSyncFetcher::parseDate(std::string_view text) {
  return platform::parseInternetDateTime(text);
}

RecentsSyncFetcher::Runner RecentsSyncFetcher::defaultRunner(platform::SendFunction send,
                                                             platform::BearerFunction bearer) {
  return [send = std::move(send), bearer = std::move(bearer)](const std::string& url) {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    // No header is added when bearer is empty or returns nothing; the request then goes out
    // without authorization.
    if (auto token = bearer ? bearer() : std::nullopt)
      request.headers.emplace_back("Authorization", "Bearer " + *token);
    auto response = send(request);
    // A non-2xx reply's body is dropped; for example, 204 passes and 304 throws.
    if (response.status < 200 || response.status > 299)
      throw platform::Error(platform::kHttpErrorDomain, kBadServerResponse, "bad server response");
    return response.body;
  };
}

}  // namespace quorlin::recents
