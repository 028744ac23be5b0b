#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/TemporaryFolder.h"

namespace quorlin::recents::testing {

// A date from its store text, for readable fixtures.
platform::Date storeDate(const char* text);

// A store holding only the table recents, queries over it, and the names of the store change
// notifications the queries posted, in order.
class RecentsStoreFixture : public ::testing::Test {
 protected:
  RecentsStoreFixture();

  std::vector<std::string> notifications();
  void clearNotifications();
  static std::string channel(const std::string& user) { return "com.quorlin.store.recents." + user + ".changed"; }
  // The entity ids of list(user, limit), in order.
  std::vector<std::string> listedIDs(const std::string& user, std::int64_t limit = 100);

  quorlin::testing::TemporaryFolder folder;
  store::AgentStore store;
  RecentsQueries recents;

 private:
  std::mutex mutex_;
  std::vector<std::string> notifications_;
};

}  // namespace quorlin::recents::testing
