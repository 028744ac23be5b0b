/*
 * Reads appcast feeds. A transport fetches the bytes, and parse streams them through expat into
 * ItemsParser, which collects the raw fields of each <item> and stops the parser once `limit`
 * items have closed. The raw items are then validated into AppcastItems, and any item without a
 * decimal build or a short version is dropped. latest fetches one feed, tests its HTTP status and
 * returns the first valid item of a parse limited to one.
 */
#include "QuorlinAgent/apps/AppcastFeed.h"

#include <expat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::apps {
namespace {

constexpr std::size_t kMaxFeedBytes = 32 * 1024 * 1024;

// Texts are kept exactly as found; they are checked and converted only after parsing ends.
struct RawItem {
  std::optional<std::string> build, shortVersion, notesLink, enclosureURL, enclosureLength;
};

// The event handler of one parse.
struct ItemsParser {
  XML_Parser parser = nullptr;
  std::vector<RawItem> items;
  bool reachedLimit = false;
  // Counts raw items, valid or not. With limit 1, an invalid first item still stops the parse, and
  // parse then throws noItems.
  int limit = 1;
  // Set only between <item> and </item>, so release fields and enclosures outside an item are
  // ignored. A nested <item> start replaces the unfinished item.
  std::optional<RawItem> current;
  std::string buffer;
  // The parser is created without namespace processing, so names arrive with their prefix and
  // "quorlin:version" is compared as written.
  std::string versionName = std::string(kAppcastPrefix) + ":version";
  std::string shortVersionName = std::string(kAppcastPrefix) + ":shortVersionString";
  std::string notesName = std::string(kAppcastPrefix) + ":releaseNotesLink";

  void start(std::string_view name, const XML_Char** attributes) {
    if (name == "item") current = RawItem{};
    if (name == "enclosure" && current) {
      for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) {
        std::string_view key = attributes[i];
        if (key == "url") current->enclosureURL = attributes[i + 1];
        if (key == "length") current->enclosureLength = attributes[i + 1];
      }
    }
    // Every start tag clears the text, so for a leaf element the buffer holds exactly its text
    // when its end tag arrives.
    buffer.clear();
  }

  void end(std::string_view name) {
    if (!current) return;
    std::string text = platform::trimmedWhitespaceAndNewlines(buffer);
    if (name == versionName) current->build = text;
    else if (name == shortVersionName) current->shortVersion = text;
    else if (name == notesName) current->notesLink = text;
    else if (name == "item") {
      items.push_back(std::move(*current));
      current.reset();
      // A limit of 0 or less is met by the first item, so it acts as 1.
      if (static_cast<int>(items.size()) >= limit) {
        reachedLimit = true;
        // A stop that cannot be resumed makes XML_Parse report an error; reachedLimit is what lets
        // parse tell this stop apart from a malformed document.
        XML_StopParser(parser, XML_FALSE);
      }
    }
  }
};

// Forward expat's C callbacks to the ItemsParser passed as user data.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  static_cast<ItemsParser*>(data)->start(name, attributes);
}
void XMLCALL onEnd(void* data, const XML_Char* name) { static_cast<ItemsParser*>(data)->end(name); }
void XMLCALL onText(void* data, const XML_Char* text, int length) {
  static_cast<ItemsParser*>(data)->buffer.append(text, static_cast<std::size_t>(length));
}
// CDATA sections count as no text: their content never reaches the buffer.
void XMLCALL onCdataStart(void* data) {
  auto* items = static_cast<ItemsParser*>(data);
  XML_SetCharacterDataHandler(items->parser, nullptr);
}
void XMLCALL onCdataEnd(void* data) {
  auto* items = static_cast<ItemsParser*>(data);
  XML_SetCharacterDataHandler(items->parser, onText);
}
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  // An entity declaration could expand without bound: the document counts as malformed.
  XML_StopParser(static_cast<ItemsParser*>(data)->parser, XML_FALSE);
}

// A link must be non-empty URL text with a scheme. A failing link is dropped, but its item stays.
bool isLink(const std::string& text) {
  auto parts = platform::urlParts(text);
  return !text.empty() && platform::isURLText(text) && parts.scheme.has_value();
}

std::string fileContents(const std::string& url) {
  auto decoded = platform::percentDecoded(std::string_view(url).substr(std::string_view("file://").size()));
  if (!decoded) throw platform::Error(AppcastFeed::kErrorDomain, 1, "bad file address");
  std::ifstream in(*decoded, std::ios::binary);
  if (!in) throw platform::systemError("open " + *decoded, errno);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

const char* AppcastError::what() const noexcept {
  switch (kind) {
    case Kind::badStatus:
      return "appcast: bad status";
    case Kind::badXML:
      return "appcast: bad XML";
    case Kind::noItems:
      return "appcast: no items";
  }
  return "appcast";
}

FeedTransport AppcastFeed::defaultTransport() {
  return [send = platform::makeCurlSend()](const std::string& url) {
    if (platform::asciiLowercased(url.substr(0, 7)) == "file://") return FeedResponse{fileContents(url), std::nullopt};
    platform::HttpRequest request;
    request.url = url;
    request.maxResponseBytes = kMaxFeedBytes;
    auto response = send(request);
    return FeedResponse{std::move(response.body), response.status};
  };
}

AppcastItem AppcastFeed::latest(const std::string& url) const {
  auto response = transport_(url);
  // A file response has no status and skips this test.
  if (response.status && (*response.status < 200 || *response.status > 299))
    throw AppcastError(AppcastError::Kind::badStatus, *response.status);
  // front() is always valid here because parse throws noItems rather than returning an empty list.
  return parse(response.body, 1).front();
}

std::vector<AppcastItem> AppcastFeed::parse(std::string_view bytes, int limit) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       &XML_ParserFree);
  if (!parser) throw AppcastError(AppcastError::Kind::badXML);
  ItemsParser items;
  items.parser = parser.get();
  items.limit = limit;
  XML_SetUserData(parser.get(), &items);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetCdataSectionHandler(parser.get(), onCdataStart, onCdataEnd);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces so that a large feed never needs an int-sized length.
  constexpr std::size_t kPiece = 1 << 20;
  bool ok = true;
  std::size_t offset = 0;
  // The do-while feeds empty input once as final, which expat rejects, so it becomes badXML. Input
  // goes in 1 MiB pieces: 2.5 MiB is fed as 1, 1 and a final 0.5.
  do {
    auto piece = std::min(kPiece, bytes.size() - offset);
    bool last = offset + piece == bytes.size();
    if (XML_Parse(parser.get(), bytes.data() + offset, static_cast<int>(piece), last) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    offset += piece;
  } while (offset < bytes.size());
  // A failure after the limit was reached is the stop made at the limit. An entity declaration
  // stops the parser without setting reachedLimit, so it counts as badXML.
  if (!ok && !items.reachedLimit) throw AppcastError(AppcastError::Kind::badXML);

  std::vector<AppcastItem> accepted;
  for (auto& raw : items.items) {
    if (!raw.build || raw.build->empty() || !raw.shortVersion) continue;
    auto build = platform::decimalInteger(*raw.build);
    if (!build) continue;
    AppcastItem item;
    item.build = *build;
    item.shortVersion = *raw.shortVersion;
    if (raw.notesLink && isLink(*raw.notesLink)) item.releaseNotesLink = *raw.notesLink;
    if (raw.enclosureURL && isLink(*raw.enclosureURL)) item.enclosureURL = *raw.enclosureURL;
    // A length that is not a decimal integer leaves enclosureLength empty and keeps the item.
    if (raw.enclosureLength) item.enclosureLength = platform::decimalInteger(*raw.enclosureLength);
    accepted.push_back(std::move(item));
  }
  if (accepted.empty()) throw AppcastError(AppcastError::Kind::noItems);
  return accepted;
}

}  // namespace quorlin::apps
