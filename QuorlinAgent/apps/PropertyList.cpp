/*
 * Parses XML property lists with expat into PropertyListValue trees, and writes flat string
 * dictionaries back out. parsePropertyList feeds the whole text in one call. Expat's callbacks
 * drive a Builder that pushes a Frame for each element, collects character data in one buffer, and
 * on close attaches the finished value to its parent array or dictionary, or keeps it as the
 * single result. An unexpected element, placement or entity declaration sets failed and stops the
 * parser, and the result is then discarded.
 */
#include "QuorlinAgent/apps/PropertyList.h"

#include <expat.h>

#include <memory>

namespace quorlin::apps {
namespace {

using Kind = PropertyListValue::Kind;

// One open element: the value it builds and, inside a dictionary, the key waiting for its value.
struct Frame {
  std::string element;
  PropertyListValue value;
  // Set when a key closes and cleared when the next value is attached; start uses it to keep the
  // key, value, key order.
  std::optional<std::string> pendingKey;
};

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  // Character data since the last element start or end; one buffer serves all frames because text
  // elements hold no children.
  std::string buffer;
  bool insidePlist = false;
  bool failed = false;
  std::optional<PropertyListValue> result;

  void fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void attach(PropertyListValue value) {
    if (stack.empty()) {
      // Only one top-level value is allowed, and only inside <plist>.
      if (!insidePlist || result) return fail();
      result = std::move(value);
      return;
    }
    Frame& parent = stack.back();
    if (parent.value.kind == Kind::array) {
      parent.value.array.push_back(std::move(value));
    } else if (parent.value.kind == Kind::dictionary && parent.pendingKey) {
      parent.value.dictionary.push_back({std::move(*parent.pendingKey), std::move(value)});
      parent.pendingKey.reset();
    } else {
      fail();
    }
  }

  void start(const std::string& name) {
    // Clearing here drops the whitespace between elements, such as the tabs and newlines that
    // xmlPropertyList writes.
    buffer.clear();
    if (name == "plist") {
      if (insidePlist || !stack.empty()) return fail();
      insidePlist = true;
      return;
    }
    if (!insidePlist) return fail();
    Frame frame;
    frame.element = name;
    if (name == "dict") frame.value.kind = Kind::dictionary;
    else if (name == "array") frame.value.kind = Kind::array;
    else if (name == "string" || name == "key") frame.value.kind = Kind::string;
    else if (name == "integer") frame.value.kind = Kind::integer;
    else if (name == "real") frame.value.kind = Kind::real;
    else if (name == "date") frame.value.kind = Kind::date;
    else if (name == "data") frame.value.kind = Kind::data;
    else if (name == "true" || name == "false") {
      frame.value.kind = Kind::boolean;
      frame.value.boolean = name == "true";
    } else return fail();
    if (!stack.empty()) {
      auto parentKind = stack.back().value.kind;
      if (parentKind != Kind::array && parentKind != Kind::dictionary) return fail();
      // A dictionary alternates keys and values.
      if (parentKind == Kind::dictionary && ((name == "key") == stack.back().pendingKey.has_value())) return fail();
    } else if (name == "key") {
      return fail();
    }
    stack.push_back(std::move(frame));
  }

  void end(const std::string& name) {
    if (name == "plist") {
      insidePlist = false;
      return;
    }
    if (stack.empty()) return fail();
    Frame frame = std::move(stack.back());
    stack.pop_back();
    auto kind = frame.value.kind;
    if (kind == Kind::string || kind == Kind::integer || kind == Kind::real || kind == Kind::date || kind == Kind::data)
      frame.value.text = std::move(buffer);
    buffer.clear();
    if (kind == Kind::dictionary && frame.pendingKey) return fail();
    if (frame.element == "key") {
      // stack cannot be empty here, because a key is accepted only directly inside a dictionary.
      stack.back().pendingKey = std::move(frame.value.text);
      return;
    }
    attach(std::move(frame.value));
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) { static_cast<Builder*>(data)->start(name); }
void XMLCALL onEnd(void* data, const XML_Char* name) { static_cast<Builder*>(data)->end(name); }
void XMLCALL onText(void* data, const XML_Char* text, int length) {
  static_cast<Builder*>(data)->buffer.append(text, static_cast<std::size_t>(length));
}
// An entity declaration could expand without bound or point outside the file: refused.
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(data)->fail();
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (const auto& entry : dictionary)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

std::optional<std::string> PropertyListValue::stringValue(std::string_view key) const {
  const auto* value = find(key);
  // Only <string> values count; an <integer> or <true/> under the key gives nothing.
  if (!value || value->kind != Kind::string) return std::nullopt;
  return value->text;
}

std::optional<PropertyListValue> parsePropertyList(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return std::nullopt;
  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  // Parameter entities are never parsed, so an external DTD is not loaded.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the whole document, so truncated input fails.
  auto status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  // A well-formed document can still fail: a rejected element, or <plist/> with no value, which
  // leaves result empty.
  if (status != XML_STATUS_OK || builder.failed || !builder.result) return std::nullopt;
  return std::move(builder.result);
}

std::string xmlPropertyList(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // Pairs are written in the given order, duplicates included; escaped covers &, < and >, which is
  // enough inside element text.
  for (const auto& [key, value] : strings)
    out += "\t<key>" + escaped(key) + "</key>\n\t<string>" + escaped(value) + "</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace quorlin::apps
