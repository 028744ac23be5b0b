/*
 * Builds the JSON bodies of the render routes by filling platform::Json objects and writing them
 * through one helper that turns a writer exception into an empty string.
 */
#include "QuorlinAgent/render/RenderWire.h"

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::render::RenderWire {
namespace {

using platform::Json;

// Catching std::exception here keeps every body function from throwing, and an empty result is the
// caller's sign that the text could not be written.
std::string written(const Json& object) {
  try {
    return platform::writeJson(object);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string ping(bool cacheEnabled) { return written(Json{{"api", 1}, {"cache", cacheEnabled}, {"ok", true}}); }

std::string cachedDone(std::string_view jobId) {
  return written(Json{{"cached", true}, {"jobId", std::string(jobId)}, {"state", "done"}});
}

std::string submitted(std::string_view jobId) {
  return written(Json{{"jobId", std::string(jobId)}, {"state", "queued"}});
}

std::string status(const RenderJobRecord& record) {
  // The state is written as its raw value, and the optional fields are added only when the record
  // holds them, so a record without a frame has no "frame" key.
  Json object{{"jobId", record.id}, {"state", std::string(rawValue(record.state))}};
  if (record.error) object["error"] = *record.error;
  if (record.frame) object["frame"] = *record.frame;
  if (record.totalFrames) object["totalFrames"] = *record.totalFrames;
  return written(object);
}

std::string error(std::string_view message) { return written(Json{{"error", std::string(message)}}); }

}  // namespace quorlin::render::RenderWire
