/*
 * Builds the errors of a tool call's request context and lets code anywhere in the call check,
 * without a parameter, that the call's account is still current. makeError uses each Failure's
 * enum value as its code under one domain, so isFailure recognises exactly the errors makeError
 * made.
 */
#include "QuorlinAgent/mcp/MCPRequestContext.h"

#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::mcp::MCPRequestContext {

const platform::TaskLocal<AccountCheck> accountStillCurrent;

namespace {
constexpr const char* kDomain = "MCPRequestContext";
}

platform::Error makeError(Failure failure) {
  switch (failure) {
    case Failure::accountChanged:
      return platform::Error(kDomain, 0,
                             "The account changed during this request. Try again from the current account.");
    case Failure::signedOut:
      return platform::Error(kDomain, 1, "Sign in through Quorlin before using this tool.");
  }
  // Reached only for a value outside the enum; code -1 matches no Failure in isFailure.
  return platform::Error(kDomain, -1, "unknown request context failure");
}

bool isFailure(const platform::Error& error, Failure failure) {
  return error.domain() == kDomain && error.code() == static_cast<long long>(failure);
}

platform::Error cancellationError() {
  return platform::Error(kCancellationErrorDomain, 1, "The operation was cancelled.");
}

void ensureCurrentAccount() {
  // Cancellation is reported before the account check.
  if (platform::isCurrentTaskCancelled()) throw cancellationError();
  auto check = accountStillCurrent.get();
  // With no bound check, as outside a tool call, or an empty function, nothing is checked.
  if (!check || !*check) return;
  if (!(*check)()) throw makeError(Failure::accountChanged);
}

}  // namespace quorlin::mcp::MCPRequestContext
