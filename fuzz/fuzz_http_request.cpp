// The HTTP request parser and the head checks on arbitrary bytes: they must neither crash nor
// read outside them, what they accept must be consistent with what they were given, and a
// verdict reached on the first bytes of a connection must stand whatever bytes follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuorlinAgent/mcp/HTTPTransport.h"
#include "QuorlinAgent/net/HTTPRequestParser.h"

using quorlin::mcp::HTTPTransport;
using quorlin::net::HTTPRequestParser;
using Status = HTTPRequestParser::Status;

namespace {

constexpr std::size_t kLimit = 64;

void check(bool holds) {
  if (!holds) std::abort();
}

// The head checks the transport makes once a head is whole.
void inspectHead(const quorlin::net::HTTPRequest& head) {
  if (auto token = HTTPTransport::presentedBearer(head)) {
    std::string_view authorization = head.headers.at("authorization");
    check(authorization.ends_with(*token) && authorization.size() == token->size() + 7);
  }
  HTTPRequestParser::expectsContinue(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto request = HTTPRequestParser::parse(bytes);
  check(!request || request->body.size() <= bytes.size());

  // Under small limits too, where every refusal path is reachable.
  auto whole = HTTPRequestParser::inspect(bytes, kLimit, kLimit);
  bool complete = whole.status == Status::complete;
  bool headOnly = whole.status == Status::incomplete && whole.headBytes != 0;
  check(whole.request.has_value() == (complete || headOnly));
  check(whole.headBytes <= bytes.size() && whole.headBytes <= kLimit + 4);
  check(whole.request.has_value() == (whole.headBytes != 0));
  if (complete) {
    check(request.has_value());  // within the limits it is a request without them too
    check(whole.request->body.size() <= kLimit);
    check(whole.request->body == request->body && whole.request->headers == request->headers);
  }
  if (headOnly) check(whole.request->body.empty());
  if (whole.request) inspectHead(*whole.request);

  // The same connection, read so far: what it already decided, the rest cannot change.
  std::size_t cut = size == 0 ? 0 : data[0] % size;
  auto early = HTTPRequestParser::inspect(bytes.substr(0, cut), kLimit, kLimit);
  if (early.status != Status::incomplete) {
    check(whole.status == early.status);
    if (early.status == Status::complete) check(whole.request->body == early.request->body);
  }
  if (early.headBytes != 0) check(whole.headBytes == early.headBytes);
  return 0;
}
