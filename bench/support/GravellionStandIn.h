#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace quorlin::platform::testing {
class LoopbackHttpServer;
}

namespace quorlin::bench {

// The checklist web service as the agent's push meets it, on an ephemeral loopback port: each
// sheet created gets the next id, each update is taken, and neither is kept. What a benchmark
// needs of it is that the push's upload lands, as it does for a signed-in user.
class GravellionStandIn {
 public:
  GravellionStandIn();
  ~GravellionStandIn();
  GravellionStandIn(const GravellionStandIn&) = delete;
  GravellionStandIn& operator=(const GravellionStandIn&) = delete;

  // "http://127.0.0.1:<port>", for QUORLIN_GRAVELLION_BASE.
  std::string base() const;
  // The sheets created and updated so far; any thread.
  int uploads() const { return uploads_.load(); }

 private:
  std::atomic<int> uploads_{0};
  std::atomic<long long> nextSheetID_{1};
  // Last: its connections' handlers count into the members above until it has stopped.
  std::unique_ptr<platform::testing::LoopbackHttpServer> server_;
};

}  // namespace quorlin::bench
