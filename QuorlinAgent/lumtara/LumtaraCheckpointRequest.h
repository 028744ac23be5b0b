#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara {

// A checkpoint payload of the explicit cloud-save queue that passed every check, and the errors
// of that queue. Every program of the product family that opens the shared database queues
// payloads; the same checks run when a payload is queued and each time it is read back, since
// another program may have written the row.
//
// An immutable value; copies share the payload bytes, so a 64 MiB save is held once however
// many hands it passes through. Any thread.
//
//   auto request = LumtaraCheckpointRequest(ownerID, projectID, payload);  // or throws
//   auto revision = request.validateReceipt(reply.body);                    // or throws
class LumtaraCheckpointRequest {
 public:
  // The four ways the queue refuses work. Two errors are equal when their cases are; the
  // description exists for people and MCP clients (a scene edit refused for an erased owner
  // shows invalidRequest's). Domain kDomain, code the case's position counting from 1.
  class QueueError : public platform::Error {
   public:
    enum class Case { invalidRequest = 1, conflictingOperation, invalidReceipt, storageQuota };
    static constexpr const char* kDomain = "LumtaraCheckpointRequest.QueueError";

    explicit QueueError(Case which);

    static QueueError invalidRequest() { return QueueError(Case::invalidRequest); }
    static QueueError conflictingOperation() { return QueueError(Case::conflictingOperation); }
    static QueueError invalidReceipt() { return QueueError(Case::invalidReceipt); }
    static QueueError storageQuota() { return QueueError(Case::storageQuota); }

    Case which() const noexcept { return which_; }
    friend bool operator==(const QueueError& a, const QueueError& b) noexcept { return a.which_ == b.which_; }

   private:
    Case which_;
  };

  // The largest payload, 64 MiB; exactly this many bytes pass.
  static constexpr std::size_t kMaxPayloadBytes = 67108864;

  // Checks `payload` against the payload rules and builds the request. Throws
  // QueueError::invalidRequest for every broken rule (an empty owner id, a project id that is
  // not a UUID, more than kMaxPayloadBytes before anything is parsed, any key missing or of the
  // wrong shape); bytes that are not JSON throw the JSON reader's Error (domain "JSON")
  // unchanged. Pure: no database, no clock.
  LumtaraCheckpointRequest(std::string ownerID, std::string_view projectID, std::string payload);

  // The payload's "operationId", lower-cased.
  const std::string& operationID() const { return operationID_; }
  // As given, unchanged.
  const std::string& ownerID() const { return ownerID_; }
  // The project id given, lower-cased.
  const std::string& projectID() const { return projectID_; }
  // The checkpoint's "id", lower-cased.
  const std::string& checkpointID() const { return checkpointID_; }
  // The checkpoint's "contentHash" as read: 64 lower-case hexadecimal digits.
  const std::string& contentHash() const { return contentHash_; }
  std::int64_t expectedRevision() const { return expectedRevision_; }
  // The bytes exactly as queued.
  const std::string& payload() const { return *payload_; }
  // digest(payload()).
  const std::string& payloadHash() const { return payloadHash_; }

  // The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
  static std::string digest(std::string_view bytes);

  // Checks the web service's receipt for this checkpoint and returns its
  // "committedManifestRevision". Throws QueueError::invalidReceipt for every broken rule, the
  // JSON reader's Error for bytes that are not JSON. Pure.
  std::int64_t validateReceipt(std::string_view receipt) const;

 private:
  std::string operationID_;
  std::string ownerID_;
  std::string projectID_;
  std::string checkpointID_;
  std::string contentHash_;
  std::int64_t expectedRevision_ = 0;
  std::shared_ptr<const std::string> payload_;
  std::string payloadHash_;
};

}  // namespace quorlin::lumtara
