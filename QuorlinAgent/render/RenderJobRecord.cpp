/*
 * Maps each RenderJobState to its wire string and back through one shared table, and decodes a
 * render-job POST body into a RenderJobSubmission. Every failure is a DecodeError whose
 * description joins a RenderTexts prefix with the field name.
 */
#include "QuorlinAgent/render/RenderJobRecord.h"

#include <array>
#include <utility>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/render/RenderTexts.h"

namespace quorlin::render {
namespace {

// Both lookups scan this one table, so a state and its text are added together in a single row.
constexpr std::array<std::pair<RenderJobState, std::string_view>, 6> kRawValues{{
    {RenderJobState::queued, "queued"},
    {RenderJobState::loading, "loading"},
    {RenderJobState::rendering, "rendering"},
    {RenderJobState::encoding, "encoding"},
    {RenderJobState::done, "done"},
    {RenderJobState::failed, "failed"},
}};

// Returns a reference into the parsed object; decode copies it into the submission while that
// object is still alive.
const std::string& requiredString(const platform::Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) throw RenderJobSubmission::DecodeError::missingField(name);
  const auto& text = found->get_ref<const std::string&>();
  // The limit counts UTF-8 bytes, not characters. Example: a 121-byte "camId" throws
  // fieldTooLong("camId"), whose description is "field too long: camId (at most 120 bytes)".
  if (text.size() > RenderJobSubmission::kMaxKeyBytes) throw RenderJobSubmission::DecodeError::fieldTooLong(name);
  return text;
}

}  // namespace

std::string_view rawValue(RenderJobState state) {
  for (const auto& [value, text] : kRawValues)
    if (value == state) return text;
  // An empty view for a state that has no row in the table.
  return {};
}

std::optional<RenderJobState> renderJobStateFromRawValue(std::string_view text) {
  for (const auto& [value, raw] : kRawValues)
    if (raw == text) return value;
  return std::nullopt;
}

RenderJobSubmission::DecodeError::DecodeError(Kind kind, std::string fieldName, const std::string& description)
    : std::runtime_error(description), kind_(kind), fieldName_(std::move(fieldName)) {}

RenderJobSubmission::DecodeError RenderJobSubmission::DecodeError::missingField(std::string name) {
  std::string description = std::string(RenderTexts::missingField) + name;
  return DecodeError(Kind::missingField, std::move(name), description);
}

RenderJobSubmission::DecodeError RenderJobSubmission::DecodeError::fieldTooLong(std::string name) {
  // The limit is printed from kMaxKeyBytes, so the message follows any change to the constant.
  std::string description =
      std::string(RenderTexts::fieldTooLong) + name + " (at most " + std::to_string(kMaxKeyBytes) + " bytes)";
  return DecodeError(Kind::fieldTooLong, std::move(name), description);
}

RenderJobSubmission::DecodeError RenderJobSubmission::DecodeError::notAnObject() {
  return DecodeError(Kind::notAnObject, {}, std::string(RenderTexts::notAnObject));
}

RenderJobSubmission RenderJobSubmission::decode(std::string_view body) {
  platform::Json object;
  try {
    // The reader bounds the nesting, refuses text that is not UTF-8 and wants an object or an
    // array at the top; its own description is dropped.
    object = platform::readJson(body);
  } catch (const std::exception&) {
    // Unreadable text and, on the next check, a top-level array both end as notAnObject.
    throw DecodeError::notAnObject();
  }
  if (!object.is_object()) throw DecodeError::notAnObject();

  RenderJobSubmission submission;
  submission.shotId = requiredString(object, "shotId");
  submission.camId = requiredString(object, "camId");
  submission.contentHash = requiredString(object, "contentHash");
  auto input = object.find("input");
  // An "input" that is a string, number, boolean or null is reported the same as a missing one.
  if (input == object.end() || !(input->is_object() || input->is_array())) throw DecodeError::missingField("input");
  try {
    // Written out again compactly from the parsed value, so inputJSON is not the body's own bytes
    // for that field.
    submission.inputJSON = platform::writeJson(*input);
  } catch (const std::exception&) {
    throw DecodeError::missingField("input");
  }
  return submission;
}

}  // namespace quorlin::render
