/*
 * Builds a gravellion_import_sheet tools/call request as one newline-ended JSON-RPC line and sends
 * it through a signed-in agent's socket.
 */
#include "support/BigSheet.h"

#include "QuorlinAgent/platform/Json.h"
#include "support/SignedInAgent.h"

namespace quorlin::bench {

using platform::Json;

std::string importSheetLine(const std::string& sheetId, int items, const std::string& noteTail,
                            const std::string& title) {
  Json categories = Json::array();
  for (int i = 0; i < items; ++i) {
    // A new category opens at every hundredth item, so 250 items make three categories of 100, 100
    // and 50. qty cycles from 1 to 7.
    if (i % 100 == 0) categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
    categories.back()["items"].push_back({{"name", "Item " + std::to_string(i)},
                                          {"qty", i % 7 + 1},
                                          {"notes", "a note of some length for item " + std::to_string(i) + noteTail}});
  }
  Json import = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "gravellion_import_sheet"},
                   {"arguments", {{"sheetId", sheetId}, {"title", title}, {"categories", categories}}}}}};
  // The trailing newline ends the request; SignedInAgent::call reads the reply up to a newline.
  return import.dump() + "\n";
}

void importBigSheet(const SignedInAgent& agent, int items, const std::string& noteTail) {
  agent.call(importSheetLine("big", items, noteTail));
}

}  // namespace quorlin::bench
