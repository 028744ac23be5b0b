#include "QuorlinAgent/recents/QuorlinToolModule.h"

#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/recents/RecentsTexts.h"

namespace quorlin::recents {
namespace {

using platform::Json;

constexpr std::int64_t kDefaultRecentLimit = 20;
constexpr std::int64_t kContextLimit = 50;

Json entry(const RecentEntryRow& row) {
  return Json{{"entityId", row.entityID}, {"openedAt", platform::formatInternetDateTime(row.openedAt)}};
}

}  // namespace

QuorlinToolModule::QuorlinToolModule(store::AgentStore store, ProfileProvider profileProvider)
    : store_(std::move(store)), profileProvider_(std::move(profileProvider)) {}

std::int64_t QuorlinToolModule::recentLimit(const Json& arguments) {
  return mcp::int64Argument(mcp::argumentValue(arguments, "limit")).value_or(kDefaultRecentLimit);
}

std::vector<mcp::ToolDefinition> QuorlinToolModule::tools() const {
  auto self = *this;
  Json recentSchema = mcp::objectSchema({{"limit", mcp::integerSchema()}});
  return {
      {"quorlin_get_user", RecentsTexts::getUserDescription, mcp::objectSchema({}),
       [self](const Json&, const mcp::Identity& caller) { return self.profileProvider_(caller); }, nullptr},
      {"quorlin_get_recent", RecentsTexts::getRecentDescription, recentSchema,
       [self](const Json& arguments, const mcp::Identity& caller) { return self.getRecent(arguments, caller); },
       nullptr},
      {"quorlin_get_context", RecentsTexts::getContextDescription, mcp::objectSchema({}),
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
