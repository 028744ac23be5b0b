/*
 * Supports end-to-end tests that run the built QuorlinAgent binary in a throwaway home against
 * fake identity and product services. Most waits here read the agent's log file through TestHome
 * and poll for messages with a given prefix, counting lines before an action so only later ones
 * satisfy the wait. FakeServices::signIn carries out an authorization-code sign-in with PKCE by
 * hand and writes the tokens to the home's file secret store. Other helpers build the agent's
 * environment and start it, grant or withdraw MCP access at the fake and announce the change, send
 * RPCs over HTTP or the Unix socket, and read memory once the agent settles.
 */
#include "e2e/AgentHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"
#include "support/procfs/ProcessReadings.h"

namespace quorlin::e2e {
namespace {

// Path of the built agent under the binary directory the build passes in.
constexpr const char* kAgent = QUORLIN_BINARY_DIR "/QuorlinAgent";
constexpr const char* kNotificationStandIn = QUORLIN_BINARY_DIR "/tests/notification-stand-in";

// Sends one request through the curl-based sender with kPatience as its timeout.
platform::HttpResponse send(const std::string& method, const std::string& url, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  request.timeout = kPatience;
  return platform::makeCurlSend()(request);
}

// GET without following redirects: the authorize page answers with a redirect to the agent's
// own callback scheme, which only a browser hands on.
std::string locationOfRedirect(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Receive timeout in whole seconds of kPatience, so a server that never answers ends the read
  // loop instead of blocking it.
  timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the fake services");
  }
  // Connection: close makes the server end the stream, which is what ends the recv loop below.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char chunk[4096];
  ssize_t got;
  while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  std::istringstream lines(reply);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Header names match in any case; needing more than nine characters skips an empty Location
    // line, and leading spaces are trimmed from the value.
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
      auto value = line.substr(9);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  // The raw reply goes into the message to show what the page answered instead.
  throw std::runtime_error("the authorize page did not redirect: " + reply);
}

std::string queryValue(const std::string& url, const std::string& name) {
  auto query = url.find('?');
  if (query == std::string::npos) return "";
  std::istringstream pieces(url.substr(query + 1));
  std::string piece;
  while (std::getline(pieces, piece, '&')) {
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
  }
  return "";
}

std::uint16_t portOf(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

}  // namespace

// Rereads the whole log file on each call and keeps the text after the first "] "; lines without
// it are dropped.
std::vector<std::string> TestHome::logMessages() const {
  std::vector<std::string> messages;
  std::ifstream in(logFile());
  std::string line;
  while (std::getline(in, line)) {
    // "<seconds> [<process>] <message>"
    auto close = line.find("] ");
    if (close != std::string::npos) messages.push_back(line.substr(close + 2));
  }
  return messages;
}

std::size_t TestHome::countInLog(const std::string& prefix) const {
  std::size_t count = 0;
  for (const auto& message : logMessages()) count += message.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// Polls the log every 20 ms until at least count matching messages exist, returning false once
// patience runs out; callers pass an earlier count plus one to wait for a new line.
bool TestHome::waitForLog(const std::string& prefix, Patience patience, std::size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (countInLog(prefix) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A surface counts at each UDS listening line, and the wait also needs an HTTP listening line
// after the latest one: UDS, HTTP, UDS gives two surfaces but is not yet done.
bool TestHome::waitForSurface(std::size_t count, Patience patience) const {
  const std::string socketLine = "mcp: UDS listening at ";
  const std::string httpLine = "mcp: HTTP listening on ";
  return quorlin::testing::eventually(
      [&] {
        std::size_t surfaces = 0;
        bool listening = false;
        for (const auto& message : logMessages()) {
          if (message.rfind(socketLine, 0) == 0) {
            ++surfaces;
            listening = false;
          } else if (message.rfind(httpLine, 0) == 0) {
            listening = true;
          }
        }
        return surfaces >= count && listening;
      },
      patience);
}

// Signs user sub in at the fake services as a browser would, then stores the resulting tokens in
// the home's file secret store.
void FakeServices::signIn(const TestHome& home, const std::string& sub) {
  control("user", {{"sub", sub}, {"email", "user@example.com"}, {"name", "Test User"}});
  Json facts = state();
  std::string clientID = facts["clientID"];
  // A PKCE pair: the verifier is 32 random bytes in base64url and the challenge is the base64url
  // SHA-256 of it, matching method S256.
  std::string verifier = account::base64URLEncode(platform::randomBytes(32));
  std::string challenge = account::base64URLEncode(platform::sha256(verifier));
  std::string redirect = "quorlin://callback";
  std::string target = "/authorize?" + account::formBody({{"response_type", "code"},
                                                          {"client_id", clientID},
                                                          {"redirect_uri", redirect},
                                                          {"code_challenge", challenge},
                                                          {"code_challenge_method", "S256"},
                                                          {"state", "s"}});
  // The authorize page redirects to the custom scheme, so the code is read from the Location
  // header rather than followed.
  std::string callback = locationOfRedirect(portOf(base()), target);
  std::string code = queryValue(callback, "code");
  auto reply = send("POST", base() + "/oauth/token",
                    account::formBody({{"grant_type", "authorization_code"},
                                       {"client_id", clientID},
                                       {"code", code},
                                       {"code_verifier", verifier},
                                       {"redirect_uri", redirect}}),
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  // A failed exchange throws with the server's body.
  if (reply.status != 200) throw std::runtime_error("code exchange failed: " + reply.body);
  auto tokens = account::AuthTokens::fromTokenResponse(reply.body, std::chrono::system_clock::now());
  platform::FileSecretStore(home.secretsRoot()).write("com.quorlin.auth", "auth0-tokens", tokens.encodeDocument());
}

// When dbus-daemon is missing or the private bus cannot start, skipReason_ is set and no server
// runs, so tests can skip instead of fail.
PrivateNotificationBus::PrivateNotificationBus(const TestHome& home, const std::filesystem::path& notices) {
  if (!PrivateSessionBus::installed()) {
    skipReason_ = "dbus-daemon is not installed";
    return;
  }
  try {
    bus_ = std::make_unique<PrivateSessionBus>(home.childEnvironment());
  } catch (const std::runtime_error& error) {
    skipReason_ = error.what();
    return;
  }
  startServer(home, notices, bus_->address());
}

// Uses a bus that already exists at busAddress instead of starting a private one.
PrivateNotificationBus::PrivateNotificationBus(const TestHome& home, const std::filesystem::path& notices,
                                               const std::string& busAddress) {
  startServer(home, notices, busAddress);
}

void PrivateNotificationBus::click(std::uint32_t id) {
  // Clicks by writing a command line to the server's held stdin; does nothing when no server was
  // started.
  if (server_) server_->writeInput("click " + std::to_string(id) + "\n");
}

// Starts the notification server on the given bus and waits for its first stdout line; anything
// but ready, including end of output, sets skipReason_.
void PrivateNotificationBus::startServer(const TestHome& home, const std::filesystem::path& notices,
                                         const std::string& busAddress) {
  address_ = busAddress;
  ChildProcess::Options serverOptions;
  serverOptions.argv = {kNotificationStandIn, notices.string()};
  serverOptions.environment = home.childEnvironment();
  serverOptions.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  serverOptions.holdStdin = true;
  serverOptions.pipeStdout = true;
  server_ = std::make_unique<ChildProcess>(std::move(serverOptions));
  if (server_->readLine() != std::optional<std::string>("ready"))
    skipReason_ = "the notification stand-in did not start";
}

// Builds the agent's environment from the home's, with a fixed HTTP port, /bin/true as the browser
// so nothing opens, and a short PATH. With fake services, all three service bases point at the
// fake and the OAuth client ID and audience are copied from its state.
std::vector<std::string> agentEnvironment(const TestHome& home, const FakeServices* fake, std::uint16_t httpPort) {
  std::vector<std::string> environment = home.childEnvironment();
  environment.push_back("QUORLIN_HTTP_PORT=" + std::to_string(httpPort));
  environment.push_back("QUORLIN_BROWSER=/bin/true");
  environment.push_back("PATH=/usr/bin:/bin");
  if (fake) {
    for (const char* name : {"QUORLIN_IDENTITY_BASE", "QUORLIN_GRAVELLION_BASE", "QUORLIN_LUMTARA_BASE"})
      environment.push_back(std::string(name) + "=" + fake->base());
    // state() is not const, hence the cast.
    Json facts = const_cast<FakeServices*>(fake)->state();
    environment.push_back("QUORLIN_OAUTH_CLIENT_ID=" + facts["clientID"].get<std::string>());
    environment.push_back("QUORLIN_OAUTH_AUDIENCE=" + facts["audience"].get<std::string>());
  }
  return environment;
}

std::unique_ptr<ChildProcess> startAgent(const TestHome& home, const FakeServices* fake, std::uint16_t httpPort,
                                         std::vector<std::string> arguments,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& launchedBy) {
  ChildProcess::Options options;
  options.argv = launchedBy;
  options.argv.push_back(kAgent);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = agentEnvironment(home, fake, httpPort);
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  options.outputFile = home.root() / "agent.out";
  return std::make_unique<ChildProcess>(std::move(options));
}

std::string lastAgentOutput(const TestHome& home) {
  // Returns at most the last 16384 bytes of agent.out.
  constexpr std::size_t kTail = 16'384;
  std::ifstream in(home.root() / "agent.out", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = std::move(text).str();
  return all.size() > kTail ? all.substr(all.size() - kTail) : all;
}

void storeMCPAccess(const TestHome& home, const std::string& user) {
  // Creates the container, gives it and the data folder owner-only access, then writes the MCP
  // access flag and its owner into the shared suite file.
  std::filesystem::create_directories(home.container());
  std::filesystem::permissions(home.dataHome() / "quorlin", std::filesystem::perms::owner_all);
  std::filesystem::permissions(home.container(), std::filesystem::perms::owner_all);
  platform::Defaults suite(home.container() / "group.com.quorlin.shared.json");
  suite.set("com.quorlin.mcp_access", true);
  suite.set("com.quorlin.mcp_access.owner", user);
}

void signInWithStoredAccess(FakeServices& fake, const TestHome& home, const std::string& user) {
  fake.control("mcp-access", {{"granted", true}, {"sub", user}});
  fake.signIn(home, user);
  storeMCPAccess(home, user);
}

void awaitSchemeRegistration(const TestHome& home) {
  // Without xdg-mime no registration can happen, so there is nothing to wait for.
  if (!std::filesystem::exists("/usr/bin/xdg-mime") && !std::filesystem::exists("/bin/xdg-mime")) return;
  // Waits until mimeapps.list names a handler for the lumtara-player scheme; a timeout is ignored
  // and the test goes on.
  quorlin::testing::eventually(
      [&] {
        std::ifstream in(home.configHome() / "mimeapps.list");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("x-scheme-handler/lumtara-player=") != std::string::npos;
      },
      kPatience);
}

void pickLocalVisionModel(const TestHome& home) {
  // The whole preferences document is written as one data value, so every field is given, not only
  // the vision pick.
  Json preferences = {{"recentsCount", 20},
                      {"includeGravellionInRecents", true},
                      {"includeLumtaraInRecents", true},
                      {"localAIPicks", {{"vision", "ollama_vision:llava:7b"}}},
                      {"cloudFallbackForLocalAI", false},
                      {"selectedTab", "account"}};
  platform::Defaults(home.configHome() / "quorlin" / "QuorlinAgent.json")
      .setData("com.quorlin.agent.preferences", preferences.dump());
}

void storeBearerSecret(const TestHome& home, const std::string& secret) {
  platform::FileSecretStore(home.secretsRoot()).write("com.quorlin.agent.mcp", "bearer-token", secret);
}

platform::HttpResponse postRPC(std::uint16_t port, const std::string& bearer, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  // An empty bearer leaves out the Authorization header entirely.
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  return send("POST", "http://127.0.0.1:" + std::to_string(port) + "/rpc", body, std::move(headers));
}

void announceSignInChange(const TestHome& home) {
  // Posts the owner-changed notice under the home's runtime folder; the grant and withdraw helpers
  // below wait for the agent to react to it.
  platform::CrossProcessNotifications centre(home.runtimeDir() / "quorlin");
  centre.post("com.quorlin.auth.owner-changed");
}

::testing::AssertionResult withdrawMCPAccess(FakeServices& fake, const TestHome& home, const std::string& user) {
  const std::string denied = "mcp: gate denied — rpc surface off, render service still up";
  const std::string refused = "mcp: profile sync — mcpAccess=false";
  // Counts taken before the change, so only lines logged afterwards satisfy the waits.
  std::size_t takenDown = home.countInLog(denied);
  std::size_t checked = home.countInLog(refused);
  fake.control("mcp-access", {{"granted", false}, {"sub", user}});
  // An agent that has only just started may not listen to sign-in changes yet; once it does, an
  // announcement is heard. The wait is long so that a busy machine does not get a second one,
  // whose check could still be out at the next grant.
  bool down = quorlin::testing::eventually([&] {
    // Each try announces again and waits up to 10 s for a new denial line; eventually repeats
    // tries until its own patience ends.
    announceSignInChange(home);
    return home.waitForLog(denied, std::chrono::seconds(10), takenDown + 1);
  });
  if (!down) return ::testing::AssertionFailure() << "the surface stayed up; see " << home.root();
  // Once the surface is down, the profile sync must also have logged mcpAccess=false.
  if (!home.waitForLog(refused, kPatience, checked + 1))
    return ::testing::AssertionFailure() << "the profile check never read the refusal; see " << home.root();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult grantMCPAccess(FakeServices& fake, const TestHome& home, const std::string& user) {
  // One announcement, then a wait for a new UDS surface with an HTTP line after it.
  std::size_t surfaces = home.countInLog("mcp: UDS listening at ");
  fake.control("mcp-access", {{"granted", true}, {"sub", user}});
  announceSignInChange(home);
  if (!home.waitForSurface(surfaces + 1)) return ::testing::AssertionFailure() << "no surface; see " << home.root();
  return ::testing::AssertionSuccess();
}

// True when a TCP connect to the loopback port succeeds; the socket is closed at once.
bool isListening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// VmRSS from the process status in KiB, or 0 when it cannot be read.
long residentKiB(pid_t pid) { return quorlin::testing::processStatusValue(pid, "VmRSS").value_or(0); }

// Progress counts the summed processor milliseconds of the processes; an unreadable process adds
// zero.
quorlin::testing::Progress processorTimeOf(std::vector<pid_t> processes) {
  return {[processes = std::move(processes)] {
            std::chrono::milliseconds time{0};
            for (pid_t process : processes)
              time += quorlin::testing::processorTime(process).value_or(std::chrono::milliseconds{0});
            return static_cast<std::uint64_t>(time.count());
          },
          1000};
}

::testing::AssertionResult importSheetThroughTheSocket(const TestHome& home, pid_t agent, const std::string& sheetId,
                                                       const std::string& title, const Json& categories) {
  // Sends one tools/call line for gravellion_import_sheet and waits for the reply while the
  // agent's processor time keeps moving; success needs "isError":false in the reply text.
  auto client = quorlin::testing::UnixLineClient::connect(home.socketPath().string());
  if (!client) return ::testing::AssertionFailure() << "no connection to " << home.socketPath();
  Json import = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "gravellion_import_sheet"},
                   {"arguments", {{"sheetId", sheetId}, {"title", title}, {"categories", categories}}}}}};
  if (!client->sendLine(import.dump())) return ::testing::AssertionFailure() << "the import could not be sent";
  auto reply = client->readLineWhileMoving(processorTimeOf({agent}));
  if (!reply || reply->find("\"isError\":false") == std::string::npos)
    return ::testing::AssertionFailure() << reply.value_or("no reply");
  return ::testing::AssertionSuccess();
}

// Polls every 100 ms until the resident set and the combined processor time of the agent and
// services have both been still for 2 s, or kPatience runs out; either way returns the resident
// size at that moment.
long settledResidentKiB(pid_t pid, std::vector<pid_t> services) {
  using quorlin::testing::ProgressWatch;
  ProgressWatch resident({[pid] { return static_cast<std::uint64_t>(residentKiB(pid)); }, 1024});
  // The resident set stands still too while the agent frees what a large call built, before the
  // trim that hands it back, and while it waits for a service to take an upload: on a busy
  // machine, for seconds. An idle agent, and a service with nothing to do, use no processor.
  services.push_back(pid);
  ProgressWatch working({processorTimeOf(std::move(services)).count, 100});
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    bool residentStill = resident.stillFor(std::chrono::seconds(2));
    bool idle = working.stillFor(std::chrono::seconds(2));
    if ((residentStill && idle) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return residentKiB(pid);
}

// Reads the store read-only and flattens every item of every category of the sheets whose id
// matches the GLOB pattern, counting names: two items named Tea give names["Tea"] == 2.
std::map<std::string, int> storedItemNames(const TestHome& home, const std::string& sheetGlob) {
  platform::sqlite::Connection store(home.container() / "Quorlin.sqlite", platform::sqlite::Connection::Mode::readOnly,
                                     std::chrono::seconds(5));
  auto statement = store.prepare(
      "SELECT json_extract(item.value, '$.name') AS name FROM gravellion_sheets AS sheet, "
      "json_each(sheet.data, '$.categories') AS category, json_each(category.value, '$.items') AS item "
      "WHERE sheet.id GLOB ?");
  statement.bind(1, sheetGlob);
  std::map<std::string, int> names;
  while (statement.step()) ++names[statement.column<std::string>("name")];
  return names;
}

}  // namespace quorlin::e2e
