#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace quorlin::testing {

// A session bus of the test's own (dbus-daemon, in a process group of its own), answering before
// the constructor returns and ended with this object, so that what a test puts on the bus or
// asks of it meets nothing of the user's desktop. Throws std::runtime_error when it does not
// start; installed() says beforehand whether it can (not every machine has a bus).
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(std::vector<std::string> environment = thisEnvironment());

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  static bool installed();

 private:
  static ChildProcess::Options daemon(std::vector<std::string> environment);

  ChildProcess daemon_;
  std::string address_;
};

}  // namespace quorlin::testing
