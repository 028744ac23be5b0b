/*
 * Captions one image per run(). The bytes go to a fresh temporary file whose name carries an
 * uppercased UUID and an extension taken from the MIME type. spawn() runs the program on that file
 * under a timeout and output cap, and the trimmed standard output becomes the result text, with
 * model "clip-analyze:caption:<backend>". A TemporaryImage guard ties the file's removal to
 * run()'s scope, so it goes whether spawn() returns or throws.
 */
#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::localai {
namespace {

// Cap on how much of standard error an exit-failure message quotes.
constexpr std::size_t kReasonCharacters = 240;

// ASCII-only uppercasing: bytes outside a-z pass unchanged, so only the UUID's letters change.
std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// 120 as "120", 0.25 as "0.25".
std::string secondsText(double seconds) {
  char buffer[32];
  // to_chars without a format writes the shortest text that reads back to the same double;
  // std::to_string is used only if that fails.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
}

// Removes the file when the call leaves, whichever way it leaves.
struct TemporaryImage {
  std::filesystem::path path;
  // removeTempImage() reports errors through an error_code it ignores, so this destructor cannot
  // throw while another exception is leaving.
  ~TemporaryImage() { ClipAnalyzeVisionProvider::removeTempImage(path); }
};

}  // namespace

ClipAnalyzeVisionProvider::ClipAnalyzeVisionProvider(std::string binaryPath, std::string visionBackend,
                                                     double timeoutSeconds)
    : binaryPath_(std::move(binaryPath)), visionBackend_(std::move(visionBackend)), timeoutSeconds_(timeoutSeconds) {}

std::filesystem::path ClipAnalyzeVisionProvider::temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // An unset or empty TMPDIR both fall back to /tmp.
  return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

std::string ClipAnalyzeVisionProvider::fileExtension(const std::optional<std::string>& mimeType) {
  if (!mimeType) return "jpg";
  // Matching is case-insensitive: "IMAGE/PNG" gives "png", while "image/jpeg" and any unlisted
  // type such as "image/heic" give "jpg".
  auto type = platform::lowercased(*mimeType);
  if (type == "image/png") return "png";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return "jpg";
}

std::filesystem::path ClipAnalyzeVisionProvider::writeTempImage(std::string_view bytes,
                                                                const std::optional<std::string>& mimeType) {
  auto path = temporaryFolder() / ("quorlin-vision-" + upper(platform::randomUUID()) + "." + fileExtension(mimeType));
  // Mode 0600 leaves the file readable by its owner only; a failure's errno becomes a thrown
  // system error and no path is returned.
  if (auto failure = platform::writeFileAtomically(path, bytes, 0600))
    throw platform::systemError("cannot write the image to " + path.string(), failure->errnoValue);
  return path;
}

void ClipAnalyzeVisionProvider::removeTempImage(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string ClipAnalyzeVisionProvider::spawn(const std::filesystem::path& captionPath) const {
  platform::ProcessOptions options;
  // The configured seconds are converted to the process runner's millisecond timeout.
  options.timeout = timeoutMilliseconds(timeoutSeconds_);
  options.maxOutputBytes = maxCaptionBytes;
  platform::ProcessResult result;
  try {
    result =
        platform::runProcess({binaryPath_, "caption", captionPath.string(), "--vision=" + visionBackend_}, options);
  } catch (const std::exception& error) {
    throw AIError::transport(std::string("clip_analyze_vision: launch failed: ") + error.what());
  }
  if (result.timedOut)
    throw AIError::transport("clip_analyze_vision: timed out after " + secondsText(timeoutSeconds_) + " s");
  if (result.exitCode != 0)
    throw AIError::transport("clip_analyze_vision: exit " + std::to_string(result.exitCode) + " \u2014 " +
                             platform::prefixCharacters(platform::bodyText(result.err), kReasonCharacters));
  // Both conditions must hold: the stream was cut, and what was kept reaches maxCaptionBytes.
  if (result.outputTruncated && result.out.size() >= maxCaptionBytes)
    throw AIError::transport("clip_analyze_vision: output over " + std::to_string(maxCaptionBytes) + " bytes");
  return platform::bodyText(result.out);
}

AIResult ClipAnalyzeVisionProvider::run(const AICall& call) const {
  if (call.task != AITask::vision) throw AIError::unsupportedTask(call.task);
  if (!call.imageBytes) throw AIError::decoding("clip_analyze_vision: imageBytes required");
  // A missing MIME type is treated as JPEG, so the file gets a .jpg extension.
  auto mimeType = call.imageMimeType.value_or("image/jpeg");
  // The guard is built only after the write succeeds, so a failed write leaves nothing to remove;
  // from here on the file goes on every exit.
  TemporaryImage image{writeTempImage(*call.imageBytes, mimeType)};
  auto output = spawn(image.path);
  // Surrounding whitespace and newlines are trimmed from the caption; token counts are left
  // unknown.
  return AIResult{platform::trimmedWhitespaceAndNewlines(output), "clip-analyze:caption:" + visionBackend_, id_,
                  std::nullopt, std::nullopt};
}

}  // namespace quorlin::localai
