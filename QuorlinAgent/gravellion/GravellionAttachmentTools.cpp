/*
 * Builds the four attachment tools. Each of the first three turns its arguments into a request
 * object for one endpoint and returns the client's reply, while the last hands its arguments to
 * GravellionAttachExisting. The argumentFields functions give each argument the schema clients are
 * shown and how a value of the wrong type is read. The request builders then refuse missing
 * required texts with gravellionBadRequest; because a request is built before the client is
 * called, no network work happens on a refusal. A read reply carrying a picture is split into text
 * and image content by attachmentReadResult. Each tool lambda holds its own copy of the shared
 * client pointer.
 */
#include "QuorlinAgent/gravellion/GravellionAttachmentTools.h"

#include <algorithm>
#include <set>

#include "QuorlinAgent/gravellion/GravellionAttachExisting.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"

namespace quorlin::gravellion {
namespace {

using namespace GravellionAttachmentTools;

// Each page once, first occurrence kept, at most kMostPages.
std::vector<std::int64_t> distinctPages(const std::vector<std::int64_t>& pages) {
  // The limit counts kept pages, not given ones, and duplicates never count. [2, 2, 5] becomes [2,
  // 5], and ten distinct pages keep the first eight.
  std::vector<std::int64_t> kept;
  std::set<std::int64_t> seen;
  for (auto page : pages) {
    if (kept.size() == kMostPages) break;
    if (seen.insert(page).second) kept.push_back(page);
  }
  return kept;
}

std::string requiredText(const std::optional<std::string>& text, const char* name, bool decode) {
  // usableText decides what counts as usable; with nothing usable the refusal reads "<name> is
  // required.".
  auto usable = usableText(text, decode);
  if (!usable) throw gravellionBadRequest(std::string(name) + " is required.");
  return *usable;
}

Json findRequest(const FindArguments& arguments) {
  // The query is decoded before it is sent.
  Json request = {{"query", requiredText(arguments.query, "query", true)}};
  if (auto kinds = usableTexts(arguments.kinds)) request["kinds"] = *kinds;
  if (auto types = usableTexts(arguments.types)) request["types"] = *types;
  // The limit is sent as given; the schema's 1 to 25 bounds are not enforced here.
  if (arguments.limit) request["limit"] = *arguments.limit;
  if (auto shareLink = usableText(arguments.shareLink, true)) request["shareLink"] = *shareLink;
  addScopeFlags(arguments.includeShared, arguments.includeCommunity, request);
  return request;
}

Json readRequest(const ReadArguments& arguments) {
  // "ref" is passed through undecoded while "mode" is decoded. The mode is not checked against its
  // enumeration.
  Json request = {{"ref", requiredText(arguments.ref, "ref", false)},
                  {"mode", requiredText(arguments.mode, "mode", true)}};
  // An empty pages list sends no "pages" member at all.
  if (arguments.pages && !arguments.pages->empty()) request["pages"] = distinctPages(*arguments.pages);
  if (auto query = usableText(arguments.query, true)) request["query"] = *query;
  return request;
}

std::optional<std::vector<std::string>> searchRefs(const mcp::Given<std::vector<mcp::Given<std::string>>>& refs) {
  // An absent "refs" means none, a given null is refused, and an empty list means none.
  if (!refs.given) return std::nullopt;
  if (!refs.value) throw gravellionBadRequest(GravellionTexts::badRefs);
  if (refs.value->empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& ref : *refs.value) {
    // One null or blank element refuses the whole list.
    auto text = ref.value ? usableText(ref.value, false) : std::nullopt;
    if (!text) throw gravellionBadRequest(GravellionTexts::badRefs);
    texts.push_back(std::move(*text));
  }
  // The count is checked only after every element, so a bad element is reported ahead of too many
  // refs. 21 good refs get tooManyRefs.
  if (texts.size() > kMostRefs) throw gravellionBadRequest(GravellionTexts::tooManyRefs(kMostRefs));
  return texts;
}

Json searchRequest(const SearchArguments& arguments) {
  Json request = {{"query", requiredText(arguments.query, "query", true)}};
  if (auto refs = searchRefs(arguments.refs)) request["refs"] = *refs;
  // "nameQuery" and "kinds" go into a nested "scope", which is left out when neither is usable.
  Json scope = Json::object();
  if (auto nameQuery = usableText(arguments.nameQuery, true)) scope["nameQuery"] = *nameQuery;
  if (auto kinds = usableTexts(arguments.kinds)) scope["kinds"] = *kinds;
  if (!scope.empty()) request["scope"] = std::move(scope);
  if (arguments.limit) request["limit"] = *arguments.limit;
  addScopeFlags(arguments.includeShared, arguments.includeCommunity, request);
  return request;
}

Json kindsSchema() {
  // Shared by find and search; search shows it without a description.
  return mcp::arraySchema(mcp::enumSchema({"own", "shared", "community", "featured", "share_link"}));
}

}  // namespace

mcp::ToolAnswer attachmentReadResult(const Json& reply) {
  // Any reply without an "image" object holding non-empty base64 text passes through unchanged.
  auto image = reply.find("image");
  if (image == reply.end() || !image->is_object()) return reply;
  auto base64 = image->find("base64");
  if (base64 == image->end() || !base64->is_string() || base64->get_ref<const std::string&>().empty()) return reply;

  // The text item is the reply minus "image". If writing it fails, the text becomes "{}" and the
  // picture is still returned.
  Json rest = reply;
  rest.erase("image");
  std::string restText;
  try {
    restText = platform::writeJson(rest);
  } catch (const platform::Error&) {
    restText = "{}";
  }
  auto mimeType = image->find("mimeType");
  // A missing or non-text "mimeType" becomes image/jpeg.
  Json mediaType = mimeType != image->end() && mimeType->is_string() ? *mimeType : Json("image/jpeg");
  return mcp::ToolAnswer::content(Json::array({Json{{"type", "text"}, {"text", restText}},
                                               Json{{"type", "image"}, {"data", *base64}, {"mimeType", mediaType}}}));
}

namespace GravellionAttachmentTools {

mcp::ArgumentFields<FindArguments> FindArguments::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  using Arguments = FindArguments;
  // With requiredByTool, a missing query is refused by requiredText rather than by the field
  // reader. With droppedWhenOtherType, a non-text query counts as missing.
  return {
      mcp::field(&Arguments::query, "query", stringSchema(GravellionTexts::findQueryArgument))
          .requiredByTool()
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::kinds, "kinds", mcp::described(kindsSchema(), GravellionTexts::findKindsArgument))
          .reading(elementsOfOtherTypeDropped),
      mcp::field(&Arguments::types, "types",
                 mcp::arraySchema(mcp::enumSchema({"pdf", "image", "doc", "text", "link", "other"}),
                                  GravellionTexts::findTypesArgument))
          .reading(elementsOfOtherTypeDropped),
      mcp::field(&Arguments::limit, "limit", mcp::integerSchema(1, 25, GravellionTexts::findLimitArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::shareLink, "shareLink", stringSchema(GravellionTexts::shareLinkArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::includeShared, "includeShared", mcp::booleanSchema(GravellionTexts::askSharedArgument))
          .reading(elseDefault),
      mcp::field(&Arguments::includeCommunity, "includeCommunity",
                 mcp::booleanSchema(GravellionTexts::askCommunityArgument))
          .reading(elseDefault),
  };
}

mcp::ArgumentFields<ReadArguments> ReadArguments::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  using Arguments = ReadArguments;
  return {
      mcp::field(&Arguments::ref, "ref", stringSchema(GravellionTexts::refFromFindArgument))
          .requiredByTool()
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::mode, "mode", mcp::enumSchema({"outline", "search", "pages", "image"}))
          .requiredByTool()
          .reading(anyEnumerationValue),
      mcp::field(&Arguments::pages, "pages",
                 mcp::arraySchema(mcp::integerSchema(1), GravellionTexts::readPagesArgument, std::nullopt,
                                  static_cast<std::int64_t>(kMostPages)))
          .reading(elementsOfOtherTypeDropped),
      mcp::field(&Arguments::query, "query", stringSchema(GravellionTexts::readQueryArgument))
          .reading(droppedWhenOtherType),
  };
}

mcp::ArgumentFields<SearchArguments> SearchArguments::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  using Arguments = SearchArguments;
  return {
      mcp::field(&Arguments::query, "query", stringSchema(GravellionTexts::searchQueryArgument))
          .requiredByTool()
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::refs, "refs",
                 mcp::arraySchema(stringSchema(), GravellionTexts::searchRefsArgument, std::nullopt,
                                  static_cast<std::int64_t>(kMostRefs)))
          .reading(checkedByTool),
      mcp::field(&Arguments::nameQuery, "nameQuery", stringSchema(GravellionTexts::searchNameQueryArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::kinds, "kinds", kindsSchema()).reading(elementsOfOtherTypeDropped),
      mcp::field(&Arguments::limit, "limit", mcp::integerSchema(1, 10, GravellionTexts::searchLimitArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::includeShared, "includeShared", mcp::booleanSchema(GravellionTexts::askSharedArgument))
          .reading(elseDefault),
      mcp::field(&Arguments::includeCommunity, "includeCommunity",
                 mcp::booleanSchema(GravellionTexts::askCommunityArgument))
          .reading(elseDefault),
  };
}

}  // namespace GravellionAttachmentTools

std::vector<mcp::ToolDefinition> makeAttachmentTools(const GravellionQueries& queries,
                                                     const std::shared_ptr<GravellionAttachmentClient>& client) {
  using Attach = GravellionAttachExisting;
  return {
      mcp::declareTool<FindArguments>("gravellion_find_attachments", GravellionTexts::findAttachmentsDescription,
                                      [client](const FindArguments& arguments, const mcp::Identity&) {
                                        return client->find(findRequest(arguments));
                                      }),
      mcp::declareTool<ReadArguments>("gravellion_read_attachment", GravellionTexts::readAttachmentDescription,
                                      [client](const ReadArguments& arguments, const mcp::Identity&) {
                                        return attachmentReadResult(client->read(readRequest(arguments)));
                                      }),
      mcp::declareTool<SearchArguments>("gravellion_search_attachment_text",
                                        GravellionTexts::searchAttachmentTextDescription,
                                        [client](const SearchArguments& arguments, const mcp::Identity&) {
                                          return client->search(searchRequest(arguments));
                                        }),
      mcp::declareTool<Attach::Arguments>("gravellion_attach_existing", GravellionTexts::attachExistingDescription,
                                          [queries, client](const Attach::Arguments& arguments, const mcp::Identity&) {
                                            // A fresh GravellionAttachExisting is built for each
                                            // call from the captured queries and client.
                                            return Attach(queries, client).run(arguments);
                                          }),
  };
}

}  // namespace quorlin::gravellion
