#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::account {

// The body of a reply as text for a log line or reason: the bytes when they are UTF-8, else "".
std::string bodyText(std::string_view body);

// The first `count` user-perceived characters of UTF-8 text: a character is a scalar together
// with the combining marks, variation selectors, emoji modifiers and joined scalars (after
// U+200D) that follow it, and CR LF is one. A shorter text is returned whole.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace quorlin::account
