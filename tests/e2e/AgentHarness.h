#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/ChildProcess.h"
#include "support/FakeServicesProcess.h"
#include "support/FreePort.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgressWatch.h"
#include "support/TemporaryHome.h"

namespace quorlin::e2e {

using platform::Json;
using quorlin::testing::ChildProcess;
using quorlin::testing::freePort;
using quorlin::testing::kPatience;
using quorlin::testing::Patience;
using quorlin::testing::PrivateSessionBus;

// A user of the test's own (the shared temporary home) for the agent and the launcher this test
// starts; this program's own environment stays as it is, since its threads read it.
class TestHome : public quorlin::testing::TemporaryHome {
 public:
  TestHome() : TemporaryHome(Scope::childProcesses) {}

  // The messages of the agent's log, in order, without their time and process name.
  std::vector<std::string> logMessages() const;
  // Waits until the log holds `count` messages that begin with `prefix`.
  bool waitForLog(const std::string& prefix, Patience patience = kPatience, std::size_t count = 1) const;
  std::size_t countInLog(const std::string& prefix) const;
  // Waits until the MCP surface has started `count` times in all and the HTTP listener of the last
  // start listens: a request made then finds the port open (the socket starts before it).
  bool waitForSurface(std::size_t count, Patience patience = kPatience) const;
};

// tools/fake-services on an ephemeral loopback port, ended when the test ends, with the
// sign-in the agent's own would make.
class FakeServices : public quorlin::testing::FakeServicesProcess {
 public:
  explicit FakeServices(const TestHome&) {}

  // Signs `sub` in the way the agent's sign-in does (authorize with PKCE, code exchange) and
  // stores the token set where the agent reads it.
  void signIn(const TestHome& home, const std::string& sub);
};

// A session bus of the test's own (dbus-daemon) with the desktop-notification stand-in on it,
// which appends each notice it is sent to `notices` as one line. Where either cannot start,
// skipReason() says why (the test then skips: not every machine has a bus). The stand-in ends
// before the bus, both with this object.
class PrivateNotificationBus {
 public:
  PrivateNotificationBus(const TestHome& home, const std::filesystem::path& notices);
  // The stand-in alone, on the session bus at `busAddress` (a desktop session's).
  PrivateNotificationBus(const TestHome& home, const std::filesystem::path& notices, const std::string& busAddress);

  // Empty once both run.
  const std::string& skipReason() const { return skipReason_; }
  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The user's click on notice `id`: the server reports the notice's default action.
  void click(std::uint32_t id);

 private:
  void startServer(const TestHome& home, const std::filesystem::path& notices, const std::string& busAddress);

  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<ChildProcess> server_;
  std::string address_;
  std::string skipReason_;
};

// The agent's environment: the test's home, the fake services, the file secret store.
std::vector<std::string> agentEnvironment(const TestHome& home, const FakeServices* fake, std::uint16_t httpPort);

// The built agent with `arguments` and agentEnvironment() with `environment` ("NAME=value") after
// it, its standard streams appended to <root>/agent.out. `launchedBy`: a program and its arguments
// that exec the agent in their place (prlimit with the limits it is to start with, say).
std::unique_ptr<ChildProcess> startAgent(const TestHome& home, const FakeServices* fake, std::uint16_t httpPort,
                                         std::vector<std::string> arguments = {},
                                         const std::vector<std::string>& environment = {},
                                         const std::vector<std::string>& launchedBy = {});

// The last part of what the agents of `home` wrote to <root>/agent.out: a sanitizer's report, or
// an agent's own last words, for a stop that ended other than as asked.
std::string lastAgentOutput(const TestHome& home);

// The MCP access the profile sync stored for `user` on an earlier run, in the group's shared
// defaults (the container made as the agent makes it): with `user` signed in, the whole
// surface comes up at start.
void storeMCPAccess(const TestHome& home, const std::string& user);

// `user` signed in with MCP access granted by the fake profile and stored by an earlier run's
// profile sync: the agent brings the whole surface up at start.
void signInWithStoredAccess(FakeServices& fake, const TestHome& home, const std::string& user);

// Waits until the agent's start-up registered its URL schemes (a task of its own that runs
// xdg-mime, where installed): an agent stopped before that leaves a helper writing the test's
// config folder after the folder's removal.
void awaitSchemeRegistration(const TestHome& home);

// Preferences that send diagrams to the local vision model "llava:7b" with no cloud fallback,
// stored as the settings window stores them.
void pickLocalVisionModel(const TestHome& home);

// Stores the MCP bearer secret as the settings window does when it first shows it.
void storeBearerSecret(const TestHome& home, const std::string& secret);

// One JSON-RPC request to POST /rpc; `bearer` empty sends no Authorization header.
platform::HttpResponse postRPC(std::uint16_t port, const std::string& bearer, const std::string& body);

// Each item's name in the checklist sheets whose ids match `sheetGlob`, with how many times it is
// stored, read from the agent's store file as it stands (not through the agent, whose socket is
// what the caller tests).
std::map<std::string, int> storedItemNames(const TestHome& home, const std::string& sheetGlob);

// Tells the agent that the user's sign-in changed in another program (the cross-process
// notification every program of the user posts when the account changes).
void announceSignInChange(const TestHome& home);

// The service withdraws `user`'s MCP access and the agent hears of it by a sign-in change: true
// once the agent has taken its surface down and the profile check that the change started has
// read the refusal. A check still out would read a grant made after this returns and bring the
// surface up before that grant's own announcement takes it down again.
::testing::AssertionResult withdrawMCPAccess(FakeServices& fake, const TestHome& home, const std::string& user);
// The service grants `user` MCP access again and the agent hears of it: true once the surface is
// up after the announcement.
::testing::AssertionResult grantMCPAccess(FakeServices& fake, const TestHome& home, const std::string& user);

// What moves while the agent, or a fake service it talks to, works through something that takes
// long on a busy machine (a large import, its upload): the processor time of `processes`
// together, in steps of a second. Such work gets many seconds of it within a wait's silence at
// any load; a process that only waits (its timers, the push loop's lines) uses a fraction of one
// in a minute.
quorlin::testing::Progress processorTimeOf(std::vector<pid_t> processes);

// Imports `categories` as the sheet `sheetId` titled `title` with gravellion_import_sheet,
// through the agent's socket, and reads its reply, waiting for it as long as `agent` works; a
// failure says what came back.
::testing::AssertionResult importSheetThroughTheSocket(const TestHome& home, pid_t agent, const std::string& sheetId,
                                                       const std::string& title, const platform::Json& categories);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool isListening(std::uint16_t port);

// The resident set of a process (VmRSS) in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid);
// Once the resident set of `pid` has changed by less than 1 MiB, and the processor time of `pid`
// and of the `services` it may be waiting on (a fake that takes an upload) by less than a tenth
// of a second, for two seconds (or after the patience), that resident set in KiB: memory as a
// user sees it once the agent is idle.
long settledResidentKiB(pid_t pid, std::vector<pid_t> services = {});

// Whether this build runs under AddressSanitizer, whose allocator keeps freed memory resident.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace quorlin::e2e
