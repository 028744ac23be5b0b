// What clients that leave large replies unread cost the agent, on the built agent process with
// its production wiring (a signed-in account with MCP access in a home of the run's own, the
// authoriser, the store, both transports sharing one reply budget): each case starts an agent,
// imports a sheet of 20,000 items (a reply of 3.1 MB to gravellion_get_sheet) through its
// socket, and then
//
//   ManyUnreadSheets: many connections, socket and HTTP, each ask for the sheet (of 20,000 or
//   30,000 items, a reply of 4.7 MB) once and read nothing for 20 or 40 s, then close, while
//   another client makes a small call over HTTP every 250 ms; in the shape of a standing check,
//   after the push's first upload of the sheet (to a stand-in of the checklist service, through a
//   restart of the agent). Counters: the agent's resident set before, its peak (sampled every
//   250 ms) while they hold it, the set 1 s after they closed, its peak and processor time in the
//   15 s after and the set it stands at then, and the slowest small call. Floor: no
//   connections, the agent idle with the sheet stored, the same small calls. Past its 64
//   connections the socket takes the others in as the first close: their requests are read
//   after their peers have gone.
//
//   UnreadSheetsThenRead: a few socket connections each pipeline copies of the request and read
//   nothing until the agent stands still, then read every reply: all at once, or one connection
//   after another while the others still read nothing. Counters: the resident set before, once
//   still, its peak (sampled every 5 ms) and 15 s after the connections closed; the replies
//   delivered, their bytes, how long reading them took and the longest wait for a reply. Floors:
//   one connection asking for and reading one reply, and one pipelining as many as each of the
//   few does.
//
//   RefusalsAtAStop: many socket connections each at its share, its answers to a smaller sheet
//   (some 2.2 MB each) unread and 2 MiB of small ping lines waiting in its input for its turn,
//   when the surface stops under them: for an access change (a sign-in change announced, after
//   which the profile, out of reach, never grants access again) or for the agent's SIGTERM. Each
//   waiting line is refused, and the refusals (three times the bytes of a ping) are what the stop
//   could pile up. Once the agent stands still after the stop (at most 20 s, within the 30 s a
//   peer may take nothing), the clients read everything to the end of their streams. Counters:
//   the resident set at their share before the stop (its floor in the same run), its peak
//   (sampled every 10 ms) from the stop until the last stream ended, the set once still after
//   the stop and how long that took, how long the reading took; the requests sent, how many were
//   answered exactly once, the answers read and the sheets among them that came as a result, the
//   streams that went silent for a minute rather than end; the size of one sheet's reply. Beside
//   another build of the agent in the same run:
//
//     QUORLIN_BENCH_OTHER_AGENT=/other/build/QuorlinAgent bench_reply_memory --benchmark_filter=Refusals
//
//   runs each stop on this build's agent (other:0), then on that one (other:1), so that the two
//   of a pair meet the same load.
//
// Counters, not goals: the bounds are held by the whole-process tests (UnreadRepliesProcessTest);
// this measures them against the floor and against another build. One agent per case, so each
// peak is its own; a case takes 20 s to a minute, a stop under many connections up to two.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/AnswerTally.h"
#include "support/BenchSockets.h"
#include "support/BigSheet.h"
#include "support/GravellionStandIn.h"
#include "support/ProcessStatus.h"
#include "support/SignedInAgent.h"

namespace fs = std::filesystem;
using namespace quorlin;
using Clock = std::chrono::steady_clock;

namespace {

// How long a client waits for the agent before it counts the reply as lost: the tests' patience.
constexpr auto kPatience = std::chrono::minutes(1);

std::string getBigSheet(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_get_sheet","arguments":{"sheetId":"big"}}})";
}

const std::string kListSheets =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gravellion_list_sheets","arguments":{}}})";

std::string httpPost(std::uint16_t port, const std::string& body) {
  return bench::rpcPost(port, bench::SignedInAgent::kSecret, body);
}

struct Delivered {
  int replies = 0;
  std::size_t bytes = 0;
  double longestWaitSeconds = 0;  // from the start, or a reply, to the next reply's end
};

// Reads newline-ended replies from `fd` until `replies` came or none came for the patience.
Delivered readRepliesWhileTheyCome(int fd, int replies) {
  std::vector<char> chunk(1 << 20);
  Delivered delivered;
  auto lastReply = Clock::now();
  while (delivered.replies < replies) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
    ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (count <= 0) break;
    delivered.bytes += static_cast<std::size_t>(count);
    int ended = static_cast<int>(std::count(chunk.begin(), chunk.begin() + count, '\n'));
    if (ended == 0) continue;
    delivered.replies += ended;
    auto now = Clock::now();
    delivered.longestWaitSeconds =
        std::max(delivered.longestWaitSeconds, std::chrono::duration<double>(now - lastReply).count());
    lastReply = now;
  }
  return delivered;
}

// One HTTP exchange on a connection of its own, read to the end of its body; whether a 200 came.
bool httpCall(std::uint16_t port, const std::string& body) {
  auto reply = bench::rpcExchange(port, bench::SignedInAgent::kSecret, body, kPatience);
  return reply && reply->rfind("HTTP/1.1 200", 0) == 0;
}

// Once the resident set of `pid` has moved by less than 1 MiB for `still` (or after `within`):
// memory as it stands once the agent has done what it was asked.
double settledMiB(pid_t pid, std::chrono::seconds still, std::chrono::milliseconds within = kPatience) {
  auto start = Clock::now();
  double last = bench::residentMiB(pid);
  auto stillSince = start;
  while (Clock::now() - start < within && Clock::now() - stillSince < still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = bench::residentMiB(pid);
    if (std::abs(now - last) > 1.0) {
      last = now;
      stillSince = Clock::now();
    }
  }
  return bench::residentMiB(pid);
}

// The agent of this build, or (`other`) the one QUORLIN_BENCH_OTHER_AGENT names; empty with an
// error skipped when none is named.
std::optional<fs::path> agentProgram(benchmark::State& state, bool other) {
  if (!other) return fs::path();
  const char* named = std::getenv("QUORLIN_BENCH_OTHER_AGENT");
  if (named && *named) return fs::path(named);
  state.SkipWithError("QUORLIN_BENCH_OTHER_AGENT names no other agent");
  return std::nullopt;
}

// The agent's push has uploaded the sheet: a restarted agent's first pass does, as in a user's next
// session. Returns once the stand-in has taken it.
void uploadThroughARestart(bench::SignedInAgent& agent, const bench::GravellionStandIn& service) {
  int before = service.uploads();
  agent.restart();
  for (auto start = Clock::now(); service.uploads() == before;) {
    if (Clock::now() - start > kPatience) throw std::runtime_error("the push uploaded nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// socket and HTTP connections each asking for the sheet of `items` once and reading nothing for
// `hold` seconds, on this build's agent or (`other`) on QUORLIN_BENCH_OTHER_AGENT; with `pushed`,
// after the push's first upload of the sheet.
void ManyUnreadSheets(benchmark::State& state) {
  const int socketPeers = static_cast<int>(state.range(0));
  const int httpPeers = static_cast<int>(state.range(1));
  const int items = static_cast<int>(state.range(2));
  const auto hold = std::chrono::seconds(state.range(3));
  const bool pushed = state.range(4) != 0;
  auto program = agentProgram(state, state.range(5) != 0);
  if (!program) return;
  for (auto _ : state) {
    try {
      std::optional<bench::GravellionStandIn> service;
      if (pushed) service.emplace();
      bench::SignedInAgent agent("quorlin-replies", *program, service ? service->base() : std::string());
      bench::importBigSheet(agent, items);
      if (service) uploadThroughARestart(agent, *service);
      // The small call's kind is known, as in an agent that has served a while.
      if (!httpCall(agent.port(), kListSheets)) throw std::runtime_error("the small call was not answered");
      // The import's trim comes a second after it: the peak is taken from the settled agent on.
      double before = settledMiB(agent.pid(), std::chrono::seconds(2));
      bench::ResidentPeak resident(agent.pid(), std::chrono::milliseconds(250));
      std::vector<int> peers;
      std::string line = getBigSheet(1) + "\n";
      for (int i = 0; i < socketPeers; ++i) {
        peers.push_back(bench::connectUnix(agent.socket()));
        bench::writeAll(peers.back(), line.data(), line.size());
      }
      std::string request = httpPost(agent.port(), getBigSheet(1));
      for (int i = 0; i < httpPeers; ++i) {
        peers.push_back(bench::connectTCP(agent.port()));
        bench::writeAll(peers.back(), request.data(), request.size());
      }
      double slowestMs = 0;
      int calls = 0;
      for (auto start = Clock::now(); Clock::now() - start < hold; ++calls) {
        auto asked = Clock::now();
        if (!httpCall(agent.port(), kListSheets)) throw std::runtime_error("a small call was not answered");
        slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      double peak = resident.peakMiB();
      double busy = bench::processorSeconds(agent.pid());
      {
        // Requests of the peers that are gone may still run once they close.
        bench::ResidentPeak afterClose(agent.pid(), std::chrono::milliseconds(250));
        for (int fd : peers) ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["rss_1s_after_MiB"] = bench::residentMiB(agent.pid());
        std::this_thread::sleep_for(std::chrono::seconds(14));
        state.counters["peak_after_close_MiB"] = afterClose.peakMiB();
      }
      state.counters["cpu_s_after_close"] = bench::processorSeconds(agent.pid()) - busy;
      state.counters["rss_before_MiB"] = before;
      state.counters["peak_rss_MiB"] = peak;
      state.counters["rss_15s_after_MiB"] = bench::residentMiB(agent.pid());
      state.counters["small_call_slowest_ms"] = slowestMs;
      state.counters["small_calls"] = calls;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  std::string label = socketPeers + httpPeers == 0 ? "floor: idle with the sheet stored, small calls only"
                                                   : "each leaving its reply unread, small calls meanwhile";
  if (pushed) label += ", the sheet uploaded";
  state.SetLabel(label + (state.range(5) == 0 ? "" : ", QUORLIN_BENCH_OTHER_AGENT"));
}
BENCHMARK(ManyUnreadSheets)
    ->ArgNames({"socket", "http", "items", "hold", "pushed", "other"})
    ->Args({0, 0, 20'000, 20, 0, 0})
    ->Args({60, 63, 20'000, 20, 0, 0})
    ->Args({123, 0, 30'000, 20, 0, 0})
    ->Args({123, 0, 30'000, 20, 0, 1})
    ->Args({0, 0, 20'000, 40, 1, 0})
    ->Args({60, 63, 20'000, 40, 1, 0})
    ->Args({60, 63, 20'000, 40, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// `clients` socket connections each pipelining `copies` requests for the sheet, reading nothing
// until the agent stands still, then reading every reply: together, or `inTurn` one connection
// after another.
void UnreadSheetsThenRead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int copies = static_cast<int>(state.range(1));
  const bool inTurn = state.range(2) != 0;
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-replies");
      bench::importBigSheet(agent);
      double before = settledMiB(agent.pid(), std::chrono::seconds(2));
      bench::ResidentPeak resident(agent.pid(), std::chrono::milliseconds(5));
      std::vector<int> fds;
      for (int c = 0; c < clients; ++c) {
        fds.push_back(bench::connectUnix(agent.socket()));
        std::string lines;
        for (int id = 1; id <= copies; ++id) lines += getBigSheet(id) + "\n";
        bench::writeAll(fds.back(), lines.data(), lines.size());
      }
      double still = settledMiB(agent.pid(), std::chrono::seconds(3));
      auto reading = Clock::now();
      std::vector<std::thread> readers;
      readers.reserve(fds.size());
      std::atomic<int> delivered{0};
      std::atomic<std::size_t> bytes{0};
      std::atomic<double> longestWait{0};
      for (int fd : fds) {
        readers.emplace_back([&, fd] {
          auto got = readRepliesWhileTheyCome(fd, copies);
          delivered += got.replies;
          bytes += got.bytes;
          for (double wait = longestWait; wait < got.longestWaitSeconds;)
            longestWait.compare_exchange_weak(wait, got.longestWaitSeconds);
        });
        if (inTurn) readers.back().join();
      }
      for (auto& reader : readers)
        if (reader.joinable()) reader.join();
      double readSeconds = std::chrono::duration<double>(Clock::now() - reading).count();
      for (int fd : fds) ::close(fd);
      double peak = resident.peakMiB();
      std::this_thread::sleep_for(std::chrono::seconds(15));
      state.counters["rss_before_MiB"] = before;
      state.counters["rss_unread_still_MiB"] = still;
      state.counters["peak_rss_MiB"] = peak;
      state.counters["rss_15s_after_MiB"] = bench::residentMiB(agent.pid());
      state.counters["replies"] = delivered.load();
      state.counters["read_MB"] = static_cast<double>(bytes.load()) / 1e6;
      state.counters["read_s"] = readSeconds;
      state.counters["longest_wait_s"] = longestWait.load();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(clients * copies == 1 ? "floor: one connection reading one reply"
                                       : "replies left unread until the agent stands still, then read");
}
BENCHMARK(UnreadSheetsThenRead)
    ->ArgNames({"clients", "copies", "inTurn"})
    ->Args({1, 1, 0})
    ->Args({1, 16, 0})
    ->Args({8, 16, 0})
    ->Args({8, 16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The requests of one connection: `copies` for the sheet (ids 1 to copies), then pings filling
// 2 MiB, the most a connection reads ahead of its turn.
std::string sheetsThenPings(int copies, int& requests) {
  std::string bytes;
  for (requests = 1; requests <= copies; ++requests) bytes += getBigSheet(requests) + "\n";
  constexpr std::size_t kWaiting = std::size_t{2} << 20;
  for (std::size_t pings = 0;; ++requests) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(requests) + R"(,"method":"ping"})" + "\n";
    if (pings + line.size() > kWaiting) break;
    pings += line.size();
    bytes += line;
  }
  --requests;
  return bytes;
}

// `clients` socket connections each at its share: `copies` requests for a sheet whose reply is
// 2.2 MB, none read, and 2 MiB of pings waiting behind them; then the surface stops (for an
// access change, or `sigterm`), and once the agent stands still the clients read to the end.
void RefusalsAtAStop(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int copies = static_cast<int>(state.range(1));
  const bool sigterm = state.range(2) != 0;
  auto program = agentProgram(state, state.range(3) != 0);
  if (!program) return;
  int requests = 0;
  const std::string lines = sheetsThenPings(copies, requests);
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-replies", *program);
      bench::importBigSheet(agent, 14'200);
      double sheetMB = static_cast<double>(agent.call(getBigSheet(1) + "\n").size()) / 1e6;
      std::vector<int> fds;
      for (int c = 0; c < clients; ++c) {
        fds.push_back(bench::connectUnix(agent.socket()));
        if (fds.back() < 0) throw std::runtime_error("cannot connect to the agent's socket");
        // An agent that reads nothing more fails the write after the patience, not never.
        timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
        ::setsockopt(fds.back(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (!bench::writeAll(fds.back(), lines.data(), lines.size()))
          throw std::runtime_error("a connection's requests were not all taken");
      }
      double atShare = settledMiB(agent.pid(), std::chrono::seconds(3));
      bench::ResidentPeak resident(agent.pid(), std::chrono::milliseconds(10));
      auto stopped = Clock::now();
      if (sigterm) {
        ::kill(agent.pid(), SIGTERM);
      } else {
        agent.withdrawAccess();
      }
      double still = settledMiB(agent.pid(), std::chrono::seconds(3), std::chrono::seconds(20));
      double stillAfter = std::chrono::duration<double>(Clock::now() - stopped).count();
      auto reading = Clock::now();
      std::vector<bench::AnswerTally> tallies(fds.size(), bench::AnswerTally(requests, copies));
      std::atomic<int> silent{0};
      std::vector<std::thread> readers;
      readers.reserve(fds.size());
      for (std::size_t i = 0; i < fds.size(); ++i)
        readers.emplace_back([&, i] { silent += bench::readToTheEnd(fds[i], tallies[i], kPatience) ? 0 : 1; });
      for (auto& reader : readers) reader.join();
      double readSeconds = std::chrono::duration<double>(Clock::now() - reading).count();
      for (int fd : fds) ::close(fd);
      int answeredOnce = 0, answers = 0, sheetResults = 0;
      for (const auto& tally : tallies) {
        answeredOnce += tally.answeredOnce();
        answers += tally.answers();
        sheetResults += tally.sheetResults();
      }
      state.counters["rss_at_share_MiB"] = atShare;
      state.counters["peak_rss_MiB"] = resident.peakMiB();
      state.counters["rss_still_after_stop_MiB"] = still;
      state.counters["still_after_s"] = stillAfter;
      state.counters["read_s"] = readSeconds;
      state.counters["requests"] = clients * requests;
      state.counters["answered_once"] = answeredOnce;
      state.counters["answers"] = answers;
      state.counters["sheet_results"] = sheetResults;
      state.counters["silent_streams"] = silent.load();
      state.counters["sheet_reply_MB"] = sheetMB;
      std::string label = state.range(3) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT";
      if (answeredOnce != clients * requests || answers != answeredOnce) label += ", NOT each answered once";
      state.SetLabel(label);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
}
BENCHMARK(RefusalsAtAStop)
    ->ArgNames({"clients", "copies", "sigterm", "other"})
    ->Args({60, 16, 0, 0})
    ->Args({60, 16, 0, 1})
    ->Args({60, 16, 1, 0})
    ->Args({60, 16, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A peer the agent closes on must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
