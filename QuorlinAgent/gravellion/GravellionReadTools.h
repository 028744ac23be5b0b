#pragma once

#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that read the local sheets table and never write it: gravellion_list_sheets,
// gravellion_get_sheet, gravellion_list_categories, gravellion_list_items. Only the listing
// looks at the caller; the others find a sheet by its local id, whoever owns it.
class GravellionReadTools {
 public:
  explicit GravellionReadTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  // Written from the rows: the answer carries the listing's text.
  mcp::ToolAnswer listSheets(const platform::Json& arguments, const mcp::Identity& caller) const;
  platform::Json getSheet(const platform::Json& arguments) const;
  platform::Json listCategories(const platform::Json& arguments) const;
  platform::Json listItems(const platform::Json& arguments) const;

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
