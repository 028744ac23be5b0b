#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "QuorlinAgent/platform/Json.h"
#include "mcp/TransportTestServer.h"

namespace quorlin::launcher_test {

struct NoteArguments {
  std::string note;
  static mcp::ArgumentFields<NoteArguments> argumentFields() {
    return {mcp::field(&NoteArguments::note, "note", mcp::stringSchema())};
  }
};

// One tool, "note_add", that counts how often each note (named by the number it starts with) was
// stored.
class NoteModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "note"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    auto stored = stored_;
    return {mcp::declareTool<NoteArguments>("note_add", "Stores a note.",
                                            [stored](const NoteArguments& arguments, const mcp::Identity&) {
                                              std::lock_guard hold(stored->lock);
                                              ++stored->times[std::atoi(arguments.note.c_str())];
                                              return platform::Json{{"stored", true}};
                                            })};
  }
  std::map<int, int> stored() const {
    std::lock_guard hold(stored_->lock);
    return stored_->times;
  }

 private:
  struct Stored {
    std::mutex lock;
    std::map<int, int> times;
  };
  std::shared_ptr<Stored> stored_ = std::make_shared<Stored>();
};

// The agent's own socket transport at `socketPath`, serving the notes as the transport tests' server
// does: the peer the launcher relays to, without the rest of the agent.
inline std::shared_ptr<mcp::UnixSocketTransport> startNoteAgent(const std::string& socketPath,
                                                                std::shared_ptr<NoteModule> notes,
                                                                mcp::UnixSocketTransportLimits limits = {}) {
  auto server = quorlin::testing::makeTransportTestServer(std::move(notes));
  auto transport = std::make_shared<mcp::UnixSocketTransport>(server, socketPath, std::move(limits));
  transport->start();
  return transport;
}

}  // namespace quorlin::launcher_test
