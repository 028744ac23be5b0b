#include "QuorlinAgent/mcp/JSONRPC.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::mcp {

using platform::Error;

JSONRPCID JSONRPCID::from(const Json* value) {
  if (!value) return null();
  if (value->is_string()) return string(value->get<std::string>());
  if (value->is_boolean()) return number(value->get<bool>() ? 1 : 0);
  // The JSON library counts unsigned numbers as integers too: look at them first.
  if (value->is_number_unsigned()) {
    // Beyond the 64-bit signed range: clamp, the design leaves the value open.
    auto u = value->get<std::uint64_t>();
    return number(u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(u));
  }
  if (value->is_number_integer()) return number(value->get<std::int64_t>());
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    if (std::isnan(d)) return number(0);
    if (d >= 9223372036854775807.0) return number(std::numeric_limits<std::int64_t>::max());
    if (d <= -9223372036854775808.0) return number(std::numeric_limits<std::int64_t>::min());
    return number(static_cast<std::int64_t>(d));
  }
  return null();
}

Json JSONRPCID::jsonValue() const {
  switch (kind()) {
    case Kind::string: return text();
    case Kind::number: return integer();
    case Kind::null: return nullptr;
  }
  return nullptr;
}

namespace JSONRPCCodec {

JSONRPCRequest decodeRequest(std::string_view bytes) {
  Json message = platform::readJson(bytes);
  if (!message.is_object())
    throw Error("JSONRPC", JSONRPCErrorCode::parseError, "not a JSON object");
  auto version = message.find("jsonrpc");
  auto method = message.find("method");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0" ||
      method == message.end() || !method->is_string())
    throw Error("JSONRPC", JSONRPCErrorCode::invalidRequest, "missing jsonrpc/method");

  std::optional<JSONRPCID> id;
  if (auto found = message.find("id"); found != message.end()) id = JSONRPCID::from(&*found);

  Json params = Json::object();
  if (auto found = message.find("params"); found != message.end() && found->is_object())
    params = std::move(*found);

  return JSONRPCRequest(std::move(id), method->get<std::string>(), std::move(params));
}

std::string encodeResponse(const JSONRPCResponse& response) {
  Json object = Json::object();
  object["jsonrpc"] = "2.0";
  object["id"] = response.id.jsonValue();
  if (response.result) {
    object["result"] = *response.result;
  } else if (response.error) {
    Json error = {{"code", response.error->code}, {"message", response.error->message}};
    if (response.error->data) error["data"] = *response.error->data;
    object["error"] = std::move(error);
  }
  return platform::writeJson(object);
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

}  // namespace JSONRPCCodec
}  // namespace quorlin::mcp
