// The MCP core's costs: the codec on small and large messages, and the round trip of
// tools/list and of a trivial tools/call through the socket transport, with 1 and 16 clients,
// next to a raw Unix-socket echo of the same bytes (the floor the transport should approach).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "support/BenchServer.h"
#include "support/BenchSockets.h"

using namespace quorlin::mcp;
using quorlin::platform::Json;
namespace fs = std::filesystem;

using quorlin::bench::connectUnix;

namespace {

// Builds a tools/call request whose only argument is a string of `bytes` x's, so the encoded line
// is a little longer than `bytes`: the envelope adds the method, id and field names.
std::string requestOfSize(std::size_t bytes) {
  std::string filler(bytes, 'x');
  Json message = {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "bench_echo"}, {"arguments", {{"text", filler}}}}}};
  return quorlin::platform::writeJson(message);
}

// The request is encoded once outside the loop, so only decoding is timed; bytes processed counts
// the whole line, envelope included.
void BM_DecodeRequest(benchmark::State& state) {
  std::string bytes = requestOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(JSONRPCCodec::decodeRequest(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRequest)->Arg(1 << 10)->Arg(1 << 20);

void BM_EncodeResponse(benchmark::State& state) {
  // The response is built once, with a text of range(0) y's (1 KiB or 1 MiB), so the loop times
  // encoding alone.
  JSONRPCResponse response(
      JSONRPCID::number(1),
      Json{{"content", {{{"type", "text"}, {"text", std::string(state.range(0), 'y')}}}}, {"isError", false}});
  // Kept from the loop so the throughput figure uses the encoded length, not the length of the
  // text inside it.
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = JSONRPCCodec::encodeResponse(response);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeResponse)->Arg(1 << 10)->Arg(1 << 20);

// The one argument of the echo tool, returned as it came.
struct EchoArguments {
  std::int64_t n = 0;
  // Declares the single integer field n; kToolsCall sends n = 1 and gets {"n":1} back.
  static ArgumentFields<EchoArguments> argumentFields() { return {field(&EchoArguments::n, "n", integerSchema())}; }
};

class EchoModule : public ToolModule {
 public:
  std::string namespaceName() const override { return "bench"; }
  // One tool, bench_echo, whose handler ignores the caller's identity and returns n unchanged, so
  // a call measures the server's parsing, dispatch and encoding rather than tool work.
  std::vector<ToolDefinition> tools() const override {
    return {declareTool<EchoArguments>("bench_echo", "Echoes its number n.",
                                       [](const EchoArguments& arguments, const Identity&) {
                                         return Json{{"n", arguments.n}};
                                       })};
  }
};

// Sends one line and reads until one line came back.
bool roundTrip(int fd, const std::string& line, std::string& scratch) {
  // Loops because send may write only part of the line; MSG_NOSIGNAL turns a closed peer into a
  // failed return instead of a SIGPIPE that would end the run.
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  scratch.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    scratch.append(buffer, static_cast<std::size_t>(n));
    // A reply is complete once the last byte received is a newline; this holds because every
    // request gets one line back and the next request goes out only after it.
    if (scratch.back() == '\n') return true;
  }
}

// Static, so both servers and every benchmark share one folder, made on the first call.
fs::path benchFolder() {
  static fs::path folder = quorlin::bench::benchFolder("quorlin-bench");
  return folder;
}

// The agent side: the real server and socket transport, started once for the whole run.
struct Agent {
  // Declared before transport, so the path is set when the constructor hands it to
  // startOpenSocketServer.
  fs::path socket = benchFolder() / "mcp.sock";
  std::shared_ptr<UnixSocketTransport> transport;
  Agent() : transport(quorlin::bench::startOpenSocketServer(std::make_shared<EchoModule>(), socket)) {}
  static Agent& shared() {
    static Agent agent;
    return agent;
  }
};

// The floor: a plain blocking echo of each line, one thread per connection.
struct RawEcho {
  fs::path socket = benchFolder() / "echo.sock";
  int listener = -1;
  RawEcho() {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ::unlink(socket.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot listen at " + socket.string());
    std::thread([fd = listener] {
      for (;;) {
        // The accept thread ends only when accept fails; each client then echoes on its own
        // detached thread.
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return;
        std::thread([client] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // A short send also ends the connection, which makes the client's roundTrip fail
            // rather than wait for bytes that never come.
            if (n <= 0 || ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(client);
        }).detach();
      }
    }).detach();
  }
  static RawEcho& shared() {
    static RawEcho echo;
    return echo;
  }
};

// With 1000 samples the p50 index is 500 and the p99 index is 990; kAvgThreads averages each
// thread's value over a multi-threaded run.
void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void runRoundTrips(benchmark::State& state, const fs::path& socket, const std::string& line) {
  // Each benchmark thread opens its own connection, so Threads(16) means 16 concurrent clients.
  int fd = connectUnix(socket);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string scratch;
  std::vector<double> micros;
  // Reserved up front so push_back rarely reallocates inside the timed loop.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!roundTrip(fd, line, scratch)) {
      state.SkipWithError("connection lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  reportLatencies(state, micros);
}

// The trailing newline ends the message, both for the servers and for roundTrip's completion test.
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                               "\n";
const std::string kToolsCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"bench_echo","arguments":{"n":1}}})"
    "\n";

void BM_SocketToolsList(benchmark::State& state) { runRoundTrips(state, Agent::shared().socket, kToolsList); }
void BM_SocketToolsCall(benchmark::State& state) { runRoundTrips(state, Agent::shared().socket, kToolsCall); }
// Sends the same bytes as the tools/call benchmark, so the gap between the two is what the agent
// itself adds.
void BM_RawEchoFloor(benchmark::State& state) { runRoundTrips(state, RawEcho::shared().socket, kToolsCall); }

// Real time, because time spent blocked in recv barely shows as CPU time.
BENCHMARK(BM_SocketToolsList)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SocketToolsCall)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawEchoFloor)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
