#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ArgumentRow.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"
#include "QuorlinAgent/lumtara/LumtaraVisionProviders.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "mcp/PermissiveToolCall.h"
#include "support/TemporaryFolder.h"

namespace quorlin::lumtara::testing {

using platform::Json;

inline constexpr const char* kCapital = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
inline constexpr const char* kSmall = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

platform::Date storeDate(const char* text);

// A store holding the Lumtara tables on every migration the agent runs for them.
store::AgentStore lumtaraStore(const std::filesystem::path& folder);

// A temporary store, queries with a clock the test moves and a record of the notifications
// posted, and the tool module over them (registered in its own registry) to call tools by name.
class LumtaraStoreFixture : public ::testing::Test {
 protected:
  LumtaraStoreFixture();

  std::vector<std::string> notifications();
  void clearNotifications();
  void put(const LumtaraProjectRow& row);
  // The stored data text of the row with exactly this id.
  std::string dataOf(const std::string& id);
  // A row of `owner` under `id` holding `document`, dated `now`.
  void putScene(const std::string& id, const Json& document, const std::string& owner = "owner");
  void eraseOwner(const std::string& owner);

  // Calls the module's tool `name` as `caller` would; throws what the handler throws.
  Json call(const std::string& name, const Json& arguments = Json::object(), const std::string& caller = "owner");

  // What a client of `caller` reads: the tool result's object, or the JSON-RPC error, of a
  // tools/call with these arguments (JSON null sends "arguments": null) through an MCP server
  // over the registry that lets every call run.
  quorlin::testing::ToolOutcome callOverWire(const std::string& name, const Json& arguments,
                                             const std::string& caller = "owner");

  // Each row over the wire, on a table holding only the owner's scene "S" with `seed`: its
  // result and stored keys, or its refusal with the table and the notifications untouched.
  void expectRows(const Json& seed, const std::vector<ArgumentRow>& rows);

  quorlin::testing::TemporaryFolder folder;
  store::AgentStore store;
  platform::Date now;
  std::mutex mutex;
  std::vector<std::string> posted;
  LumtaraQueries queries;
  std::shared_ptr<mcp::ToolRegistry> registry = std::make_shared<mcp::ToolRegistry>();
  std::shared_ptr<LumtaraVisionProviders> providers;

 private:
  void registerModule();

  std::map<std::string, mcp::ToolDefinition> tools_;
};

// The description of what a call throws; empty when it does not throw.
std::string failureOf(const std::function<void()>& call);

}  // namespace quorlin::lumtara::testing
