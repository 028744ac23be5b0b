#pragma once

#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that create a sheet and edit single items: gravellion_create_sheet,
// gravellion_add_item, gravellion_update_item, gravellion_delete_item, gravellion_toggle_check.
// The item tools edit the document in place (GravellionSheetPayload::mutate) and find the sheet
// by its local id, whoever owns it; only create_sheet looks at the caller, for the owner.
class GravellionAuthoringTools {
 public:
  explicit GravellionAuthoringTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createSheet(const platform::Json& arguments, const mcp::Identity& caller) const;
  platform::Json addItem(const platform::Json& arguments) const;
  platform::Json updateItem(const platform::Json& arguments) const;
  platform::Json deleteItem(const platform::Json& arguments) const;
  platform::Json toggleCheck(const platform::Json& arguments) const;

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
