#include "support/FakeServicesProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/HttpClient.h"

extern char** environ;

namespace quorlin::testing {
namespace {

// Far above what a loopback fake takes to start or answer, even under sanitizers.
constexpr std::chrono::seconds kPatience{15};
// How long the fake has to end on SIGTERM before it is killed.
constexpr std::chrono::seconds kEndPatience{5};

// The first line the fake writes (its port), read within kPatience; empty when none came.
std::string readPortLine(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return "";
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

platform::HttpResponse send(platform::HttpRequest request) {
  request.timeout = kPatience;
  return platform::makeCurlSend()(request);
}

}  // namespace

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
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    ::close(stdinFD_);
    throw std::runtime_error("cannot start " + program);
  }
  std::string line = readPortLine(out[0]);
  ::close(out[0]);
  // From here on a throw skips the destructor: end the fake before it.
  auto fail = [&](const std::string& why) {
    end();
    throw std::runtime_error(why);
  };
  if (line.empty()) fail("fake-services printed no port");
  base_ = "http://127.0.0.1:" + line;
  try {
    ollamaPort_ = get("state").value("ollamaPort", 0);
  } catch (const std::exception& error) {
    fail(std::string("fake-services did not answer: ") + error.what());
  }
}

FakeServicesProcess::~FakeServicesProcess() { end(); }

void FakeServicesProcess::end() {
  if (stdinFD_ >= 0) ::close(stdinFD_);
  stdinFD_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kEndPatience;
  int status = 0;
  while (true) {
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
    if (reaped == 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void FakeServicesProcess::control(const std::string& path, const platform::Json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/__control/" + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = send(std::move(request));
  if (response.status != 200) throw std::runtime_error("control " + path + " failed: " + response.body);
}

platform::Json FakeServicesProcess::get(const std::string& path) {
  platform::HttpRequest request;
  request.url = base_ + "/__control/" + path;
  return platform::Json::parse(send(std::move(request)).body);
}

}  // namespace quorlin::testing
