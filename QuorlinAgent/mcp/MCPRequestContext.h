#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/TaskLocal.h"

namespace quorlin::mcp {

// The account check of the running tool call, reachable from any code of that call's task
// (and its child tasks) without a parameter.
namespace MCPRequestContext {

using AccountCheck = std::function<bool()>;

// Bound by the server around one handler call; absent elsewhere.
extern const platform::TaskLocal<AccountCheck> accountStillCurrent;

enum class Failure { accountChanged, signedOut };

// The error raised for a Failure; its description is what clients see.
platform::Error makeError(Failure failure);
bool isFailure(const platform::Error& error, Failure failure);

// The domain of a cancelled task's error.
inline constexpr const char* kCancellationErrorDomain = "Task";

// The error of a cancelled task (domain kCancellationErrorDomain).
platform::Error cancellationError();

// Fails with the cancellation error when the current task is cancelled, then with
// accountChanged when the bound check says the account moved; harmless outside a tool call.
void ensureCurrentAccount();

}  // namespace MCPRequestContext
}  // namespace quorlin::mcp
