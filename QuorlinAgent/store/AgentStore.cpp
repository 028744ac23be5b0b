#include "QuorlinAgent/store/AgentStore.h"

#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::store {

using platform::sqlite::Migration;

AgentStore::AgentStore(const std::filesystem::path& directory, std::vector<Migration> migrations) {
  platform::sqlite::Migrator migrator(std::move(migrations));
  auto pool = std::make_shared<platform::sqlite::ConnectionPool>(directory / kFileName);
  migrator.migrate(*pool);
  pool_ = std::move(pool);
}

AgentStore AgentStore::sharedAppGroup(std::string_view appGroupID, std::vector<Migration> migrations) {
  auto container = platform::Paths::appGroupContainer(appGroupID);
  if (!container)
    throw platform::Error(kErrorDomain, 1, "App Group container unavailable for " + std::string(appGroupID));
  return AgentStore(*container, std::move(migrations));
}

}  // namespace quorlin::store
