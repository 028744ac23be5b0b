#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::gravellion {

// The four tools over the web service's attachments, in their order: gravellion_find_attachments,
// gravellion_read_attachment, gravellion_search_attachment_text, gravellion_attach_existing.
// The first three check and normalise their arguments and pass the reply on; the last copies
// attachments onto a sheet and refreshes this computer's copy of it.
std::vector<mcp::ToolDefinition> makeAttachmentTools(const GravellionQueries& queries,
                                                     const std::shared_ptr<GravellionAttachmentClient>& client);

// The result of gravellion_read_attachment for a reply: a picture (an "image" object with a
// non-empty "base64" text) becomes MCP content, one text item with the rest of the reply and one
// image item; any other reply is the result unchanged.
mcp::ToolAnswer attachmentReadResult(const Json& reply);

namespace GravellionAttachmentTools {

// The most pages one read sends, and the most refs one search takes.
inline constexpr std::size_t kMostPages = 8;
inline constexpr std::size_t kMostRefs = 20;

// gravellion_find_attachments. "query" missing or blank is the tool's own refusal. The other
// members are sent as given, not held to the enumerations or bounds clients are shown; those of
// another type are dropped, and so are list elements that are not text. The scope flags are true
// only for the JSON true.
struct FindArguments {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::vector<std::string>> types;
  std::optional<std::int64_t> limit;
  std::optional<std::string> shareLink;
  bool includeShared = false;
  bool includeCommunity = false;
  static mcp::ArgumentFields<FindArguments> argumentFields();
};

// gravellion_read_attachment. "ref" and "mode" missing or blank are the tool's own refusals; the
// mode is not compared with the enumeration; pages that are not whole numbers are dropped.
struct ReadArguments {
  std::optional<std::string> ref;
  std::optional<std::string> mode;
  std::optional<std::vector<std::int64_t>> pages;
  std::optional<std::string> query;
  static mcp::ArgumentFields<ReadArguments> argumentFields();
};

// gravellion_search_attachment_text. "refs" is checked by the tool: null or empty is none, and
// anything but a list of at most kMostRefs non-blank texts is refused with its own texts.
struct SearchArguments {
  std::optional<std::string> query;
  mcp::Given<std::vector<mcp::Given<std::string>>> refs;
  std::optional<std::string> nameQuery;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::int64_t> limit;
  bool includeShared = false;
  bool includeCommunity = false;
  static mcp::ArgumentFields<SearchArguments> argumentFields();
};

}  // namespace GravellionAttachmentTools

}  // namespace quorlin::gravellion
