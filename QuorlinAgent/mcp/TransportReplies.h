#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/JSONRPC.h"

namespace quorlin::mcp {

// The replies both transports send for a request the server does not answer in full: one read
// while the service stops, and one cut at the stop's bound. Each is a JSON-RPC error (-32603)
// with the request's id and a text of TransportTexts, unframed. Any thread.
namespace TransportReplies {

// The id a reply to `message` carries: its own, or the one a message that cannot be decoded
// still shows, else null. Nothing for a notification, which gets no reply.
std::optional<JSONRPCID> replyID(std::string_view message);

// The error reply to a request that was read after the stop began: nothing of it ran. Nothing for
// a notification.
std::optional<std::string> notRunWhileStopping(std::string_view message);

// The error reply to a request still running at the stop's bound, once its writes are ended:
// `stored` says whether a change of it was stored. Nothing for a notification, unless
// `answerNotifications` (an HTTP exchange is answered whatever it carried): its id is then null.
std::optional<std::string> cut(std::string_view message, bool stored, bool answerNotifications = false);

}  // namespace TransportReplies
}  // namespace quorlin::mcp
