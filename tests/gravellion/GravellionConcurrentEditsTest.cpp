#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

class GravellionConcurrentEditsTest : public SheetStoreFixture {};

// Sixteen clients add items to one sheet at the same moment; each edit must see the one before
// it, so every item lands.
TEST_F(GravellionConcurrentEditsTest, SixteenClientsAddingItemsToOneSheetLoseNothing) {
  constexpr int kClients = 16;
  constexpr int kItemsPerClient = 25;
  queries.upsert(sheetRow("shared", R"({"categories": [{"id": "c", "name": "All", "items": []}]})"));
  GravellionToolModule module(queries, nullptr, nullptr);
  mcp::ToolDefinition addItem;
  for (auto& tool : module.tools())
    if (tool.name == "gravellion_add_item") addItem = tool;

  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  clients.reserve(kClients);
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      try {
        for (int i = 0; i < kItemsPerClient; ++i) {
          std::string id = std::to_string(client) + "-" + std::to_string(i);
          addItem.handler({{"sheetId", "shared"}, {"categoryId", "c"}, {"itemId", id}, {"name", id}},
                          mcp::Identity{"client-" + std::to_string(client), std::nullopt});
        }
      } catch (const std::exception& error) {
        failures[client] = error.what();
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  Json document = storedDocument("shared");
  ASSERT_EQ(document["categories"].size(), 1u);
  std::set<std::string> ids;
  for (const auto& item : document["categories"][0]["items"]) ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kItemsPerClient));
  EXPECT_EQ(document["categories"][0]["items"].size(), static_cast<std::size_t>(kClients * kItemsPerClient));
  // Every edit got a time of its own, so the last one is the number of edits past the first.
  EXPECT_EQ(stored("shared").updatedAt, now + std::chrono::milliseconds(kClients * kItemsPerClient));
}

}  // namespace
}  // namespace quorlin::gravellion::testing
