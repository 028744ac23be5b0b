#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// The id of a request: a text, a 64-bit integer, or null ("no usable id").
class JSONRPCID {
 public:
  enum class Kind { string = 0, number = 1, null = 2 };

  static JSONRPCID string(std::string text) { return JSONRPCID(std::move(text)); }
  static JSONRPCID number(std::int64_t value) { return JSONRPCID(value); }
  static JSONRPCID null() { return JSONRPCID(); }

  // The id a message's "id" value stands for; never fails.
  static JSONRPCID from(const Json* value);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const std::string& text() const { return std::get<0>(value_); }
  std::int64_t integer() const { return std::get<1>(value_); }
  Json jsonValue() const;

  friend bool operator==(const JSONRPCID&, const JSONRPCID&) = default;

 private:
  explicit JSONRPCID(std::string text) : value_(std::move(text)) {}
  explicit JSONRPCID(std::int64_t value) : value_(value) {}
  JSONRPCID() : value_(std::monostate{}) {}

  std::variant<std::string, std::int64_t, std::monostate> value_;
};

struct JSONRPCRequest {
  JSONRPCRequest(std::optional<JSONRPCID> id, std::string method, Json params)
      : id(std::move(id)), method(std::move(method)), params(std::move(params)),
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

  JSONRPCID id;
  std::optional<Json> result;
  std::optional<JSONRPCError> error;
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

// The pure codec of the newline-delimited JSON-RPC stream.
namespace JSONRPCCodec {

// One message's bytes to a request; throws platform::Error (the reader's, or domain "JSONRPC"
// with -32700 "not a JSON object" or -32600 "missing jsonrpc/method").
JSONRPCRequest decodeRequest(std::string_view bytes);

// A response to the bytes of one JSON object, without a line feed; throws the writer's error.
std::string encodeResponse(const JSONRPCResponse& response);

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

}  // namespace JSONRPCCodec

}  // namespace quorlin::mcp
