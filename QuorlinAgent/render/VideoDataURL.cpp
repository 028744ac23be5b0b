#include "QuorlinAgent/render/VideoDataURL.h"

#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"

namespace quorlin::render {
namespace {

constexpr std::string_view kScheme = "data:";
constexpr std::string_view kDefaultMime = "video/mp4";
// A header is a media type and a few parameters; one without its comma this far in is no header.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Payload is decoded in groups of this many characters (a multiple of four).
constexpr std::size_t kGroupBytes = 4 * 1024 * 1024;

[[noreturn]] void bad() { throw HostError(HostError::Kind::badVideoPayload); }

bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenCharacter(c)) return false;
  return true;
}

}  // namespace

bool isTokenMediaType(std::string_view mime) {
  std::size_t slash = mime.find('/');
  return slash != std::string_view::npos && isToken(mime.substr(0, slash)) && isToken(mime.substr(slash + 1));
}

void VideoDataURLDecoder::feed(std::string_view text) {
  if (!inPayload_) {
    std::size_t comma = text.find(',');
    header_.append(text.substr(0, comma));
    if (header_.size() >= kScheme.size() && !header_.starts_with(kScheme)) bad();
    if (header_.size() > kMaxHeaderBytes) bad();
    if (comma == std::string_view::npos) return;
    inPayload_ = true;
    text.remove_prefix(comma + 1);
  }
  decodePayload(text, false);
}

void VideoDataURLDecoder::decodePayload(std::string_view text, bool last) {
  carry_.append(text);
  std::size_t usable = last ? carry_.size() : carry_.size() / kGroupBytes * kGroupBytes;
  if (usable == 0) return;
  std::string_view group(carry_.data(), usable);
  // Padding is legal only at the very end, which the last piece shows: until then the text is
  // kept and decoded whole (and refused there unless the padding did end it).
  if (!last && group.find('=') != std::string_view::npos) return;
  auto bytes = platform::base64Decode(group);
  if (!bytes) bad();
  output_.data.append(*bytes);
  carry_.erase(0, usable);
}

RenderOutput VideoDataURLDecoder::finish() {
  if (!inPayload_) bad();
  if (!header_.starts_with(kScheme)) bad();
  std::string_view header = std::string_view(header_).substr(kScheme.size());
  if (header.find("base64") == std::string_view::npos) bad();
  decodePayload({}, true);
  std::string_view mime = header.substr(0, header.find(';'));
  output_.mime = isTokenMediaType(mime) ? std::string(mime) : std::string(kDefaultMime);
  return std::move(output_);
}

RenderOutput VideoDataURLDecoder::decode(std::string_view text) {
  VideoDataURLDecoder decoder;
  decoder.feed(text);
  return decoder.finish();
}

}  // namespace quorlin::render
