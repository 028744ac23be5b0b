#pragma once

#include <string>
#include <string_view>

#include "QuorlinAgent/render/RenderJobRecord.h"

namespace quorlin::render {

// The JSON bodies of the render routes: compact, keys ascending. A body that cannot be written
// (text that is not UTF-8) is empty; nothing throws. Any thread.
namespace RenderWire {

std::string ping(bool cacheEnabled);             // {"api":1,"cache":…,"ok":true}
std::string cachedDone(std::string_view jobId);  // {"cached":true,"jobId":…,"state":"done"}
std::string submitted(std::string_view jobId);   // {"jobId":…,"state":"queued"}
// "error", "frame" and "totalFrames" only when the record has them; never the keys, the file or
// the mime.
std::string status(const RenderJobRecord& record);
std::string error(std::string_view message);  // {"error":…}

}  // namespace RenderWire
}  // namespace quorlin::render
