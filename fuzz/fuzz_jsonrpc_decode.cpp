// The stream framing and the JSON-RPC decoder on arbitrary bytes, as the socket transport uses
// them: cut lines off the front until none is complete, decode each, and answer each. Every
// message gets a reply that can be written: a request's id comes back in it, a refusal carries
// the id it names, and its text never quotes the message. Deep nesting, texts that are not
// UTF-8 and lone surrogate escapes are in the seed corpus; every input is also tried as an
// argument just short of the nesting bound. The one reading of which request a line cancels,
// shared with the launcher, must agree with the decoder on every message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/JsonRPCCancel.h"

using namespace quorlin::mcp;

namespace {

bool isPrintableASCII(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void decodeAndAnswer(std::string_view message) {
  try {
    JSONRPCRequest request = JSONRPCCodec::decodeRequest(message);
    if (!request.params.is_object()) std::abort();
    if (request.isNotification == request.id.has_value()) std::abort();
    if (request.id && request.id->kind() == JSONRPCID::Kind::null) std::abort();
    // The reply to any request can be written, its id as the request wrote it.
    JSONRPCID id = request.id.value_or(JSONRPCID::null());
    std::string reply = JSONRPCCodec::encodeResponse(JSONRPCResponse(id, Json::object()));
    if (reply.find("\"id\":" + id.jsonText() + ",") == std::string::npos) std::abort();
    if (id.kind() == JSONRPCID::Kind::number && message.find(id.text()) == std::string_view::npos) std::abort();
  } catch (const JSONRPCDecodeError& refusal) {
    if (refusal.code() != JSONRPCErrorCode::parseError && refusal.code() != JSONRPCErrorCode::invalidRequest)
      std::abort();
    if (refusal.message().empty() || !isPrintableASCII(refusal.message())) std::abort();
    try {
      JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception()));
    } catch (...) {
      std::abort();  // a refusal that cannot be written leaves the client waiting
    }
  } catch (...) {
    std::abort();  // decoding fails only with its own error
  }
}

// What the decoder makes of a cancel: the match key of the request it names, for a notification
// of the cancel method whose params name one by a string or a number.
void cancelAgreesWithDecoding(std::string_view message) {
  namespace platform = quorlin::platform;
  std::optional<std::string> named;
  if (message.size() <= platform::kLongestCancel && message.find(platform::kCancelMethod) != std::string_view::npos) {
    try {
      JSONRPCRequest request = JSONRPCCodec::decodeRequest(message);
      auto requestID = request.params.find("requestId");
      if (request.isNotification && request.method == platform::kCancelMethod && requestID != request.params.end())
        named = platform::idMatchKeyOfValue(*requestID);
    } catch (const JSONRPCDecodeError&) {
    }
  }
  if (platform::cancelledRequestKey(message) != named) std::abort();
}

// The bytes as an argument a few levels short of the nesting bound, so that their own brackets
// decide whether the message crosses it, and the id after them must be found past any depth.
std::string nearTheBound(std::string_view bytes) {
  // The message and its params are two levels: an input of three crosses the bound.
  constexpr std::size_t kLevels = JSONRPCCodec::maximumDepth - 4;
  std::string message = R"({"jsonrpc":"2.0","method":"m","params":{"a":)";
  message.append(kLevels, '[').append(bytes).append(kLevels, ']');
  return message + R"(},"id":"near"})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  decodeAndAnswer(buffer);
  decodeAndAnswer(nearTheBound(buffer));
  while (auto line = JSONRPCCodec::unframe(buffer)) {
    if (line->consumed == 0 || line->consumed > buffer.size() || line->body.empty()) std::abort();
    if (line->body.data() < buffer.data() || line->body.data() + line->body.size() > buffer.data() + buffer.size())
      std::abort();
    decodeAndAnswer(line->body);
    cancelAgreesWithDecoding(line->body);
    buffer.remove_prefix(line->consumed);
  }
  return 0;
}
