#include "QuorlinAgent/account/SecretStatus.h"

#include <limits>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {

std::int32_t secretStatus(const std::exception& error) {
  const auto* platformError = dynamic_cast<const platform::Error*>(&error);
  if (!platformError) return -1;
  long long code = platformError->code();
  // A failure must never read as success or as a missing item.
  if (code == kSecretSuccess || code == kSecretItemNotFound || code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max())
    return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace quorlin::account
