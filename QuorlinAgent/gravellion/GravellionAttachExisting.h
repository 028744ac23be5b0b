#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"

namespace quorlin::gravellion {

// Carries out gravellion_attach_existing: copies attachments that already hang on items of some
// list onto items of one of the user's sheets, on the web service's copy of that sheet, then
// takes the returned sheet over as this computer's copy so that the next upload does not write
// the older document over the copies. A sheet with local edits not yet uploaded is refused.
class GravellionAttachExisting {
 public:
  GravellionAttachExisting(GravellionQueries queries, std::shared_ptr<const GravellionAttachmentClient> client);

  // The tool's arguments in, its result out. Argument errors are gravellionBadRequest errors,
  // reported before any database or network work; once the web service has copied, nothing
  // fails the call any more (a failed refresh only adds "note").
  Json run(const Json& arguments) const;

  // The "sources" argument checked and normalised, in order.
  static Json validatedSources(const Json& value);
  // One source at `position` (counted from 1).
  static Json validatedSource(const Json& element, std::size_t position);
  // The sheet document of a reply sheet's "data": an object, or JSON text of one, holding a
  // "categories" array; nothing otherwise.
  static std::optional<Json> sheetDocument(const Json& value);

 private:
  GravellionQueries queries_;
  std::shared_ptr<const GravellionAttachmentClient> client_;
};

}  // namespace quorlin::gravellion
