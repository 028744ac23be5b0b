#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::gravellion {

// The two tools over the archive of lists the user generated before with AI, in their order:
// gravellion_search_ai_lists, gravellion_get_ai_list. They bound their arguments and return the
// web service's answers unchanged.
std::vector<mcp::ToolDefinition> makeAIListTools(const std::shared_ptr<GravellionAIListClient>& client);

namespace GravellionAIListTools {

// gravellion_search_ai_lists: a null "query" asks for the newest lists, one of another type than
// text is refused with the tool's own text; a whole-number "limit" is brought into 1 to 10.
struct SearchArguments {
  mcp::Given<std::string> query;
  std::optional<std::int64_t> limit;
  static mcp::ArgumentFields<SearchArguments> argumentFields();
};

// gravellion_get_ai_list: "id" a whole number or its decimal text, anything else refused with the
// tool's own text; a whole-number "maxItems" is brought into 1 to 150.
struct GetArguments {
  std::optional<std::string> id;
  std::optional<std::int64_t> maxItems;
  static mcp::ArgumentFields<GetArguments> argumentFields();
};

// The archive's form of an import's categories: names ("Uncategorized" for a non-text name) and
// the named items with their quantity, price and notes where those have the right type.
Json archiveCategories(const Json& categories);

// Posts one archive record. Never fails: a failure is logged as "gravellion: adding the list to
// the Archive failed: <description>", because the import it follows has already succeeded. The
// description's control characters are escaped as the diagnostic log escapes them
// (platform::escapedControlCharacters), so the line is one line whatever `log` writes to.
void recordInArchive(const Json& record, const GravellionAIListClient& client, const platform::LogFunction& log);

}  // namespace GravellionAIListTools
}  // namespace quorlin::gravellion
