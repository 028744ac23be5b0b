#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/platform/HttpClient.h"

extern char** environ;

namespace quorlin::account_test {

std::string makeJWT(const Json& claims) {
  return account::base64URLEncode(R"({"alg":"none"})") + "." + account::base64URLEncode(claims.dump()) + ".sig";
}

account::AuthTokens tokensFor(const std::string& sub, platform::Date expiresAt, std::optional<std::string> refreshToken) {
  account::AuthTokens tokens;
  tokens.accessToken = makeJWT({{"sub", sub}, {"iss", "https://id.example/"}, {"aud", "api"}, {"exp", 1}}) + "-" + sub;
  tokens.idToken = makeJWT({{"sub", sub}, {"email", sub + "@example.com"}});
  tokens.refreshToken = std::move(refreshToken);
  tokens.expiresAt = expiresAt;
  return tokens;
}

FakeServices::FakeServices() {
  std::string program = std::string(QUORLIN_BINARY_DIR) + "/tools/fake-services/fake-services";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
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
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("fake-services printed no port");
  base_ = "http://127.0.0.1:" + line;
}

FakeServices::~FakeServices() {
  if (stdinFD_ >= 0) ::close(stdinFD_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void FakeServices::control(const std::string& path, const Json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/__control/" + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = platform::makeCurlSend()(request);
  ASSERT_EQ(response.status, 200) << path << ": " << response.body;
}

Json FakeServices::state() {
  platform::HttpRequest request;
  request.url = base_ + "/__control/state";
  return Json::parse(platform::makeCurlSend()(request).body);
}

int FakeServices::count(const std::string& key) { return state()["counts"].value(key, 0); }

void FakeServices::configure(TemporaryHome& home) {
  Json s = state();
  home.setEnvironment("QUORLIN_IDENTITY_BASE", base_);
  home.setEnvironment("QUORLIN_GRAVELLION_BASE", base_);
  home.setEnvironment("QUORLIN_OAUTH_CLIENT_ID", s["clientID"].get<std::string>());
  home.setEnvironment("QUORLIN_OAUTH_AUDIENCE", s["audience"].get<std::string>());
  home.setEnvironment("QUORLIN_ADMIN_CLAIM_NAMESPACE", s["adminClaimNamespace"].get<std::string>());
}

void flushNotifications(platform::CrossProcessNotifications& centre) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto subscription = centre.observe("com.quorlin.test.flush", [seen] { *seen = true; });
  centre.post("com.quorlin.test.flush");
  EXPECT_TRUE(eventually([&] { return seen->load(); }));
}

platform::Date inSeconds(double seconds) {
  // Whole milliseconds, as a stored document keeps them exactly.
  return std::chrono::floor<std::chrono::milliseconds>(
      platform::systemNow() + std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace quorlin::account_test
