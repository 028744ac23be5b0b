#pragma once

#include <memory>
#include <string>

#include "QuorlinAgent/platform/Json.h"
#include "support/ChildProcess.h"

namespace quorlin::testing {

// The built tools/fake-services program on ephemeral loopback ports (its web listener and its
// Ollama stand-in), with this program's environment, ended when this object goes. Every wait on
// it is bounded by the patience of every wait on a process: its port line, each control request,
// its end. Throws std::runtime_error when it cannot start.
//
//   FakeServicesProcess fake;
//   fake.control("ollama/models", {{"models", {{{"name", "llama3"}}}}});
//   environment.set("QUORLIN_OLLAMA_PORT", std::to_string(fake.ollamaPort()));
class FakeServicesProcess {
 public:
  FakeServicesProcess();
  FakeServicesProcess(const FakeServicesProcess&) = delete;
  FakeServicesProcess& operator=(const FakeServicesProcess&) = delete;

  // "http://127.0.0.1:<port>" of the web listener.
  const std::string& base() const { return base_; }
  int ollamaPort() const { return ollamaPort_; }
  pid_t pid() const { return process_->pid(); }
  // POST /__control/<path> with the body; throws std::runtime_error on anything but 200.
  void control(const std::string& path, const platform::Json& body = platform::Json::object());
  // GET /__control/<path>, read as JSON.
  platform::Json get(const std::string& path);
  // GET /__control/state: the fake's client id, audience, ports and request counts.
  platform::Json state() { return get("state"); }

 private:
  // Closed standard input ends it (--watch-stdin); the rest as every child of the tests ends.
  std::unique_ptr<ChildProcess> process_;
  std::string base_;
  int ollamaPort_ = 0;
};

}  // namespace quorlin::testing
