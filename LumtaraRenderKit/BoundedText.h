#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::renderkit {

// Error texts quote what a bundle holds (a version, a name, a folder path), and a bundle may hold
// a value of any length: a description that copied it whole would grow with the bundle instead of
// staying a line a person reads. kQuotedLength is the most of one value a description carries.
constexpr std::size_t kQuotedLength = 200;

// The text itself when it has at most maxLength bytes; otherwise its first bytes, cut before the
// character that would pass maxLength (UTF-8 stays whole), followed by "…".
std::string boundedText(std::string_view text, std::size_t maxLength = kQuotedLength);

}  // namespace quorlin::renderkit
