#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ControlCharacters.h"

// Every line the launcher writes to standard error. MCP clients show these lines to the user and
// their logs are searched for them, so the wording is fixed. A socket path comes from the user's
// environment (XDG_DATA_HOME, HOME): its control characters are escaped, so each text stays one
// line and no part of the path passes for a line of the launcher's own.
namespace quorlin::launcher::texts {

inline constexpr std::string_view appGroupUnavailable = "launcher: App Group unavailable";

inline std::string socketMissing(std::string_view socketPath) {
  return "launcher: " + escapedControlCharacters(socketPath) +
         " missing \u2014 the QuorlinAgent menubar app must be running with MCP access enabled.";
}

// Written once, after a few attempts refused at a socket file that is there: an agent that ended
// without removing it, or one too busy to take another connection.
inline std::string notAnswering(std::string_view socketPath) {
  return "launcher: " + escapedControlCharacters(socketPath) + " is not answering \u2014 still trying\u2026";
}

inline std::string connected(std::int64_t generation) {
  return "launcher: connected (gen " + std::to_string(generation) + ")";
}

inline std::string connectionDropped(std::int64_t generation) {
  return "launcher: connection dropped (gen " + std::to_string(generation) + ") \u2014 reconnecting\u2026";
}

// Written once, just before the launcher exits: part of an answer too long to hold whole had gone
// out when its connection ended, and no byte after it could make it a whole message.
inline constexpr std::string_view answerCutOff =
    "launcher: the connection ended in the middle of an answer too long to hold, part of it written \u2014 "
    "ending the output, as that answer can never be whole";

// The error (-32603) a request gets from the launcher when the connection that took it ended
// before its answer came: the agent may have run it, stored what it changed included.
inline constexpr std::string_view connectionEndedBeforeAnswer =
    "The connection to the MCP service ended before the answer came. The request may have run: check before "
    "sending it again.";

}  // namespace quorlin::launcher::texts
