/*
 * Validates checkpoint payloads and web-service receipts without touching a database or clock, and
 * builds the queue's error values. The constructor reads the payload once as JSON and walks its
 * rules top-down, throwing invalidRequest at the first one broken. It stores the derived fields
 * only after every rule has passed, so a request never exists half-filled. validateReceipt checks
 * a reply against the fields the constructor kept: checkpoint id, content hash and expected
 * revision.
 */
#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"

#include <cctype>
#include <limits>
#include <optional>

#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::lumtara {

using platform::Json;
using QueueError = LumtaraCheckpointRequest::QueueError;

namespace {

// The text carried by an error of each case; the closing return is reached only for a value
// outside the four enumerators, such as an integer cast to Case.
const char* describeCase(QueueError::Case which) {
  switch (which) {
    case QueueError::Case::invalidRequest:
      return "The Lumtara request was refused: it is not valid, or this account's cloud saves were erased.";
    case QueueError::Case::conflictingOperation:
      return "The Lumtara checkpoint conflicts with another save of the same operation.";
    case QueueError::Case::invalidReceipt:
      return "The Lumtara cloud save answered with a receipt that is not valid.";
    case QueueError::Case::storageQuota:
      return "The Lumtara cloud save is over its storage quota.";
  }
  return "The Lumtara checkpoint queue failed.";
}

// The 36-character form 8-4-4-4-12 of hexadecimal digits, either case.
bool isUUID(std::string_view text) {
  // Checks the shape only: 36 characters, hyphens at indices 8, 13, 18 and 23, hex digits
  // elsewhere. Version and variant digits are not checked, and upper case passes.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Unlike isUUID, upper-case digits fail, so a content hash written in capitals is refused rather
// than lower-cased.
bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null both when the key is absent and when its value is not a string, so a number under
// "operationId" counts as missing.
const std::string* stringMember(const Json& object, const char* key) {
  auto* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Reads the text as JSON: the reader's error for text that is not JSON, nothing for JSON whose
// top level is not an object.
std::optional<Json> readObject(std::string_view text) {
  Json value;
  try {
    value = platform::readJson(text);
  } catch (const platform::Error& error) {
    // A lone scalar is JSON all the same, only not an object.
    if (error.domain() == platform::kJsonErrorDomain && error.code() == platform::JsonErrorCode::notObjectOrArray)
      return std::nullopt;
    throw;
  }
  // An array parses, but it is still refused here as "not an object".
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The single project archive of a checkpoint: its decoded bytes match "bytes" and "sha256".
bool isValidArchive(const Json& asset) {
  // Both "kind" and "id" must be exactly "project-archive". The decoded "data" must then match its
  // declared length and digest: for example, "aGk=" decodes to 2 bytes, so "bytes" must be 2.
  if (!asset.is_object()) return false;
  auto* kind = stringMember(asset, "kind");
  auto* id = stringMember(asset, "id");
  if (!kind || *kind != "project-archive" || !id || *id != "project-archive") return false;
  auto* data = stringMember(asset, "data");
  if (!data) return false;
  // Strict: no line breaks, blanks or missing padding.
  auto archive = platform::base64Decode(*data);
  if (!archive) return false;
  auto* bytes = member(asset, "bytes");
  auto length = bytes ? platform::jsonWholeNumber(*bytes) : std::nullopt;
  // The sign is tested before the cast, so -1 cannot wrap to a huge unsigned length that might
  // match.
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) != archive->size()) return false;
  auto* sha256 = stringMember(asset, "sha256");
  // Compared exactly with digest's lower-case hex, so an upper-case "sha256" fails.
  return sha256 && *sha256 == LumtaraCheckpointRequest::digest(*archive);
}

}  // namespace

// The numeric code is the enumerator's value: invalidRequest gives 1 and storageQuota gives 4.
QueueError::QueueError(Case which)
    : platform::Error(kDomain, static_cast<long long>(which), describeCase(which)), which_(which) {}

std::string LumtaraCheckpointRequest::digest(std::string_view bytes) { return platform::sha256Hex(bytes); }

LumtaraCheckpointRequest::LumtaraCheckpointRequest(std::string ownerID, std::string_view projectID, std::string payload)
    : ownerID_(std::move(ownerID)) {
  if (ownerID_.empty()) throw QueueError::invalidRequest();
  if (!isUUID(projectID)) throw QueueError::invalidRequest();
  // Before any parsing: an oversized payload costs no more than its length check.
  if (payload.size() > kMaxPayloadBytes) throw QueueError::invalidRequest();
  // Text that is not JSON throws the reader's error from here, not invalidRequest; JSON with a
  // scalar or array at the top becomes invalidRequest.
  auto top = readObject(payload);
  if (!top) throw QueueError::invalidRequest();

  auto* operationID = stringMember(*top, "operationId");
  if (!operationID || !isUUID(*operationID)) throw QueueError::invalidRequest();
  auto* revisionValue = member(*top, "expectedRevision");
  auto revision = revisionValue ? platform::jsonWholeNumber(*revisionValue) : std::nullopt;
  // Revision 0 is accepted; negative values, missing keys and non-whole numbers are refused.
  if (!revision || *revision < 0) throw QueueError::invalidRequest();

  auto* checkpoint = member(*top, "checkpoint");
  if (!checkpoint || !checkpoint->is_object()) throw QueueError::invalidRequest();
  auto* schemaValue = member(*checkpoint, "schemaVersion");
  auto schema = schemaValue ? platform::jsonWholeNumber(*schemaValue) : std::nullopt;
  if (!schema || *schema != 1) throw QueueError::invalidRequest();
  auto* checkpointID = stringMember(*checkpoint, "id");
  if (!checkpointID || !isUUID(*checkpointID)) throw QueueError::invalidRequest();
  auto* document = member(*checkpoint, "projectDocument");
  auto* documentID = document && document->is_object() ? stringMember(*document, "id") : nullptr;
  // Assigned before the comparison because the comparison uses it. Both sides are lower-cased, so
  // a document id in capitals still matches the same UUID given in lower case.
  projectID_ = platform::asciiLowercased(projectID);
  if (!documentID || platform::asciiLowercased(*documentID) != projectID_) throw QueueError::invalidRequest();
  auto* scenes = member(*checkpoint, "scenes");
  if (!scenes || !scenes->is_array()) throw QueueError::invalidRequest();
  // An empty scenes array passes; only an element that is not an object is refused.
  for (const auto& scene : *scenes)
    if (!scene.is_object()) throw QueueError::invalidRequest();
  auto* contentHash = stringMember(*checkpoint, "contentHash");
  if (!contentHash || !isLowerHex64(*contentHash)) throw QueueError::invalidRequest();
  auto* assets = member(*checkpoint, "assets");
  // Exactly one asset is allowed, and it must be the archive.
  if (!assets || !assets->is_array() || assets->size() != 1 || !isValidArchive(assets->front()))
    throw QueueError::invalidRequest();

  operationID_ = platform::asciiLowercased(*operationID);
  checkpointID_ = platform::asciiLowercased(*checkpointID);
  contentHash_ = *contentHash;
  expectedRevision_ = *revision;
  // The digest is taken before the next line moves the payload away, so this order must stay.
  payloadHash_ = digest(payload);
  // Shared and const, so copies of the request point at the same bytes.
  payload_ = std::make_shared<const std::string>(std::move(payload));
}

std::int64_t LumtaraCheckpointRequest::validateReceipt(std::string_view receipt) const {
  auto top = readObject(receipt);
  if (!top) throw QueueError::invalidReceipt();
  auto* checkpointID = stringMember(*top, "checkpointId");
  // The receipt's checkpoint id is compared case-insensitively; the content hash on the next check
  // must match exactly.
  if (!checkpointID || platform::lowercased(*checkpointID) != checkpointID_) throw QueueError::invalidReceipt();
  auto* contentHash = stringMember(*top, "contentHash");
  if (!contentHash || *contentHash != contentHash_) throw QueueError::invalidReceipt();
  auto* revisionValue = member(*top, "committedManifestRevision");
  auto revision = revisionValue ? platform::jsonWholeNumber(*revisionValue) : std::nullopt;
  // The commit must be exactly one past the expected revision: expected 41 needs 42. The max test
  // keeps the +1 from overflowing.
  if (!revision || expectedRevision_ == std::numeric_limits<std::int64_t>::max() || *revision != expectedRevision_ + 1)
    throw QueueError::invalidReceipt();
  // Read with or without fractional seconds; the date itself is not kept.
  auto* committedAt = stringMember(*top, "committedAt");
  // committedAt is only parsed to prove it is a valid date-time; its value is discarded.
  if (!committedAt || !platform::parseInternetDateTime(*committedAt)) throw QueueError::invalidReceipt();
  return *revision;
}

}  // namespace quorlin::lumtara
