#pragma once

#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::testing {

// The JSON of a file kept beside the tests, as the agent's writer writes it: the bytes a client
// reads, whatever the file's own layout. Throws std::runtime_error when the file cannot be read
// or holds no JSON, so a missing golden file fails the test instead of passing it.
std::string goldenJson(const std::string& path);

}  // namespace quorlin::testing
