#pragma once

#include <memory>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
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

}  // namespace quorlin::gravellion
