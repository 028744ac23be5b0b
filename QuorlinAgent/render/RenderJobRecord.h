#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlin::render {

// Where a render job is. The raw values are the names; they go on the wire as JSON strings.
enum class RenderJobState { queued, loading, rendering, encoding, done, failed };

std::string_view rawValue(RenderJobState state);
// Exact match of a raw value; nothing for any other text.
std::optional<RenderJobState> renderJobStateFromRawValue(std::string_view text);

// One render job as the queue keeps it and the routes report it. A value, copied, never shared.
struct RenderJobRecord {
  std::string id;
  std::string shotId;
  std::string camId;
  std::string contentHash;
  RenderJobState state = RenderJobState::queued;
  std::optional<std::int64_t> frame;
  std::optional<std::int64_t> totalFrames;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> fileURL;
  std::optional<std::string> mime;

  bool operator==(const RenderJobRecord&) const = default;
};

// The decoded body of a POST to /render/jobs. `inputJSON` is compact JSON text (an object or an
// array) handed unread to the renderer; contentHash and camId key the clip cache.
struct RenderJobSubmission {
  // The most bytes "shotId", "camId" and "contentHash" may hold each. Ids and hashes are short (a
  // UUID is 36 characters, a SHA-256 in hex 64); the two cache keys together name the clip's
  // file, which must stay within a file name's 255 bytes; and any caller may submit, so a record
  // must not be able to hold megabytes of text.
  static constexpr std::size_t kMaxKeyBytes = 120;

  std::string shotId;
  std::string camId;
  std::string contentHash;
  std::string inputJSON;

  // Why a body is no submission; what() is the readable description the routes send.
  class DecodeError : public std::runtime_error {
   public:
    enum class Kind { missingField, notAnObject, fieldTooLong };
    static DecodeError missingField(std::string name);
    static DecodeError notAnObject();
    // "field too long: <name> (at most 120 bytes)".
    static DecodeError fieldTooLong(std::string name);

    Kind kind() const { return kind_; }
    const std::string& fieldName() const { return fieldName_; }
    bool operator==(const DecodeError& other) const { return kind_ == other.kind_ && fieldName_ == other.fieldName_; }

   private:
    DecodeError(Kind kind, std::string fieldName, const std::string& description);
    Kind kind_;
    std::string fieldName_;
  };

  // The body as a submission, whatever the request's content type; throws DecodeError for the
  // first failure in the order: JSON object, "shotId", "camId", "contentHash" (strings, empty
  // allowed, each at most kMaxKeyBytes long), "input" (an object or an array). Other keys are
  // ignored. Any thread.
  static RenderJobSubmission decode(std::string_view body);

  bool operator==(const RenderJobSubmission&) const = default;
};

}  // namespace quorlin::render
