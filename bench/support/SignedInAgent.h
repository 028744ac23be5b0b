#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/GravellionStandIn.h"

namespace quorlin::bench {

// An agent process in a home of its own, signed in with MCP access granted and a bearer secret
// stored, as an earlier run of the agent and its settings window leave them: both transports come
// up at start. The checklist service is a stand-in of its own whose profile keeps granting the
// access (the agent asks for it every five minutes) and which refuses everything else, unless one
// is given (a stand-in its push uploads to, which grants too); the other web services point where
// nothing listens. So the tools measured stay local, and the agent serves however long a run is.
// The agent is stopped (SIGTERM, then waited for) and its folder removed on destruction.
class SignedInAgent {
 public:
  // The build's own agent (`program` empty) or the one at `program` (another build of it, for an
  // A/B in one run), in a folder of the run named after `label`; `gravellionBase`, when given, the
  // checklist service's base. Throws std::runtime_error when it cannot start or its socket and
  // HTTP port do not come up within a minute.
  explicit SignedInAgent(const std::string& label, const std::filesystem::path& program = {},
                         const std::string& gravellionBase = {});
  ~SignedInAgent();
  SignedInAgent(const SignedInAgent&) = delete;
  SignedInAgent& operator=(const SignedInAgent&) = delete;

  // The bearer secret the HTTP transport takes.
  static const char* const kSecret;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path socket() const;

  // Sends `line` (one request, newline included) on a socket connection of its own and returns
  // the reply's line; throws std::runtime_error when none comes or it is not a tool's success.
  std::string call(const std::string& line) const;

  // Announces a change of sign-in as any program of the user does: the agent withdraws MCP access
  // and stops its surface, whose connections then end as at every access change. Its own stand-in
  // denies the access from then on, so the surface stays down (on an agent given a checklist
  // service, deny it there first). Returns once nobody accepts at the socket; throws
  // std::runtime_error when it still does after a minute.
  void withdrawAccess() const;

  // Stops the agent (SIGTERM, then waited for) and starts it again on the same home, as a user's
  // next session: its push's first pass then uploads what the last one left. Throws as the
  // constructor does.
  void restart();

 private:
  std::filesystem::path container() const;
  void storeAccount() const;
  void spawn();
  void stop();

  std::filesystem::path root_;
  std::filesystem::path program_;
  // The checklist service of its own, when none is given.
  std::unique_ptr<GravellionStandIn> ownService_;
  std::string gravellionBase_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace quorlin::bench
