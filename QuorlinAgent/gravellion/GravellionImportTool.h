#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

// gravellion_import_sheet: lands a whole list in one call, as a new sheet, as the new contents
// of an existing sheet, or appended to one.
class GravellionImportTool {
 public:
  using Json = platform::Json;

  // Records an imported list in the person's archive. It receives {"name", "categories" (the
  // stored categories as imported), "prompt", "sheetId"}, runs in a task of its own that the
  // import does not wait for, and deals with its own failures. The tool module turns the
  // categories into the archive's shape when it wires this to the AI-list client.
  using RecordList = std::function<void(const Json& record)>;

  explicit GravellionImportTool(GravellionQueries queries, RecordList recordList = {});

  // The one tool, gravellion_import_sheet.
  std::vector<mcp::ToolDefinition> all() const;

  Json run(const Json& arguments, const mcp::Identity& caller) const;

  // Reference links from a client's "links" (or an item's "webLinks"): at most the first five
  // entries are looked at; each text or {url, title} with an http or https address gives one
  // {"id", "url", "title", "addedAt"}, all of one call dated `now`. Never fails.
  static Json webLinks(const Json& value, platform::Date now);
  // One entry; nothing when it gives no link.
  static std::optional<Json> webLink(const Json& entry, const std::string& addedAt);

  // A payload category or item in the form a stored document keeps it.
  static Json storedCategory(const Json& payloadCategory, platform::Date now);
  static Json storedItem(const Json& payloadItem, platform::Date now);

 private:
  GravellionQueries queries_;
  RecordList recordList_;
};

}  // namespace quorlin::gravellion
