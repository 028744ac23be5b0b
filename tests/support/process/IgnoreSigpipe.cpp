// The whole-process test programs ignore SIGPIPE, as the agent does: a program that went away must show up
// as a failed write in the test's assertions, never as the test program dying.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
