#include "QuorlinAgent/gravellion/GravellionAttachmentTools.h"

#include <algorithm>
#include <set>

#include "QuorlinAgent/gravellion/GravellionAttachExisting.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::gravellion {
namespace {

constexpr std::size_t kMostPages = 8;
constexpr std::size_t kMostRefs = 20;

using mcp::arraySchema;
using mcp::booleanSchema;
using mcp::integerSchema;
using mcp::stringSchema;

Json kindsSchema() { return arraySchema(mcp::enumSchema({"own", "shared", "community", "featured", "share_link"})); }

Json findSchema() {
  return mcp::objectSchema({{"query", stringSchema(GravellionTexts::findQueryArgument)},
                            {"kinds", mcp::described(kindsSchema(), GravellionTexts::findKindsArgument)},
                            {"types", arraySchema(mcp::enumSchema({"pdf", "image", "doc", "text", "link", "other"}),
                                                  GravellionTexts::findTypesArgument)},
                            {"limit", integerSchema(1, 25, GravellionTexts::findLimitArgument)},
                            {"shareLink", stringSchema(GravellionTexts::shareLinkArgument)},
                            {"includeShared", booleanSchema(GravellionTexts::askSharedArgument)},
                            {"includeCommunity", booleanSchema(GravellionTexts::askCommunityArgument)}},
                           {"query"});
}

Json readSchema() {
  return mcp::objectSchema(
      {{"ref", stringSchema(GravellionTexts::refFromFindArgument)},
       {"mode", mcp::enumSchema({"outline", "search", "pages", "image"})},
       {"pages", arraySchema(integerSchema(1), GravellionTexts::readPagesArgument, std::nullopt, kMostPages)},
       {"query", stringSchema(GravellionTexts::readQueryArgument)}},
      {"ref", "mode"});
}

Json searchSchema() {
  return mcp::objectSchema(
      {{"query", stringSchema(GravellionTexts::searchQueryArgument)},
       {"refs", arraySchema(stringSchema(), GravellionTexts::searchRefsArgument, std::nullopt, kMostRefs)},
       {"nameQuery", stringSchema(GravellionTexts::searchNameQueryArgument)},
       {"kinds", kindsSchema()},
       {"limit", integerSchema(1, 10, GravellionTexts::searchLimitArgument)},
       {"includeShared", booleanSchema(GravellionTexts::askSharedArgument)},
       {"includeCommunity", booleanSchema(GravellionTexts::askCommunityArgument)}},
      {"query"});
}

Json attachSchema() {
  Json newItem = mcp::objectSchema({{"category", stringSchema(GravellionTexts::newItemCategoryArgument)},
                                    {"subcategory", stringSchema(GravellionTexts::newItemSubcategoryArgument)},
                                    {"name", stringSchema(GravellionTexts::newItemNameArgument)}},
                                   {"category", "name"});
  Json source = mcp::objectSchema({{"ref", stringSchema(GravellionTexts::refFromFindArgument)},
                                   {"name", stringSchema(GravellionTexts::sourceNameArgument)},
                                   {"itemId", stringSchema(GravellionTexts::sourceItemIDArgument)},
                                   {"newItem", std::move(newItem)}},
                                  {"ref", "name"});
  return mcp::objectSchema({{"sheetId", stringSchema(GravellionTexts::attachSheetIDArgument)},
                            {"sources", arraySchema(std::move(source), GravellionTexts::attachSourcesArgument, 1, 20)}},
                           {"sheetId", "sources"});
}

Json findRequest(const Json& arguments) {
  Json request = {{"query", mcp::requiredTextArgument(arguments, "query", kErrorDomain, decodedEntities)}};
  if (auto kinds = mcp::stringListArgument(mcp::argumentValue(arguments, "kinds"))) request["kinds"] = *kinds;
  if (auto types = mcp::stringListArgument(mcp::argumentValue(arguments, "types"))) request["types"] = *types;
  if (auto limit = mcp::intArgument(mcp::argumentValue(arguments, "limit"))) request["limit"] = *limit;
  if (auto shareLink = mcp::textArgument(arguments, "shareLink", decodedEntities)) request["shareLink"] = *shareLink;
  addScopeFlags(arguments, request);
  return request;
}

// Each page once, first occurrence kept, at most eight.
std::vector<std::int64_t> distinctPages(const std::vector<std::int64_t>& pages) {
  std::vector<std::int64_t> kept;
  std::set<std::int64_t> seen;
  for (auto page : pages) {
    if (kept.size() == kMostPages) break;
    if (seen.insert(page).second) kept.push_back(page);
  }
  return kept;
}

Json readRequest(const Json& arguments) {
  Json request = {{"ref", mcp::requiredTextArgument(arguments, "ref", kErrorDomain)},
                  {"mode", mcp::requiredTextArgument(arguments, "mode", kErrorDomain, decodedEntities)}};
  if (auto pages = mcp::intListArgument(mcp::argumentValue(arguments, "pages")))
    request["pages"] = distinctPages(*pages);
  if (auto query = mcp::textArgument(arguments, "query", decodedEntities)) request["query"] = *query;
  return request;
}

std::optional<std::vector<std::string>> searchRefs(const Json& arguments) {
  const Json& refs = mcp::argumentValue(arguments, "refs");
  if (refs.is_null() || (refs.is_array() && refs.empty())) return std::nullopt;
  if (!refs.is_array()) throw gravellionBadRequest(GravellionTexts::badRefs);
  auto texts = mcp::stringListArgument(refs);
  if (!texts || texts->size() != refs.size()) throw gravellionBadRequest(GravellionTexts::badRefs);
  if (texts->size() > kMostRefs) throw gravellionBadRequest(GravellionTexts::tooManyRefs);
  return texts;
}

Json searchRequest(const Json& arguments) {
  Json request = {{"query", mcp::requiredTextArgument(arguments, "query", kErrorDomain, decodedEntities)}};
  if (auto refs = searchRefs(arguments)) request["refs"] = *refs;
  Json scope = Json::object();
  if (auto nameQuery = mcp::textArgument(arguments, "nameQuery", decodedEntities)) scope["nameQuery"] = *nameQuery;
  if (auto kinds = mcp::stringListArgument(mcp::argumentValue(arguments, "kinds"))) scope["kinds"] = *kinds;
  if (!scope.empty()) request["scope"] = std::move(scope);
  if (auto limit = mcp::intArgument(mcp::argumentValue(arguments, "limit"))) request["limit"] = *limit;
  addScopeFlags(arguments, request);
  return request;
}

mcp::ToolDefinition tool(std::string name, std::string description, Json schema, mcp::ToolDefinition::Handler handler) {
  mcp::ToolDefinition definition;
  definition.name = std::move(name);
  definition.description = std::move(description);
  definition.inputSchema = std::move(schema);
  definition.handler = std::move(handler);
  return definition;
}

}  // namespace

mcp::ToolAnswer attachmentReadResult(const Json& reply) {
  auto image = reply.find("image");
  if (image == reply.end() || !image->is_object()) return reply;
  auto base64 = image->find("base64");
  if (base64 == image->end() || !base64->is_string() || base64->get_ref<const std::string&>().empty()) return reply;

  Json rest = reply;
  rest.erase("image");
  std::string restText;
  try {
    restText = platform::writeJson(rest);
  } catch (const platform::Error&) {
    restText = "{}";
  }
  auto mimeType = image->find("mimeType");
  Json mediaType = mimeType != image->end() && mimeType->is_string() ? *mimeType : Json("image/jpeg");
  return mcp::ToolAnswer::content(Json::array({Json{{"type", "text"}, {"text", restText}},
                                               Json{{"type", "image"}, {"data", *base64}, {"mimeType", mediaType}}}));
}

std::vector<mcp::ToolDefinition> makeAttachmentTools(const GravellionQueries& queries,
                                                     const std::shared_ptr<GravellionAttachmentClient>& client) {
  std::vector<mcp::ToolDefinition> tools;
  tools.push_back(
      tool("gravellion_find_attachments", GravellionTexts::findAttachmentsDescription, findSchema(),
           [client](const Json& arguments, const mcp::Identity&) { return client->find(findRequest(arguments)); }));
  tools.push_back(tool("gravellion_read_attachment", GravellionTexts::readAttachmentDescription, readSchema(),
                       [client](const Json& arguments, const mcp::Identity&) {
                         return attachmentReadResult(client->read(readRequest(arguments)));
                       }));
  tools.push_back(
      tool("gravellion_search_attachment_text", GravellionTexts::searchAttachmentTextDescription, searchSchema(),
           [client](const Json& arguments, const mcp::Identity&) { return client->search(searchRequest(arguments)); }));
  tools.push_back(tool("gravellion_attach_existing", GravellionTexts::attachExistingDescription, attachSchema(),
                       [queries, client](const Json& arguments, const mcp::Identity&) {
                         return GravellionAttachExisting(queries, client).run(arguments);
                       }));
  return tools;
}

}  // namespace quorlin::gravellion
