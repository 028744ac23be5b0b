// The cost of the sheet tools on large sheets, next to the floor of any whole-document edit: a
// bare parse and canonical write of the same document text.
//
//   bench_gravellion                      every benchmark
//   bench_gravellion --benchmark_filter=ListSheets   the listing, cached and on its first call
//   bench_gravellion --benchmark_filter=Resident     memory kept after a 100,000-item import, and
//                                                    after its upload to the web service
//   bench_gravellion --benchmark_filter=PushPeak     memory the push loop's upload of a sheet takes

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/MemoryRelease.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/BenchStore.h"
#include "support/ProcessStatus.h"
#include "support/procfs/ProcessReadings.h"

namespace {

using namespace quorlin;
using platform::Json;
using quorlin::testing::processStatusValue;

// One store in a temporary folder, removed when the program ends.
class BenchStore : public quorlin::bench::BenchStore {
 public:
  BenchStore() : quorlin::bench::BenchStore("bench-gravellion") {}

  // Queries that post no notifications: the figures are the tool's own work, not the delivery
  // to whatever observers the machine running the benchmark has.
  gravellion::GravellionQueries queries() const {
    return gravellion::GravellionQueries(store(), platform::systemNow, [](const store::StoreScope&) {});
  }
};

BenchStore& benchStore() {
  static BenchStore store;
  return store;
}

mcp::ToolDefinition tool(const std::string& name) {
  gravellion::GravellionToolModule module(benchStore().queries(), nullptr, nullptr);
  for (auto& definition : module.tools())
    if (definition.name == name) return definition;
  throw std::runtime_error("no tool " + name);
}

// An item as an MCP client would import it: a name, a quantity, a price, a note and a vendor.
Json payloadItem(int index) {
  return {{"name", "Item " + std::to_string(index) + " — 24-70mm f/2.8 lens"},
          {"qty", index % 4 + 1},
          {"price", 125.5},
          {"notes", "Seen at the rental house; check the front element for scratches before the shoot."},
          {"vendor", "Rentals & Co"}};
}

// A payload of `itemCount` items in categories of 100.
Json payloadCategories(int itemCount) {
  Json categories = Json::array();
  for (int i = 0; i < itemCount; ++i) {
    if (i % 100 == 0) categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
    categories.back()["items"].push_back(payloadItem(i));
  }
  return categories;
}

const mcp::Identity kCaller{"bench-owner", std::nullopt};

// A stored sheet of `itemCount` items, made once per use and size through the import tool.
std::string sheetWithItems(const std::string& use, int itemCount) {
  static std::map<std::string, std::string> sheets;
  std::string id = "bench-" + use + "-" + std::to_string(itemCount);
  if (sheets.contains(id)) return id;
  tool("gravellion_import_sheet")
      .handler({{"sheetId", id}, {"title", id}, {"categories", payloadCategories(itemCount)}}, kCaller);
  sheets.emplace(id, id);
  return id;
}

void BM_AddItem(benchmark::State& state) {
  std::string sheetID = sheetWithItems("add", static_cast<int>(state.range(0)));
  auto queries = benchStore().queries();
  gravellion::GravellionSheetRow original = *queries.get(sheetID);
  auto addItem = tool("gravellion_add_item");
  Json first = tool("gravellion_list_categories").handler({{"sheetId", sheetID}}, kCaller).object();
  Json arguments = {{"sheetId", sheetID}, {"categoryId", first["categories"][0]["id"]}, {"name", "Added"}, {"qty", 1}};
  for (auto _ : state) {
    // Each add starts from the sheet of the size measured, not from one grown by earlier adds.
    state.PauseTiming();
    queries.upsert(original);
    state.ResumeTiming();
    benchmark::DoNotOptimize(addItem.handler(arguments, kCaller));
  }
  state.counters["documentBytes"] = static_cast<double>(original.data.size());
  state.SetLabel("items");
}

void BM_GetSheet(benchmark::State& state) {
  std::string sheetID = sheetWithItems("read", static_cast<int>(state.range(0)));
  auto getSheet = tool("gravellion_get_sheet");
  Json arguments = {{"sheetId", sheetID}};
  for (auto _ : state) benchmark::DoNotOptimize(getSheet.handler(arguments, kCaller));
  state.SetLabel("items");
}

// The floor of a whole-document edit: read the stored text and write it back canonically.
void BM_ParseAndWriteDocument(benchmark::State& state) {
  std::string sheetID = sheetWithItems("read", static_cast<int>(state.range(0)));
  std::string text = benchStore().queries().get(sheetID)->data;
  for (auto _ : state) benchmark::DoNotOptimize(platform::writeJson(platform::readJson(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel("items");
}

void BM_ImportSheet(benchmark::State& state) {
  auto import = tool("gravellion_import_sheet");
  Json arguments = {{"title", "Imported"}, {"categories", payloadCategories(static_cast<int>(state.range(0)))}};
  for (auto _ : state) benchmark::DoNotOptimize(import.handler(arguments, kCaller));  // a new sheet each time
  state.SetLabel("items");
}

// What an import of `items` items leaves resident, made on a thread of its own as the request
// workers make it: "heldMiB" once the call is over, "afterTrimMiB" once the agent has released
// what a large call freed, in "trimMs". Run it again under MALLOC_ARENA_MAX=2 to compare bounded
// arenas, which keep as much: the freed blocks lie among live ones, not at the heap's end.
void BM_ResidentAfterLargeImport(benchmark::State& state) {
  auto import = tool("gravellion_import_sheet");
  long held = 0;
  long afterTrim = 0;
  std::chrono::steady_clock::duration trim{};
  for (auto _ : state) {
    long before = processStatusValue("VmRSS").value_or(0);
    std::thread worker([&] {
      // The arguments arrive as text and are decoded on the worker, as a tools/call's are.
      std::string request = platform::writeJson(
          {{"title", "Imported"}, {"categories", payloadCategories(static_cast<int>(state.range(0)))}});
      benchmark::DoNotOptimize(import.handler(platform::readJson(request), kCaller));
    });
    worker.join();
    held = processStatusValue("VmRSS").value_or(0) - before;
    auto trimStart = std::chrono::steady_clock::now();
    platform::releaseMemoryAfter(platform::kLargeCallBytes, 0);
    trim = std::chrono::steady_clock::now() - trimStart;
    afterTrim = processStatusValue("VmRSS").value_or(0) - before;
  }
  state.counters["heldMiB"] = static_cast<double>(held) / 1024.0;
  state.counters["afterTrimMiB"] = static_cast<double>(afterTrim) / 1024.0;
  state.counters["trimMs"] = std::chrono::duration<double, std::milli>(trim).count();
  state.SetLabel("items");
}

// The import tool of a store of its own, and a push loop over that store that uploads to a
// stand-in service, which takes the body and answers at once.
struct PushRig {
  PushRig(const BenchStore& store, gravellion::GravellionPusher::ReleaseMemory releaseMemory)
      : module(store.queries(), nullptr, nullptr),
        pusher(
            store.queries(),
            gravellion::GravellionPushClient(
                "http://127.0.0.1:9", [] { return std::optional<std::string>("token"); },
                [](const platform::HttpRequest&) {
                  return platform::HttpResponse{201, {}, R"({"sheet":{"id":1}})"};
                }),
            [] { return std::optional<std::string>(kCaller.userID); }, [](const std::string&) {}, platform::sleepFor,
            std::move(releaseMemory)) {
    for (auto& definition : module.tools())
      if (definition.name == "gravellion_import_sheet") import = definition;
  }

  gravellion::GravellionToolModule module;
  std::optional<mcp::ToolDefinition> import;
  gravellion::GravellionPusher pusher;
};

// What the upload of such a sheet to the web service leaves resident, made by the push loop on a
// worker of its own: "afterImportMiB" once the import is over and trimmed as after any large
// call, "afterUploadMiB" once the push of the same sheet is over (a stand-in service takes the
// body and answers at once), "ofWhichFileMiB" the part of it that is pages of the database file
// that SQLite maps to read the sheet (the kernel's to reclaim, not the heap's). With the second
// argument 0 the pusher lets nothing go, as before it trimmed after a push; with 1 it does as the
// agent does.
void BM_ResidentAfterLargeUpload(benchmark::State& state) {
  static BenchStore uploads;  // of its own: the other benchmarks' sheets are not pushed with it
  const bool releases = state.range(1) != 0;
  PushRig rig(
      uploads, releases ? gravellion::GravellionPusher::ReleaseMemory(platform::releaseMemoryAfter)
                        : [](std::size_t, std::size_t) {});
  auto& import = rig.import;
  auto& pusher = rig.pusher;
  long afterImport = 0;
  long afterUpload = 0;
  long fileGrowth = 0;
  for (auto _ : state) {
    // What earlier benchmarks left freed goes first, so that the figures are this run's alone.
    platform::releaseMemoryAfter(platform::kLargeCallBytes, 0);
    long before = processStatusValue("VmRSS").value_or(0);
    long fileBefore = processStatusValue("RssFile").value_or(0);
    std::thread([&] {
      std::string request = platform::writeJson(
          {{"title", "Uploaded"}, {"categories", payloadCategories(static_cast<int>(state.range(0)))}});
      benchmark::DoNotOptimize(import->handler(platform::readJson(request), kCaller));
    }).join();
    platform::releaseMemoryAfter(platform::kLargeCallBytes, 0);
    afterImport = processStatusValue("VmRSS").value_or(0) - before;
    std::thread([&] {
      if (pusher.runOnce().size() != 1) state.SkipWithError("not one sheet pushed");
    }).join();
    afterUpload = processStatusValue("VmRSS").value_or(0) - before;
    fileGrowth = processStatusValue("RssFile").value_or(0) - fileBefore;
  }
  state.counters["afterImportMiB"] = static_cast<double>(afterImport) / 1024.0;
  state.counters["afterUploadMiB"] = static_cast<double>(afterUpload) / 1024.0;
  state.counters["ofWhichFileMiB"] = static_cast<double>(fileGrowth) / 1024.0;
  state.SetLabel(releases ? "items, released after the upload" : "items, nothing released after the upload");
}

// What the push loop's upload of an imported sheet of `items` items takes while it runs:
// "peakMiB", the process's resident set sampled every millisecond from the start of the pass to
// its end, over the set before it, next to "sheetMiB", the sheet's stored text. A stand-in service
// takes the body and answers at once; the pass ends with the trim the agent makes.
void BM_PushPeak(benchmark::State& state) {
  static BenchStore pushes;  // of its own: the other benchmarks' sheets are not pushed with it
  PushRig rig(pushes, platform::releaseMemoryAfter);
  auto& import = rig.import;
  auto& pusher = rig.pusher;
  double peak = 0;
  double sheet = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "push-" + std::to_string(state.iterations());
    std::thread([&] {
      import->handler({{"sheetId", id},
                       {"title", "Pushed"},
                       { "categories",
                         payloadCategories(static_cast<int>(state.range(0))) }},
                      kCaller);
    }).join();
    sheet = static_cast<double>(pushes.queries().get(id)->data.size()) / (1024.0 * 1024.0);
    platform::releaseMemoryAfter(platform::kLargeCallBytes, 0);
    const double before = static_cast<double>(processStatusValue("VmRSS").value_or(0)) / 1024.0;
    state.ResumeTiming();
    quorlin::bench::PeakSampler sampler;
    std::thread([&] {
      if (pusher.runOnce().size() != 1) state.SkipWithError("not one sheet pushed");
    }).join();
    sampler.finish();
    peak = sampler.rssMiB() - before;
  }
  state.counters["peakMiB"] = peak;
  state.counters["sheetMiB"] = sheet;
  state.SetLabel("items");
}

// 5,000 sheets of about 200 KB each, 1 GB of documents, written once into a store of their own.
// Its pool is closed once they are written: each listing benchmark opens the file as an agent
// starting up does.
const std::filesystem::path& listingFolder(benchmark::State& state) {
  static BenchStore listing;
  static bool filled = false;
  const int sheetCount = static_cast<int>(state.range(0));
  if (!filled) {
    Json document = {{"categories", payloadCategories(1)}};
    while (platform::writeJson(document).size() < 200 * 1024)
      document["categories"].push_back(payloadCategories(100)[0]);
    std::string data = platform::writeJson(document);
    auto queries = listing.queries();
    for (int batch = 0; batch < sheetCount; batch += 500) {
      queries.write([&](gravellion::GravellionQueries::Transaction& transaction) {
        for (int i = batch; i < std::min(batch + 500, sheetCount); ++i) {
          platform::Date time = platform::systemNow() - std::chrono::seconds(i);
          transaction.insert(
              {"list-" + std::to_string(i), "list-owner", "Sheet " + std::to_string(i), data, time, time});
        }
      });
    }
    listing.store().close();
    filled = true;
  }
  static const std::filesystem::path folder = listing.store().dbWriter().path().parent_path();
  return folder;
}

// What tools/call runs for gravellion_list_sheets: its handler, which writes the listing from the rows.
mcp::ToolDefinition listSheetsTool(const store::AgentStore& store) {
  gravellion::GravellionToolModule module(
      gravellion::GravellionQueries(store, platform::systemNow, [](const store::StoreScope&) {}), nullptr, nullptr);
  for (auto& definition : module.tools())
    if (definition.name == "gravellion_list_sheets") return definition;
  throw std::runtime_error("no tool gravellion_list_sheets");
}

const mcp::Identity kListOwner{"list-owner", std::nullopt};

void checkListing(benchmark::State& state, const mcp::ToolDefinition& listSheets) {
  if (listSheets.handler(Json::object(), kListOwner).object()["sheets"].size() !=
      static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("wrong sheet count");
}

// The kernel forgets the file's pages, so the next read comes from the disk. Called only while no
// connection of this process is open on the file: closing a descriptor drops every lock the
// process holds on it.
void dropFromPageCache(const std::filesystem::path& file) {
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fdatasync(descriptor);  // pages still to be written cannot be dropped
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
}

// The listing must not read the documents. It selects id, title and updated_at only, but
// updated_at is stored after data in each row: read from the rows, SQLite would follow every
// document's chain of overflow pages to reach it. The listing index holds the three columns.
//
// Once the file's pages are cached, over one open store.
void BM_ListSheets(benchmark::State& state) {
  store::AgentStore store(listingFolder(state), app::agentMigrations());
  auto listSheets = listSheetsTool(store);
  for (auto _ : state) benchmark::DoNotOptimize(listSheets.handler(Json::object(), kListOwner));
  checkListing(state, listSheets);
  state.SetLabel("sheets");
}

// The first listing of a store just opened, as an agent that has just started gives it: each
// iteration opens the store afresh (untimed), so no page of the file is mapped into the process
// yet, and times its first listing. With the second argument 1 the kernel holds none of the
// file's pages either, as after a reboot; with 0 it holds them all, as after the sheets were
// written.
void BM_ListSheetsFirstCall(benchmark::State& state) {
  const auto& folder = listingFolder(state);
  const bool fromDisk = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fromDisk) {
      for (const char* suffix : {"", "-wal"})
        dropFromPageCache(folder / (std::string(store::AgentStore::kFileName) + suffix));
    }
    std::optional<store::AgentStore> store;
    store.emplace(folder, app::agentMigrations());
    auto listSheets = listSheetsTool(*store);
    state.ResumeTiming();
    benchmark::DoNotOptimize(listSheets.handler(Json::object(), kListOwner));
    state.PauseTiming();
    checkListing(state, listSheets);
    store.reset();
    state.ResumeTiming();
  }
  state.SetLabel(fromDisk ? "sheets, the file read from the disk" : "sheets, the file in the page cache");
}

BENCHMARK(BM_AddItem)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSheet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteDocument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportSheet)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterLargeImport)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterLargeUpload)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushPeak)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSheets)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSheetsFirstCall)->Args({5000, 0})->Args({5000, 1})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
