#pragma once

#include <functional>
#include <memory>

#include "QuorlinAgent/platform/SerialQueue.h"

namespace quorlin::platform {

// Reports whether the network path is usable: at once when started, then at every change, each
// report run on the queue it was started with. Cancel before the queue goes.
class NetworkPathMonitor {
 public:
  using Update = std::function<void(bool usable)>;
  virtual ~NetworkPathMonitor() = default;
  virtual void start(SerialQueue& queue, Update update) = 0;
  // No report starts after this returns; idempotent.
  virtual void cancel() = 0;

  // The system's path over rtnetlink: usable while an interface other than loopback is up and
  // running with an address, and a default route exists. With `alwaysUsable` (a service on
  // this machine) the path is reported usable once and never changes.
  static std::unique_ptr<NetworkPathMonitor> system(bool alwaysUsable);
};

// The check behind the system monitor, at this moment.
bool isNetworkPathUsable();

}  // namespace quorlin::platform
