/*
 * Implements the recents test fixture. It builds a store holding only the recents v1 migration and
 * RecentsQueries whose change callback appends each scope's notification name to a list under a
 * mutex. Helpers read that list back, empty it, or list a user's entity ids in order.
 */
#include "recents/RecentsStoreFixture.h"

#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/recents/RecentsSchema.h"

namespace quorlin::recents::testing {

// A text that fails to parse flags the test and falls back to a default Date, so the caller still
// gets a value.
platform::Date storeDate(const char* text) {
  auto date = platform::parseStoreDate(text);
  EXPECT_TRUE(date.has_value()) << text;
  return date.value_or(platform::Date{});
}

RecentsStoreFixture::RecentsStoreFixture()
    : store(folder.path(), {{RecentsSchema::kV1, RecentsSchema::v1}}),
      recents(store, [this](const store::StoreScope& scope) {
        // The lock keeps a post from overlapping the copy that notifications() takes or the
        // clearing in clearNotifications().
        std::lock_guard lock(mutex_);
        notifications_.push_back(scope.notificationName());
      }) {}

std::vector<std::string> RecentsStoreFixture::notifications() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller's vector stays fixed while later posts arrive.
  return notifications_;
}

void RecentsStoreFixture::clearNotifications() {
  std::lock_guard lock(mutex_);
  notifications_.clear();
}

std::vector<std::string> RecentsStoreFixture::listedIDs(const std::string& user, std::int64_t limit) {
  std::vector<std::string> ids;
  for (const auto& row : recents.list(user, limit)) ids.push_back(row.entityID);
  return ids;
}

}  // namespace quorlin::recents::testing
