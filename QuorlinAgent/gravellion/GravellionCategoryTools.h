#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that change one category of a sheet: gravellion_delete_category and
// gravellion_rename_category. A refusal is decided inside the edit's transaction and writes
// nothing: the sheet keeps its update time and is not uploaded for it.
class GravellionCategoryTools {
 public:
  // Both tools name their category by "categoryId" or "categoryName", each absent when not text.
  // gravellion_delete_category: "deleteItems" is true only for the JSON true.
  struct DeleteArguments {
    std::string sheetId;
    std::optional<std::string> categoryId;
    std::optional<std::string> categoryName;
    bool deleteItems = false;
    static mcp::ArgumentFields<DeleteArguments> argumentFields();
  };
  // gravellion_rename_category: a "newName" that is missing, not text or blank is answered with
  // the tool's own refusal.
  struct RenameArguments {
    std::string sheetId;
    std::optional<std::string> categoryId;
    std::optional<std::string> categoryName;
    std::optional<std::string> newName;
    static mcp::ArgumentFields<RenameArguments> argumentFields();
  };

  explicit GravellionCategoryTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json deleteCategory(const DeleteArguments& arguments) const;
  platform::Json renameCategory(const RenameArguments& arguments) const;

  // The position of the category named: by a non-empty id (first text "id" equal to it), else by
  // a non-empty name compared whole, entity-decoded, trimmed and ignoring case. Nothing when
  // neither finds one.
  static std::optional<std::size_t> matchCategory(const std::optional<std::string>& categoryID,
                                                  const std::optional<std::string>& categoryName,
                                                  const platform::Json& categories);

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
