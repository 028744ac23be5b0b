#pragma once

#include "QuorlinAgent/platform/Base64.h"

namespace quorlin::account {

// The account code's names for the one base64 of the platform layer.
using platform::base64Decode;
using platform::base64URLDecode;
using platform::base64URLEncode;

}  // namespace quorlin::account
