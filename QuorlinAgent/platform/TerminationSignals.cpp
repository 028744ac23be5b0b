#include "QuorlinAgent/platform/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform {
namespace {

// Written by the handler, read by the watcher; both ends stay open until the process ends.
int gSignalPipe[2] = {-1, -1};

extern "C" void writeSignalNumber(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  // A full pipe means a signal is already waiting to be read: losing this one changes nothing.
  [[maybe_unused]] auto written = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void onTerminationSignal(std::function<void(int signal)> onSignal) {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) throw systemError("signal pipe", errno);
  ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);

  struct sigaction action {};
  action.sa_handler = writeSignalNumber;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) throw systemError("sigaction", errno);
  }

  std::thread([onSignal = std::move(onSignal)] {
    unsigned char byte = 0;
    ssize_t got;
    do {
      got = ::read(gSignalPipe[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) onSignal(byte);
    // Further signals land in the pipe and are never read.
  }).detach();
}

}  // namespace quorlin::platform
