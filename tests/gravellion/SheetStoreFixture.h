#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionSheetRow.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/TemporaryFolder.h"

namespace quorlin::gravellion::testing {

using platform::Date;
using platform::Json;

// A date from its store text, for readable fixtures.
Date storeDate(const char* text);

// A migrated store in a temporary folder, queries over it with a clock the test sets, and the
// store change notifications the queries posted.
class SheetStoreFixture : public ::testing::Test {
 protected:
  SheetStoreFixture();

  // The notification names posted so far, in order.
  std::vector<std::string> notifications();
  void clearNotifications();
  static std::string changedName(const std::string& owner) {
    return "com.quorlin.store.gravellion." + owner + ".changed";
  }

  // A sheet row with the given document, owned by "owner-1", created and updated at `now`.
  GravellionSheetRow sheetRow(const std::string& id, const std::string& data = R"({"categories":[]})");
  // The row as stored; fails the test when there is none.
  GravellionSheetRow stored(const std::string& id);
  // The stored document of the row.
  Json storedDocument(const std::string& id);

  // Calls the named tool of a module over `queries`, without web clients.
  Json call(const std::string& tool, const Json& arguments, const std::string& userID = "owner-1");
  // Calls it expecting a failure: the error's domain, code and message.
  struct Failure {
    std::string domain;
    long long code = 0;
    std::string message;
  };
  Failure callFailing(const std::string& tool, const Json& arguments);

  quorlin::testing::TemporaryFolder folder;
  store::AgentStore store;
  Date now = storeDate("2025-03-04 05:06:07.123");
  GravellionQueries queries;

 private:
  std::mutex mutex_;
  std::vector<std::string> notifications_;
};

}  // namespace quorlin::gravellion::testing
