#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace quorlin::platform::testing {
class LoopbackHttpServer;
}

namespace quorlin::bench {

// The checklist web service as the agent meets it, on an ephemeral loopback port. Its profile
// grants the signed-in user MCP access: the agent asks for it five minutes after it starts and
// takes its MCP surface down for good when the answer is anything else, so without it a run of
// the agent longer than that loses its socket half way. With `Uploads::taken` each sheet created
// gets the next id, each update is taken, and neither is kept (what a benchmark needs of it is
// that the push's upload lands, as it does for a signed-in user); with `Uploads::refused` every
// other request is answered 503, so that the tools measured stay local.
class GravellionStandIn {
 public:
  enum class Uploads { taken, refused };

  explicit GravellionStandIn(Uploads uploads = Uploads::taken);
  ~GravellionStandIn();
  GravellionStandIn(const GravellionStandIn&) = delete;
  GravellionStandIn& operator=(const GravellionStandIn&) = delete;

  // "http://127.0.0.1:<port>", for QUORLIN_GRAVELLION_BASE.
  std::string base() const;
  // The sheets created and updated so far; any thread.
  int uploads() const { return uploads_.load(); }
  // From now on the profile denies MCP access, as the service does for an account that lost it;
  // any thread.
  void denyAccess() { granting_ = false; }

 private:
  std::atomic<int> uploads_{0};
  std::atomic<long long> nextSheetID_{1};
  std::atomic<bool> granting_{true};
  // Last: its connections' handlers count into the members above until it has stopped.
  std::unique_ptr<platform::testing::LoopbackHttpServer> server_;
};

}  // namespace quorlin::bench
