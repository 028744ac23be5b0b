#pragma once

#include <cstddef>
#include <string>

namespace quorlin::platform {

// The domain of a failed random source.
inline constexpr const char* kRandomErrorDomain = "Random";

// `count` bytes from the kernel's random source (getrandom). A source that fails throws Error
// (domain kRandomErrorDomain, the errno as code): secrets, verifiers and states are never zero-filled.
std::string randomBytes(std::size_t count);

// A random (version 4) UUID in lower-case text, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
// Fails as randomBytes does.
std::string randomUUID();

}  // namespace quorlin::platform
