#include <csignal>
#include <string>
#include <utility>

#include "AppGroupContainer.h"
#include "LauncherTexts.h"
#include "QuorlinAgent/platform/SocketRendezvous.h"
#include "SocketProxy.h"
#include "StandardStreams.h"

using namespace quorlin;
using namespace quorlin::launcher;

namespace {

constexpr int kExitAppGroupUnavailable = 10;
constexpr int kExitSocketMissing = 11;

}  // namespace

int main() {
  // A client or an agent that goes away must show up as a failed write, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  occupyClosedStandardDescriptors();

  auto container = appGroupContainer();
  if (!container) {
    writeStandardErrorLine(texts::appGroupUnavailable);
    return kExitAppGroupUnavailable;
  }
  std::string socketPath = platform::SocketRendezvous::socketPathIn(*container).string();
  // Only at start: a missing socket means the agent has never served MCP here; later the
  // launcher waits for the file to come back instead.
  if (!fileExists(socketPath)) {
    writeStandardErrorLine(texts::socketMissing(socketPath));
    return kExitSocketMissing;
  }
  SocketProxy proxy(std::move(socketPath));
  proxy.run();
}
