// The desktop UI's costs: the agent's resident memory headless, with its panel and with its panel
// and settings window; the CPU the panel and the MCP tab take while they sit idle; the time to
// first show the settings window and to switch its tab; and what the window leaves behind.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QPixmapCache>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/ui/QtMainExecutor.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "support/BenchServer.h"
#include "support/ProcessStatus.h"
#include "ui/fixtures/SettingsPageDoubles.h"

namespace {

namespace fs = std::filesystem;
using quorlin::app::SettingsTab;
using quorlin::bench::processorSeconds;
using quorlin::bench::residentMiB;

QtMessageHandler previousHandler = nullptr;

// How long each idle measure watches (QUORLIN_BENCH_IDLE_SECONDS, 60 by default).
int idleSeconds() {
  const char* configured = std::getenv("QUORLIN_BENCH_IDLE_SECONDS");
  return configured ? std::atoi(configured) : 60;
}

// The user and system CPU seconds this process has used, to the microsecond.
double ownCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time per wall second, in percent, that `cpu` counts while `wait` runs.
double cpuPercentWhile(const std::function<double()>& cpu, const std::function<void()>& wait) {
  double before = cpu();
  QElapsedTimer wall;
  wall.start();
  wait();
  return 100.0 * (cpu() - before) / (static_cast<double>(wall.elapsed()) / 1000.0);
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

// What xdotool printed on display `display`, run with `arguments`.
std::string xdotool(int display, const std::string& arguments) {
  std::string command = "DISPLAY=:" + std::to_string(display) + " timeout 60 xdotool " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// The first visible window of that exact title on `display` ("" while none shows), waited for a
// minute at most: a loaded machine may take long to bring the agent's windows up.
std::string visibleWindow(int display, const std::string& title) {
  for (int i = 0; i < 600; ++i) {
    std::string found = xdotool(display, "search --onlyvisible --name '^" + title + "$'");
    if (!found.empty()) return found.substr(0, found.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The agent started with no account in a folder of its own, headless or under a private Xvfb
// without a tray host (so its panel is an ordinary window, shown at start).
class AgentProcess {
 public:
  explicit AgentProcess(bool withDisplay) : folder_(quorlin::bench::benchFolder("ui-agent")) {
    for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(folder_ / sub);
    fs::permissions(folder_ / "run", fs::perms::owner_all);
    std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                         "HOME=" + (folder_ / "home").string(),
                                         "XDG_DATA_HOME=" + (folder_ / "data").string(),
                                         "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                         "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
                                         "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                                         "QUORLIN_SECRET_STORE=file",
                                         "QUORLIN_LOG_FILE=" + (folder_ / "log").string(),
                                         "QUORLIN_HTTP_PORT=17991",
                                         "QUORLIN_BROWSER=/bin/true"};
    if (withDisplay) {
      display_ = 190 + static_cast<int>(getpid() % 50);
      xServer_ = spawn({"/usr/bin/Xvfb", ":" + std::to_string(display_), "-nolisten", "tcp"}, environment);
      for (int i = 0; i < 600 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display_)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      environment.push_back("DISPLAY=:" + std::to_string(display_));
    }
    pid_ = spawn({QUORLIN_BINARY_DIR "/QuorlinAgent"}, environment);
  }
  ~AgentProcess() {
    stop(pid_);
    stop(xServer_);
    fs::remove_all(folder_);
  }
  pid_t pid() const { return pid_; }
  int display() const { return display_; }
  // The settings tab the agent has stored as the one last chosen.
  SettingsTab storedTab() const {
    quorlin::platform::Defaults defaults(folder_ / "config" / "quorlin" / "QuorlinAgent.json");
    return quorlin::app::AgentPreferences::load(defaults).selectedTab;
  }

 private:
  fs::path folder_;
  int display_ = -1;
  pid_t xServer_ = -1;
  pid_t pid_ = -1;
};

// The agent's resident memory 3 s after start, headless.
void BM_AgentHeadless(benchmark::State& state) {
  for (auto _ : state) {
    AgentProcess agent(false);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["headless_RSS_MiB"] = residentMiB(agent.pid());
  }
}
BENCHMARK(BM_AgentHeadless)->Iterations(1)->Unit(benchmark::kSecond);

// The agent with a display, driven through the keyboard as its user may drive it: its resident
// memory 3 s after start with the panel shown, the CPU it takes while the panel sits shown and
// idle, its resident memory 3 s after Ctrl+, typed into the panel opened the settings window
// beside it (on its first tab), and again once the arrow keys have visited every tab.
void BM_AgentPanel(benchmark::State& state) {
  const int seconds = idleSeconds();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
    if (!fs::exists(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  }
  for (auto _ : state) {
    AgentProcess agent(true);
    std::string panel = visibleWindow(agent.display(), "Quorlin");
    if (panel.empty()) {
      state.SkipWithError("the agent's panel did not show");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["panel_RSS_MiB"] = residentMiB(agent.pid());
    state.counters["panel_idle_CPU_percent"] =
        cpuPercentWhile([&agent] { return processorSeconds(agent.pid()); },
                        [seconds] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    xdotool(agent.display(), "windowfocus --sync " + panel);
    xdotool(agent.display(), "key ctrl+comma");
    std::string settings = visibleWindow(agent.display(), "Quorlin Settings");
    if (settings.empty()) {
      state.SkipWithError("Ctrl+, in the panel did not open the settings window");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["panel_and_settings_RSS_MiB"] = residentMiB(agent.pid());
    // The arrow keys walk the sidebar, which has the keyboard when the window opens, down to the
    // last tab; the agent stores each selection.
    xdotool(agent.display(), "windowfocus --sync " + settings);
    for (std::size_t row = 1; row < quorlin::app::kAllSettingsTabs.size(); ++row) {
      xdotool(agent.display(), "key Down");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool visited = false;
    for (int i = 0; i < 600 && !(visited = agent.storedTab() == quorlin::app::kAllSettingsTabs.back()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!visited) {
      state.SkipWithError("the arrow keys did not walk the settings sidebar to its last tab");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["panel_and_settings_every_tab_RSS_MiB"] = residentMiB(agent.pid());
  }
}
BENCHMARK(BM_AgentPanel)->Iterations(1)->Unit(benchmark::kSecond);

// The settings window as the agent builds it, every page over the widget tests' doubles of the
// outside services, for a signed-in user with MCP access; the page context is the agent's own.
struct Window {
  Window() : folder(quorlin::bench::benchFolder("ui-window")), doubles(folder, agentContext()) {
    doubles.suite->set("com.quorlin.mcp_access", true);
    doubles.signInAs("Ada", "ada@example.com");
  }
  ~Window() { fs::remove_all(folder); }
  static quorlin::ui::PageContext agentContext() {
    quorlin::ui::PageContext context;
    context.pasteboard = [](const std::string& text) {
      auto* clipboard = QGuiApplication::clipboard();
      clipboard->clear();
      clipboard->setText(QString::fromStdString(text));
    };
    context.alerts = std::make_shared<quorlin::ui::MessageBoxAlerts>();
    return context;
  }
  // The tab the next window opens on, as the stored record says.
  void startOn(SettingsTab tab) {
    auto snapshot = doubles.preferences->snapshot();
    snapshot.selectedTab = tab;
    doubles.preferences->update(snapshot);
  }
  // Lets the window's queued work run: deferred deletes, redraws, and the feed reads the Apps page
  // started, which the agent runs on a worker.
  void settle() {
    while (!doubles.background.empty()) {
      auto job = std::move(doubles.background.front());
      doubles.background.pop_front();
      job();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  fs::path folder;
  quorlin::ui_test::SettingsPageDoubles doubles;
};

// From building the window (on the MCP tab, its heaviest page) to its first frame.
void BM_SettingsWindowFirstShow(benchmark::State& state) {
  Window fixture;
  fixture.startOn(SettingsTab::mcp);
  for (auto _ : state) {
    auto window = fixture.doubles.makeWindow();
    window->present();
    window->grab();
    fixture.settle();
    state.PauseTiming();
    window.reset();
    fixture.settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SettingsWindowFirstShow)->Unit(benchmark::kMillisecond);

// One sidebar selection, the seven tabs in turn: the record stored, the page built anew and drawn.
void BM_SettingsTabSwitch(benchmark::State& state) {
  Window fixture;
  auto window = fixture.doubles.makeWindow();
  window->present();
  fixture.settle();
  auto* sidebar = window->findChild<QListWidget*>("sidebar");
  int row = 0;
  for (auto _ : state) {
    row = (row + 1) % sidebar->count();
    sidebar->setCurrentRow(row);
    window->grab();
    fixture.settle();
  }
}
BENCHMARK(BM_SettingsTabSwitch)->Unit(benchmark::kMillisecond);

// The benchmark process's resident memory around the agent's one settings window, opened and
// closed as the agent does: its rise while the window is open with every tab visited, what stays
// once it is closed, and what fifty more openings and closings add. The readings after a close
// hand freed memory back to the system first. Qt keeps drawn icons in its pixmap cache (10 MiB at
// most) across openings; with the cache on (the agent's case) its churn leaves the heap a little
// fragmented, with it off (pixmap_cache:0) what is left is what the openings themselves leave.
void BM_SettingsWindowMemory(benchmark::State& state) {
  constexpr int kMore = 50;
  const bool pixmapCache = state.range(0) == 1;
  const int cacheLimit = QPixmapCache::cacheLimit();
  if (!pixmapCache) QPixmapCache::setCacheLimit(0);
  auto trimmedMiB = [] {
    malloc_trim(0);
    return residentMiB(getpid());
  };
  for (auto _ : state) {
    Window fixture;
    double before = trimmedMiB();
    auto window = fixture.doubles.makeWindow();
    double open = 0;
    auto openAndClose = [&] {
      window->present();
      auto* sidebar = window->findChild<QListWidget*>("sidebar");
      for (int row = 0; row < sidebar->count(); ++row) {
        sidebar->setCurrentRow(row);
        window->grab();
        fixture.settle();
      }
      open = residentMiB(getpid());
      window->close();
      fixture.settle();
    };
    openAndClose();
    state.counters["open_MiB"] = open - before;
    double closed = trimmedMiB();
    for (int i = 0; i < kMore; ++i) openAndClose();
    state.counters["kept_after_close_MiB"] = closed - before;
    state.counters["fifty_more_MiB"] = trimmedMiB() - closed;
  }
  QPixmapCache::setCacheLimit(cacheLimit);
}
BENCHMARK(BM_SettingsWindowMemory)
    ->ArgName("pixmap_cache")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// CPU time per wall second while the MCP tab sits on screen polling the live status every 2 s.
void BM_MCPTabIdleCPU(benchmark::State& state) {
  const int seconds = idleSeconds();
  Window fixture;
  fixture.startOn(SettingsTab::mcp);
  for (auto _ : state) {
    auto window = fixture.doubles.makeWindow();
    window->present();
    fixture.settle();
    state.counters["CPU_percent"] = cpuPercentWhile(ownCPUSeconds, [seconds] {
      QEventLoop idle;
      QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
      idle.exec();
    });
  }
}
BENCHMARK(BM_MCPTabIdleCPU)->Iterations(1)->Unit(benchmark::kSecond);

// The offscreen platform cannot raise a window and says so at every opening; everything else Qt
// says is shown.
void dropRaiseWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == "This plugin does not support raise()") return;
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  // The pages read and write the user's defaults and log: they go to a home of the run's own.
  fs::path home = quorlin::bench::benchFolder("ui-home");
  for (const char* sub : {"data", "config", "cache", "run"}) fs::create_directories(home / sub);
  fs::permissions(home / "run", fs::perms::owner_all);
  // NOLINTBEGIN(concurrency-mt-unsafe): set before any thread that reads the environment starts
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("QUORLIN_LOG_FILE", (home / "log").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  {
    QApplication application(argc, argv);
    previousHandler = qInstallMessageHandler(dropRaiseWarnings);
    quorlin::platform::MainExecutor::setShared(std::make_shared<quorlin::ui::QtMainExecutor>());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  fs::remove_all(home);
  return 0;
}
