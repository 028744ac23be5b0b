#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/WrittenResult.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/JsonRPCCancel.h"

namespace quorlin::mcp {

using platform::Json;

// The id of a request: a text, a number, or null (no usable id). A number keeps the text the
// request wrote ("1.7", "-0", "1e3", "18446744073709551616"), so the reply echoes it unchanged.
class JSONRPCID {
 public:
  enum class Kind { string, number, null };

  static JSONRPCID string(std::string text) { return JSONRPCID(Kind::string, std::move(text)); }
  // `jsonText` must be a JSON number as written in a message.
  static JSONRPCID numberText(std::string jsonText) { return JSONRPCID(Kind::number, std::move(jsonText)); }
  static JSONRPCID number(std::int64_t value) { return numberText(std::to_string(value)); }
  static JSONRPCID null() { return JSONRPCID(Kind::null, {}); }

  Kind kind() const { return kind_; }
  // The string's text, or the number's JSON text; empty for null.
  const std::string& text() const { return text_; }
  // The id as it goes on the wire; throws the writer's error for a string that is not UTF-8.
  std::string jsonText() const;

  friend bool operator==(const JSONRPCID&, const JSONRPCID&) = default;

 private:
  JSONRPCID(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

struct JSONRPCRequest {
  JSONRPCRequest(std::optional<JSONRPCID> id, std::string method, Json params)
      : id(std::move(id)),
        method(std::move(method)),
        params(std::move(params)),
        isNotification(!this->id.has_value()) {}

  std::optional<JSONRPCID> id;
  std::string method;
  Json params;  // always an object
  bool isNotification;
};

struct JSONRPCError {
  long long code;
  std::string message;
  std::optional<Json> data;  // an object when present
};

struct JSONRPCResponse {
  JSONRPCResponse(JSONRPCID id, Json result) : id(std::move(id)), result(std::move(result)) {}
  JSONRPCResponse(JSONRPCID id, JSONRPCError error) : id(std::move(id)), error(std::move(error)) {}
  // A result already written, shared by every reply that carries the same one (the tool list), or
  // written for this reply alone (a tool's result); encodeResponse puts it in as it stands.
  JSONRPCResponse(JSONRPCID id, WrittenResult writtenResult)
      : id(std::move(id)), writtenResult(std::move(writtenResult)) {}

  JSONRPCID id;
  std::optional<Json> result;
  std::optional<JSONRPCError> error;
  WrittenResult writtenResult;
};

namespace JSONRPCErrorCode {
inline constexpr long long parseError = -32700;
inline constexpr long long invalidRequest = -32600;
inline constexpr long long methodNotFound = -32601;
inline constexpr long long invalidParams = -32602;
inline constexpr long long internalError = -32603;
inline constexpr long long accessDenied = -32001;
inline constexpr long long toolNotFound = -32002;
}  // namespace JSONRPCErrorCode

// A message that cannot be answered as a request (domain kDomain): the error code and text of
// its reply, and the id the reply carries, null unless the message showed a usable one. The
// text never quotes the message.
class JSONRPCDecodeError : public platform::Error {
 public:
  static constexpr const char* kDomain = "JSONRPC";

  JSONRPCDecodeError(long long code, std::string message, JSONRPCID id)
      : Error(kDomain, code, std::move(message)), id_(std::move(id)) {}

  const JSONRPCID& id() const { return id_; }

 private:
  JSONRPCID id_;
};

// The pure codec of the newline-delimited JSON-RPC stream.
namespace JSONRPCCodec {

// How deep a message may nest, the message object counting as 1. Deeper ones are refused before
// anything is built from them.
inline constexpr std::size_t maximumDepth = platform::kJsonRPCMaximumDepth;

// One message's bytes to a request; throws JSONRPCDecodeError:
// - -32700 with the JSON reader's text for bytes that are not JSON (invalid UTF-8 included) or
//   nest deeper than maximumDepth, with the message's id when it can still be read;
// - -32600 "not a JSON object" for any other JSON value (a batch included), id null;
// - -32600 "missing jsonrpc/method" without "jsonrpc": "2.0" and a text "method", with the id
//   when it is a string or a number;
// - -32600 "id is not a string or a number", id null.
// An absent "id" makes a notification. Params that are not an object read as empty.
JSONRPCRequest decodeRequest(std::string_view bytes);

// A response to the bytes of one JSON object, without a line feed, keys in the canonical
// writer's order; throws the writer's error.
std::string encodeResponse(const JSONRPCResponse& response);
// The same, taking over a written result this response alone holds: the reply is written around
// it in place, so that a result of many megabytes is not held twice.
std::string encodeResponse(JSONRPCResponse&& response);

// The text of the "id" member the top level of a message's bytes shows, as written, found in one
// pass without building the message (so it costs little on a message of many megabytes); nothing
// when it has none or its top level is no object. Never throws but for memory.
std::optional<std::string> peekIDText(std::string_view bytes);

// What a request's reply is reckoned by: its method, and for a tool call the tool's name too
// ("tools/call gravellion_get_sheet"), read from the message's first kKindScanBytes without
// decoding it, so that a transport may name it before the request runs; empty when they are not
// there as plain strings. Never throws but for memory.
inline constexpr std::size_t kKindScanBytes = 4096;
std::string requestKind(std::string_view message);

// The bytes followed by one line feed.
std::string frame(std::string_view bytes);

struct Line {
  std::string_view body;  // a view into the buffer handed to unframe
  std::size_t consumed;
};
// The first non-empty line of the buffer, or nothing when no complete one is there yet.
std::optional<Line> unframe(std::string_view buffer);

// The reply a transport sends for a message it could not answer: id null, -32700, `message`.
JSONRPCResponse parseErrorResponse(std::string message);

// The reply to a message whose decoding, dispatch or encoding threw `failure`: a decode error's
// own code, text and id; for anything else, id null, -32700 and the failure's description.
JSONRPCResponse failureResponse(const std::exception_ptr& failure);

}  // namespace JSONRPCCodec

}  // namespace quorlin::mcp
