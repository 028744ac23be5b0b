#include "LumtaraRenderKit/BoundedText.h"

namespace quorlin::renderkit {

std::string boundedText(std::string_view text, std::size_t maxLength) {
  if (text.size() <= maxLength) return std::string(text);
  std::size_t cut = maxLength;
  // Back off a continuation byte (10xxxxxx) so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace quorlin::renderkit
