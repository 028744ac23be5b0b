// The desktop UI's costs: the agent's resident memory headless and with its windows, the time to
// first show the settings window and to switch its tab, and the CPU the MCP tab takes while it
// sits idle polling the live status.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QPixmapCache>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/LabsTabModel.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/ui/QtMainExecutor.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "support/BenchServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorlin::app::SettingsTab;

class MemoryItem : public quorlin::account::BearerSecretStorage {
 public:
  std::optional<std::string> stored;
  std::optional<std::string> read() override { return stored; }
  void write(const std::string& secret) override { stored = secret; }
  void remove() override { stored.reset(); }
};

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The agent's resident memory 3 s after start, with no account: headless, then with a display
// (a private Xvfb, no tray host, so the panel window is built and shown).
void BM_AgentIdleRSS(benchmark::State& state) {
  bool withDisplay = state.range(0) == 1;
  for (auto _ : state) {
    auto folder = quorlin::bench::benchFolder("ui-rss");
    for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(folder / sub);
    fs::permissions(folder / "run", fs::perms::owner_all);
    std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                         "HOME=" + (folder / "home").string(),
                                         "XDG_DATA_HOME=" + (folder / "data").string(),
                                         "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                         "XDG_CACHE_HOME=" + (folder / "cache").string(),
                                         "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                                         "QUORLIN_SECRET_STORE=file",
                                         "QUORLIN_LOG_FILE=" + (folder / "log").string(),
                                         "QUORLIN_HTTP_PORT=17991",
                                         "QUORLIN_BROWSER=/bin/true"};
    pid_t xServer = -1;
    if (withDisplay) {
      int display = 190 + static_cast<int>(getpid() % 50);
      xServer = spawn({"/usr/bin/Xvfb", ":" + std::to_string(display), "-nolisten", "tcp"}, environment);
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      environment.push_back("DISPLAY=:" + std::to_string(display));
    }
    pid_t agent = spawn({QUORLIN_BINARY_DIR "/QuorlinAgent"}, environment);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["RSS_MiB"] = static_cast<double>(residentKiB(agent)) / 1024.0;
    stop(agent);
    stop(xServer);
    fs::remove_all(folder);
  }
}
BENCHMARK(BM_AgentIdleRSS)->Arg(0)->Arg(1)->ArgNames({"display"})->Iterations(1)->Unit(benchmark::kMillisecond);

struct Window {
  Window() {
    folder = quorlin::bench::benchFolder("ui-window");
    defaults = std::make_shared<quorlin::platform::Defaults>(folder / "standard.json");
    suite = std::make_shared<quorlin::platform::Defaults>(folder / "suite.json");
    suite->set("com.quorlin.mcp_access", true);
    preferences = std::make_shared<quorlin::app::AgentPreferences>(defaults);
    mcp = quorlin::app::MCPTabViewModel::make(
        std::make_shared<quorlin::app::AgentBearerStore>(std::make_shared<MemoryItem>()),
        [] { return quorlin::mcp::MCPStatusSnapshot::empty; });
    context.pasteboard = [](const std::string&) {};
  }
  ~Window() { fs::remove_all(folder); }
  // The tab the next window opens on, as the stored record says.
  void startOn(SettingsTab tab) {
    auto snapshot = preferences->snapshot();
    snapshot.selectedTab = tab;
    preferences->update(snapshot);
  }
  std::unique_ptr<quorlin::ui::SettingsWindow> make() {
    auto model = std::make_shared<quorlin::app::SettingsWindowModel>(preferences);
    return std::make_unique<quorlin::ui::SettingsWindow>(model, [this](SettingsTab tab) -> QWidget* {
      if (tab == SettingsTab::mcp)
        return quorlin::ui::makeMCPPage(mcp, quorlin::account::AccessGate(suite), 17800, "/opt/quorlin-mcp-launcher",
                                        context);
      if (tab == SettingsTab::labs)
        return quorlin::ui::makeLabsPage(
            std::make_shared<quorlin::app::LabsTabModel>(suite, quorlin::app::LabsTabModel::shippedExperiments()));
      return quorlin::ui::makeTitledPage("page", "Page");
    });
  }
  fs::path folder;
  std::shared_ptr<quorlin::platform::Defaults> defaults, suite;
  std::shared_ptr<quorlin::app::AgentPreferences> preferences;
  std::shared_ptr<quorlin::app::MCPTabViewModel> mcp;
  quorlin::ui::PageContext context;
};

void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// From building the window (on the MCP tab, its heaviest page) to its first frame.
void BM_SettingsWindowFirstShow(benchmark::State& state) {
  Window fixture;
  fixture.startOn(SettingsTab::mcp);
  for (auto _ : state) {
    auto window = fixture.make();
    window->show();
    window->grab();
    settle();
    state.PauseTiming();
    window.reset();
    settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SettingsWindowFirstShow)->Unit(benchmark::kMillisecond);

// One sidebar selection: the record stored, the page built anew and drawn.
void BM_SettingsTabSwitch(benchmark::State& state) {
  Window fixture;
  auto window = fixture.make();
  window->show();
  settle();
  auto* sidebar = window->findChild<QListWidget*>("sidebar");
  int row = 0;
  for (auto _ : state) {
    row = row == 1 ? 6 : 1;  // MCP and Labs in turn
    sidebar->setCurrentRow(row);
    window->grab();
    settle();
  }
}
BENCHMARK(BM_SettingsTabSwitch)->Unit(benchmark::kMillisecond);

// The benchmark process's resident memory around the settings window: its rise while the window
// is open with every tab visited, what stays once it is closed, and what fifty more openings and
// closings add. The readings after a close hand freed memory back to the system first. Qt keeps
// drawn icons in its pixmap cache (10 MiB at most) across windows; with the cache on (the
// agent's case) its churn leaves the heap a little fragmented, with it off (pixmap_cache:0)
// what is left is what windows themselves leave behind.
void BM_SettingsWindowMemory(benchmark::State& state) {
  constexpr int kMore = 50;
  const bool pixmapCache = state.range(0) == 1;
  const int cacheLimit = QPixmapCache::cacheLimit();
  if (!pixmapCache) QPixmapCache::setCacheLimit(0);
  auto residentMiB = [] {
    malloc_trim(0);
    return static_cast<double>(residentKiB(getpid())) / 1024.0;
  };
  Window fixture;
  for (auto _ : state) {
    double open = 0;
    auto openAndClose = [&] {
      auto window = fixture.make();
      window->show();
      auto* sidebar = window->findChild<QListWidget*>("sidebar");
      for (int row = 0; row < sidebar->count(); ++row) {
        sidebar->setCurrentRow(row);
        window->grab();
        settle();
      }
      open = static_cast<double>(residentKiB(getpid())) / 1024.0;
      window.reset();
      settle();
    };
    double before = residentMiB();
    openAndClose();
    state.counters["open_MiB"] = open - before;
    double closed = residentMiB();
    for (int i = 0; i < kMore; ++i) openAndClose();
    state.counters["kept_after_close_MiB"] = closed - before;
    state.counters["fifty_more_MiB"] = residentMiB() - closed;
  }
  QPixmapCache::setCacheLimit(cacheLimit);
}
BENCHMARK(BM_SettingsWindowMemory)
    ->ArgName("pixmap_cache")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// CPU time per wall second while the MCP tab sits on screen polling every 2 s
// (QUORLIN_BENCH_IDLE_SECONDS, 60 by default).
void BM_MCPTabIdleCPU(benchmark::State& state) {
  const char* configured = std::getenv("QUORLIN_BENCH_IDLE_SECONDS");
  int seconds = configured ? std::atoi(configured) : 60;
  Window fixture;
  fixture.startOn(SettingsTab::mcp);
  for (auto _ : state) {
    auto window = fixture.make();
    window->show();
    settle();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer wall;
    wall.start();
    QEventLoop idle;
    QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    state.counters["CPU_percent"] = 100.0 * (cpu(after) - cpu(before)) / (static_cast<double>(wall.elapsed()) / 1000.0);
  }
}
BENCHMARK(BM_MCPTabIdleCPU)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  QApplication application(argc, argv);
  quorlin::platform::MainExecutor::setShared(std::make_shared<quorlin::ui::QtMainExecutor>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
