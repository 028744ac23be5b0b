#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The tools that change one category of a sheet: gravellion_delete_category and
// gravellion_rename_category. A refusal is decided inside the edit's transaction and writes
// nothing: the sheet keeps its update time and is not uploaded for it.
class GravellionCategoryTools {
 public:
  explicit GravellionCategoryTools(GravellionQueries queries) : queries_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json deleteCategory(const platform::Json& arguments) const;
  platform::Json renameCategory(const platform::Json& arguments) const;

  // The position of the category the arguments name: by a non-empty "categoryId" (first text
  // id equal to it), else by a non-empty "categoryName" compared whole, entity-decoded, trimmed
  // and ignoring case. Nothing when neither finds one.
  static std::optional<std::size_t> matchCategory(const platform::Json& arguments, const platform::Json& categories);

 private:
  GravellionQueries queries_;
};

}  // namespace quorlin::gravellion
