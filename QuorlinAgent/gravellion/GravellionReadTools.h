#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that read the local sheets table and never write it: gravellion_list_sheets,
// gravellion_get_sheet, gravellion_list_categories, gravellion_list_items. Only the listing
// looks at the caller; the others find a sheet by its local id, whoever owns it.
class GravellionReadTools {
 public:
  // A sheet named by its local id; an id of another type is refused, as it could only be "not
  // found" or an empty list.
  struct SheetArguments {
    std::string sheetId;
    static mcp::ArgumentFields<SheetArguments> argumentFields();
  };
  // A sheet and, when "categoryId" is text (the empty text included), the one category whose
  // items are listed; a "categoryId" of another type filters nothing.
  struct ItemsArguments {
    std::string sheetId;
    std::optional<std::string> categoryId;
    static mcp::ArgumentFields<ItemsArguments> argumentFields();
  };

  explicit GravellionReadTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  // Written from the rows: the answer carries the listing's text.
  mcp::ToolAnswer listSheets(const mcp::Identity& caller) const;
  mcp::ToolAnswer getSheet(const SheetArguments& arguments) const;
  platform::Json listCategories(const SheetArguments& arguments) const;
  platform::Json listItems(const ItemsArguments& arguments) const;

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
