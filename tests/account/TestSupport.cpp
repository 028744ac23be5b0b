#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"

extern char** environ;

namespace quorlin::account_test {

ScratchHome::ScratchHome() {
  char pattern[] = "/tmp/qacct-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::create_directories(path_ / "runtime");
  std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
  setEnvironment("HOME", path_.string());
  setEnvironment("XDG_DATA_HOME", (path_ / "data").string());
  setEnvironment("XDG_CONFIG_HOME", (path_ / "config").string());
  setEnvironment("XDG_CACHE_HOME", (path_ / "cache").string());
  setEnvironment("XDG_RUNTIME_DIR", (path_ / "runtime").string());
  setEnvironment("QUORLIN_LOG_FILE", (path_ / "shell.log").string());
  setEnvironment("QUORLIN_SECRET_STORE", "file");
}

ScratchHome::~ScratchHome() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchHome::secretsRoot() const { return path_ / "data" / "quorlin" / "secrets"; }

void ScratchHome::setEnvironment(const std::string& name, const std::string& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

platform::LogFunction LogCapture::function() {
  return [this](const std::string& line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(line);
  };
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

std::size_t LogCapture::count(const std::string& line) const {
  std::lock_guard guard(mutex_);
  return std::count(lines_.begin(), lines_.end(), line);
}

void LogCapture::clear() {
  std::lock_guard guard(mutex_);
  lines_.clear();
}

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

std::optional<std::string> MemorySecretStore::read(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failReads) throw platform::Error("SecretStore", *failReads, "read refused");
  auto it = items.find({service, account});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  std::lock_guard guard(mutex_);
  if (failWrites) throw platform::Error("SecretStore", *failWrites, "write refused");
  ++writes;
  items[{service, account}] = std::string(bytes);
}

void MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failRemoves) throw platform::Error("SecretStore", *failRemoves, "remove refused");
  items.erase({service, account});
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

void FakeServices::configure(ScratchHome& home) {
  Json s = state();
  home.setEnvironment("QUORLIN_IDENTITY_BASE", base_);
  home.setEnvironment("QUORLIN_GRAVELLION_BASE", base_);
  home.setEnvironment("QUORLIN_OAUTH_CLIENT_ID", s["clientID"].get<std::string>());
  home.setEnvironment("QUORLIN_OAUTH_AUDIENCE", s["audience"].get<std::string>());
  home.setEnvironment("QUORLIN_ADMIN_CLAIM_NAMESPACE", s["adminClaimNamespace"].get<std::string>());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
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
