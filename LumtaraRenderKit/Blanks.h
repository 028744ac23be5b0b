#pragma once

#include <string_view>

namespace quorlin::renderkit {

// The text without its leading and trailing blanks: the tab and the Unicode space separators
// (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000), read as UTF-8. Line
// breaks are not blanks here.
std::string_view trimBlanks(std::string_view text);

}  // namespace quorlin::renderkit
