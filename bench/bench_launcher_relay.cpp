// What the launcher adds to the agent's socket: the round trip of a small request through the
// launcher next to the same request sent straight to the socket, and the copying of large
// messages both ways (a large import among them, with and without a byte order mark), in one run
// against the same echo server. The relay should add well under
// 100 µs at p50 and copy at close to the socket's own throughput.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/BenchSockets.h"
#include "support/BigSheet.h"
#include "support/ChildOnPipes.h"

namespace fs = std::filesystem;

using quorlin::bench::connectUnix;
using quorlin::bench::readExactly;
using quorlin::bench::writeAll;

namespace {

int connectTo(const std::string& path) {
  int fd = connectUnix(path);
  if (fd < 0) throw std::runtime_error("connect");
  return fd;
}

// The stand-in agent: echoes every connection on a thread of its own, 64 KiB at a time as the
// agent's transport reads.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("listen");
    std::thread([fd = listener_] {
      for (int connection; (connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        std::thread(echo, connection).detach();
    }).detach();
  }

 private:
  static void echo(int fd) {
    std::vector<char> buffer(65536);
    for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0;)
      if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(count))) break;
    ::close(fd);
  }

  int listener_ = -1;
};

// One launcher and one direct connection to the same echo server, made once for the whole run.
class Setup {
 public:
  static Setup& shared() {
    static Setup setup;
    return setup;
  }

  int directFd() const { return direct_; }
  int launcherInput() const { return launcher_->input; }
  int launcherOutput() const { return launcher_->output; }

  ~Setup() {
    launcher_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  Setup() {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/qlb-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::path container = root_ / "data/quorlin/group.com.quorlin.shared";
    fs::create_directories(container);
    fs::permissions(root_ / "data/quorlin", fs::perms::owner_all);
    fs::permissions(container, fs::perms::owner_all);
    std::string socketPath = (container / "mcp.sock").string();
    try {
      server_ = std::make_unique<EchoServer>(socketPath);
      direct_ = connectTo(socketPath);
      startLauncher();
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      throw;
    }
  }

  void startLauncher() { launcher_ = quorlin::bench::startLauncher(root_, root_ / "data"); }

  fs::path root_;
  std::unique_ptr<EchoServer> server_;
  int direct_ = -1;
  std::unique_ptr<quorlin::bench::Child> launcher_;
};

enum Path : int { direct = 0, throughLauncher = 1 };

// The descriptor to write to and the one to read from; nothing when the setup failed, which is
// reported on the benchmark instead of ending the run.
std::optional<std::pair<int, int>> endsOf(benchmark::State& state) {
  try {
    auto& setup = Setup::shared();
    if (state.range(0) == direct) return std::pair{setup.directFd(), setup.directFd()};
    return std::pair{setup.launcherInput(), setup.launcherOutput()};
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return std::nullopt;
  }
}

const std::string kRequest =
    "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"sheetID\":"
    "\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"},\"name\":\"gravellion_get_sheet\"}}\n";

void SmallRoundTrip(benchmark::State& state) {
  auto ends = endsOf(state);
  if (!ends) return;
  auto [out, in] = *ends;
  std::string reply(kRequest.size(), '\0');
  std::vector<double> microseconds;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!writeAll(out, kRequest.data(), kRequest.size()) || !readExactly(in, reply.data(), reply.size())) {
      state.SkipWithError("relay failed");
      return;
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  auto percentile = [&](double p) {
    return microseconds[static_cast<std::size_t>(p * static_cast<double>(microseconds.size() - 1))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.SetLabel(state.range(0) == direct ? "direct" : "through launcher");
}
BENCHMARK(SmallRoundTrip)->ArgName("path")->Arg(direct)->Arg(throughLauncher)->MinTime(2.0)->UseRealTime();

// One message of the given size, a line, goes out while its echo comes back, as a large tool
// result or import would, so both directions copy at once.
void LargeMessage(benchmark::State& state) {
  auto ends = endsOf(state);
  if (!ends) return;
  // Named one by one: clang 14 cannot capture a structured binding in the writer thread's lambda.
  const int out = ends->first;
  const int in = ends->second;
  std::string message(static_cast<std::size_t>(state.range(1)), 'm');
  message.back() = '\n';
  std::string echo(message.size(), '\0');
  for (auto _ : state) {
    bool sent = false;
    std::thread writer([&] { sent = writeAll(out, message.data(), message.size()); });
    bool received = readExactly(in, echo.data(), echo.size());
    writer.join();
    if (!sent || !received) {
      state.SkipWithError("relay failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
  state.SetLabel(state.range(0) == direct ? "direct" : "through launcher");
}
BENCHMARK(LargeMessage)
    ->ArgNames({"path", "bytes"})
    ->Args({direct, 8 << 20})
    ->Args({throughLauncher, 8 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A sheet import of 40,000 items (6.3 MB, one line) echoed as in LargeMessage, plain or behind a
// byte order mark: the launcher reads each for its request before the line's last bytes go out,
// and that reading should cost the marked line no more than the plain one.
void LargeImport(benchmark::State& state) {
  auto ends = endsOf(state);
  if (!ends) return;
  const int out = ends->first;
  const int in = ends->second;
  std::string line = quorlin::bench::importSheetLine("big", 40'000, std::string(80, '.'));
  if (state.range(1) != 0) line.insert(0, "\xEF\xBB\xBF");
  std::string echo(line.size(), '\0');
  for (auto _ : state) {
    bool sent = false;
    std::thread writer([&] { sent = writeAll(out, line.data(), line.size()); });
    bool received = readExactly(in, echo.data(), echo.size());
    writer.join();
    if (!sent || !received) {
      state.SkipWithError("relay failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  state.SetLabel(std::string(state.range(0) == direct ? "direct" : "through launcher") +
                 (state.range(1) != 0 ? ", behind a byte order mark" : ""));
}
BENCHMARK(LargeImport)
    ->ArgNames({"path", "marked"})
    ->Args({direct, 0})
    ->Args({throughLauncher, 0})
    ->Args({throughLauncher, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
