#include "support/FakeServicesProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "QuorlinAgent/platform/HttpClient.h"

extern char** environ;

namespace quorlin::testing {

FakeServicesProcess::FakeServicesProcess() {
  std::string program = std::string(QUORLIN_BINARY_DIR) + "/tools/fake-services/fake-services";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // --watch-stdin: the fake ends with this process even when a test dies.
  std::vector<std::string> args = {program, "--port", "0", "--watch-stdin"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFD_ = in[1];
  std::string line;
  char c;
  while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (spawned != 0 || line.empty()) {
    if (spawned == 0) ::kill(pid_, SIGTERM);
    throw std::runtime_error("cannot start " + program);
  }
  base_ = "http://127.0.0.1:" + line;
  ollamaPort_ = get("state").value("ollamaPort", 0);
}

FakeServicesProcess::~FakeServicesProcess() {
  if (stdinFD_ >= 0) ::close(stdinFD_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void FakeServicesProcess::control(const std::string& path, const platform::Json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/__control/" + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = platform::makeCurlSend()(request);
  if (response.status != 200) throw std::runtime_error(path + ": " + response.body);
}

platform::Json FakeServicesProcess::get(const std::string& path) {
  platform::HttpRequest request;
  request.url = base_ + "/__control/" + path;
  return platform::Json::parse(platform::makeCurlSend()(request).body);
}

}  // namespace quorlin::testing
