/*
 * Builds Error values for errno failures and reads a text description back from a captured
 * exception by rethrowing it.
 */
#include "QuorlinAgent/platform/Error.h"

#include <system_error>

namespace quorlin::platform {

Error systemError(const std::string& what, int errnoValue) {
  return Error(kPosixErrorDomain, errnoValue, what + ": " + std::generic_category().message(errnoValue));
}

std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  // Reached only for an empty exception_ptr.
  return "";
}

}  // namespace quorlin::platform
