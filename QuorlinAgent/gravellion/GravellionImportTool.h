#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/MemoryRelease.h"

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

  // One item of the payload. Whatever does not fit is dropped quietly, so that one odd item never
  // loses the list: members of another type count as absent ("name" as the empty text,
  // "checked" as false, "tags" holding anything but text as no tags); "qty" and "price" are kept
  // as they came; "quantity" and "webLinks" are read for clients that still send those names.
  struct Item {
    std::optional<std::string> id;
    std::string name;
    std::optional<Json> qty;
    std::optional<Json> price;
    bool checked = false;
    std::optional<std::string> notes;
    std::optional<Json> links;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> vendor;
    std::optional<std::string> location;
    std::optional<Json> quantity;
    std::optional<Json> webLinks;
    static mcp::ArgumentFields<Item> argumentFields();
  };
  // One category: a name that is not text is "Uncategorized"; "items" that is not an array of
  // objects gives no items.
  struct Category {
    std::optional<std::string> id;
    std::string name = "Uncategorized";
    std::vector<Item> items;
    static mcp::ArgumentFields<Category> argumentFields();
  };
  // The tool's arguments. "categories" must be there; when it is not an array of objects it
  // gives no categories. Any "mode" but the text "append" replaces.
  struct Arguments {
    std::optional<std::string> sheetId;
    std::optional<std::string> title;
    std::optional<std::string> mode;
    std::optional<std::string> request;
    std::optional<std::vector<Category>> categories;
    static mcp::ArgumentFields<Arguments> argumentFields();
  };

  // `releaseMemory` is told the size of the stored list once its archive task has let go of it:
  // that task runs on after the call's reply, and after the trim that follows a large call, so a
  // large list's pages would otherwise stay with the agent.
  explicit GravellionImportTool(GravellionQueries queries, RecordList recordList = {},
                                platform::ReleaseMemory releaseMemory = platform::releaseMemoryAfter);

  // The one tool, gravellion_import_sheet.
  std::vector<mcp::ToolDefinition> all() const;

  Json run(const Arguments& arguments, const mcp::Identity& caller) const;

  // Reference links from a client's "links" (or an item's "webLinks"): at most the first five
  // entries are looked at; each text or {url, title} with an http or https address gives one
  // {"id", "url", "title", "addedAt"}, all of one call dated `now`. Never fails.
  static Json webLinks(const Json& value, platform::Date now);
  // One entry; nothing when it gives no link.
  static std::optional<Json> webLink(const Json& entry, const std::string& addedAt);

  // A payload category or item in the form a stored document keeps it.
  static Json storedCategory(const Category& payloadCategory, platform::Date now);
  static Json storedItem(const Item& payloadItem, platform::Date now);

 private:
  GravellionQueries queries_;
  RecordList recordList_;
  platform::ReleaseMemory releaseMemory_;
};

}  // namespace quorlin::gravellion
