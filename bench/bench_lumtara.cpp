// The cloud-save chain's costs: queueing payloads of 10 KB, 1 MiB and 64 MiB next to their floor
// (a bare JSON parse and SHA-256 of the same bytes), reading the head of queues 1, 10 and 50
// saves deep (every pending row is checked on each read), and draining 50 saves through the push
// client to a loopback stand-in of the service, with the peak memory of a drain of one 64 MiB
// save.
//
//   bench_lumtara                                     every benchmark
//   bench_lumtara --benchmark_filter=Drain

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/lumtara/LumtaraPusher.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "lumtara/CheckpointFixture.h"
#include "support/BenchStore.h"
#include "support/procfs/ProcessReadings.h"

namespace {

using namespace quorlin;
using platform::Json;
using quorlin::testing::processStatusValue;

constexpr const char* kOwner = "auth0|bench";
constexpr const char* kProject = "6f1c2b3a-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

using lumtara::testing::uuid;

// A valid payload of just under `bytes` bytes: most of it the Base64 of the project archive.
std::string payloadOf(std::size_t bytes, long long operation, long long expectedRevision = 0) {
  auto parts = lumtara::testing::saveParts(operation, expectedRevision, kProject);
  parts.archive.assign((bytes - 1024) / 4 * 3, '\0');
  for (std::size_t i = 0; i < parts.archive.size(); ++i)
    parts.archive[i] = static_cast<char>((i * 131 + operation) & 0xff);
  return lumtara::testing::checkpointPayload(parts).dump();
}

// A fresh store per benchmark, in a temporary folder removed afterwards.
struct BenchStore : quorlin::bench::BenchStore {
  BenchStore() : quorlin::bench::BenchStore("bench-lumtara") {}
};

void Enqueue(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  BenchStore bench;
  lumtara::LumtaraCheckpointQueue queue(bench.store(), platform::systemNow, UINT64_MAX);
  long long operation = 0;
  std::vector<std::string> payloads;
  payloads.reserve(4);
  for (int i = 0; i < 4; ++i) payloads.push_back(payloadOf(size, i));
  for (auto _ : state) {
    state.PauseTiming();
    // Operation ids must differ; the bytes differ only in the id.
    auto payload = payloads[operation % 4];
    auto id = uuid(operation % 4);
    payload.replace(payload.find(id), id.size(), uuid(1000 + operation));
    ++operation;
    state.ResumeTiming();
    benchmark::DoNotOptimize(queue.enqueue(kOwner, kProject, std::move(payload)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloads[0].size()));
}
BENCHMARK(Enqueue)->Arg(10 * 1024)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: what any check of the payload costs at least.
void ParseAndHashFloor(benchmark::State& state) {
  auto payload = payloadOf(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::readJson(payload));
    benchmark::DoNotOptimize(platform::sha256Hex(payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(ParseAndHashFloor)->Arg(10 * 1024)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void Pending(benchmark::State& state) {
  BenchStore bench;
  lumtara::LumtaraCheckpointQueue queue(bench.store());
  for (long long i = 0; i < state.range(0); ++i) queue.enqueue(kOwner, kProject, payloadOf(1 << 20, i, i));
  for (auto _ : state) benchmark::DoNotOptimize(queue.pending(kOwner));
}
BENCHMARK(Pending)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service on a loopback port: the user record, and a receipt for every upload.
class LoopbackService {
 public:
  LoopbackService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot bind a loopback socket");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (true) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      answer(client);
      ::close(client);
    }
  }
  // Reads the request, keeping only the head and the body's last 64 KiB: with the keys written
  // in order, the ids and the revision are at the end of a payload, after the archive. So the
  // stand-in's own memory stays out of the agent's figures.
  static void answer(int client) {
    std::string head;
    char buffer[1 << 16];
    std::string rest;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string tail = head.substr(end + 4);
    head.resize(end);
    std::size_t length = 0;
    auto lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    std::size_t received = tail.size();
    while (received < length) {
      auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received += static_cast<std::size_t>(got);
      tail.append(buffer, static_cast<std::size_t>(got));
      if (tail.size() > (1 << 17)) tail.erase(0, tail.size() - (1 << 16));
    }
    std::string reply;
    if (head.starts_with("GET")) {
      reply = Json{{"subject", kOwner}, {"persistenceCapabilities", {{"cloudProjectWrite", true}}}}.dump();
    } else {
      auto text = [&](const std::string& key, std::size_t from) {
        auto at = tail.find("\"" + key + "\":\"", from);
        auto start = at + key.size() + 4;
        return tail.substr(start, tail.find('"', start) - start);
      };
      auto hash = tail.rfind("\"contentHash\":\"");
      auto revision = std::stoll(tail.substr(tail.rfind("\"expectedRevision\":") + 19));
      reply = Json{{"checkpointId", text("id", hash)},
                   {"contentHash", text("contentHash", hash)},
                   {"committedManifestRevision", revision + 1},
                   {"committedAt", "2026-03-01T10:00:00Z"}}
                  .dump();
    }
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(reply.size()) + "\r\n\r\n" + reply;
    (void)!::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::unique_ptr<lumtara::LumtaraPusher> pusherOver(const store::AgentStore& store, const std::string& base,
                                                   platform::NotificationCenter& center) {
  lumtara::LumtaraPushClient client(
      base, [] { return std::optional<std::string>("token"); }, platform::makeCurlSend(),
      [](platform::HttpRequest&) {});
  return std::make_unique<lumtara::LumtaraPusher>(
      lumtara::LumtaraCheckpointQueue(store), std::move(client), [] { return std::optional<std::string>(kOwner); },
      [](const std::string&) {}, center);
}

void Drain(benchmark::State& state) {
  constexpr int kSaves = 50;
  auto size = static_cast<std::size_t>(state.range(0));
  LoopbackService service;
  platform::NotificationCenter center;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore bench;
    lumtara::LumtaraCheckpointQueue queue(bench.store());
    for (int i = 0; i < kSaves; ++i) bytes += queue.enqueue(kOwner, kProject, payloadOf(size, i, i)).payload().size();
    auto pusher = pusherOver(bench.store(), service.base(), center);
    state.ResumeTiming();
    auto outcomes = pusher->runOnce();
    if (outcomes.size() != kSaves) state.SkipWithError("not every save was pushed");
  }
  state.counters["checkpoints/s"] =
      benchmark::Counter(double(state.iterations()) * kSaves, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(Drain)->Arg(10 * 1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One 64 MiB save from the queue to the service; the counter is how far the process's peak
// resident memory rose above what it held before the drain.
void DrainPeakMemory(benchmark::State& state) {
  LoopbackService service;
  platform::NotificationCenter center;
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore bench;
    lumtara::LumtaraCheckpointQueue queue(bench.store());
    queue.enqueue(kOwner, kProject, payloadOf(64 << 20, 1, 0));
    auto pusher = pusherOver(bench.store(), service.base(), center);
    auto before = processStatusValue("VmRSS").value_or(0);
    // Writing 5 resets the peak to the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    state.ResumeTiming();
    pusher->runOnce();
    state.PauseTiming();
    state.counters["peak_rise_MiB"] = double(processStatusValue("VmHWM").value_or(0) - before) / 1024.0;
    state.ResumeTiming();
  }
}
BENCHMARK(DrainPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor of that figure: the payload in memory, read as JSON and hashed once.
void ParseAndHashPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto payload = payloadOf(64 << 20, 1, 0);
    auto before = processStatusValue("VmRSS").value_or(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    state.ResumeTiming();
    benchmark::DoNotOptimize(platform::readJson(payload));
    benchmark::DoNotOptimize(platform::sha256Hex(payload));
    state.PauseTiming();
    state.counters["peak_rise_MiB"] = double(processStatusValue("VmHWM").value_or(0) - before) / 1024.0;
    state.ResumeTiming();
  }
}
BENCHMARK(ParseAndHashPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
