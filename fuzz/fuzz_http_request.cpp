// The HTTP request parser on arbitrary bytes: it must neither crash nor read outside them, and
// what it accepts must be consistent with what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuorlinAgent/mcp/HTTPTransport.h"

using quorlin::mcp::HTTPTransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto request = HTTPTransport::parseRequest(bytes);
  if (request && request->body.size() > bytes.size()) std::abort();

  // Under small limits too, where every refusal path is reachable.
  auto inspection = HTTPTransport::inspectRequest(bytes, 64, 64);
  bool complete = inspection.status == HTTPTransport::RequestStatus::complete;
  if (complete != inspection.request.has_value()) std::abort();
  if (complete && !request) std::abort();  // within the limits it is a request without them too
  if (complete && inspection.request->body.size() > 64) std::abort();
  return 0;
}
