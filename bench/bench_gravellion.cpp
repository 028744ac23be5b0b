// The cost of the sheet tools on large sheets, next to the floor of any whole-document edit: a
// bare parse and canonical write of the same document text.
//
//   bench_gravellion                      every benchmark
//   bench_gravellion --benchmark_filter=ListSheets

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/BenchStore.h"

namespace {

using namespace quorlin;
using platform::Json;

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
  Json first = tool("gravellion_list_categories").handler({{"sheetId", sheetID}}, kCaller);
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

// Listing must not read the documents: 5,000 sheets of about 200 KB each are 1 GB of text. It
// selects id, title and updated_at only; but updated_at is stored after data in each row, so
// SQLite still follows every document's chain of overflow pages to reach it. A covering index on
// (owner_id, updated_at, id, title), or memory-mapped reads, would take that walk away.
void BM_ListSheets(benchmark::State& state) {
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
    filled = true;
    state.counters["documentBytes"] = static_cast<double>(data.size());
  }
  gravellion::GravellionToolModule module(listing.queries(), nullptr, nullptr);
  mcp::ToolDefinition listSheets;
  for (auto& definition : module.tools())
    if (definition.name == "gravellion_list_sheets") listSheets = definition;
  mcp::Identity owner{"list-owner", std::nullopt};
  // What tools/call runs: the listing written from the rows.
  for (auto _ : state) benchmark::DoNotOptimize(listSheets.writer(Json::object(), owner));
  if (listSheets.handler(Json::object(), owner)["sheets"].size() != static_cast<std::size_t>(sheetCount))
    state.SkipWithError("wrong sheet count");
  state.SetLabel("sheets");
}

BENCHMARK(BM_AddItem)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSheet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteDocument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportSheet)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSheets)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
