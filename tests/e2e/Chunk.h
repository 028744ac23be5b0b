#pragma once

#include <map>
#include <string>
#include <vector>

#include "e2e/AgentHarness.h"

namespace quorlin::e2e {

// One tools/call request line (no newline) with the id `id`.
std::string toolCallLine(const std::string& id, const std::string& tool, const Json& arguments);

// The notification by which a client gives up on the request `id`, as MCP clients send it at
// their time-out.
std::string cancelLine(const std::string& id);

// One request on a connection of its own to the agent's socket: its reply, null when none came.
Json callOnTheSocket(const TestHome& home, const std::string& tool, const Json& arguments);

// The titles of the sheet's items, each with how many times it is stored.
std::map<std::string, int> storedTitles(const TestHome& home, const std::string& sheet);

// The lines of one chunk of gravellion_add_item calls, as a client writes them in one go: `lines`
// items added to `sheet`, each line's id its item's title (`sheet`-<n>), each item's notes
// `noteBytes` long. With the default notes a line is some 1.7 KB, so that 300 lines (516 KB) are
// more than a Unix socket holds and a write of them is taken in parts as the agent reads; with
// none a line is some 150 bytes.
struct Chunk {
  static constexpr std::size_t kNoteBytes = 1600;

  explicit Chunk(std::string sheetID, int lines = 300, std::size_t noteBytes = kNoteBytes);

  std::string sheet;
  std::vector<std::string> titles;
  std::vector<Json> arguments;  // each line's gravellion_add_item arguments
  std::string bytes;
};

}  // namespace quorlin::e2e
