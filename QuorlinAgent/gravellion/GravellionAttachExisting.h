#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"

namespace quorlin::gravellion {

// Carries out gravellion_attach_existing: copies attachments that already hang on items of some
// list onto items of one of the user's sheets, on the web service's copy of that sheet, then
// takes the returned sheet over as this computer's copy so that the next upload does not write
// the older document over the copies. A sheet with local edits not yet uploaded is refused.
class GravellionAttachExisting {
 public:
  // The most sources one call attaches.
  static constexpr std::size_t kMostSources = 20;

  // A new item a source goes on: its category and name, each decoded and trimmed, must be there.
  struct NewItem {
    std::optional<std::string> category;
    std::optional<std::string> subcategory;
    std::optional<std::string> name;
    static mcp::ArgumentFields<NewItem> argumentFields();
  };
  // One attachment to copy. Its name is optional although clients are shown it as required; an
  // item id given as a whole number is its decimal text; a newItem of null is none.
  struct Source {
    std::optional<std::string> ref;
    std::optional<std::string> name;
    std::optional<std::string> itemId;
    mcp::Given<NewItem> newItem;
    static mcp::ArgumentFields<Source> argumentFields();
  };
  // The tool's arguments, every departure answered with the tool's own refusal: a sheet id given
  // as a whole number is its decimal text; each source is checked by its position.
  struct Arguments {
    std::optional<std::string> sheetId;
    std::vector<mcp::Given<Source>> sources;
    static mcp::ArgumentFields<Arguments> argumentFields();
  };

  GravellionAttachExisting(GravellionQueries queries, std::shared_ptr<const GravellionAttachmentClient> client);

  // The tool's arguments in, its result out. Argument errors are gravellionBadRequest errors,
  // reported before any database or network work; once the web service has copied, nothing
  // fails the call any more (a failed refresh only adds "note").
  Json run(const Arguments& arguments) const;

  // The sources checked and normalised, in order.
  static Json validatedSources(const std::vector<mcp::Given<Source>>& sources);
  // One source at `position` (counted from 1).
  static Json validatedSource(const mcp::Given<Source>& source, std::size_t position);
  // The sheet document of a reply sheet's "data": an object, or JSON text of one, holding a
  // "categories" array; nothing otherwise.
  static std::optional<Json> sheetDocument(const Json& value);

 private:
  GravellionQueries queries_;
  std::shared_ptr<const GravellionAttachmentClient> client_;
};

}  // namespace quorlin::gravellion
