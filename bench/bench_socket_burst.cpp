// A client's pipelined burst on the built agent process with its production wiring (a signed-in
// account with MCP access, the authoriser, the store, the socket transport and its reply budget):
// 2,000 gravellion_add_item lines of about 1.7 KB each written at once on one socket connection,
// timed from the first byte written until every line is answered. Each item rewrites its sheet:
// spread over 20 sheets (100 items, 170 KB each at the end) the store's work is some 5 ms a call
// and what the transport adds shows; all into one sheet (3.4 MB at the end) the store's work is
// most of the time. Beside another build of the agent in the same run:
//
//   QUORLIN_BENCH_OTHER_AGENT=/path/to/other/build/QuorlinAgent bench_socket_burst
//
// runs each shape on this build's agent, then on that one; a run of the program is one pair per
// shape, so that pairs taken one after another on a busy machine meet the same load. Counters:
// the lines answered, those answered with a result, the agent's processor time over the burst.
// GonePeersThenANewClient: 64 peers that each write 100 of those lines and close at once, then a
// new client's ping, whose wait is the time measured.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/BenchSockets.h"
#include "support/ProcessStatus.h"
#include "support/SignedInAgent.h"

using namespace quorlin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 2000;
// A client reading replies gives up after this long without a byte: the tests' patience.
constexpr auto kPatience = std::chrono::minutes(1);

// One add_item call of about 1.7 KB, its notes most of it, into sheet "burst-<sheet>".
std::string addItem(int id, int sheet) {
  static const std::string notes = [] {
    std::string text;
    while (text.size() < 1500) text += "A note long enough to stand for what a client writes of an item. ";
    return text;
  }();
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_add_item","arguments":{"sheetId":"burst-)" +
         std::to_string(sheet) + R"(","categoryId":"cat-burst","categoryName":"Burst","itemId":"item-)" +
         std::to_string(id) + R"(","name":"Item )" + std::to_string(id) + R"(","qty":1,"notes":")" + notes + "\"}}}\n";
}

struct Replies {
  int lines = 0;
  int results = 0;
};

// Reads reply lines from `fd` until `expected` came or none came for the patience, counting those
// that are a tool's success.
Replies readReplies(int fd, int expected) {
  constexpr std::string_view kSuccess = R"("isError":false)";
  std::vector<char> chunk(1 << 20);
  std::string partial;
  Replies replies;
  while (replies.lines < expected) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
    ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (count <= 0) break;
    partial.append(chunk.data(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      ++replies.lines;
      if (std::string_view(partial).substr(start, end - start).find(kSuccess) != std::string_view::npos)
        ++replies.results;
    }
    partial.erase(0, start);
  }
  return replies;
}

// The agent a case runs: this build's (other:0, `program` left empty) or the one
// QUORLIN_BENCH_OTHER_AGENT names (other:1). False, the case skipped, when that names none.
bool agentProgram(benchmark::State& state, std::filesystem::path& program) {
  if (state.range(0) != 1) return true;
  const char* other = std::getenv("QUORLIN_BENCH_OTHER_AGENT");
  if (!other || !*other) {
    state.SkipWithError("QUORLIN_BENCH_OTHER_AGENT names no other agent");
    return false;
  }
  program = other;
  return true;
}

// The sheets "burst-0" to "burst-<sheets - 1>", empty.
void createSheets(const bench::SignedInAgent& agent, int sheets) {
  for (int sheet = 0; sheet < sheets; ++sheet)
    agent.call(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"gravellion_create_sheet",)"
               R"("arguments":{"sheetId":"burst-)" +
               std::to_string(sheet) + R"(","title":"Burst"}}})" + "\n");
}

// The agent of this build (other:0) or the one QUORLIN_BENCH_OTHER_AGENT names (other:1); the
// lines spread over `sheets` sheets, item i into sheet i mod sheets.
void PipelinedAddItemBurst(benchmark::State& state) {
  // An agent that closes on the client must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  const int sheets = static_cast<int>(state.range(1));
  std::filesystem::path program;
  if (!agentProgram(state, program)) return;
  std::string burst;
  for (int id = 1; id <= kLines; ++id) burst += addItem(id, id % sheets);
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-burst", program);
      createSheets(agent, sheets);
      int fd = bench::connectUnix(agent.socket());
      if (fd < 0) throw std::runtime_error("cannot connect to the agent's socket");
      double processorBefore = bench::processorSeconds(agent.pid());
      auto start = Clock::now();
      std::thread writer([&] { bench::writeAll(fd, burst.data(), burst.size()); });
      Replies replies = readReplies(fd, kLines);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      writer.join();
      ::close(fd);
      state.SetIterationTime(seconds);
      state.counters["answered"] = replies.lines;
      state.counters["results"] = replies.results;
      state.counters["agent_cpu_s"] = bench::processorSeconds(agent.pid()) - processorBefore;
      state.counters["calls_per_s"] = replies.lines / seconds;
      if (replies.lines < kLines) state.SkipWithError("some lines were never answered");
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT");
}
BENCHMARK(PipelinedAddItemBurst)
    ->ArgNames({"other", "sheets"})
    ->ArgsProduct({{0, 1}, {20, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

// The items stored in the sheets "burst-0" to "burst-<sheets - 1>": their names, "Item <n>", counted
// in each sheet's read.
int storedItems(const bench::SignedInAgent& agent, int sheets) {
  int items = 0;
  for (int sheet = 0; sheet < sheets; ++sheet) {
    std::string reply = agent.call(
        R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"gravellion_get_sheet","arguments":{"sheetId":"burst-)" +
        std::to_string(sheet) + R"("}}})" + "\n");
    for (std::size_t at = 0; (at = reply.find("Item ", at)) != std::string::npos; at += 5) ++items;
  }
  return items;
}

// Peers that each write their lines and close at once, all the socket's places of them, and then
// a new client's ping: how long it waits while what they sent is stored, and how long until all of
// it is. Counters: the ping's wait, the items stored and when the last was.
void GonePeersThenANewClient(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kPeers = 64;
  constexpr int kWritesEach = 100;
  constexpr int kSheets = 20;
  std::filesystem::path program;
  if (!agentProgram(state, program)) return;
  std::vector<std::string> bursts(kPeers);
  for (int peer = 0; peer < kPeers; ++peer)
    for (int i = 1; i <= kWritesEach; ++i) bursts[peer] += addItem(peer * 1000 + i, i % kSheets);
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-gone", program);
      createSheets(agent, kSheets);
      auto start = Clock::now();
      for (const auto& burst : bursts) {
        int fd = bench::connectUnix(agent.socket());
        if (fd < 0) throw std::runtime_error("cannot connect to the agent's socket");
        bench::writeAll(fd, burst.data(), burst.size());
        ::close(fd);
      }
      int fd = bench::connectUnix(agent.socket());
      if (fd < 0) throw std::runtime_error("cannot connect to the agent's socket");
      auto asked = Clock::now();
      const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               "\n";
      bench::writeAll(fd, ping.data(), ping.size());
      Replies replies = readReplies(fd, 1);
      double pingSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
      ::close(fd);
      const int expected = kPeers * kWritesEach;
      int stored = 0;
      auto lastChange = Clock::now();
      while (stored < expected && Clock::now() - lastChange < kPatience) {
        int now = storedItems(agent, kSheets);
        if (now != stored) lastChange = Clock::now();
        stored = now;
        if (stored < expected) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      double allSeconds = std::chrono::duration<double>(lastChange - start).count();
      state.SetIterationTime(pingSeconds);
      state.counters["ping_answered"] = replies.lines;
      state.counters["ping_s"] = pingSeconds;
      state.counters["stored"] = stored;
      state.counters["all_stored_s"] = allSeconds;
      if (replies.lines < 1) state.SkipWithError("the new client's ping was never answered");
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT");
}
BENCHMARK(GonePeersThenANewClient)
    ->ArgNames({"other"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
