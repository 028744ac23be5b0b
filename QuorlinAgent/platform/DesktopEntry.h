#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// A program path as one argument of a desktop entry's Exec key: quoted as the desktop entry
// rules ask (", `, $ and \ take a backslash, % doubles), then escaped once more as a string value.
// Nothing for an empty path or one holding control characters, which an entry cannot carry.
std::optional<std::string> desktopEntryExecArgument(std::string_view path);

}  // namespace quorlin::platform
