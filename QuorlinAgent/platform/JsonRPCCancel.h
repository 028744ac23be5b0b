#pragma once

// Which request a client's line cancels. The agent's socket transport drops the call a cancel
// names, and quorlin-mcp-launcher takes a held call out and stops owing its answer, by this one
// reading, so that the launcher holds back and owes exactly what the agent runs and answers. The
// launcher includes this header without linking anything of the agent (see JsonTextCheck.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/JsonTextCheck.h"
#include "QuorlinAgent/platform/JsonTopLevel.h"

namespace quorlin::platform {

// How deep a JSON-RPC message may nest, the message object counting as 1: deeper ones are
// refused before anything is built from them.
inline constexpr std::size_t kJsonRPCMaximumDepth = 256;

inline constexpr std::string_view kCancelMethod = "notifications/cancelled";
// A cancel is a few dozen bytes and its reason a sentence; a line this long is something else,
// and is not read for one.
inline constexpr std::size_t kLongestCancel = 64 * 1024;

// The match key (idMatchKeyOfValue) of the request a line cancels: the line reads as a JSON-RPC
// notification, as the agent reads a request (platform::readJson's repairs and bounds, nesting
// within kJsonRPCMaximumDepth, "jsonrpc" "2.0", no "id"), its "method" is kCancelMethod and its
// "params" object names a "requestId" that is a string or a number; nothing for any other line.
// Only lines holding the method's name as it stands, within kLongestCancel, are read at all.
inline std::optional<std::string> cancelledRequestKey(std::string_view line) {
  if (line.size() > kLongestCancel || line.find(kCancelMethod) == std::string_view::npos) return std::nullopt;
  auto message = tryReadJson(line, kJsonRPCMaximumDepth);
  if (!message || !message->is_object() || message->contains("id")) return std::nullopt;
  auto isText = [&](const char* member, std::string_view text) {
    auto found = message->find(member);
    return found != message->end() && found->is_string() && found->get_ref<const std::string&>() == text;
  };
  if (!isText("jsonrpc", "2.0") || !isText("method", kCancelMethod)) return std::nullopt;
  auto params = message->find("params");
  if (params == message->end() || !params->is_object()) return std::nullopt;
  auto named = params->find("requestId");
  if (named == params->end()) return std::nullopt;
  return idMatchKeyOfValue(*named);
}

}  // namespace quorlin::platform
