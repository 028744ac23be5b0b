#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that create a sheet and edit single items: gravellion_create_sheet,
// gravellion_add_item, gravellion_update_item, gravellion_delete_item, gravellion_toggle_check.
// The item tools edit the document in place (GravellionSheetPayload::mutate) and find the sheet
// by its local id, whoever owns it; only create_sheet looks at the caller, for the owner.
class GravellionAuthoringTools {
 public:
  // gravellion_create_sheet: a title that is not text is "Untitled", a sheet id that is not
  // text a new UUID; the tool never fails for its arguments.
  struct CreateSheetArguments {
    std::string title = "Untitled";
    std::optional<std::string> sheetId;
    static mcp::ArgumentFields<CreateSheetArguments> argumentFields();
  };
  // gravellion_add_item. "qty" is copied into the item as it came, whatever its type; "links"
  // goes through the reference-link conversion, which drops what gives no link; the other
  // optional members count as absent when of another type.
  struct AddItemArguments {
    std::string sheetId;
    std::optional<std::string> categoryId;
    std::string categoryName = "Uncategorized";
    std::optional<std::string> itemId;
    std::string name;
    std::optional<platform::Json> qty;
    std::optional<std::string> notes;
    platform::Json links;
    static mcp::ArgumentFields<AddItemArguments> argumentFields();
  };
  // gravellion_update_item: "patch" must be an object, as anything else would change nothing.
  struct UpdateItemArguments {
    std::string sheetId;
    std::string itemId;
    platform::Json patch;
    static mcp::ArgumentFields<UpdateItemArguments> argumentFields();
  };
  // gravellion_delete_item and gravellion_toggle_check.
  struct ItemArguments {
    std::string sheetId;
    std::string itemId;
    static mcp::ArgumentFields<ItemArguments> argumentFields();
  };

  explicit GravellionAuthoringTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createSheet(const CreateSheetArguments& arguments, const mcp::Identity& caller) const;
  platform::Json addItem(const AddItemArguments& arguments) const;
  platform::Json updateItem(const UpdateItemArguments& arguments) const;
  platform::Json deleteItem(const ItemArguments& arguments) const;
  platform::Json toggleCheck(const ItemArguments& arguments) const;

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
