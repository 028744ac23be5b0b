#include "QuorlinAgent/recents/QuorlinToolModule.h"

#include <cmath>
#include <limits>

#include "QuorlinAgent/platform/InternetDateTime.h"

namespace quorlin::recents {
namespace {

using platform::Json;

// Texts the MCP clients read, word for word.
constexpr const char* kGetUserDescription = "Return the signed-in user's profile (sub, name, email, tier, mcp_access).";
constexpr const char* kGetRecentDescription = "Return the user's MRU across both apps.";
constexpr const char* kGetContextDescription =
    "Return 'what is the user working on right now' \u2014 top recent per app + the active scene/sheet pointer if "
    "present.";

constexpr std::int64_t kDefaultRecentLimit = 20;
constexpr std::int64_t kContextLimit = 50;

Json emptyObjectSchema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

Json entry(const RecentEntryRow& row) {
  return Json{{"entityId", row.entityID}, {"openedAt", platform::formatInternetDateTime(row.openedAt)}};
}

}  // namespace

QuorlinToolModule::QuorlinToolModule(store::AgentStore store, ProfileProvider profileProvider)
    : store_(std::move(store)), profileProvider_(std::move(profileProvider)) {}

std::int64_t QuorlinToolModule::recentLimit(const Json& arguments) {
  if (!arguments.is_object()) return kDefaultRecentLimit;
  auto limit = arguments.find("limit");
  if (limit == arguments.end()) return kDefaultRecentLimit;
  if (limit->is_number_integer()) {
    if (limit->is_number_unsigned() &&
        limit->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return kDefaultRecentLimit;
    return limit->get<std::int64_t>();
  }
  if (!limit->is_number_float()) return kDefaultRecentLimit;
  double value = limit->get<double>();
  // 2^63 itself does not fit; -2^63 does.
  if (!std::isfinite(value) || value != std::trunc(value) || value >= 9223372036854775808.0 ||
      value < -9223372036854775808.0)
    return kDefaultRecentLimit;
  return static_cast<std::int64_t>(value);
}

std::vector<mcp::ToolDefinition> QuorlinToolModule::tools() const {
  auto self = *this;
  Json recentSchema{{"type", "object"}, {"properties", {{"limit", {{"type", "integer"}}}}}};
  return {
      {"quorlin_get_user", kGetUserDescription, emptyObjectSchema(),
       [self](const Json&, const mcp::Identity& caller) { return self.profileProvider_(caller); }, nullptr},
      {"quorlin_get_recent", kGetRecentDescription, recentSchema,
       [self](const Json& arguments, const mcp::Identity& caller) { return self.getRecent(arguments, caller); },
       nullptr},
      {"quorlin_get_context", kGetContextDescription, emptyObjectSchema(),
       [self](const Json&, const mcp::Identity& caller) { return self.getContext(caller); }, nullptr},
  };
}

Json QuorlinToolModule::getRecent(const Json& arguments, const mcp::Identity& caller) const {
  Json recents = Json::array();
  for (const auto& row : RecentsQueries(store_).list(caller.userID, recentLimit(arguments))) {
    Json item = entry(row);
    item["app"] = row.app;
    recents.push_back(std::move(item));
  }
  return Json{{"recents", std::move(recents)}};
}

Json QuorlinToolModule::getContext(const mcp::Identity& caller) const {
  Json context{{"lumtara", nullptr}, {"gravellion", nullptr}};
  // Newest first: the first row of a product is its newest among the 50.
  for (const auto& row : RecentsQueries(store_).list(caller.userID, kContextLimit)) {
    if ((row.app == "lumtara" || row.app == "gravellion") && context[row.app].is_null()) context[row.app] = entry(row);
  }
  return context;
}

}  // namespace quorlin::recents
