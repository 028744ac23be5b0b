// What the render service costs, in one run, against the built agent and the host's own
// Chromium, both serving the render page fixture of the host's tests from a loopback server:
//  - a render request through the agent (submit, status polls every 2 ms, file download) next to
//    the same page rendered straight over the DevTools pipe, the first job (browser start and
//    page load) and later ones;
//  - a 100 MB clip crossing from the page next to Base64-decoding the same text;
//  - ping and status latency (p50, p99) with 1 and 16 clients next to the server's own 404;
//  - the file route for a 200 MB clip, with the agent's peak resident memory while it serves it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"
#include "platform/LoopbackHttpServer.h"
#include "support/AgentProcess.h"
#include "support/BenchServer.h"
#include "support/BenchSockets.h"
#include "support/procfs/ProcessReadings.h"

namespace fs = std::filesystem;
using namespace quorlin;
using Clock = std::chrono::steady_clock;

namespace {

std::string readPage() {
  std::ifstream in(std::string(QUORLIN_SOURCE_DIR) + "/tests/render/pages/render-page.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page fixture on a loopback port.
platform::testing::LoopbackHttpServer& pageServer() {
  static auto* server = new platform::testing::LoopbackHttpServer(
      [page = readPage()](const platform::testing::LoopbackHttpServer::Request& request)
          -> platform::testing::LoopbackHttpServer::Response {
        if (request.target.ends_with("/?lumtaraHeadlessRender=1")) return {200, {{"Content-Type", "text/html"}}, page};
        return {204, {}, ""};
      });
  return *server;
}
std::string pageBase() { return "http://127.0.0.1:" + std::to_string(pageServer().port()) + "/ok"; }

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, read to the end of the stream.
Reply exchange(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
  Reply reply;
  int fd = bench::connectTCP(port);
  if (fd < 0) return reply;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  bench::writeAll(fd, request.data(), request.size());
  std::string bytes;
  std::vector<char> buffer(1 << 20);
  for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), count);
  ::close(fd);
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (bytes.size() < 12 || headEnd == std::string::npos) return reply;
  reply.status = std::stoi(bytes.substr(9, 3));
  reply.body = bytes.substr(headEnd + 4);
  return reply;
}

// The built agent in a home of this run, with the render page at the fixture.
class Agent {
 public:
  Agent() : root_(bench::benchFolder("render")), port_(bench::freePort()) {
    fs::create_directories(root_ / "config" / "quorlin");
    platform::Defaults(root_ / "config" / "quorlin" / "QuorlinAgent.json")
        .set("com.quorlin.agent.renderWebUrl", pageBase());
    for (const char* folder : {"home", "data", "run", "tmp"}) fs::create_directories(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    pid_ = bench::spawnBuiltAgent(bench::agentEnvironment(root_, port_));
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && exchange(port_, "GET", "/render/ping").status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  fs::path cacheFolder() const { return root_ / "cache" / "com.quorlin.agent" / "renders"; }

  // Submit, poll, download: the clip's size, or -1 when the job failed.
  long render(const std::string& contentHash, const std::string& input) {
    auto submitted =
        exchange(port_, "POST", "/render/jobs",
                 R"({"shotId":"s","camId":"c","contentHash":")" + contentHash + R"(","input":)" + input + "}");
    std::string id = platform::readJson(submitted.body)["jobId"];
    for (;;) {
      auto status = exchange(port_, "GET", "/render/jobs/" + id).body;
      if (status.find("\"failed\"") != std::string::npos) return -1;
      if (status.find("\"done\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return static_cast<long>(exchange(port_, "GET", "/render/jobs/" + id + "/file").body.size());
  }

 private:
  fs::path root_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Ended (SIGTERM, then reaped) when the run ends.
Agent& agent() {
  static Agent running;
  return running;
}

long peakResidentKiB(pid_t pid) { return quorlin::testing::processStatusValue(pid, "VmHWM").value_or(0); }

// The host in this process, on a main loop of its own, rendering the same page.
struct DirectHost {
  std::shared_ptr<platform::PlainMainLoop> loop;
  std::thread thread;
  std::unique_ptr<render::RenderWebViewHost> host;
  DirectHost() {
    std::promise<void> started;
    thread = std::thread([&] {
      loop = std::make_shared<platform::PlainMainLoop>();
      started.set_value();
      loop->run();
    });
    started.get_future().wait();
    render::RenderWebViewHost::Environment environment;
    environment.mainExecutor = [this]() -> platform::MainExecutor& { return *loop; };
    environment.renderWebBase = [] { return std::optional<std::string>(pageBase()); };
    fs::path profile = bench::benchFolder("render") / "direct-profile";
    fs::create_directories(profile);
    environment.profileFolder = [profile] { return std::optional<fs::path>(profile); };
    environment.sandbox = ::geteuid() != 0;
    host = std::make_unique<render::RenderWebViewHost>(environment);
  }
  render::RenderOutput render(const std::string& input) {
    return host->render(input, [](std::int64_t, std::int64_t) {});
  }
};

DirectHost& directHost() {
  static auto* host = new DirectHost();
  return *host;
}

int jobCounter = 0;

void BM_FirstJobThroughAgent(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    long size = agent().render("first-" + std::to_string(++jobCounter), R"({"n":0})");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (size <= 0) state.SkipWithError("the job failed");
  }
}
BENCHMARK(BM_FirstJobThroughAgent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaterJobThroughAgent(benchmark::State& state) {
  for (auto _ : state) {
    if (agent().render("later-" + std::to_string(++jobCounter), R"({"n":1})") <= 0)
      state.SkipWithError("the job failed");
  }
}
BENCHMARK(BM_LaterJobThroughAgent)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_FirstJobStraightOverThePipe(benchmark::State& state) {
  for (auto _ : state) directHost().render(R"({"n":0})");
}
BENCHMARK(BM_FirstJobStraightOverThePipe)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LaterJobStraightOverThePipe(benchmark::State& state) {
  for (auto _ : state) directHost().render(R"({"n":1})");
}
BENCHMARK(BM_LaterJobStraightOverThePipe)->Iterations(30)->Unit(benchmark::kMillisecond);

constexpr const char* kHundredMegabytes = R"({"video":"big","groups":33333334})";  // 100,000,002 bytes

void BM_HundredMegabyteClipCrossingThePipe(benchmark::State& state) {
  for (auto _ : state) {
    auto clip = directHost().render(kHundredMegabytes);
    if (clip.data.size() != 100'000'002) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'002);
}
BENCHMARK(BM_HundredMegabyteClipCrossingThePipe)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_HundredMegabyteBase64Decode(benchmark::State& state) {
  std::string text;
  text.reserve(133'333'336);
  for (int i = 0; i < 33'333'334; ++i) text += "QUJD";
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64Decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'002);
}
BENCHMARK(BM_HundredMegabyteBase64Decode)->Iterations(3)->Unit(benchmark::kMillisecond);

// Request latency with 1 and 16 clients: each thread keeps its own times; p50 and p99 are over
// all of them.
struct Latencies {
  std::mutex mutex;
  std::vector<double> microseconds;
};

void latencyRun(benchmark::State& state, const std::string& method, const std::function<std::string()>& path) {
  static Latencies latencies;
  if (state.thread_index() == 0) {
    std::lock_guard lock(latencies.mutex);
    latencies.microseconds.clear();
  }
  std::vector<double> mine;
  std::uint16_t port = agent().port();
  std::string target = path();
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(exchange(port, method, target));
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  {
    std::lock_guard lock(latencies.mutex);
    latencies.microseconds.insert(latencies.microseconds.end(), mine.begin(), mine.end());
  }
  if (state.thread_index() == 0) {
    // Thread 0 reports once the others are done: the run waits for every thread before it ends.
    while (true) {
      {
        std::lock_guard lock(latencies.mutex);
        if (latencies.microseconds.size() >= mine.size() * static_cast<std::size_t>(state.threads())) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(latencies.mutex);
    auto& all = latencies.microseconds;
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
}

std::string knownJob() {
  static std::string id = [] {
    auto submitted = exchange(agent().port(), "POST", "/render/jobs",
                              R"({"shotId":"s","camId":"c","contentHash":"status","input":{}})");
    return platform::readJson(submitted.body)["jobId"].get<std::string>();
  }();
  return "/render/jobs/" + id;
}

void BM_Ping(benchmark::State& state) {
  latencyRun(state, "GET", [] { return std::string("/render/ping"); });
}
void BM_Status(benchmark::State& state) { latencyRun(state, "GET", knownJob); }
void BM_Transport404(benchmark::State& state) {
  latencyRun(state, "GET", [] { return std::string("/nothing"); });
}
BENCHMARK(BM_Ping)->Iterations(400)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status)->Iterations(400)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transport404)->Iterations(400)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FileRoute200MB(benchmark::State& state) {
  // The clip is put in the agent's cache as a render would leave it; the submission is a hit.
  constexpr std::size_t kSize = 200 * 1000 * 1000;
  fs::create_directories(agent().cacheFolder());
  {
    std::ofstream out(agent().cacheFolder() / "big-c.mp4", std::ios::binary);
    std::string block(1 << 20, 'v');
    for (std::size_t written = 0; written < kSize; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - written)));
  }
  auto submitted =
      exchange(agent().port(), "POST", "/render/jobs", R"({"shotId":"s","camId":"c","contentHash":"big","input":{}})");
  std::string path = "/render/jobs/" + platform::readJson(submitted.body)["jobId"].get<std::string>() + "/file";
  long before = peakResidentKiB(agent().pid());
  std::ofstream(("/proc/" + std::to_string(agent().pid()) + "/clear_refs").c_str()) << "5";
  long baseline = peakResidentKiB(agent().pid());
  for (auto _ : state) {
    if (exchange(agent().port(), "GET", path).body.size() != kSize) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["agent_peak_MiB"] = static_cast<double>(peakResidentKiB(agent().pid())) / 1024;
  state.counters["agent_before_MiB"] = static_cast<double>(std::max(before, baseline)) / 1024;
}
BENCHMARK(BM_FileRoute200MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
