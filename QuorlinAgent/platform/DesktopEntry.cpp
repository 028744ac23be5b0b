/*
 * Builds a desktop entry Exec argument in two passes: quoting for the Exec key, then doubling
 * every backslash so the result can be stored as a string value.
 */
#include "QuorlinAgent/platform/DesktopEntry.h"

namespace quorlin::platform {

std::optional<std::string> desktopEntryExecArgument(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string quoted = "\"";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string escaped;
  // For example, /a$b becomes "/a\$b" after the first pass and "/a\\$b" after this one.
  for (char c : quoted) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace quorlin::platform
