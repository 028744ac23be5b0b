// What an MCP client pays per request with the agent's production wiring: the real authoriser,
// account fence, identity and token store (a signed-in account in a temporary HOME, file secret
// store), the real AgentStore with the agent's migrations and the Gravellion tool module, as
// the agent brings its surface up. A tools/call of gravellion_list_sheets, a tools/list and an
// initialize (the smallest request a client makes), over the Unix socket and through the launcher, in one run next to
// two floors on each route: a raw Unix-socket echo of the request bytes, and a server that answers each request with
// the agent's own reply bytes and does nothing else (what moving a reply of that size costs the transport). Goal:
// within 3x of the floor.
//
// After the run it prints the ratios to both floors, and what the timed requests cost on the
// account's side: whether the token item or its folder was opened (inotify, which merges
// repeated events, so it tells none from some) and the account lines added to the log.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/AppDelegate.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/AgentProcess.h"
#include "support/BenchSockets.h"
#include "support/ChildOnPipes.h"

namespace fs = std::filesystem;
using namespace quorlin;
using platform::Json;

using quorlin::bench::buildFolder;
using quorlin::bench::Child;
using quorlin::bench::connectUnix;
using quorlin::bench::startLauncher;
using quorlin::bench::writeAll;

namespace {

constexpr const char* kUser = "auth0|bench-user";
constexpr int kSheets = 20;

int connectTo(const fs::path& path) {
  int fd = connectUnix(path);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path.string());
  return fd;
}

// One end to write requests to and one to read newline-ended replies from.
class LineChannel {
 public:
  LineChannel(int out, int in) : out_(out), in_(in) {}

  // Sends `line` (with its newline) and reads one whole reply line into `reply`.
  bool roundTrip(const std::string& line, std::string& reply) {
    if (!writeAll(out_, line.data(), line.size())) return false;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        reply.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      char chunk[65536];
      ssize_t got = ::read(in_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int out_;
  int in_;
  std::string buffer_;
};

// The floors, one server for both: a request line it has a canned reply for is answered with
// those bytes (the agent's own reply to the same line, so the floor moves what the agent moves);
// any other line is echoed. Every connection is served on a thread of its own, read 64 KiB at a
// time as the agent's transport reads, one write per reply.
class FloorServer {
 public:
  using Replies = std::map<std::string, std::string, std::less<>>;

  FloorServer(const fs::path& path, const std::shared_ptr<const Replies>& replies) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
      throw std::runtime_error("cannot listen at " + path.string());
    std::thread([listener, replies] {
      for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        std::thread(serve, connection, replies).detach();
    }).detach();
  }

 private:
  static void serve(int connection, const std::shared_ptr<const Replies>& replies) {
    std::vector<char> chunk(65536);
    std::string pending;
    for (ssize_t count; (count = ::read(connection, chunk.data(), chunk.size())) > 0;) {
      pending.append(chunk.data(), static_cast<std::size_t>(count));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending.data() + start, end + 1 - start);
        auto canned = replies->find(line);
        std::string_view reply = canned == replies->end() ? line : std::string_view(canned->second);
        if (!writeAll(connection, reply.data(), reply.size())) {
          ::close(connection);
          return;
        }
      }
      pending.erase(0, start);
    }
    ::close(connection);
  }
};

// The server on the official TypeScript SDK that bench/mcp-ts-sdk/install puts in the build
// folder, answering tools/list with `toolsFile` and tools/call with `callFile`, or, given
// `extra` (a database copy and an owner), with the listing it makes from the database; nothing
// when it is not installed or node is missing.
std::unique_ptr<Child> startTypeScriptServer(const fs::path& toolsFile, const fs::path& callFile,
                                             const std::vector<std::string>& extra = {}) {
  fs::path script = buildFolder() / "mcp-ts-sdk" / "server.mjs";
  if (!fs::exists(script) || !fs::exists(script.parent_path() / "node_modules")) return nullptr;
  if (!extra.empty() && !fs::exists(script.parent_path() / "node_modules" / "sql.js")) return nullptr;
  for (const char* node : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (!fs::exists(node)) continue;
    std::vector<std::string> argv{node, script.string(), toolsFile.string(), callFile.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(std::move(argv), std::vector<std::string>{"PATH=/usr/bin:/bin"});
  }
  return nullptr;
}

const std::string kCallLine =
    R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"gravellion_list_sheets"}})"
    "\n";
// The echo floor's line: the tools/call line with another id, so that the floor server, which
// has a canned reply for the tools/call line itself, echoes it.
const std::string kEchoLine =
    R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"gravellion_list_sheets"}})"
    "\n";
const std::string kListLine = R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})"
                              "\n";
const std::string kInitializeLine =
    R"({"id":4,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})"
    "\n";

std::string unsignedJWT(const Json& claims) {
  return account::base64URLEncode(R"({"alg":"none"})") + "." + account::base64URLEncode(claims.dump()) + ".sig";
}

// Everything the run needs, made once before the first benchmark: the agent's surface over a
// temporary HOME, the floor server in a second data folder, a launcher to each.
class Rig {
 public:
  static Rig& shared() {
    static Rig rig;
    return rig;
  }

  fs::path root;
  fs::path tokenFolder;
  fs::path logFile;
  std::unique_ptr<LineChannel> agentSocket, agentLauncher, floorSocket, floorLauncher;
  std::unique_ptr<LineChannel> typeScript;         // null when the SDK is not installed
  std::unique_ptr<LineChannel> typeScriptWorking;  // the one doing the listing's work; null without sql.js

  app::AppDelegate& agent() { return *agent_; }

  ~Rig() {
    children_.clear();
    agent_->mcp().stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

 private:
  Rig() {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/qrp-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    logFile = root / "agent.log";
    for (const char* folder : {"home", "data", "config", "run", "floor"}) fs::create_directories(root / folder);
    fs::permissions(root / "run", fs::perms::owner_all);
    // Before anything reads the configuration: every path and service of the agent points here.
    // NOLINTBEGIN(concurrency-mt-unsafe): set before the threads that read the environment start
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("QUORLIN_SECRET_STORE", "file", 1);
    ::setenv("QUORLIN_LOG_FILE", logFile.c_str(), 1);
    platform::setShellLogFile(logFile.string());
    ::setenv("QUORLIN_HTTP_PORT", std::to_string(bench::freePort()).c_str(), 1);
    // Nothing listens there: the tools measured never reach the web service.
    ::setenv("QUORLIN_GRAVELLION_BASE", "http://127.0.0.1:9", 1);
    // NOLINTEND(concurrency-mt-unsafe)

    // The agent's composition root over this configuration; its start-up is not run, only the
    // MCP bring-up below.
    agent_ = std::make_unique<app::AppDelegate>(platform::Config::read());
    auto& account = agent_->account();
    signIn(account.tokenStore());
    // The sign-in's owner change comes back round and moves the epoch once; the one real read it
    // causes is done before anything is timed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (account.epoch().current() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    account.currentUserID();
    auto store =
        store::AgentStore::sharedAppGroup(platform::kAppGroupID, app::agentMigrations(), app::agentSchemaVersion());
    addSheets(store);
    copyDatabase(store, root / "copy.sqlite");
    // The agent's own suite, watched by the agent's one file watcher, as its start-up gives it.
    auto gate = std::make_shared<account::AccessGate>(agent_->appGroupDefaults());
    gate->setGranted(true, kUser);
    // The agent's own bring-up, as its start-up calls it.
    agent_->mcp().startIfAllowed(
        store, gate, agent_->bearerStore(), [&account] { return account.currentUserID(); },
        platform::shellLogFunction());
    auto container = platform::Paths::appGroupContainer(platform::kAppGroupID);
    if (!container || !agent_->mcp().uds()) throw std::runtime_error("the MCP surface did not come up");
    tokenFolder = root / "data/quorlin/secrets" / account::kAuthTokensService;

    int agentFd = connectTo(*container / "mcp.sock");
    agentSocket = std::make_unique<LineChannel>(agentFd, agentFd);
    // The floor server answers the two requests with the agent's own replies, byte for byte.
    auto replies = std::make_shared<FloorServer::Replies>();
    for (const std::string* line : {&kCallLine, &kListLine}) {
      std::string reply;
      if (!agentSocket->roundTrip(*line, reply) || reply.find("\"result\"") == std::string::npos)
        throw std::runtime_error("the agent did not answer " + *line + ": " + reply.substr(0, 200));
      replies->emplace(*line, reply + "\n");
    }

    fs::path floorContainer = root / "floor/quorlin/group.com.quorlin.shared";
    fs::create_directories(floorContainer);
    fs::permissions(root / "floor/quorlin", fs::perms::owner_all);
    fs::permissions(floorContainer, fs::perms::owner_all);
    floor_ = std::make_unique<FloorServer>(floorContainer / "mcp.sock", std::move(replies));
    int floorFd = connectTo(floorContainer / "mcp.sock");
    floorSocket = std::make_unique<LineChannel>(floorFd, floorFd);
    auto toAgent = startLauncher(root / "home", root / "data");
    auto toFloor = startLauncher(root / "home", root / "floor");
    agentLauncher = std::make_unique<LineChannel>(toAgent->input, toAgent->output);
    floorLauncher = std::make_unique<LineChannel>(toFloor->input, toFloor->output);
    children_.push_back(std::move(toAgent));
    children_.push_back(std::move(toFloor));
    startTypeScript();
  }

  // A signed-in account stored as the sign-in stores it.
  static void signIn(account::AuthTokenStore& store) {
    account::AuthTokens tokens;
    tokens.accessToken = unsignedJWT({{"sub", kUser}, {"iss", "https://id.invalid/"}, {"aud", "bench"}, {"exp", 1}});
    tokens.idToken = unsignedJWT({{"sub", kUser}, {"email", "bench@example.com"}, {"name", "Bench"}});
    tokens.refreshToken = "bench-refresh";
    tokens.expiresAt = std::chrono::floor<std::chrono::seconds>(platform::systemNow()) + std::chrono::hours(24);
    store.save(tokens);
  }

  static void addSheets(const store::AgentStore& store) {
    gravellion::GravellionQueries queries(store);
    auto when = std::chrono::floor<std::chrono::seconds>(platform::systemNow());
    for (int i = 0; i < kSheets; ++i) {
      std::string id = "sheet-" + std::to_string(i);
      queries.upsert(gravellion::GravellionSheetRow{id, kUser, "Sheet " + std::to_string(i), "{}",
                                                    when - std::chrono::minutes(i), when - std::chrono::minutes(i)});
    }
  }

  // A copy of the agent's database in one file, without the write-ahead log, for the SDK server
  // that does the listing's work.
  static void copyDatabase(const store::AgentStore& store, const fs::path& copy) {
    store.dbWriter().writeWithoutTransaction(
        [&](platform::sqlite::Connection& db) { db.exec(("VACUUM INTO '" + copy.string() + "'").c_str()); });
    platform::sqlite::Connection(copy, platform::sqlite::Connection::Mode::readWriteCreate, std::chrono::seconds(5))
        .exec("PRAGMA journal_mode = DELETE");
  }

  // The SDK servers get the very list the agent sends, and are initialised before they are timed.
  void startTypeScript() {
    std::string reply;
    if (!agentSocket->roundTrip(R"({"id":0,"jsonrpc":"2.0","method":"tools/list"})"
                                "\n",
                                reply))
      throw std::runtime_error("the agent did not list its tools");
    fs::path toolsFile = root / "tools.json";
    std::ofstream(toolsFile) << Json::parse(reply).at("result").at("tools").dump();
    if (!agentSocket->roundTrip(kCallLine, reply)) throw std::runtime_error("the agent did not answer the call");
    fs::path callFile = root / "call.json";
    std::ofstream(callFile) << Json::parse(reply).at("result").dump();
    typeScript = initialised(startTypeScriptServer(toolsFile, callFile));
    typeScriptWorking =
        initialised(startTypeScriptServer(toolsFile, callFile, {(root / "copy.sqlite").string(), kUser}));
  }

  std::unique_ptr<LineChannel> initialised(std::unique_ptr<Child> server) {
    if (!server) return nullptr;
    auto channel = std::make_unique<LineChannel>(server->input, server->output);
    std::string initialize =
        R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})"
        "\n";
    std::string reply;
    if (!channel->roundTrip(initialize, reply)) return nullptr;
    std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                              "\n";
    writeAll(server->input, initialized.data(), initialized.size());
    children_.push_back(std::move(server));
    return channel;
  }

  std::unique_ptr<app::AppDelegate> agent_;
  std::unique_ptr<FloorServer> floor_;
  std::vector<std::unique_ptr<Child>> children_;
};

// In process: the server's own work on the decoded request and the encoding of its reply,
// without a transport, to tell the server's cost from the transport's.
// The TypeScript routes: the minimal server on the official MCP TypeScript SDK over its standard
// streams, as a client reaches it; on the first its tools/call answers with the agent's result
// and no work, on the second it makes the listing from a copy of the agent's database.
enum Route : int {
  socketRoute = 0,
  launcherRoute = 1,
  inProcessRoute = 2,
  typeScriptRoute = 3,
  typeScriptWorkRoute = 4
};
// Two floors per route: the echo of the request's bytes, and the same-size floor, a server that
// answers each request with the agent's own reply bytes and does no other work: what moving that
// reply costs the transport.
enum Request : int {
  echoFloor = 0,
  toolsCall = 1,
  toolsList = 2,
  callReplyFloor = 3,
  listReplyFloor = 4,
  initialize = 5
};

bool isFloor(int request) { return request == echoFloor || request == callReplyFloor || request == listReplyFloor; }

// The same-size floor of a request; initialize's reply is about as small as the line echoed.
int replyFloorOf(int request) {
  if (request == toolsCall) return callReplyFloor;
  return request == toolsList ? listReplyFloor : echoFloor;
}

const char* requestName(int request) {
  switch (request) {
    case echoFloor:
      return "echo floor";
    case toolsCall:
      return "tools/call gravellion_list_sheets";
    case callReplyFloor:
      return "floor, tools/call reply bytes";
    case listReplyFloor:
      return "floor, tools/list reply bytes";
    case initialize:
      return "initialize";
    default:
      return "tools/list";
  }
}

const char* routeName(int route) {
  switch (route) {
    case socketRoute:
      return "socket";
    case launcherRoute:
      return "through launcher";
    case typeScriptRoute:
      return "TypeScript SDK server doing no work, stdio";
    case typeScriptWorkRoute:
      return "TypeScript SDK server doing the work, stdio";
    default:
      return "in process";
  }
}

// p50 per route and request, for the summary after the run.
std::map<std::pair<int, int>, double>& medians() {
  static std::map<std::pair<int, int>, double> values;
  return values;
}

// The echo floor echoes the request bytes of the call it stands beside: the tools/call line for
// both (the two lines differ by a few bytes).
void RoundTrip(benchmark::State& state) {
  int route = static_cast<int>(state.range(0));
  int request = static_cast<int>(state.range(1));
  LineChannel* channel = nullptr;
  try {
    auto& rig = Rig::shared();
    if (isFloor(request)) channel = route == socketRoute ? rig.floorSocket.get() : rig.floorLauncher.get();
    else channel = route == socketRoute ? rig.agentSocket.get() : rig.agentLauncher.get();
    if (route == typeScriptRoute) channel = rig.typeScript.get();
    if (route == typeScriptWorkRoute) channel = rig.typeScriptWorking.get();
    if ((route == typeScriptRoute || route == typeScriptWorkRoute) && !channel) {
      state.SkipWithError("the TypeScript SDK is not installed: run bench/mcp-ts-sdk/install");
      return;
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const std::string& line = request == echoFloor                                ? kEchoLine
                            : request == toolsList || request == listReplyFloor ? kListLine
                            : request == initialize                             ? kInitializeLine
                                                                                : kCallLine;
  auto server = Rig::shared().agent().mcp().server();
  auto exchange = [&](std::string& reply) {
    if (route != inProcessRoute) return channel->roundTrip(line, reply);
    reply = mcp::JSONRPCCodec::encodeResponse(server->dispatch(mcp::JSONRPCCodec::decodeRequest(line)));
    return true;
  };
  std::string reply;
  std::vector<double> microseconds;
  microseconds.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!exchange(reply)) {
      state.SkipWithError("the round trip failed");
      return;
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (request != echoFloor && reply.find("\"result\"") == std::string::npos) {
    state.SkipWithError(("no result: " + reply.substr(0, 200)).c_str());
    return;
  }
  // Every listing, the SDK server's own included, holds every sheet.
  if (request == toolsCall && reply.find("sheet-" + std::to_string(kSheets - 1)) == std::string::npos) {
    state.SkipWithError(("the listing misses sheets: " + reply.substr(0, 200)).c_str());
    return;
  }
  std::sort(microseconds.begin(), microseconds.end());
  auto percentile = [&](double p) {
    return microseconds[static_cast<std::size_t>(p * static_cast<double>(microseconds.size() - 1))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(requestName(request)) + ", " + routeName(route));
  medians()[{route, request}] = percentile(0.50);
}
BENCHMARK(RoundTrip)
    ->ArgNames({"route", "request"})
    ->ArgsProduct({{socketRoute, launcherRoute},
                   {echoFloor, callReplyFloor, listReplyFloor, toolsCall, toolsList, initialize}})
    ->Args({inProcessRoute, toolsCall})
    ->Args({inProcessRoute, toolsList})
    ->Args({typeScriptRoute, toolsCall})
    ->Args({typeScriptWorkRoute, toolsCall})
    ->Args({typeScriptRoute, toolsList})
    ->MinTime(2.0)
    ->UseRealTime();

int countOpens(int inotifyFd) {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(inotifyFd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      opens += (event->mask & IN_OPEN) ? 1 : 0;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

std::size_t accountLines(const fs::path& logFile) {
  std::ifstream in(logFile);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    count += line.find("] AuthTokenStore.") != std::string::npos || line.find("] token claims") != std::string::npos;
  return count;
}

}  // namespace

// A set-up that fails ends the program with the runtime's report of the exception.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int inotifyFd = -1;
  std::size_t linesBefore = 0;
  try {
    auto& rig = Rig::shared();
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(inotifyFd, rig.tokenFolder.c_str(), IN_OPEN);
    linesBefore = accountLines(rig.logFile);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "set-up failed: %s\n", error.what());
    return 1;
  }
  std::size_t requests = benchmark::RunSpecifiedBenchmarks();
  (void)requests;

  auto& rig = Rig::shared();
  std::printf("\nRatio of p50 to the floors of the same route (echo of the request; the agent's reply bytes):\n");
  auto ratio = [](int route, int request, int floor) {
    auto found = medians().find({route, request});
    auto base = medians().find({route, floor});
    return found == medians().end() || base == medians().end() ? 0.0 : found->second / base->second;
  };
  for (int route : {socketRoute, launcherRoute})
    for (int request : {toolsCall, toolsList, initialize})
      std::printf("  %-36s %-18s %6.2fx %6.2fx\n", requestName(request), routeName(route),
                  ratio(route, request, echoFloor), ratio(route, request, replyFloorOf(request)));
  struct Peer {
    int route;
    int request;
  };
  for (Peer peer :
       {Peer{typeScriptWorkRoute, toolsCall}, Peer{typeScriptRoute, toolsCall}, Peer{typeScriptRoute, toolsList}}) {
    auto ours = medians().find({launcherRoute, peer.request});
    auto theirs = medians().find({peer.route, peer.request});
    if (ours != medians().end() && theirs != medians().end())
      std::printf("%s p50, %s / agent through the launcher: %.2fx\n", requestName(peer.request), routeName(peer.route),
                  theirs->second / ours->second);
  }
  std::printf("Token item or its folder opened during the run: %s\n", countOpens(inotifyFd) > 0 ? "yes" : "no");
  std::printf("Account log lines during the run: %zu\n", accountLines(rig.logFile) - linesBefore);
  benchmark::Shutdown();
  return 0;
}
