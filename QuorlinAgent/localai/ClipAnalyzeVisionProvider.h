#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/LocalAIProvider.h"

namespace quorlin::localai {

// Describes an image with the clip-analysis program: writes the image to a private temporary
// file, runs "<binaryPath> caption <file> --vision=<backend>" and returns what it prints.
// Immutable; any thread, any number of calls (each file name carries a new UUID).
class ClipAnalyzeVisionProvider : public LocalAIProvider {
 public:
  static constexpr const char* providerID = "clip_analyze_vision";
  // Standard output beyond this is no caption but a runaway program.
  static constexpr std::size_t maxCaptionBytes = 16 * 1024 * 1024;

  // A run longer than `timeoutSeconds` is killed (with whatever it started) and fails.
  ClipAnalyzeVisionProvider(std::string binaryPath, std::string visionBackend, double timeoutSeconds);

  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }
  // unsupportedTask for every task but vision; decoding "clip_analyze_vision: imageBytes
  // required" without image bytes; the file system's error when the image cannot be written;
  // spawn()'s failures. The file is removed on every path once written.
  AIResult run(const AICall& call) const override;

  const std::string& binaryPath() const { return binaryPath_; }
  const std::string& visionBackend() const { return visionBackend_; }
  double timeoutSeconds() const { return timeoutSeconds_; }

  // The folder of the temporary images: $TMPDIR, else /tmp.
  static std::filesystem::path temporaryFolder();
  // "png", "gif", "webp" for those image types (any case); "jpg" for any other or none.
  static std::string fileExtension(const std::optional<std::string>& mimeType);
  // Writes the bytes to "quorlin-vision-<UUID>.<extension>" in temporaryFolder(), 0600, through
  // a side file created exclusively without following links, then renamed. Other users of a
  // shared /tmp can neither read the image nor plant a link in its place. Throws
  // platform::Error on failure (nothing left behind).
  static std::filesystem::path writeTempImage(std::string_view bytes, const std::optional<std::string>& mimeType);
  // Runs the program on the file and returns its standard output (empty when not UTF-8).
  // transport "clip_analyze_vision: launch failed: <why>", "clip_analyze_vision: timed out
  // after <timeout> s", "clip_analyze_vision: exit <status> — <first 240 characters of standard
  // error>", "clip_analyze_vision: output over <maxCaptionBytes> bytes".
  std::string spawn(const std::filesystem::path& captionPath) const;
  static void removeTempImage(const std::filesystem::path& path);

 private:
  std::string id_ = providerID;
  std::set<AICapability> capabilities_{AICapability::visionAnalyze};
  std::string binaryPath_;
  std::string visionBackend_;
  double timeoutSeconds_;
};

}  // namespace quorlin::localai
