#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"

namespace quorlin::lumtara {

namespace {

const char* describeCase(LumtaraCheckpointRequest::QueueError::Case which) {
  using Case = LumtaraCheckpointRequest::QueueError::Case;
  switch (which) {
    case Case::invalidRequest:
      return "The Lumtara request was refused: it is not valid, or this account's cloud saves were erased.";
    case Case::conflictingOperation:
      return "The Lumtara checkpoint conflicts with another save of the same operation.";
    case Case::invalidReceipt:
      return "The Lumtara cloud save answered with a receipt that is not valid.";
    case Case::storageQuota:
      return "The Lumtara cloud save is over its storage quota.";
  }
  return "The Lumtara checkpoint queue failed.";
}

}  // namespace

LumtaraCheckpointRequest::QueueError::QueueError(Case which)
    : platform::Error(kDomain, static_cast<long long>(which), describeCase(which)), which_(which) {}

}  // namespace quorlin::lumtara
