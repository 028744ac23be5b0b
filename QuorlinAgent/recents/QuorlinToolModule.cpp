/*
 * Serves three read-only "quorlin" tools over the recents table. Each call builds a RecentsQueries
 * on the stored AgentStore and lists the caller's rows. quorlin_get_recent returns every listed
 * row with its app. quorlin_get_context keeps the first row of each known product among the newest
 * 50. quorlin_get_user hands the caller to the profile provider.
 */
#include "QuorlinAgent/recents/QuorlinToolModule.h"

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/recents/RecentsTexts.h"

namespace quorlin::recents {
namespace {

using platform::Json;

// A product whose newest row falls outside these 50 stays null in the context.
constexpr std::int64_t kContextLimit = 50;

// Formats one row as its entity id and its opened time in internet date-time form, without the
// app.
Json entry(const RecentEntryRow& row) {
  return Json{{"entityId", row.entityID}, {"openedAt", platform::formatInternetDateTime(row.openedAt)}};
}

}  // namespace

QuorlinToolModule::QuorlinToolModule(store::AgentStore store, ProfileProvider profileProvider)
    : store_(std::move(store)), profileProvider_(std::move(profileProvider)) {}

mcp::ArgumentFields<QuorlinToolModule::RecentArguments> QuorlinToolModule::RecentArguments::argumentFields() {
  return {
      mcp::field(&RecentArguments::limit, "limit", mcp::integerSchema()).reading(mcp::ArgumentReading::elseDefault)};
}

std::vector<mcp::ToolDefinition> QuorlinToolModule::tools() const {
  // The lambdas capture a copy of the module, so the definitions keep their own store and provider
  // even if the module is gone.
  auto self = *this;
  return mcp::onlyReading({
      mcp::declareTool<mcp::NoArguments>(
          "quorlin_get_user", RecentsTexts::getUserDescription,
          [self](const mcp::NoArguments&, const mcp::Identity& caller) { return self.profileProvider_(caller); }),
      mcp::declareTool<RecentArguments>("quorlin_get_recent", RecentsTexts::getRecentDescription,
                                        [self](const RecentArguments& arguments, const mcp::Identity& caller) {
                                          return self.getRecent(arguments, caller);
                                        }),
      mcp::declareTool<mcp::NoArguments>(
          "quorlin_get_context", RecentsTexts::getContextDescription,
          [self](const mcp::NoArguments&, const mcp::Identity& caller) { return self.getContext(caller); }),
  });
}

Json QuorlinToolModule::getRecent(const RecentArguments& arguments, const mcp::Identity& caller) const {
  Json recents = Json::array();
  for (const auto& row : RecentsQueries(store_).list(caller.userID, arguments.limit)) {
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
    // The name check keeps other app text out, since indexing context with an unknown name would
    // add a new key.
    if ((row.app == "lumtara" || row.app == "gravellion") && context[row.app].is_null()) context[row.app] = entry(row);
  }
  return context;
}

}  // namespace quorlin::recents
