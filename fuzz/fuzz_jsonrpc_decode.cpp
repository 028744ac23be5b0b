// The stream framing and the JSON-RPC decoder on arbitrary bytes, as the socket transport uses
// them: cut lines off the front until none is complete, decode each, and answer failures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"

using namespace quorlin::mcp;

namespace {

void decodeAndAnswer(std::string_view message) {
  try {
    JSONRPCRequest request = JSONRPCCodec::decodeRequest(message);
    if (!request.params.is_object()) std::abort();
    if (request.isNotification == request.id.has_value()) std::abort();
  } catch (const std::exception&) {
    try {
      JSONRPCCodec::encodeResponse(JSONRPCCodec::parseErrorResponse(quorlin::platform::describe(std::current_exception())));
    } catch (const quorlin::platform::Error&) {
      // A description that is no UTF-8 cannot be written; the transport then sends nothing.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  decodeAndAnswer(buffer);
  while (auto line = JSONRPCCodec::unframe(buffer)) {
    if (line->consumed == 0 || line->consumed > buffer.size() || line->body.empty()) std::abort();
    if (line->body.data() < buffer.data() || line->body.data() + line->body.size() > buffer.data() + buffer.size())
      std::abort();
    decodeAndAnswer(line->body);
    buffer.remove_prefix(line->consumed);
  }
  return 0;
}
