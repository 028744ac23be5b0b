/*
 * Builds the -32603 error replies for requests a stopping service did not fully answer, taking
 * each reply's id from the request's own text.
 */
#include "QuorlinAgent/mcp/TransportReplies.h"

#include "QuorlinAgent/mcp/TransportTexts.h"

namespace quorlin::mcp::TransportReplies {
namespace {

std::optional<std::string> errorReply(std::string_view message, std::string_view text, bool answerNotifications) {
  auto id = replyID(message);
  // Without an id the message is a notification and gets no reply unless the caller asks for one;
  // that reply then carries a null id.
  if (!id && !answerNotifications) return std::nullopt;
  return JSONRPCCodec::encodeResponse(JSONRPCResponse(
      id.value_or(JSONRPCID::null()), JSONRPCError{JSONRPCErrorCode::internalError, std::string(text), std::nullopt}));
}

}  // namespace

std::optional<JSONRPCID> replyID(std::string_view message) {
  try {
    JSONRPCRequest decoded = JSONRPCCodec::decodeRequest(message);
    return decoded.id;
  } catch (const JSONRPCDecodeError& e) {
    // A message that fails to decode may still show its id, which the decode error carries; any
    // other failure gives a null id.
    return e.id();
  } catch (...) {
    return JSONRPCID::null();
  }
}

std::optional<std::string> notRunWhileStopping(std::string_view message) {
  return errorReply(message, TransportTexts::notRunWhileStopping, false);
}

// The error never hides a change that is stored, nor tells of one that was not.
std::optional<std::string> cut(std::string_view message, bool stored, bool answerNotifications) {
  return errorReply(message, stored ? TransportTexts::cutAfterStoring : TransportTexts::cutBeforeStoring,
                    answerNotifications);
}

}  // namespace quorlin::mcp::TransportReplies
