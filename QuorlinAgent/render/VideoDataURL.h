#pragma once

#include <string>
#include <string_view>

#include "QuorlinAgent/render/AgentRenderJobs.h"

namespace quorlin::render {

// Reads the clip out of the data URL the render page hands back, piece by piece as it crosses
// the pipe, so that a clip of hundreds of megabytes is never held as text and bytes at once.
// The URL: "data:" (that case), a header holding "base64", a comma, then standard padded Base64
// with nothing skipped (white space fails). The mime is the header before its first ";"; an
// empty one, or one that is not type "/" subtype in token characters, is "video/mp4". Every
// failure throws the host's badVideoPayload error.
class VideoDataURLDecoder {
 public:
  void feed(std::string_view text);
  RenderOutput finish();

  // The whole URL at once.
  static RenderOutput decode(std::string_view text);

 private:
  void decodePayload(std::string_view text, bool last);

  std::string header_;
  bool inPayload_ = false;
  std::string carry_;  // payload characters short of a group of four
  RenderOutput output_;
};

// Whether a media type is type "/" subtype, both in HTTP token characters.
bool isTokenMediaType(std::string_view mime);

}  // namespace quorlin::render
