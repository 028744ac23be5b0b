// The update side's costs: installing a product image from a loopback server (download with its
// length check, signature check, unpacking, atomic swap) next to the floor of the same job by
// hand (curl, bsdtar, cp -a), with the peak memory of each; and reading the newest release of a
// 10 MB feed. Images of 64 and 256 MiB show the installer's memory staying flat in the size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ImageMaker.h"
#include "QuorlinAgent/apps/AppInstaller.h"
#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Process.h"
#include "support/ProcessStatus.h"
#include "support/procfs/ProcessReadings.h"

namespace {

namespace fs = std::filesystem;
using quorlin::apps::AppInstaller;

// The pid in the name keeps separate runs apart. The static lambda creates the folder only once,
// on the first call.
fs::path benchRoot() {
  static fs::path root = [] {
    auto path = fs::temp_directory_path() / ("quorlin-bench-apps-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return root;
}

// The fake services, started once, serving one image per size.
class ImageServer {
 public:
  // The server starts the first time a benchmark needs it and is stopped when statics are
  // destroyed at exit.
  static ImageServer& shared() {
    static ImageServer server;
    return server;
  }
  // SIGTERM and then waitpid, so the child is reaped before its folder is removed.
  ~ImageServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code error;
    fs::remove_all(benchRoot(), error);
  }
  const std::string& base() const { return base_; }

  // The address of an image whose bundle carries `mebibytes` of incompressible bytes.
  std::string image(int mebibytes) {
    std::string path = "/api/v1/download/bench-" + std::to_string(mebibytes);
    // Each size is generated and registered with the fake only once; later calls return the same
    // address.
    if (served_.count(mebibytes)) return base_ + path;
    auto payload = benchRoot() / ("payload-" + std::to_string(mebibytes));
    {
      std::ofstream out(payload, std::ios::binary);
      // The fixed seed gives the same bytes on every run. A block is 1<<14 eight-byte words, 128
      // KiB, so 64 MiB takes 512 blocks.
      std::mt19937_64 random(42);
      std::vector<std::uint64_t> block(1 << 14);
      for (std::size_t written = 0; written < std::size_t(mebibytes) << 20; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    // Registers the image with the fake: the path it answers at, uncompressed, and a bundle whose
    // executable is read from the payload file just written.
    quorlin::platform::Json body = {{"path", path},
                                    {"compressed", false},
                                    {"bundle",
                                     {{"name", "Lumtara-devid.app"},
                                      {"identifier", "com.quorlin.lumtara"},
                                      {"build", "7"},
                                      {"version", "1.0"},
                                      {"executable", "Lumtara"},
                                      {"executableFrom", payload.string()}}}};
    quorlin::platform::HttpRequest request;
    request.method = "POST";
    request.url = base_ + "/__control/image";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    // A long timeout, because the fake builds an image of up to 256 MiB before it answers.
    request.timeout = std::chrono::minutes(5);
    auto reply = quorlin::platform::makeCurlSend()(request);
    if (reply.status != 200) throw std::runtime_error("the fake refused the image: " + reply.body);
    fs::remove(payload);
    served_.insert(mebibytes);
    return base_ + path;
  }

 private:
  ImageServer() {
    // The folder outlives the server: statics end in the reverse order of their making.
    benchRoot();
    // The fake is looked up two folders above the benchmark executable, under tools/fake-services.
    auto program = fs::path(quorlin::platform::executablePath()).parent_path().parent_path() / "tools" /
                   "fake-services" / "fake-services";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child points its stdout at the pipe and execs the fake; if exec fails, it exits with
    // 127.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    base_ = "http://127.0.0.1:" + line;
  }
  pid_t pid_ = -1;
  std::string base_;
  std::set<int> served_;
};

void BM_InstallImage(benchmark::State& state) {
  // The argument from Arg below is the image size in MiB.
  auto url = ImageServer::shared().image(static_cast<int>(state.range(0)));
  ::setenv("TMPDIR", benchRoot().c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread reads it now
  AppInstaller::Dependencies dependencies;
  dependencies.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
  dependencies.applications = [] { return benchRoot() / "Applications"; };
  // Registering the bundle always reports success without doing anything, and log lines are
  // dropped.
  dependencies.registerBundle = [](quorlin::apps::UpdatableApp, const fs::path&, const fs::path&) { return true; };
  dependencies.log = [](const std::string&) {};
  AppInstaller installer("http://127.0.0.1:1/", dependencies);
  AppInstaller::Request request{quorlin::apps::UpdatableApp::lumtara,
                                url,
                                "Lumtara-devid.app",
                                "bench",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt};
  // VmRSS is in KiB, so dividing by 1024 gives MiB; 0 if the field can't be read.
  double before = static_cast<double>(quorlin::testing::processStatusValue("VmRSS").value_or(0)) / 1024.0;
  // Time spent in each phase: download and verification, unpacking, swap, finishing.
  std::map<quorlin::apps::InstallPhase::Kind, double> spent;
  auto last = std::chrono::steady_clock::now();
  auto current = quorlin::apps::InstallPhase::Kind::downloading;
  // Acts only on a change of phase, charging the time since the last change to the phase just
  // left. For example, 400 ms of downloading before the first mounting report adds 400 to
  // downloading. Time after the last change is never charged.
  auto progress = [&](const quorlin::apps::InstallPhase& phase) {
    if (phase.kind == current) return;
    auto now = std::chrono::steady_clock::now();
    spent[current] += std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    current = phase.kind;
  };
  quorlin::bench::PeakSampler sampler;
  for (auto _ : state) {
    // Reset at the start of each iteration, so time between iterations is charged to no phase.
    last = std::chrono::steady_clock::now();
    current = quorlin::apps::InstallPhase::Kind::downloading;
    installer.install(request, progress);
  }
  sampler.finish();
  // Phase times are summed over all iterations, so each counter is divided to give a mean per
  // install.
  auto iterations = static_cast<double>(state.iterations());
  state.counters["download_ms"] = spent[quorlin::apps::InstallPhase::Kind::downloading] / iterations;
  state.counters["unpack_ms"] = spent[quorlin::apps::InstallPhase::Kind::mounting] / iterations;
  state.counters["swap_ms"] = spent[quorlin::apps::InstallPhase::Kind::copying] / iterations;
  state.counters["peak_rss_MiB"] = sampler.rssMiB();
  state.counters["rss_growth_MiB"] = sampler.rssMiB() - before;
  // Three iterations of 64 MiB count 192 MiB processed.
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
// Real time, because most of the work is disk, network and another process rather than this
// thread's CPU.
BENCHMARK(BM_InstallImage)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same job by hand: download, unpack, copy into place (no verification, no swap).
void BM_InstallFloorCurlBsdtarCp(benchmark::State& state) {
  auto url = ImageServer::shared().image(static_cast<int>(state.range(0)));
  auto work = benchRoot() / "floor";
  for (auto _ : state) {
    // Cleared each iteration, so cp never copies into a bundle left by the last run.
    fs::remove_all(work);
    fs::create_directories(work / "volume");
    fs::create_directories(work / "Applications");
    auto run = [](const std::vector<std::string>& argv) {
      // A nonzero exit throws with the tool's stderr and ends the benchmark.
      auto result = quorlin::platform::runProcess(argv, std::chrono::minutes(5));
      if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    };
    run({"curl", "-sSf", "-o", (work / "download.dmg").string(), url});
    run({"bsdtar", "-xf", (work / "download.dmg").string(), "-C", (work / "volume").string()});
    run({"cp", "-a", (work / "volume" / "Lumtara-devid.app").string(), (work / "Applications").string()});
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["children_peak_rss_MiB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_InstallFloorCurlBsdtarCp)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The newest release of a 10 MB feed: the reader stops after the first item.
void BM_LatestOfTenMegabyteFeed(benchmark::State& state) {
  std::string feed = "<?xml version=\"1.0\"?><rss xmlns:quorlin=\"urn:q\"><channel>";
  // Builds count down from 1000000, so the first item carries the highest version. Items are added
  // until the text reaches 10 MB.
  for (int build = 1000000; feed.size() < 10'000'000; --build)
    feed += "<item><title>Release</title><quorlin:version>" + std::to_string(build) +
            "</quorlin:version><quorlin:shortVersionString>1." + std::to_string(build) +
            "</quorlin:shortVersionString><description>Notes of this release, a paragraph or two of text.</description>"
            "<enclosure url=\"https://example.invalid/d.dmg\" length=\"123\"/></item>";
  feed += "</channel></rss>";
  // The transport returns the whole feed with status 200 and never touches the network.
  quorlin::apps::AppcastFeed reader([&feed](const std::string&) { return quorlin::apps::FeedResponse{feed, 200}; });
  // DoNotOptimize keeps the result from being discarded, so the read is really done.
  for (auto _ : state) benchmark::DoNotOptimize(reader.latest("bench"));
  // Reports the real size, a little over 10 MB, since the last item can overshoot.
  state.counters["feed_MB"] = static_cast<double>(feed.size()) / 1e6;
}
BENCHMARK(BM_LatestOfTenMegabyteFeed)->Unit(benchmark::kMicrosecond);

// The parse that latest runs after its transport (whose copy of the 10 MB body the figure above
// includes): the first item only.
void BM_ParseFirstItemOfTenMegabyteFeed(benchmark::State& state) {
  std::string feed = "<?xml version=\"1.0\"?><rss xmlns:quorlin=\"urn:q\"><channel>";
  for (int build = 1000000; feed.size() < 10'000'000; --build)
    feed += "<item><quorlin:version>" + std::to_string(build) + "</quorlin:version><quorlin:shortVersionString>1." +
            std::to_string(build) + "</quorlin:shortVersionString><description>Notes.</description></item>";
  feed += "</channel></rss>";
  for (auto _ : state) benchmark::DoNotOptimize(quorlin::apps::AppcastFeed::parse(feed, 1));
}
BENCHMARK(BM_ParseFirstItemOfTenMegabyteFeed)->Unit(benchmark::kMicrosecond);

// Every item of the same feed, for comparison: what reading the whole document costs.
void BM_ParseAllOfTenMegabyteFeed(benchmark::State& state) {
  std::string feed = "<?xml version=\"1.0\"?><rss xmlns:quorlin=\"urn:q\"><channel>";
  for (int build = 1000000; feed.size() < 10'000'000; --build)
    feed += "<item><quorlin:version>" + std::to_string(build) + "</quorlin:version><quorlin:shortVersionString>1." +
            std::to_string(build) + "</quorlin:shortVersionString><description>Notes.</description></item>";
  feed += "</channel></rss>";
  // 1 << 30 is far above the item count, so every item is parsed.
  for (auto _ : state) benchmark::DoNotOptimize(quorlin::apps::AppcastFeed::parse(feed, 1 << 30));
}
BENCHMARK(BM_ParseAllOfTenMegabyteFeed)->Unit(benchmark::kMillisecond);

}  // namespace

// Provides main, which runs every benchmark registered above.
BENCHMARK_MAIN();
