/*
 * Runs a real agent process in its own folder tree with an account already signed in. The
 * constructor makes the folders and writes tokens, the MCP bearer and the access flag where the
 * agent reads them. It then spawns the agent and waits until its HTTP port and MCP socket both
 * accept. call sends setup lines over the socket, withdrawAccess drives the agent to drop its MCP
 * surface, and stop, restart and the destructor end or renew the process over the same folder.
 */
#include "support/SignedInAgent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "support/AgentProcess.h"
#include "support/BenchServer.h"
#include "support/BenchSockets.h"

namespace fs = std::filesystem;

namespace quorlin::bench {
namespace {

using platform::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "auth0|bench-agent";
// How long the agent may take to come up, or to answer a setup call: the tests' patience.
constexpr auto kPatience = std::chrono::minutes(1);

std::string unsignedJWT(const Json& claims) {
  // An unsigned token made of three parts: the base64url of an alg-none header, the base64url of
  // the claims, and a literal signature part.
  return account::base64URLEncode(R"({"alg":"none"})") + "." + account::base64URLEncode(claims.dump()) + ".sig";
}

bool reachable(int fd) {
  // Only probes whether a connection was accepted; the descriptor is closed at once.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Counts instances in this process so that each gets its own numbered subfolder, such as
// <temp>/label-<pid>/1, then /2.
int runs = 0;

}  // namespace

const char* const SignedInAgent::kSecret = "5e17f6dc8db7870928a5884a8beb92b3734b87d47d8798fee2dc3c29a2698d42";

SignedInAgent::SignedInAgent(const std::string& label, const fs::path& program, const std::string& gravellionBase)
    : root_(benchFolder(label) / std::to_string(++runs)),
      program_(program),
      ownService_(gravellionBase.empty() ? std::make_unique<GravellionStandIn>(GravellionStandIn::Uploads::refused)
                                         : nullptr),
      gravellionBase_(ownService_ ? ownService_->base() : gravellionBase),
      port_(freePort()) {
  for (const char* folder : {"home", "data/quorlin", "config", "cache", "run", "tmp"})
    fs::create_directories(root_ / folder);
  // The run folder and the agent's data folder are restricted to their owner before the account is
  // written or the agent started.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  fs::permissions(root_ / "data/quorlin", fs::perms::owner_all);
  storeAccount();
  spawn();
}

SignedInAgent::~SignedInAgent() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// The same root is reused, so the stored account and whatever the previous process wrote are there
// for the next one.
void SignedInAgent::restart() {
  stop();
  spawn();
}

void SignedInAgent::stop() {
  // With pid_ at -1, stop does nothing, so the destructor's stop after an explicit one is
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

fs::path SignedInAgent::socket() const { return container() / "mcp.sock"; }

fs::path SignedInAgent::container() const { return root_ / "data/quorlin/group.com.quorlin.shared"; }

std::string SignedInAgent::call(const std::string& line) const {
  int fd = connectUnix(socket());
  bool sent = fd >= 0 && writeAll(fd, line.data(), line.size());
  std::string reply;
  std::vector<char> chunk(65536);
  // One reply is one line: reading stops at the first newline, at the peer's close, or on an
  // error.
  while (sent && reply.find('\n') == std::string::npos) {
    ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count <= 0) break;
    reply.append(chunk.data(), static_cast<std::size_t>(count));
  }
  if (fd >= 0) ::close(fd);
  // Any reply without "isError":false throws with its first 200 characters, including the empty
  // reply left by a failed connect.
  if (reply.find("\"isError\":false") == std::string::npos)
    throw std::runtime_error("a setup call failed: " + reply.substr(0, 200));
  return reply;
}

void SignedInAgent::withdrawAccess() const {
  if (ownService_) ownService_->denyAccess();
  platform::CrossProcessNotifications centre(root_ / "run/quorlin");
  auto deadline = Clock::now() + kPatience;
  // A post is a datagram the agent's receiver may not have taken: it is sent again every few
  // seconds while the socket still accepts.
  for (auto posted = Clock::time_point{}; reachable(connectUnix(socket()));) {
    if (Clock::now() >= deadline) throw std::runtime_error("the agent's socket still accepts in " + root_.string());
    if (Clock::now() - posted > std::chrono::seconds(3)) {
      centre.post(account::kAuthOwnerChangedNotification);
      posted = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SignedInAgent::storeAccount() const {
  platform::FileSecretStore secrets(root_ / "data/quorlin/secrets");
  account::AuthTokens tokens;
  tokens.accessToken = unsignedJWT({{"sub", kUser}, {"iss", "https://id.invalid/"}, {"aud", "bench"}, {"exp", 1}});
  tokens.idToken = unsignedJWT({{"sub", kUser}, {"email", "bench@example.com"}, {"name", "Bench"}});
  tokens.refreshToken = "bench-refresh";
  tokens.expiresAt = std::chrono::floor<std::chrono::seconds>(platform::systemNow()) + std::chrono::hours(24);
  secrets.write(account::kAuthTokensService, account::kAuthTokensAccount, tokens.encodeDocument());
  // The MCP bearer is kSecret, the value clients pass to rpcPost.
  secrets.write("com.quorlin.agent.mcp", "bearer-token", kSecret);
  fs::create_directories(container());
  fs::permissions(container(), fs::perms::owner_all);
  platform::Defaults suite(container() / "group.com.quorlin.shared.json");
  // Access is granted to the same subject that the tokens carry.
  suite.set("com.quorlin.mcp_access", true);
  suite.set("com.quorlin.mcp_access.owner", kUser);
}

void SignedInAgent::spawn() {
  const std::string nowhere = "http://127.0.0.1:9";
  auto environment = agentEnvironment(root_, port_);
  for (const char* base : {"QUORLIN_IDENTITY_BASE=", "QUORLIN_LUMTARA_BASE="}) environment.push_back(base + nowhere);
  environment.push_back("QUORLIN_GRAVELLION_BASE=" + gravellionBase_);
  pid_ = spawnBuiltAgent(std::move(environment), program_);
  if (pid_ <= 0) throw std::runtime_error("cannot start the agent");
  auto deadline = Clock::now() + kPatience;
  // Polls every 20 ms until both the HTTP port and the MCP socket accept, for at most kPatience.
  while (Clock::now() < deadline && !(reachable(connectTCP(port_)) && reachable(connectUnix(socket()))))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Clock::now() >= deadline)
    throw std::runtime_error("the agent's MCP surface did not come up in " + root_.string());
}

}  // namespace quorlin::bench
