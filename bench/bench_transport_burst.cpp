// A pipelined burst through the socket transport: 6,000 short tools/call written at once on
// one connection, next to the same 6,000 spread over 16 connections, through the real
// UnixSocketTransport and MCPServer. Besides calls per second it reports the process's peak
// thread count and peak resident memory during the burst, the costs a client that pipelines
// puts on the agent. Run one case per process (--benchmark_filter) for clean peaks: worker
// threads and memory of an earlier case linger into the next.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "support/BenchServer.h"
#include "support/BenchSockets.h"
#include "support/ProcessStatus.h"

using namespace quorlin::mcp;
using quorlin::platform::Json;
namespace fs = std::filesystem;

using quorlin::bench::connectUnix;

namespace {

constexpr int kCalls = 6000;

// A tool of the agent waits a little for the database or the network: 1 ms stands for that.
constexpr auto kCallWait = std::chrono::milliseconds(1);

// The one argument of the echo tool, returned as it came.
struct EchoArguments {
  std::int64_t n = 0;
  static ArgumentFields<EchoArguments> argumentFields() { return {field(&EchoArguments::n, "n", integerSchema())}; }
};

class EchoModule : public ToolModule {
 public:
  std::string namespaceName() const override { return "bench"; }
  std::vector<ToolDefinition> tools() const override {
    return {declareTool<EchoArguments>("bench_echo", "Echoes its number n after a short wait.",
                                       [](const EchoArguments& arguments, const Identity&) {
                                         std::this_thread::sleep_for(kCallWait);
                                         return Json{{"n", arguments.n}};
                                       })};
  }
};

fs::path benchFolder() {
  static fs::path folder = quorlin::bench::benchFolder("quorlin-burst");
  return folder;
}

struct Agent {
  fs::path socket = benchFolder() / "mcp.sock";
  std::shared_ptr<UnixSocketTransport> transport;
  Agent() : transport(quorlin::bench::startOpenSocketServer(std::make_shared<EchoModule>(), socket)) {}
  static Agent& shared() {
    static Agent agent;
    return agent;
  }
};

std::string callLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"bench_echo","arguments":{"n":1}}})"
         "\n";
}

// Writes `calls` requests at once on a fresh connection from one thread while reading their
// replies on another; true when every reply came back.
bool burstOnOneConnection(const fs::path& socket, int firstID, int calls) {
  int fd = connectUnix(socket);
  if (fd < 0) return false;
  std::string bytes;
  for (int i = 0; i < calls; ++i) bytes += callLine(firstID + i);
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  int replies = 0;
  char buffer[65536];
  while (replies < calls) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    replies += static_cast<int>(std::count(buffer, buffer + n, '\n'));
  }
  writer.join();
  ::close(fd);
  return replies == calls;
}

void BM_PipelinedBurst(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const fs::path socket = Agent::shared().socket;
  quorlin::bench::PeakSampler sampler;
  for (auto _ : state) {
    std::atomic<bool> complete{true};
    std::vector<std::thread> clients;
    clients.reserve(connections);
    for (int c = 0; c < connections; ++c)
      clients.emplace_back([&, c] {
        if (!burstOnOneConnection(socket, c * kCalls, kCalls / connections)) complete = false;
      });
    for (auto& client : clients) client.join();
    if (!complete) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  sampler.finish();
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCalls, benchmark::Counter::kIsRate);
  state.counters["peak_threads"] = static_cast<double>(sampler.threads());
  state.counters["peak_rss_MiB"] = sampler.rssMiB();
}

BENCHMARK(BM_PipelinedBurst)->ArgName("connections")->Arg(1)->Arg(16)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
