/*
 * Starts dbus-daemon for a session bus, without forking, and reads the address it prints; the
 * ChildProcess member ends the daemon when this object goes.
 */
#include "support/PrivateSessionBus.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace quorlin::testing {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

}  // namespace

// daemon_ can only be built from Options, hence the static helper in the initializer list, and it
// starts before the address is read.
PrivateSessionBus::PrivateSessionBus(std::vector<std::string> environment) : daemon_(daemon(std::move(environment))) {
  auto address = daemon_.readLine();
  if (!address || address->empty()) throw std::runtime_error("no private session bus started");
  address_ = *address;
}

bool PrivateSessionBus::installed() { return std::filesystem::exists(kDaemon); }

ChildProcess::Options PrivateSessionBus::daemon(std::vector<std::string> environment) {
  ChildProcess::Options options;
  // --print-address=1 writes the address to descriptor 1, the piped standard output that readLine
  // reads.
  options.argv = {kDaemon, "--session", "--nofork", "--print-address=1"};
  options.environment = std::move(environment);
  options.pipeStdout = true;
  return options;
}

}  // namespace quorlin::testing
