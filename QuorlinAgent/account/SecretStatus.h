#pragma once

#include <cstdint>
#include <exception>

namespace quorlin::account {

// Status numbers in the log lines and errors of the secret items, in the keychain's terms so
// that logs read the same on every platform: 0 success, -25300 no such item, -25299 the item
// already exists; any other failure is the secret store's error code (-1 when it has none).
inline constexpr std::int32_t kSecretSuccess = 0;
inline constexpr std::int32_t kSecretItemNotFound = -25300;
inline constexpr std::int32_t kSecretDuplicateItem = -25299;

// The status of a failure thrown by the secret store.
std::int32_t secretStatus(const std::exception& error);

}  // namespace quorlin::account
