#include "QuorlinAgent/mcp/JSONRPC.h"

#include <cstring>

namespace quorlin::mcp {

using platform::Error;

std::string JSONRPCID::jsonText() const {
  switch (kind_) {
    case Kind::string:
      return platform::writeJson(Json(text_));
    case Kind::number:
      return text_;
    case Kind::null:
      return "null";
  }
  return "null";
}

namespace {

constexpr auto npos = std::string_view::npos;

constexpr const char* kNotAnObject = "not a JSON object";
constexpr const char* kMissingVersionOrMethod = "missing jsonrpc/method";
constexpr const char* kBadID = "id is not a string or a number";

// A walk over the top level of a message as bytes, for the one member the reader cannot give
// back as written: the id. It never descends: nested values are stepped over by counting
// brackets, so a message of any depth, or one whose strings are not UTF-8, costs one pass.
class TopLevelScan {
 public:
  explicit TopLevelScan(std::string_view bytes) : bytes_(bytes) {}

  // The text of the message's "id" member (the last one, as the reader keeps the last), or
  // nothing when the message has none or is not an object in its structure.
  std::optional<std::string_view> idText() {
    std::optional<std::string_view> found;
    bool whole = members(0, [&](std::string_view key, std::string_view value, bool) {
      if (isIDKey(key)) found = value;
    });
    return whole ? found : std::nullopt;
  }

  // The text of the plain (unescaped) string member `name` of the object at `start`, as far as
  // the bytes go; nothing when it is not there or not a plain string.
  std::optional<std::string_view> plainString(std::size_t start, std::string_view name) {
    std::optional<std::string_view> found;
    members(start, [&](std::string_view key, std::string_view value, bool ended) {
      if (ended && key.size() == name.size() + 2 && key.substr(1, name.size()) == name && value.size() >= 2 &&
          value.front() == '"' && value.find('\\') == npos)
        found = value.substr(1, value.size() - 2);
    });
    return found;
  }

  // Where the value of member `name` of the object at `start` begins, whether or not it ends
  // within the bytes; npos when it is not there.
  std::size_t memberStart(std::size_t start, std::string_view name) {
    std::size_t found = npos;
    members(start, [&](std::string_view key, std::string_view value, bool) {
      if (key.size() == name.size() + 2 && key.substr(1, name.size()) == name)
        found = static_cast<std::size_t>(value.data() - bytes_.data());
    });
    return found;
  }

 private:
  // Calls `seen` with each member's quoted key, value text and whether the value ended within the
  // bytes (else its text is the rest of them, and the walk stops), of the object at `start`, in
  // order; true when the object ends there and then the bytes.
  template <class Seen>
  bool members(std::size_t start, Seen&& seen) {
    std::size_t i = skipBlanks(start);
    if (!at(i, '{')) return false;
    i = skipBlanks(i + 1);
    if (at(i, '}')) return false;
    for (;;) {
      if (!at(i, '"')) return false;
      std::size_t keyEnd = endOfString(i);
      if (keyEnd == npos) return false;
      std::string_view key = bytes_.substr(i, keyEnd - i);
      i = skipBlanks(keyEnd);
      if (!at(i, ':')) return false;
      i = skipBlanks(i + 1);
      std::size_t valueEnd = endOfValue(i);
      if (valueEnd == npos) {
        seen(key, bytes_.substr(i), false);
        return false;
      }
      seen(key, bytes_.substr(i, valueEnd - i), true);
      i = skipBlanks(valueEnd);
      if (at(i, ',')) {
        i = skipBlanks(i + 1);
        continue;
      }
      return at(i, '}') && skipBlanks(i + 1) == bytes_.size();
    }
  }

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool at(std::size_t i, char c) const { return i < bytes_.size() && bytes_[i] == c; }

  std::size_t skipBlanks(std::size_t i) const {
    while (i < bytes_.size() && isBlank(bytes_[i])) ++i;
    return i;
  }

  // Just past the string whose quote is at i, or npos when it never ends.
  std::size_t endOfString(std::size_t i) const {
    std::size_t quote = npos;
    for (++i; i < bytes_.size();) {
      // The next quote is looked for again only once an escape has stepped over it.
      if (quote == npos || quote < i) quote = bytes_.find('"', i);
      if (quote == npos) return npos;
      std::size_t escape = bytes_.substr(0, quote).find('\\', i);
      if (escape == npos) return quote + 1;
      i = escape + 2;
    }
    return npos;
  }

  // Just past the value that starts at i, or npos when it never ends.
  std::size_t endOfValue(std::size_t i) const {
    if (i >= bytes_.size()) return npos;
    if (bytes_[i] == '"') return endOfString(i);
    if (bytes_[i] != '{' && bytes_[i] != '[') {
      std::size_t end = i;
      while (end < bytes_.size() && !isBlank(bytes_[end]) && !std::strchr(",}]", bytes_[end])) ++end;
      return end == i ? npos : end;
    }
    std::size_t depth = 0;
    for (; i < bytes_.size(); ++i) {
      char c = bytes_[i];
      if (c == '"') {
        i = endOfString(i);
        if (i == npos) return npos;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }

  // Whether a quoted key reads as "id"; one written with escapes is read by the JSON reader.
  static bool isIDKey(std::string_view quoted) {
    if (quoted == "\"id\"") return true;
    if (quoted.find('\\') == npos) return false;
    try {
      return platform::readJson("[" + std::string(quoted) + "]").at(0) == "id";
    } catch (const Error&) {
      return false;
    }
  }

  std::string_view bytes_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is one JSON number, by its grammar alone: a number too large for a double
// (1e999) is still an id to echo.
bool isJSONNumber(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The id that an "id" member's text stands for: a string, or a number as written; nothing for
// any other value and for text that is no JSON value.
std::optional<JSONRPCID> idFromText(std::string_view text) {
  if (isJSONNumber(text)) return JSONRPCID::numberText(std::string(text));
  if (text.empty() || text.front() != '"') return std::nullopt;
  try {
    Json wrapped = platform::readJson("[" + std::string(text) + "]");
    if (wrapped.size() == 1 && wrapped[0].is_string()) return JSONRPCID::string(wrapped[0].get<std::string>());
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The id of a message the reader accepted; nothing when it is neither a string nor a number.
std::optional<JSONRPCID> requestID(const Json& value, std::string_view bytes) {
  if (value.is_string()) return JSONRPCID::string(value.get<std::string>());
  if (!value.is_number()) return std::nullopt;
  // The reader keeps a number's value, not its text: the text comes from the message itself.
  if (auto text = TopLevelScan(bytes).idText(); text && isJSONNumber(*text))
    return JSONRPCID::numberText(std::string(*text));
  return JSONRPCID::numberText(platform::writeJson(value));  // not reached for an accepted message
}

// The id of a message the reader refused, when its top level still shows one.
JSONRPCID readableID(std::string_view bytes) {
  if (auto text = TopLevelScan(bytes).idText())
    if (auto id = idFromText(*text)) return *id;
  return JSONRPCID::null();
}

}  // namespace

namespace JSONRPCCodec {

std::optional<std::string> peekIDText(std::string_view bytes) {
  if (auto text = TopLevelScan(bytes).idText()) return std::string(*text);
  return std::nullopt;
}

std::optional<JSONRPCID> idOfText(std::string_view text) { return idFromText(text); }

JSONRPCRequest decodeRequest(std::string_view bytes) {
  Json message;
  try {
    message = platform::readJson(bytes, maximumDepth);
  } catch (const Error& e) {
    // Valid JSON that is a number, a text, true, false or null: a message, just not a request.
    if (e.code() == platform::JsonErrorCode::notObjectOrArray)
      throw JSONRPCDecodeError(JSONRPCErrorCode::invalidRequest, kNotAnObject, JSONRPCID::null());
    throw JSONRPCDecodeError(JSONRPCErrorCode::parseError, e.message(), readableID(bytes));
  }
  // A batch is an array: this agent answers one request per message.
  if (!message.is_object()) throw JSONRPCDecodeError(JSONRPCErrorCode::invalidRequest, kNotAnObject, JSONRPCID::null());

  std::optional<JSONRPCID> id;
  if (auto found = message.find("id"); found != message.end()) {
    id = requestID(*found, bytes);
    if (!id) throw JSONRPCDecodeError(JSONRPCErrorCode::invalidRequest, kBadID, JSONRPCID::null());
  }
  auto version = message.find("jsonrpc");
  auto method = message.find("method");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0" ||
      method == message.end() || !method->is_string())
    throw JSONRPCDecodeError(JSONRPCErrorCode::invalidRequest, kMissingVersionOrMethod, id.value_or(JSONRPCID::null()));

  Json params = Json::object();
  if (auto found = message.find("params"); found != message.end() && found->is_object()) params = std::move(*found);

  return JSONRPCRequest(std::move(id), method->get<std::string>(), std::move(params));
}

std::string encodeResponse(const JSONRPCResponse& response) {
  // The canonical writer's order of keys (error, id, jsonrpc, result), with the id put in as
  // the request wrote it: written from a value, 1e3 would come back as 1000.0 and -0 as 0.
  std::string out;
  // Room for the framing line feed too, so that the transport adds it without a copy.
  out.reserve((response.writtenResult ? response.writtenResult.text().size() : 0) + 64);
  out.push_back('{');
  if (response.error && !response.result && !response.writtenResult) {
    Json error = {{"code", response.error->code}, {"message", response.error->message}};
    if (response.error->data) error["data"] = *response.error->data;
    out += "\"error\":";
    out += platform::writeJson(error);
    out += ',';
  }
  out += "\"id\":";
  out += response.id.jsonText();
  out += ",\"jsonrpc\":\"2.0\"";
  if (response.writtenResult) {
    out += ",\"result\":";
    out += response.writtenResult.text();
  } else if (response.result) {
    out += ",\"result\":";
    out += platform::writeJson(*response.result);
  }
  out += '}';
  return out;
}

std::string encodeResponse(JSONRPCResponse&& response) {
  if (!response.writtenResult || !response.writtenResult.heldAlone()) return encodeResponse(response);
  std::string out = std::move(response.writtenResult).take();
  out.insert(0, "{\"id\":" + response.id.jsonText() + ",\"jsonrpc\":\"2.0\",\"result\":");
  out += '}';
  return out;
}

std::string requestKind(std::string_view message) {
  TopLevelScan scan(message.substr(0, kKindScanBytes));
  auto method = scan.plainString(0, "method");
  if (!method) return {};
  std::string kind(*method);
  if (kind != "tools/call") return kind;
  std::size_t params = scan.memberStart(0, "params");
  if (params == npos) return kind;
  if (auto name = scan.plainString(params, "name")) kind.append(" ").append(*name);
  return kind;
}

std::string frame(std::string_view bytes) {
  std::string framed;
  framed.reserve(bytes.size() + 1);
  framed.append(bytes);
  framed.push_back('\n');
  return framed;
}

std::optional<Line> unframe(std::string_view buffer) {
  std::size_t lineStart = 0;
  while (lineStart < buffer.size()) {
    const void* found = std::memchr(buffer.data() + lineStart, '\n', buffer.size() - lineStart);
    if (!found) return std::nullopt;
    auto p = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
    std::string_view line = buffer.substr(lineStart, p - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) return Line{line, p + 1};
    lineStart = p + 1;
  }
  return std::nullopt;
}

JSONRPCResponse parseErrorResponse(std::string message) {
  return JSONRPCResponse(JSONRPCID::null(),
                         JSONRPCError{JSONRPCErrorCode::parseError, std::move(message), std::nullopt});
}

JSONRPCResponse failureResponse(const std::exception_ptr& failure) {
  if (!failure) return parseErrorResponse("unknown error");
  try {
    std::rethrow_exception(failure);
  } catch (const JSONRPCDecodeError& e) {
    return JSONRPCResponse(e.id(), JSONRPCError{e.code(), e.message(), std::nullopt});
  } catch (...) {
    return parseErrorResponse(platform::describe(std::current_exception()));
  }
}

}  // namespace JSONRPCCodec
}  // namespace quorlin::mcp
