// Large sheets and small listings end to end, on the built agent process with its production
// wiring (a signed-in account with MCP access, the authoriser, the store, the socket transport):
//
//   SheetRead: 20 gravellion_get_sheet of a 20,000-item sheet (a 4.7 MB answer), one after
//   another on one socket connection; or of 5,000 or 80,000 items, or through the launcher, or
//   over HTTP. Counters: the median read, in ms; the answer's size.
//   SheetReadAfterIdle: the same read on a fresh connection once the agent has been idle a while,
//   and the two after it; on a fresh agent, or on one that served bursts of the read on 16
//   connections at once first. Counters: the first read and the two after it, in ms.
//   SheetImport: one gravellion_import_sheet of 40,000 items (6.3 MB of request) on a connection of
//   its own. Counter: the call's time, in ms.
//   SheetReadEvery: the read every 3 s on one connection for 90 s, past the minute after which the
//   hand-back comes whatever runs. Counters: the median and the slowest read, in ms.
//   ToolsList: 2,000 tools/list one after another on one socket connection. Counter: the p50
//   round trip, in µs.
//
// Each agent's page faults and processor time over each round come as this_faults, this_cpu_s
// (other_* for the other agent), medians over the rounds.
//
// Beside another build of the agent in the same run:
//
//   QUORLIN_BENCH_OTHER_AGENT=/other/build/QuorlinAgent bench_large_sheet
//
// both agents run side by side, set up alike, and each round measures this build's agent and
// then the other's, in the opposite order every other round, so that the two of a pair meet the
// same load. Counters: each agent's median over the rounds (this_*, other_*) and the median of
// the rounds' ratios, this over other (ratio). Without another agent, only this build's.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/BenchSockets.h"
#include "support/BigSheet.h"
#include "support/ChildOnPipes.h"
#include "support/ProcessStatus.h"
#include "support/SignedInAgent.h"

using namespace quorlin;
using Clock = std::chrono::steady_clock;

namespace {

// A client waiting for a reply gives up after this long without a byte: the tests' patience.
constexpr auto kPatience = std::chrono::minutes(1);
// Makes 20,000 items answer 4.7 MB, the size of the sheets users report slow.
const std::string kNoteTail(80, '.');

// One connection reading newline-ended replies, keeping what came past the last one: the agent's
// socket, or the launcher's standard streams (its input written, its output read) as an MCP
// client on standard streams has them.
class Connection {
 public:
  explicit Connection(const bench::SignedInAgent& agent, bool throughLauncher = false) {
    if (throughLauncher) {
      // <data>/quorlin/group.com.quorlin.shared/mcp.sock
      std::filesystem::path data = agent.socket().parent_path().parent_path().parent_path();
      launcher_ = bench::startLauncher(data.parent_path(), data);
      write_ = launcher_->input;
      read_ = launcher_->output;
      return;
    }
    write_ = read_ = bench::connectUnix(agent.socket());
    if (write_ < 0) throw std::runtime_error("cannot connect to the agent's socket");
  }
  ~Connection() {
    if (!launcher_) ::close(write_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `line` and returns the next reply line; throws when none comes or it is no result.
  std::string roundTrip(const std::string& line) {
    if (!bench::writeAll(write_, line.data(), line.size())) throw std::runtime_error("the agent refused a request");
    std::size_t scanned = 0;
    std::size_t end;
    while ((end = pending_.find('\n', scanned)) == std::string::npos) {
      scanned = pending_.size();
      pollfd entry{read_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
        throw std::runtime_error("no reply within a minute");
      std::size_t had = pending_.size();
      pending_.resize(had + kChunk);
      ssize_t count = ::read(read_, pending_.data() + had, kChunk);
      pending_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
      if (count <= 0) throw std::runtime_error("the agent closed the connection");
    }
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (reply.find("\"result\"") == std::string::npos || reply.find("\"isError\":true") != std::string::npos)
      throw std::runtime_error("not a result: " + reply.substr(0, 200));
    return reply;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  int write_ = -1;
  int read_ = -1;
  std::unique_ptr<bench::Child> launcher_;
  std::string pending_;
};

// One request over HTTP on a connection of its own, as a client of the loopback edge sends it;
// the reply's body. Throws when none comes whole or it is no result.
std::string httpRoundTrip(const bench::SignedInAgent& agent, std::string body) {
  if (!body.empty() && body.back() == '\n') body.pop_back();
  auto reply = bench::rpcExchange(agent.port(), bench::SignedInAgent::kSecret, body, kPatience);
  if (!reply || reply->rfind("HTTP/1.1 200", 0) != 0)
    throw std::runtime_error("no whole HTTP reply: " + reply.value_or("").substr(0, 200));
  std::string answer = reply->substr(reply->find("\r\n\r\n") + 4);
  if (answer.find("\"result\"") == std::string::npos || answer.find("\"isError\":true") != std::string::npos)
    throw std::runtime_error("not a result: " + answer.substr(0, 200));
  return answer;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string getSheet(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_get_sheet","arguments":{"sheetId":"big"}}})" + "\n";
}

// This build's agent and, when `other` names one, the other build's, started alike.
std::vector<std::unique_ptr<bench::SignedInAgent>> thisAndOtherAgent(const char* other) {
  std::vector<std::unique_ptr<bench::SignedInAgent>> agents;
  agents.push_back(std::make_unique<bench::SignedInAgent>("quorlin-large-sheet"));
  if (other && *other)
    agents.push_back(std::make_unique<bench::SignedInAgent>("quorlin-large-sheet", std::filesystem::path(other)));
  return agents;
}

// One measure of one agent in round `round`, in the counter's unit.
using Measure = std::function<double(const bench::SignedInAgent& agent, int round)>;

// This build's agent and, when QUORLIN_BENCH_OTHER_AGENT names one, the other build's, each made
// ready by `setUp`, measured by `measure` in `rounds` interleaved rounds.
void interleaved(benchmark::State& state, const std::string& unit,
                 const std::function<void(const bench::SignedInAgent&)>& setUp, const Measure& measure) {
  // An agent that closes on the client must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = static_cast<int>(state.range(0));
  const char* other = std::getenv("QUORLIN_BENCH_OTHER_AGENT");
  for (auto _ : state) {
    try {
      auto agents = thisAndOtherAgent(other);
      for (const auto& agent : agents) setUp(*agent);
      std::vector<std::vector<double>> figures(agents.size());
      std::vector<std::vector<double>> faults(agents.size());
      std::vector<std::vector<double>> processor(agents.size());
      std::vector<double> ratios;
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < agents.size(); ++i) {
          std::size_t which = round % 2 == 0 ? i : agents.size() - 1 - i;
          const pid_t pid = agents[which]->pid();
          double faultsBefore = bench::minorPageFaults(pid);
          double processorBefore = bench::processorSeconds(pid);
          figures[which].push_back(measure(*agents[which], round));
          faults[which].push_back(bench::minorPageFaults(pid) - faultsBefore);
          processor[which].push_back(bench::processorSeconds(pid) - processorBefore);
        }
        if (agents.size() == 2) ratios.push_back(figures[0].back() / figures[1].back());
      }
      state.counters["this_" + unit] = median(figures[0]);
      state.counters["this_faults"] = median(faults[0]);
      state.counters["this_cpu_s"] = median(processor[0]);
      if (agents.size() == 2) {
        state.counters["other_" + unit] = median(figures[1]);
        state.counters["other_faults"] = median(faults[1]);
        state.counters["other_cpu_s"] = median(processor[1]);
        state.counters["ratio"] = median(ratios);
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(other && *other ? "this build against QUORLIN_BENCH_OTHER_AGENT" : "this build");
}

// How a read reaches the agent.
enum ReadPath : int { socketPath = 0, launcherPath = 1, httpPath = 2 };

void SheetRead(benchmark::State& state) {
  const int items = static_cast<int>(state.range(1));
  const auto path = static_cast<ReadPath>(state.range(2));
  std::size_t answerBytes = 0;
  interleaved(
      state, "read_ms", [items](const bench::SignedInAgent& agent) { bench::importBigSheet(agent, items, kNoteTail); },
      [&](const bench::SignedInAgent& agent, int) {
        std::unique_ptr<Connection> connection;
        if (path != httpPath) connection = std::make_unique<Connection>(agent, path == launcherPath);
        std::vector<double> reads;
        for (int id = 1; id <= 20; ++id) {
          auto start = Clock::now();
          answerBytes = (connection ? connection->roundTrip(getSheet(id)) : httpRoundTrip(agent, getSheet(id))).size();
          reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return median(reads);
      });
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}
// 20,000 items on the socket, the sheet users report slow; a quarter and four times that; the
// same sheet through the launcher and over HTTP (a connection a read).
BENCHMARK(SheetRead)
    ->ArgNames({"rounds", "items", "path"})
    ->Args({5, 20'000, socketPath})
    ->Args({5, 5'000, socketPath})
    ->Args({5, 80'000, socketPath})
    ->Args({5, 20'000, launcherPath})
    ->Args({5, 20'000, httpPath})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// `bursts` times, 16 connections each read the sheet at once, as clients that all asked for it
// together: each of the threads that ran a read is left with a heap of its size.
void serveBursts(const bench::SignedInAgent& agent, int bursts) {
  constexpr int kClients = 16;
  for (int burst = 0; burst < bursts; ++burst) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Connection>(agent));
    std::vector<std::thread> readers;
    std::vector<std::string> failures(kClients);
    for (int i = 0; i < kClients; ++i)
      readers.emplace_back([&, i] {
        try {
          clients[static_cast<std::size_t>(i)]->roundTrip(getSheet(i + 1));
        } catch (const std::exception& error) {
          failures[static_cast<std::size_t>(i)] = error.what();
        }
      });
    for (auto& reader : readers) reader.join();
    for (const auto& failure : failures)
      if (!failure.empty()) throw std::runtime_error("a burst's read failed: " + failure);
  }
}

// Three reads of the sheet on a fresh connection once the agent has been idle `idle_ms` since its
// last read: the first, and the two after it (the counter of the interleaved pairs is the first;
// the two after it come as this_next_ms and other_next_ms, the median of their sum's half). With
// `bursts`, each agent serves that many bursts of the read first (serveBursts).
void SheetReadAfterIdle(benchmark::State& state) {
  const auto idle = std::chrono::milliseconds(state.range(1));
  const int bursts = static_cast<int>(state.range(2));
  std::vector<std::pair<const bench::SignedInAgent*, Clock::time_point>> lastRead;
  std::vector<std::pair<const bench::SignedInAgent*, double>> next;
  interleaved(
      state, "first_ms",
      [bursts](const bench::SignedInAgent& agent) {
        bench::importBigSheet(agent, 20'000, kNoteTail);
        serveBursts(agent, bursts);
      },
      [&](const bench::SignedInAgent& agent, int) {
        auto last =
            std::find_if(lastRead.begin(), lastRead.end(), [&](const auto& read) { return read.first == &agent; });
        if (last != lastRead.end()) std::this_thread::sleep_until(last->second + idle);
        else std::this_thread::sleep_for(idle);
        Connection connection(agent);
        double reads[3];
        for (int id = 1; id <= 3; ++id) {
          auto start = Clock::now();
          connection.roundTrip(getSheet(id));
          reads[id - 1] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        if (last != lastRead.end()) last->second = Clock::now();
        else lastRead.emplace_back(&agent, Clock::now());
        next.emplace_back(&agent, (reads[1] + reads[2]) / 2);
        return reads[0];
      });
  for (int which = 0; which < 2 && which < static_cast<int>(lastRead.size()); ++which) {
    std::vector<double> mine;
    for (const auto& [agent, figure] : next)
      if (agent == lastRead[static_cast<std::size_t>(which)].first) mine.push_back(figure);
    state.counters[which == 0 ? "this_next_ms" : "other_next_ms"] = median(mine);
  }
}
BENCHMARK(SheetReadAfterIdle)
    ->ArgNames({"rounds", "idle_ms", "bursts"})
    ->Args({8, 12'500, 0})
    ->Args({8, 12'500, 3})
    ->Args({5, 4'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A client reading the sheet every `every_ms` on one connection, `reads` times: longer than the
// minute after which the hand-back comes whatever runs, so that it comes in the middle of the
// series. Both agents read in each slot, in turns. Counters: each agent's median and slowest read,
// and its page faults over the series.
void SheetReadEvery(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto every = std::chrono::milliseconds(state.range(0));
  const int reads = static_cast<int>(state.range(1));
  const char* other = std::getenv("QUORLIN_BENCH_OTHER_AGENT");
  for (auto _ : state) {
    try {
      auto agents = thisAndOtherAgent(other);
      std::vector<std::unique_ptr<Connection>> connections;
      std::vector<double> faultsBefore;
      for (const auto& agent : agents) {
        bench::importBigSheet(*agent, 20'000, kNoteTail);
        connections.push_back(std::make_unique<Connection>(*agent));
        faultsBefore.push_back(bench::minorPageFaults(agent->pid()));
      }
      std::vector<std::vector<double>> times(agents.size());
      const auto start = Clock::now();
      for (int slot = 0; slot < reads; ++slot) {
        for (std::size_t i = 0; i < agents.size(); ++i) {
          std::size_t which = slot % 2 == 0 ? i : agents.size() - 1 - i;
          auto asked = Clock::now();
          connections[which]->roundTrip(getSheet(slot + 1));
          times[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        std::this_thread::sleep_until(start + every * (slot + 1));
      }
      for (std::size_t which = 0; which < agents.size(); ++which) {
        const std::string side = which == 0 ? "this_" : "other_";
        state.counters[side + "read_ms"] = median(times[which]);
        state.counters[side + "slowest_ms"] = *std::max_element(times[which].begin(), times[which].end());
        state.counters[side + "faults"] = bench::minorPageFaults(agents[which]->pid()) - faultsBefore[which];
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(other && *other ? "this build against QUORLIN_BENCH_OTHER_AGENT" : "this build");
}
BENCHMARK(SheetReadEvery)
    ->ArgNames({"every_ms", "reads"})
    ->Args({3'000, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void SheetImport(benchmark::State& state) {
  const std::string import = bench::importSheetLine("big", 40'000, kNoteTail);
  interleaved(
      state, "import_ms", [](const bench::SignedInAgent&) {},
      [&](const bench::SignedInAgent& agent, int) {
        Connection connection(agent);
        auto start = Clock::now();
        connection.roundTrip(import);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
}
BENCHMARK(SheetImport)->ArgName("rounds")->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void ToolsList(benchmark::State& state) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                           "\n";
  interleaved(
      state, "p50_us", [](const bench::SignedInAgent&) {},
      [&](const bench::SignedInAgent& agent, int) {
        Connection connection(agent);
        std::vector<double> trips;
        for (int i = 0; i < 2000; ++i) {
          auto start = Clock::now();
          connection.roundTrip(list);
          trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return median(trips);
      });
}
BENCHMARK(ToolsList)->ArgName("rounds")->Arg(7)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
