/*
 * Builds the JSON-RPC lines a test client writes to the agent: tools/call requests and
 * cancellation notifications. It also sends one call on a fresh socket connection and tallies the
 * titles a sheet stores. Chunk uses toolCallLine to pack many gravellion_add_item requests into
 * one newline-separated buffer.
 */
#include "e2e/Chunk.h"

#include <gtest/gtest.h>

#include "support/UnixLineClient.h"

namespace quorlin::e2e {

std::string toolCallLine(const std::string& id, const std::string& tool, const Json& arguments) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

std::string cancelLine(const std::string& id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "Request timed out"}}}}
      .dump();
}

Json callOnTheSocket(const TestHome& home, const std::string& tool, const Json& arguments) {
  auto client = quorlin::testing::UnixLineClient::connect(home.socketPath().string());
  // A failed connect or send gives null, the same as no reply.
  if (!client || !client->sendLine(toolCallLine("direct", tool, arguments))) return nullptr;
  auto line = client->readLine();
  // A reply that does not parse gives a discarded value rather than throwing.
  return line ? Json::parse(*line, nullptr, false) : Json();
}

std::map<std::string, int> storedTitles(const TestHome& home, const std::string& sheet) {
  Json reply = callOnTheSocket(home, "gravellion_list_items", {{"sheetId", sheet}});
  std::map<std::string, int> titles;
  auto text = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(text.is_string()) << reply;
  // The failure is already recorded, so an empty map is returned and the loop below is not run.
  if (!text.is_string()) return titles;
  Json listed = Json::parse(text.get<std::string>());
  // A title stored twice counts 2, so duplicate adds show up.
  for (const auto& item : listed["items"]) ++titles[item["name"].get<std::string>()];
  return titles;
}

Chunk::Chunk(std::string sheetID, int lines, std::size_t noteBytes) : sheet(std::move(sheetID)) {
  const std::string notes(noteBytes, 'n');
  for (int i = 0; i < lines; ++i) {
    std::string title = sheet + "-" + std::to_string(i);
    titles.push_back(title);
    arguments.push_back(
        {{"sheetId", sheet}, {"categoryId", "c"}, {"categoryName", "Chunk"}, {"name", title}, {"notes", notes}});
    // The id is the title, so each reply can be matched to its item.
    bytes += toolCallLine(title, "gravellion_add_item", arguments.back()) + "\n";
  }
}

}  // namespace quorlin::e2e
