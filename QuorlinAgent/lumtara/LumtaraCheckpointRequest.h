#pragma once

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara {

// A checkpoint payload of the explicit cloud-save queue, and the errors of that queue.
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
};

}  // namespace quorlin::lumtara
