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
// PeersStoreTheirWrites: 64 peers that each write 300 of those lines and either close at once
// (leave:1) or read their replies and then close (leave:0); the time until every item is stored.
// GonePeersMemory: peers that each send a ping, leave its answer unread, write some 2.1 MB of lines
// with 16 KB notes (or 16 lines of 256 KB notes, 4 MB) and close, so many at a time; the agent's
// peak resident set while they do, and a new client's ping once they have all left.
// GoneWritersMemory: peers that each write 20 of those lines into one sheet and close at once; the
// agent's anonymous memory a while after all is stored, idle or with a client polling it.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "support/BenchSockets.h"
#include "support/BigSheet.h"
#include "support/ProcessStatus.h"
#include "support/SignedInAgent.h"

using namespace quorlin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 2000;
// A client reading replies gives up after this long without a byte: the tests' patience.
constexpr auto kPatience = std::chrono::minutes(1);

// Notes of at least `bytes`, of a sentence over and over.
std::string notesOf(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "A note long enough to stand for what a client writes of an item. ";
  return text;
}

// One add_item call, `notes` most of it, into sheet `sheet`.
std::string addItem(int id, const std::string& sheet, const std::string& notes) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_add_item","arguments":{"sheetId":")" + sheet +
         R"(","categoryId":"cat-burst","categoryName":"Burst","itemId":"item-)" + std::to_string(id) +
         R"(","name":"Item )" + std::to_string(id) + R"(","qty":1,"notes":")" + notes + "\"}}}\n";
}

// One add_item call of about 1.7 KB, its notes most of it, into sheet "burst-<sheet>".
std::string addItem(int id, int sheet) {
  static const std::string notes = notesOf(1500);
  return addItem(id, "burst-" + std::to_string(sheet), notes);
}

struct Replies {
  int lines = 0;
  int results = 0;
  // The longest wait for a byte, from the first read on.
  double longestSilence = 0;
};

// Reads reply lines from `fd` until `expected` came or none came for the patience, counting those
// that are a tool's success. With `progress` (the last time any of several readers took a byte,
// kept by all of them), a reader waits as long as any of them is answered: one peer among many
// may wait longer than the patience for its turn while the agent answers the others.
Replies readReplies(int fd, int expected, std::atomic<Clock::rep>* progress = nullptr) {
  constexpr std::string_view kSuccess = R"("isError":false)";
  std::vector<char> chunk(1 << 20);
  std::string partial;
  Replies replies;
  auto lastByte = Clock::now();
  const auto wait = progress ? std::chrono::milliseconds(std::chrono::seconds(1)) : kPatience;
  while (replies.lines < expected) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready < 0) break;
    if (ready == 0) {
      auto lastAnswer = progress ? std::max(lastByte, Clock::time_point(Clock::duration(progress->load()))) : lastByte;
      if (Clock::now() - lastAnswer >= kPatience) break;
      continue;
    }
    ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (count <= 0) break;
    auto now = Clock::now();
    replies.longestSilence = std::max(replies.longestSilence, std::chrono::duration<double>(now - lastByte).count());
    lastByte = now;
    if (progress) progress->store(now.time_since_epoch().count());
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

// The sheets "<prefix>0" to "<prefix><sheets - 1>", empty.
void createSheets(const bench::SignedInAgent& agent, int sheets, const std::string& prefix = "burst-") {
  for (int sheet = 0; sheet < sheets; ++sheet)
    agent.call(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"gravellion_create_sheet",)"
               R"("arguments":{"sheetId":")" +
               prefix + std::to_string(sheet) + R"(","title":"Burst"}}})" + "\n");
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

// Each peer's writes in one burst: `writesEach` items spread over `sheets` sheets, named apart.
std::vector<std::string> burstsOf(int peers, int writesEach, int sheets) {
  std::vector<std::string> bursts(static_cast<std::size_t>(peers));
  for (int peer = 0; peer < peers; ++peer)
    for (int i = 1; i <= writesEach; ++i)
      bursts[static_cast<std::size_t>(peer)] += addItem(peer * 1000 + i, i % sheets);
  return bursts;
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
  auto bursts = burstsOf(kPeers, kWritesEach, kSheets);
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

// The items stored in the agent's sheets whose ids begin with `prefix`, read from its store's file
// (so that counting them takes nothing of the agent's socket or workers): the names "Item <n>" in
// their documents, counted without parsing them.
std::int64_t itemsInStore(const bench::SignedInAgent& agent, const std::string& prefix) {
  platform::sqlite::Connection store(agent.socket().parent_path() / "Quorlin.sqlite",
                                     platform::sqlite::Connection::Mode::readOnly, std::chrono::seconds(5));
  auto statement = store.prepare(
      "SELECT sum((length(data) - length(replace(data, '\"name\":\"Item ', ''))) / 13) FROM gravellion_sheets "
      "WHERE substr(id, 1, length(?1)) = ?1");
  statement.bind(1, prefix);
  return statement.step() ? statement.column<std::int64_t>(0) : 0;
}

// Waits until `count()` reaches `expected`, or it has not moved for the patience, asking every
// `every`: when it last moved, and what it was then.
template <class Count>
std::pair<Clock::time_point, std::int64_t> awaitCount(Count count, std::int64_t expected,
                                                      std::chrono::milliseconds every) {
  std::int64_t counted = 0;
  auto lastChange = Clock::now();
  while (counted < expected && Clock::now() - lastChange < kPatience) {
    std::int64_t now = count();
    if (now != counted) lastChange = Clock::now();
    counted = now;
    if (counted < expected) std::this_thread::sleep_for(every);
  }
  return {lastChange, counted};
}

// Waits until `expected` items whose sheets begin with `prefix` are stored, or none more was for
// the patience, looking every `every`: when the last was, and how many there are.
std::pair<Clock::time_point, std::int64_t> awaitStored(const bench::SignedInAgent& agent, const std::string& prefix,
                                                       std::int64_t expected,
                                                       std::chrono::milliseconds every = std::chrono::seconds(1)) {
  return awaitCount([&] { return itemsInStore(agent, prefix); }, expected, every);
}

// Waits until `expected` sheets whose ids begin with `prefix` have the title `title`, or none more
// had for the patience, looking every 100 ms: when the last did, and the items those sheets hold.
std::pair<Clock::time_point, std::int64_t> awaitImported(const bench::SignedInAgent& agent, const std::string& prefix,
                                                         const std::string& title, std::int64_t expected) {
  platform::sqlite::Connection store(agent.socket().parent_path() / "Quorlin.sqlite",
                                     platform::sqlite::Connection::Mode::readOnly, std::chrono::seconds(5));
  auto titled = [&] {
    auto statement =
        store.prepare("SELECT count(*) FROM gravellion_sheets WHERE substr(id, 1, length(?1)) = ?1 AND title = ?2");
    statement.bind(1, prefix);
    statement.bind(2, title);
    return statement.step() ? statement.column<std::int64_t>(0) : 0;
  };
  auto last = awaitCount(titled, expected, std::chrono::milliseconds(100)).first;
  return {last, itemsInStore(agent, prefix)};
}

// 64 peers each write 300 of the lines over 20 sheets, 19,200 in all, and close at once (leave:1),
// or stay and read their replies as they come (leave:0) and then close: the time from the first
// byte written until every item is stored. A peer that stays reads until all its lines are
// answered, as long as the agent answers any of them. Counters: the items stored, the peers that
// wrote all their lines, the agent's processor time, and where peers stay, the replies they read,
// those that were a tool's success (a write answered with an error is not stored, and says why) and
// the longest a peer waited for a byte of its replies.
void PeersStoreTheirWrites(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kPeers = 64;
  constexpr int kWritesEach = 300;
  constexpr int kSheets = 20;
  const bool leave = state.range(1) == 1;
  std::filesystem::path program;
  if (!agentProgram(state, program)) return;
  auto bursts = burstsOf(kPeers, kWritesEach, kSheets);
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-stored", program);
      createSheets(agent, kSheets);
      double processorBefore = bench::processorSeconds(agent.pid());
      auto start = Clock::now();
      std::vector<std::thread> peers;
      std::atomic<int> wroteAll{0};
      std::atomic<int> answered{0};
      std::atomic<int> results{0};
      std::atomic<Clock::rep> progress{start.time_since_epoch().count()};
      std::mutex longest;
      double longestSilence = 0;
      for (const auto& burst : bursts)
        peers.emplace_back([&, lines = &burst] {
          int fd = bench::connectUnix(agent.socket());
          if (fd < 0) return;
          if (leave) {
            if (bench::writeAll(fd, lines->data(), lines->size())) ++wroteAll;
          } else {
            std::thread writer([&] {
              if (bench::writeAll(fd, lines->data(), lines->size())) ++wroteAll;
            });
            Replies replies = readReplies(fd, kWritesEach, &progress);
            answered += replies.lines;
            results += replies.results;
            std::lock_guard lock(longest);
            longestSilence = std::max(longestSilence, replies.longestSilence);
            writer.join();
          }
          ::close(fd);
        });
      for (auto& peer : peers) peer.join();
      auto [last, stored] = awaitStored(agent, "burst-", kPeers * kWritesEach);
      double seconds = std::chrono::duration<double>(last - start).count();
      state.SetIterationTime(seconds);
      state.counters["stored"] = static_cast<double>(stored);
      state.counters["peers_wrote_all"] = wroteAll.load();
      state.counters["agent_cpu_s"] = bench::processorSeconds(agent.pid()) - processorBefore;
      if (!leave) {
        state.counters["answered"] = answered.load();
        state.counters["results"] = results.load();
        state.counters["longest_wait_s"] = longestSilence;
      }
      if (stored < kPeers * kWritesEach) {
        std::string error = std::to_string(stored) + " items stored, none more after " + std::to_string(seconds) +
                            " s; " + std::to_string(wroteAll.load()) + " peers wrote all their lines";
        if (!leave)
          error += "; " + std::to_string(answered.load() - results.load()) + " of " + std::to_string(answered.load()) +
                   " replies were errors";
        state.SkipWithError(error.c_str());
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT") +
                 (leave ? ", peers leave" : ", peers stay"));
}
BENCHMARK(PeersStoreTheirWrites)
    ->ArgNames({"other", "leave"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

// Peers that each send a ping, leave its answer unread, write `linesEach` add_item lines with notes
// of `noteKiB` (130 of 16 KB, some 2.1 MB, or 16 of 256 KB, 4 MB, over 8 sheets of their own), or
// as many imports of `noteKiB` each (import:1), and close; `atOnce` of them at a time, each
// starting as another has closed. Once all have closed, a new client's ping, whose wait is the time
// measured. The agent's resident set is sampled from the first connection until every item is
// stored: its peak then, and by the time the ping was answered, whole and without mapped files
// (the store's file is mapped, so the whole set grows with what was stored). Counters: when the
// last peer closed, how many wrote all their lines, when the last item was stored (with imports,
// when every sheet's last import was: an earlier one leaves as many items), the agent's processor
// time until then.
void GonePeersMemory(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kSheetsEach = 8;
  const int peers = static_cast<int>(state.range(1));
  const int atOnce = static_cast<int>(state.range(2));
  const auto noteBytes = static_cast<std::size_t>(state.range(3)) * 1024;
  const int linesEach = static_cast<int>(state.range(4));
  std::filesystem::path program;
  if (!agentProgram(state, program)) return;
  const std::string notes = notesOf(noteBytes);
  const std::string ping = R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
                           "\n";
  // An import of `noteKiB` (items of some 270 bytes, a note most of each) in place of a note of it.
  // Each import replaces its sheet's items, so the sheets end with one import's items each: the
  // last import of each sheet is titled so, and all is stored once every sheet has that title.
  const bool imports = state.range(5) == 1;
  const int itemsEach = static_cast<int>(noteBytes / 270);
  const std::string importTail(200, 'n');
  const std::string lastImport = "Last import";
  auto linesOf = [&](int peer) {
    std::string lines = ping;
    for (int i = 0; i < linesEach; ++i) {
      std::string sheet = "mem-" + std::to_string(peer * kSheetsEach + i % kSheetsEach);
      std::string title = i + kSheetsEach >= linesEach ? lastImport : "Import";
      lines += imports ? bench::importSheetLine(sheet, itemsEach, importTail, title)
                       : addItem(peer * 1000 + i, sheet, notes);
    }
    return lines;
  };
  const std::int64_t sheetsImported = static_cast<std::int64_t>(peers) * std::min(linesEach, kSheetsEach);
  const std::int64_t itemsExpected =
      imports ? sheetsImported * itemsEach : static_cast<std::int64_t>(peers) * linesEach;
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-gone-memory", program);
      createSheets(agent, peers * kSheetsEach, "mem-");
      double processorBefore = bench::processorSeconds(agent.pid());
      bench::ResidentPeak resident(agent.pid(), std::chrono::milliseconds(20));
      bench::ResidentPeak heap(agent.pid(), std::chrono::milliseconds(20), "RssAnon");
      auto start = Clock::now();
      std::atomic<int> next{0};
      std::atomic<int> wroteAll{0};
      std::vector<std::thread> writers;
      for (int writer = 0; writer < atOnce; ++writer)
        writers.emplace_back([&] {
          for (int peer; (peer = next++) < peers;) {
            std::string lines = linesOf(peer);
            int fd = bench::connectUnix(agent.socket());
            if (fd < 0) continue;
            if (bench::writeAll(fd, lines.data(), lines.size())) ++wroteAll;
            ::close(fd);
          }
        });
      for (auto& writer : writers) writer.join();
      double leftSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      int fd = bench::connectUnix(agent.socket());
      if (fd < 0) throw std::runtime_error("cannot connect to the agent's socket");
      auto asked = Clock::now();
      bench::writeAll(fd, ping.data(), ping.size());
      Replies replies = readReplies(fd, 1);
      double pingSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
      double peakByPing = resident.peakMiB();
      double heapByPing = heap.peakMiB();
      ::close(fd);
      auto [last, stored] = imports ? awaitImported(agent, "mem-", lastImport, sheetsImported)
                                    : awaitStored(agent, "mem-", itemsExpected, std::chrono::seconds(2));
      state.SetIterationTime(pingSeconds);
      state.counters["peak_rss_mib"] = resident.peakMiB();
      state.counters["peak_by_ping_mib"] = peakByPing;
      state.counters["peak_anon_mib"] = heap.peakMiB();
      state.counters["peak_anon_by_ping_mib"] = heapByPing;
      state.counters["stored"] = static_cast<double>(stored);
      state.counters["all_stored_s"] = std::chrono::duration<double>(last - start).count();
      state.counters["left_s"] = leftSeconds;
      state.counters["peers_wrote_all"] = wroteAll.load();
      state.counters["ping_s"] = pingSeconds;
      state.counters["agent_cpu_s"] = bench::processorSeconds(agent.pid()) - processorBefore;
      if (replies.lines < 1) state.SkipWithError("the new client's ping was never answered");
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT");
}
BENCHMARK(GonePeersMemory)
    ->ArgNames({"other", "peers", "at_once", "note_kib", "lines_each", "import"})
    ->Args({0, 64, 64, 16, 130, 0})
    ->Args({1, 64, 64, 16, 130, 0})
    ->Args({0, 128, 128, 16, 130, 0})
    ->Args({1, 128, 128, 16, 130, 0})
    ->Args({0, 256, 8, 16, 130, 0})
    ->Args({1, 256, 8, 16, 130, 0})
    ->Args({0, 64, 32, 256, 16, 0})
    ->Args({1, 64, 32, 256, 16, 0})
    ->Args({0, 256, 32, 256, 16, 0})
    ->Args({1, 256, 32, 256, 16, 0})
    ->Args({0, 64, 8, 250, 16, 1})
    ->Args({1, 64, 8, 250, 16, 1})
    ->Args({0, 256, 8, 250, 16, 1})
    ->Args({1, 256, 8, 250, 16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

// Peers that each write `writes` add_item lines of about 1.7 KB into one sheet and close, all at
// once, nothing large asked (with large_read:1, one read of a 20,000-item sheet first, as an agent
// that served one before); once every item is stored, the agent is left idle `idle_s` seconds and
// its anonymous memory (the heaps and stacks, without the mapped store) read: what it hands back of
// a burst of small calls whose peers have gone. With poll_s, a client sends an HTTP `ping` every
// poll_s seconds meanwhile, as a status poll or a host's keep-alive does. Counters: that memory, its
// peak, the memory before the peers came, when the last item was stored.
void GoneWritersMemory(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const int peers = static_cast<int>(state.range(1));
  const int writes = static_cast<int>(state.range(2));
  const bool largeReadFirst = state.range(3) == 1;
  const auto idle = std::chrono::seconds(state.range(4));
  const auto poll = std::chrono::seconds(state.range(5));
  std::filesystem::path program;
  if (!agentProgram(state, program)) return;
  static const std::string notes = notesOf(1500);
  std::vector<std::string> bursts(static_cast<std::size_t>(peers));
  for (int peer = 0; peer < peers; ++peer)
    for (int i = 1; i <= writes; ++i)
      bursts[static_cast<std::size_t>(peer)] += addItem(peer * 1000 + i, "gone-0", notes);
  for (auto _ : state) {
    try {
      bench::SignedInAgent agent("quorlin-gone-writers", program);
      createSheets(agent, 1, "gone-");
      if (largeReadFirst) {
        bench::importBigSheet(agent, 20'000, std::string(80, '.'));
        agent.call(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"gravellion_get_sheet",)"
                   R"("arguments":{"sheetId":"big"}}})"
                   "\n");
      }
      const double before = bench::anonymousMiB(agent.pid());
      bench::ResidentPeak heap(agent.pid(), std::chrono::milliseconds(20), "RssAnon");
      auto start = Clock::now();
      for (const auto& burst : bursts) {
        int fd = bench::connectUnix(agent.socket());
        if (fd < 0) throw std::runtime_error("cannot connect to the agent's socket");
        bench::writeAll(fd, burst.data(), burst.size());
        ::close(fd);
      }
      auto [last, stored] =
          awaitStored(agent, "gone-", static_cast<std::int64_t>(peers) * writes, std::chrono::milliseconds(500));
      const auto idleFrom = Clock::now();
      while (poll.count() > 0 && Clock::now() + poll < idleFrom + idle) {
        std::this_thread::sleep_for(poll);
        if (!bench::rpcExchange(agent.port(), bench::SignedInAgent::kSecret,
                                R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kPatience))
          throw std::runtime_error("a ping was not answered");
      }
      std::this_thread::sleep_until(idleFrom + idle);
      state.SetIterationTime(std::chrono::duration<double>(last - start).count());
      state.counters["anon_before_mib"] = before;
      state.counters["anon_peak_mib"] = heap.peakMiB();
      state.counters["anon_idle_mib"] = bench::anonymousMiB(agent.pid());
      state.counters["stored"] = static_cast<double>(stored);
      state.counters["all_stored_s"] = std::chrono::duration<double>(last - start).count();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "this build" : "QUORLIN_BENCH_OTHER_AGENT");
}
BENCHMARK(GoneWritersMemory)
    ->ArgNames({"other", "peers", "writes", "large_read", "idle_s", "poll_s"})
    ->Args({0, 50, 20, 0, 20, 0})
    ->Args({1, 50, 20, 0, 20, 0})
    ->Args({0, 50, 20, 1, 20, 0})
    ->Args({1, 50, 20, 1, 20, 0})
    ->Args({0, 100, 20, 0, 60, 0})
    ->Args({1, 100, 20, 0, 60, 0})
    ->Args({0, 50, 20, 0, 78, 3})
    ->Args({1, 50, 20, 0, 78, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
