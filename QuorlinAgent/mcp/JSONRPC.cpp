#include "QuorlinAgent/mcp/JSONRPC.h"

#include <cstring>
#include <utility>

#include "QuorlinAgent/platform/JsonTopLevel.h"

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

// The id that an "id" member's text stands for: a string, read as the launcher reads it, or a
// number as written; nothing for any other value and for text that is no JSON value.
std::optional<JSONRPCID> idFromText(std::string_view text) {
  if (platform::isJsonNumberText(text)) return JSONRPCID::numberText(std::string(text));
  if (auto string = platform::JsonTopLevel::stringOfText(text)) return JSONRPCID::string(std::move(*string));
  return std::nullopt;
}

// The id of a message the reader accepted; nothing when it is neither a string nor a number.
std::optional<JSONRPCID> requestID(const Json& value, std::string_view bytes) {
  if (value.is_string()) return JSONRPCID::string(value.get<std::string>());
  if (!value.is_number()) return std::nullopt;
  // The reader keeps a number's value, not its text: the text comes from the message itself.
  if (auto text = platform::JsonTopLevel(bytes).idText(); text && platform::isJsonNumberText(*text))
    return JSONRPCID::numberText(std::string(*text));
  return JSONRPCID::numberText(platform::writeJson(value));  // not reached for an accepted message
}

// The id of a message the reader refused, when its top level still shows one.
JSONRPCID readableID(std::string_view bytes) {
  if (auto text = platform::JsonTopLevel(bytes).idText())
    if (auto id = idFromText(*text)) return *id;
  return JSONRPCID::null();
}

}  // namespace

namespace JSONRPCCodec {

std::optional<std::string> peekIDText(std::string_view bytes) {
  if (auto text = platform::JsonTopLevel(bytes).idText()) return std::string(*text);
  return std::nullopt;
}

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
  platform::JsonTopLevel scan(message.substr(0, kKindScanBytes));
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
