/*
 * Builds a DecodingError whose description joins document, key path and message with ": ".
 */
#include "LumtaraRenderKit/bundle/DecodingError.h"

namespace quorlin::renderkit {
namespace {

std::string describe(const std::string& document, const std::string& keyPath, const std::string& message) {
  if (keyPath.empty()) return document + ": " + message;
  return document + ": " + keyPath + ": " + message;
}

}  // namespace

// The base is initialized first, so describe reads the parameters before the members move them
// out.
DecodingError::DecodingError(Kind kind, std::string document, std::string keyPath, std::string message)
    : KitError(describe(document, keyPath, message)),
      kind_(kind),
      document_(std::move(document)),
      keyPath_(std::move(keyPath)),
      message_(std::move(message)) {}

}  // namespace quorlin::renderkit
