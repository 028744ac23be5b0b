// The cost of the recents: the quorlin tools over a large table next to the bare indexed
// SELECT they stand on; a pull of 1,000 listed sheets into an empty store, with the view model
// observing, next to one transaction writing the same rows; a view-model reload of 50 items
// next to the list query alone.
//
//   bench_recents                      every benchmark
//   bench_recents --benchmark_filter=Pull

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/recents/QuorlinToolModule.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/recents/RecentsSyncFetcher.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace {

using namespace quorlin;
using platform::Json;
using platform::sqlite::Connection;

constexpr const char* kUser = "u-main";
constexpr int kUserRows = 10000;
constexpr int kAllRows = 100000;
constexpr int kListedSheets = 1000;

std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-recents-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A migrated store in a temporary folder, removed with it, and a notify centre over that folder
// as the agent has one over its runtime folder.
struct BenchStore {
  std::filesystem::path folder = makeFolder();
  store::AgentStore store{folder, app::agentMigrations()};
  platform::CrossProcessNotifications crossProcess{folder};
  recents::RecentsQueries::Notify notify() {
    return [this](const store::StoreScope& scope) { store::StoreNotifications::post(crossProcess, scope); };
  }
  ~BenchStore() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// 100,000 rows, 10,000 of them the user's, the others spread over 90 users.
BenchStore& largeStore() {
  static BenchStore* bench = [] {
    auto created = new BenchStore;
    auto start = platform::systemNow();
    created->store.dbWriter().write([&](Connection& db) {
      auto insert = db.prepare("INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES (?, ?, ?, ?)");
      for (int n = 0; n < kAllRows; ++n) {
        std::string user = n < kUserRows ? kUser : "u-" + std::to_string(n % 90);
        insert.reset();
        insert.bindAll(user, n % 3 == 0 ? "lumtara" : "gravellion", "entity-" + std::to_string(n),
                       start - std::chrono::seconds(n));
        while (insert.step()) {
        }
      }
    });
    return created;
  }();
  return *bench;
}

mcp::ToolDefinition quorlinTool(const std::string& name) {
  recents::QuorlinToolModule module(largeStore().store, [](const mcp::Identity&) { return Json::object(); });
  for (auto& tool : module.tools())
    if (tool.name == name) return tool;
  throw std::runtime_error("no tool " + name);
}

void GetRecent(benchmark::State& state) {
  auto tool = quorlinTool("quorlin_get_recent");
  Json arguments{{"limit", state.range(0)}};
  mcp::Identity caller{kUser, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(tool.handler(arguments, caller));
}
BENCHMARK(GetRecent)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

void GetContext(benchmark::State& state) {
  auto tool = quorlinTool("quorlin_get_context");
  mcp::Identity caller{kUser, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(tool.handler(Json::object(), caller));
}
BENCHMARK(GetContext)->Unit(benchmark::kMicrosecond);

// The floor of both tools: the indexed SELECT alone, its rows read and dropped.
void BareIndexedSelect(benchmark::State& state) {
  auto& pool = largeStore().store.dbWriter();
  for (auto _ : state) {
    pool.read([&](Connection& db) {
      auto select = db.prepare(
          "SELECT rowid, user_id, app, entity_id, opened_at FROM recents WHERE user_id = ? "
          "ORDER BY opened_at DESC LIMIT ?");
      select.bindAll(std::string(kUser), static_cast<std::int64_t>(state.range(0)));
      while (select.step()) benchmark::DoNotOptimize(select.column<std::string>(3));
    });
  }
}
BENCHMARK(BareIndexedSelect)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

std::string listedSheets() {
  Json sheets = Json::array();
  for (int n = 0; n < kListedSheets; ++n)
    sheets.push_back({{"id", "sheet-" + std::to_string(n)},
                      {"name", "Sheet " + std::to_string(n)},
                      {"updatedAt", "2025-03-04T05:06:07.250Z"}});
  return Json{{"sheets", sheets}}.dump();
}

std::shared_ptr<platform::PlainMainLoop> mainLoop() {
  static auto loop = [] {
    auto created = std::make_shared<platform::PlainMainLoop>();
    platform::MainExecutor::setShared(created);
    return created;
  }();
  return loop;
}

// One pass of the Gravellion list into an empty store: a recents row and a stub sheet per item,
// a notification after each write, and the observing view model's reload once they are in.
void PullIntoEmptyStore(benchmark::State& state) {
  auto loop = mainLoop();
  std::string body = listedSheets();
  platform::NotificationCenter center;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchStore>();
    gravellion::GravellionQueries sheets(bench->store, platform::systemNow, bench->notify());
    auto fetcher = std::make_shared<recents::RecentsSyncFetcher>(
        recents::RecentsQueries(bench->store, bench->notify()),
        [sheets](const std::string& id, const std::string& owner, const std::string& title, platform::Date at) {
          return sheets.mergeRemoteMetadata(id, owner, title, at);
        },
        nullptr, [] { return std::optional<std::string>(kUser); }, nullptr,
        [&body](const std::string&) { return body; }, "https://g.test", "https://l.test", [](const std::string&) {});
    auto model = recents::RecentsViewModel::make(
        recents::RecentsQueries(bench->store, bench->notify()), app::AppRecentsHolder::hydrator(bench->store),
        [] { return std::optional<std::string>(kUser); },
        recents::RecentsViewModel::defaultChannels(bench->crossProcess, center));
    state.ResumeTiming();
    fetcher->pullGravellion(kUser);
    loop->drain(std::chrono::milliseconds(2000));
    state.PauseTiming();
    model.reset();
    bench.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(PullIntoEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of the pull: the same rows in one transaction, nothing posted.
void OneTransactionOfTheSameRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchStore>();
    auto at = platform::systemNow();
    state.ResumeTiming();
    bench->store.dbWriter().write([&](Connection& db) {
      auto recent = db.prepare("INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES (?, ?, ?, ?)");
      auto sheet = db.prepare(
          "INSERT INTO gravellion_sheets (id, owner_id, title, data, created_at, updated_at, synced_at) "
          "VALUES (?, ?, ?, '{}', ?, ?, ?)");
      for (int n = 0; n < kListedSheets; ++n) {
        std::string id = "sheet-" + std::to_string(n);
        recent.reset();
        recent.bindAll(std::string(kUser), "gravellion", id, at);
        while (recent.step()) {
        }
        sheet.reset();
        sheet.bindAll(id, std::string(kUser), "Sheet " + std::to_string(n), at, at, at);
        while (sheet.step()) {
        }
      }
    });
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(OneTransactionOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// A reload of 50 items (every one with its sheet row) next to the list query alone.
struct ReloadFixture {
  BenchStore bench;
  ReloadFixture() {
    gravellion::GravellionQueries sheets(bench.store, platform::systemNow, [](const store::StoreScope&) {});
    recents::RecentsQueries rows(bench.store, [](const store::StoreScope&) {});
    auto at = platform::systemNow();
    for (int n = 0; n < 50; ++n) {
      std::string id = "sheet-" + std::to_string(n);
      rows.touch(kUser, "gravellion", id, at - std::chrono::minutes(n));
      sheets.mergeRemoteMetadata(id, kUser, "Sheet " + std::to_string(n), at - std::chrono::hours(n));
    }
  }
};

ReloadFixture& reloadFixture() {
  static ReloadFixture fixture;
  return fixture;
}

void ViewModelReload(benchmark::State& state) {
  mainLoop();
  auto& fixture = reloadFixture();
  platform::NotificationCenter center;
  auto model = recents::RecentsViewModel::make(
      recents::RecentsQueries(fixture.bench.store, fixture.bench.notify()),
      app::AppRecentsHolder::hydrator(fixture.bench.store), [] { return std::optional<std::string>(kUser); },
      recents::RecentsViewModel::defaultChannels(fixture.bench.crossProcess, center));
  for (auto _ : state) {
    model->reload();
    benchmark::DoNotOptimize(model->items().size());
  }
  if (model->items().size() != 50) state.SkipWithError("the reload did not show 50 items");
}
BENCHMARK(ViewModelReload)->Unit(benchmark::kMicrosecond);

void ListQueryAlone(benchmark::State& state) {
  recents::RecentsQueries rows(reloadFixture().bench.store);
  for (auto _ : state) benchmark::DoNotOptimize(rows.list(kUser, 50));
}
BENCHMARK(ListQueryAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
