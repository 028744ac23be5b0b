// The checklist tools as an MCP client reaches them: through the built launcher, against the
// running agent, with the fake web service on the other side of the agent's push loop.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"

using namespace quorlin::store;
using namespace quorlin::e2e;
using quorlin::gravellion::GravellionQueries;
using quorlin::gravellion::GravellionSheetRow;
namespace platform = quorlin::platform;

namespace {

constexpr const char* kUser = "auth0|e2e-sheets";
constexpr const char* kStubID = "stub-1";
// How long the push of a restarted agent may take to reach the fake; far below the loop's minute.
constexpr Patience kPushPatience = kPatience;

const std::vector<std::string> kGravellionTools = {
    "gravellion_list_sheets",      "gravellion_get_sheet",       "gravellion_list_categories",
    "gravellion_list_items",       "gravellion_create_sheet",    "gravellion_add_item",
    "gravellion_update_item",      "gravellion_delete_item",     "gravellion_toggle_check",
    "gravellion_delete_category",  "gravellion_rename_category", "gravellion_import_sheet",
    "gravellion_find_attachments", "gravellion_read_attachment", "gravellion_search_attachment_text",
    "gravellion_attach_existing",  "gravellion_search_ai_lists", "gravellion_get_ai_list",
};

bool waitUntil(const std::function<bool()>& condition, Patience patience = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<Json> sheetRequests(const Json& state) {
  std::vector<Json> found;
  for (const auto& request : state.at("requests"))
    if (request.at("path").get<std::string>().rfind("/api/user/sheets", 0) == 0) found.push_back(request);
  return found;
}

struct GravellionProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    // Signed in on an earlier run, with MCP access stored then: the surface comes up at start.
    signInWithStoredAccess(fake, home, kUser);

    // A sheet that is only listed here, its contents on the web: every push pass names it in
    // the log and skips it, which tells the test when a pass has read the pending rows.
    quorlin::store::AgentStore store(home.container(), quorlin::app::agentMigrations());
    GravellionQueries queries(store, quorlin::platform::systemNow, [](const quorlin::store::StoreScope&) {});
    auto listed = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));  // 2025-03-04T05:06:07Z
    queries.upsert(GravellionSheetRow{kStubID, kUser, "Listed on the web", "{}", listed, listed});
  }

  Json gravellionState() {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = fake.base() + "/__control/gravellion/state";
    request.timeout = kPatience;
    return Json::parse(platform::makeCurlSend()(request).body);
  }

  void TearDown() override { stopAgent(); }

  // A helper of the agent's start-up still writing the test's config folder would outlive it
  // (see awaitSchemeRegistration).
  std::filesystem::path mimeList() const { return home.configHome() / "mimeapps.list"; }
  void stopAgent() {
    if (!agent) return;
    awaitSchemeRegistration(home);
    agent->terminate();
    EXPECT_TRUE(agent->waitForExit(std::chrono::milliseconds(0)).has_value());
    agent.reset();
  }

  // Starts the agent (stopping the one before) and waits until its surface serves MCP and its
  // first push pass has read the pending rows.
  void startAgentAndFirstPass() {
    stopAgent();
    std::filesystem::remove(mimeList());
    std::size_t surfaces = home.countInLog("mcp: UDS listening at ");
    std::size_t passes = home.countInLog(stubLine());
    agent = startAgent(home, &fake, freePort());
    ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ", kPatience, surfaces + 1)) << home.root();
    ASSERT_TRUE(home.waitForLog(stubLine(), kPatience, passes + 1)) << home.root();
  }

  static std::string stubLine() {
    return std::string("GravellionPusher: ") + kStubID + " is a metadata stub, not a sheet — skipping";
  }

  // The "N sheet(s) pending" lines of the log, in order.
  std::vector<std::string> pendingLines() const {
    std::vector<std::string> lines;
    for (const auto& message : home.logMessages())
      if (message.find(" sheet(s) pending") != std::string::npos) lines.push_back(message);
    return lines;
  }
  std::string lastPendingLine() const {
    auto lines = pendingLines();
    return lines.empty() ? std::string() : lines.back();
  }
};

// One upload item as the web service takes it: the defaults every item carries, then `extra`.
Json uploadItem(const Json& id, const std::string& name, int order, const Json& extra = Json::object()) {
  Json item = {{"id", id},      {"name", name}, {"checked", false}, {"price", 0}, {"notes", Json::object()},
               {"order", order}};
  item.update(extra);
  return item;
}

Json uploadCategory(const Json& id, const std::string& name, int order, Json items) {
  return {{"id", id},       {"name", name},   {"expanded", true},
          {"order", order}, {"items", items}, {"subcategories", Json::array()}};
}

TEST_F(GravellionProcessTest, ToolsThroughTheLauncherAndThePushOfARestartedAgent) {
  startAgentAndFirstPass();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(pendingLines(), (std::vector<std::string>{"GravellionPusher: 1 sheet(s) pending"}));
  LauncherClient client(home);

  // The handshake and the tool list an MCP client starts with.
  Json initialized = client.request("initialize", {{"protocolVersion", "2024-11-05"},
                                                   {"capabilities", Json::object()},
                                                   {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  ASSERT_TRUE(initialized.contains("result")) << initialized << " " << home.root();
  EXPECT_TRUE(initialized["result"]["protocolVersion"].is_string());
  EXPECT_TRUE(initialized["result"]["capabilities"].contains("tools"));
  EXPECT_FALSE(initialized["result"]["serverInfo"].value("name", "").empty());
  client.notify("notifications/initialized");

  Json listed = client.request("tools/list");
  ASSERT_TRUE(listed["result"]["tools"].is_array()) << listed;
  std::vector<std::string> gravellionTools;
  for (const auto& tool : listed["result"]["tools"]) {
    std::string name = tool.at("name");
    if (name.rfind("gravellion_", 0) == 0) gravellionTools.push_back(name);
    if (name == "gravellion_get_sheet") {
      EXPECT_EQ(tool["description"], "Fetch a full sheet (categories + items).");
      EXPECT_EQ(tool["inputSchema"]["required"], Json::array({"sheetId"}));
    }
  }
  // tools/list gives every tool sorted by name.
  std::vector<std::string> expectedTools = kGravellionTools;
  std::sort(expectedTools.begin(), expectedTools.end());
  EXPECT_EQ(gravellionTools, expectedTools);

  // A sheet built item by item.
  Json created =
      toolObject(client.call("gravellion_create_sheet", {{"title", "Camera &amp; Grip"}, {"sheetId", "sheet-a"}}));
  EXPECT_EQ(created, (Json{{"sheet", {{"id", "sheet-a"}, {"title", "Camera & Grip"}}}}));

  Json body = toolObject(client.call(
      "gravellion_add_item", {{"sheetId", "sheet-a"},
                              {"categoryId", "cat-cam"},
                              {"categoryName", "Cameras"},
                              {"itemId", "i-1"},
                              {"name", "Body"},
                              {"qty", 2},
                              {"notes", "Full frame"},
                              {"links", {{{"url", "https://example.com/body"}, {"title", "Data sheet"}}}}}))["item"];
  ASSERT_TRUE(body["webLinks"].is_array()) << body;
  ASSERT_EQ(body["webLinks"].size(), 1u);
  EXPECT_EQ(body["webLinks"][0]["url"], "https://example.com/body");
  EXPECT_EQ(body["webLinks"][0]["title"], "Data sheet");
  Json webLinks = body["webLinks"];
  EXPECT_EQ(body, (Json{{"id", "i-1"},
                        {"name", "Body"},
                        {"checked", false},
                        {"qty", 2},
                        {"notes", "Full frame"},
                        {"webLinks", webLinks}}));
  Json lens = toolObject(client.call(
      "gravellion_add_item",
      {{"sheetId", "sheet-a"}, {"categoryId", "cat-cam"}, {"itemId", "i-2"}, {"name", "Lens 35mm"}}))["item"];
  Json sandbag = toolObject(client.call("gravellion_add_item", {{"sheetId", "sheet-a"},
                                                                {"categoryName", "Grip"},
                                                                {"itemId", "i-3"},
                                                                {"name", "Sandbag"},
                                                                {"qty", "4"}}))["item"];
  EXPECT_EQ(sandbag, (Json{{"id", "i-3"}, {"name", "Sandbag"}, {"checked", false}, {"qty", "4"}}));

  // Categories are found by id only: the Grip item lands in the category just made for it.
  Json sheet = toolObject(client.call("gravellion_get_sheet", {{"sheetId", "sheet-a"}}));
  ASSERT_EQ(sheet["categories"].size(), 2u) << sheet;
  Json gripID = sheet["categories"][1]["id"];
  Json appleBox = toolObject(
      client.call("gravellion_add_item",
                  {{"sheetId", "sheet-a"}, {"categoryId", gripID}, {"name", "Apple box &amp; wedges"}}))["item"];
  EXPECT_TRUE(std::regex_match(appleBox.value("id", ""), std::regex("[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}")))
      << appleBox;
  EXPECT_EQ(appleBox["name"], "Apple box & wedges");

  sheet = toolObject(client.call("gravellion_get_sheet", {{"sheetId", "sheet-a"}}));
  EXPECT_EQ(sheet, (Json{{"id", "sheet-a"},
                         {"title", "Camera & Grip"},
                         {"categories",
                          {{{"id", "cat-cam"}, {"name", "Cameras"}, {"items", {body, lens}}},
                           {{"id", gripID}, {"name", "Grip"}, {"items", {sandbag, appleBox}}}}}}));

  // A whole list in one call, and a category appended onto the first sheet.
  Json imported = toolObject(client.call("gravellion_import_sheet",
                                         {{"sheetId", "sheet-b"},
                                          {"title", "Lighting"},
                                          {"request", "lights for a night shoot"},
                                          {"categories",
                                           {{{"id", "cat-l"},
                                             {"name", "Lights"},
                                             {"items",
                                              {{{"id", "l-1"},
                                                {"name", "LED panel"},
                                                {"qty", 3},
                                                {"price", 120.5},
                                                {"checked", true},
                                                {"notes", "Bi-colour"},
                                                {"tags", {"led", "soft"}},
                                                {"vendor", "RentCo"},
                                                {"location", "Van 2"},
                                                {"links", {{{"url", "https://example.com/led"}, {"title", "LED"}}}}},
                                               {{"name", "C-stand"}, {"quantity", 4}}}}},
                                            {{"name", "Power"}, {"items", Json::array()}}}}}));
  EXPECT_EQ(
      imported,
      (Json{{"sheet", {{"id", "sheet-b"}, {"title", "Lighting"}}}, {"categoriesImported", 2}, {"itemsImported", 2}}));
  Json lighting = toolObject(client.call("gravellion_get_sheet", {{"sheetId", "sheet-b"}}));
  ASSERT_EQ(lighting["categories"].size(), 2u) << lighting;
  ASSERT_EQ(lighting["categories"][0]["items"].size(), 2u) << lighting;
  Json led = lighting["categories"][0]["items"][0];
  Json ledLinks = led["webLinks"];
  ASSERT_EQ(ledLinks.size(), 1u) << led;
  EXPECT_EQ(ledLinks[0]["url"], "https://example.com/led");
  EXPECT_EQ(led, (Json{{"id", "l-1"},
                       {"name", "LED panel"},
                       {"checked", true},
                       {"qty", 3},
                       {"price", 120.5},
                       {"notes", "Bi-colour"},
                       {"tags", {"led", "soft"}},
                       {"vendor", "RentCo"},
                       {"location", "Van 2"},
                       {"webLinks", ledLinks}}));
  Json cStandID = lighting["categories"][0]["items"][1]["id"];
  EXPECT_EQ(lighting["categories"][0]["items"][1],
            (Json{{"id", cStandID}, {"name", "C-stand"}, {"checked", false}, {"qty", 4}}));
  Json powerID = lighting["categories"][1]["id"];
  EXPECT_EQ(lighting["categories"][1], (Json{{"id", powerID}, {"name", "Power"}, {"items", Json::array()}}));

  Json appended = toolObject(client.call(
      "gravellion_import_sheet", {{"sheetId", "sheet-a"},
                                  {"mode", "append"},
                                  {"categories",
                                   {{{"id", "cat-audio"},
                                     {"name", "Audio"},
                                     {"items", {{{"id", "a-1"}, {"name", "Boom"}, {"vendor", "SoundHouse"}}}}}}}}));
  EXPECT_EQ(appended, (Json{{"sheet", {{"id", "sheet-a"}, {"title", "Camera & Grip"}}},
                            {"categoriesImported", 1},
                            {"itemsImported", 1}}));

  Json sheets = toolObject(client.call("gravellion_list_sheets", Json::object()))["sheets"];
  ASSERT_EQ(sheets.size(), 3u) << sheets;
  std::set<std::string> recent = {sheets[0].value("id", ""), sheets[1].value("id", "")};
  EXPECT_EQ(recent, (std::set<std::string>{"sheet-a", "sheet-b"}));
  EXPECT_EQ(sheets[2], (Json{{"id", kStubID}, {"title", "Listed on the web"}, {"updatedAt", "2025-03-04T05:06:07Z"}}));
  for (const auto& entry : sheets)
    EXPECT_TRUE(std::regex_match(entry.value("updatedAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << entry;

  // Refusals reach the client as JSON-RPC errors with the tool's own words, and change nothing.
  struct Refusal {
    const char* tool;
    Json arguments;
    std::string message;
  };
  const Refusal refusals[] = {
      {"gravellion_get_sheet", {{"sheetId", "no-such-sheet"}}, "sheet no-such-sheet not found"},
      {"gravellion_add_item", {{"sheetId", "no-such-sheet"}, {"name", "Tripod"}}, "sheet no-such-sheet not found"},
      {"gravellion_create_sheet", {{"sheetId", "sheet-a"}, {"title", "Again"}}, "sheet sheet-a already exists"},
      {"gravellion_add_item",
       {{"sheetId", kStubID}, {"name", "Tripod"}},
       "sheet stub-1 is only listed on this computer: its contents are not here, so an edit would replace the web "
       "copy with a near-empty sheet. Edit it on the web, or replace it whole with gravellion_import_sheet."},
      {"gravellion_delete_category",
       {{"sheetId", "sheet-a"}, {"categoryId", "cat-cam"}},
       "category holds 2 item(s) — pass deleteItems: true to remove them along with it"},
  };
  for (const auto& refusal : refusals) {
    Json reply = client.call(refusal.tool, refusal.arguments);
    EXPECT_FALSE(reply.contains("result")) << refusal.tool << " " << reply;
    EXPECT_EQ(reply["error"]["code"], -32603) << refusal.tool << " " << reply;
    EXPECT_EQ(reply["error"]["message"], refusal.message) << refusal.tool;
  }
  EXPECT_EQ(toolObject(client.call("gravellion_get_sheet", {{"sheetId", kStubID}})),
            (Json{{"id", kStubID}, {"title", "Listed on the web"}}));
  Json edited = toolObject(client.call("gravellion_get_sheet", {{"sheetId", "sheet-a"}}));
  ASSERT_EQ(edited["categories"].size(), 3u) << edited;

  // The import recorded the new list in the person's archive.
  Json archived;
  ASSERT_TRUE(waitUntil([&] {
    Json state = gravellionState();
    for (const auto& list : state["archive"])
      if (list.value("sheetId", "") == "sheet-b") archived = list;
    return !archived.is_null();
  })) << gravellionState();
  EXPECT_EQ(archived.value("name", ""), "Lighting");
  EXPECT_EQ(archived.value("prompt", ""), "lights for a night shoot");

  // Nothing went up yet: the pass at start-up had nothing to send, the next is a minute away.
  EXPECT_TRUE(sheetRequests(gravellionState()).empty());

  // A restarted agent's first pass uploads both edited sheets in the web service's form.
  startAgentAndFirstPass();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Json> pushed;
  ASSERT_TRUE(waitUntil(
      [&] {
        pushed = sheetRequests(gravellionState());
        return pushed.size() >= 2 && home.countInLog("GravellionPusher: created ") >= 2;
      },
      kPushPatience))
      << gravellionState() << " " << home.root();
  EXPECT_EQ(lastPendingLine(), "GravellionPusher: 3 sheet(s) pending");

  Json expectedA = {
      {"categories",
       {uploadCategory("cat-cam", "Cameras", 0,
                       Json::array({uploadItem("i-1", "Body", 0,
                                               {{"notes", {{"gravellion", "Full frame"}}},
                                                {"quantity", 2},
                                                {"baseQuantity", 2},
                                                {"webLinks", webLinks}}),
                                    uploadItem("i-2", "Lens 35mm", 1)})),
        uploadCategory(
            gripID, "Grip", 1,
            Json::array({uploadItem("i-3", "Sandbag", 0), uploadItem(appleBox["id"], "Apple box & wedges", 1)})),
        uploadCategory("cat-audio", "Audio", 2,
                       Json::array({uploadItem("a-1", "Boom", 0, {{"budgetFields", {{"vendor", "SoundHouse"}}}})}))}}};
  Json expectedB = {
      {"categories",
       {uploadCategory("cat-l", "Lights", 0,
                       Json::array({uploadItem("l-1", "LED panel", 0,
                                               {{"checked", true},
                                                {"price", 120.5},
                                                {"notes", {{"gravellion", "Bi-colour"}}},
                                                {"quantity", 3},
                                                {"baseQuantity", 3},
                                                {"tags", {"led", "soft"}},
                                                {"budgetFields", {{"vendor", "RentCo"}}},
                                                {"customFields", {{"location", "Van 2"}}},
                                                {"webLinks", ledLinks}}),
                                    uploadItem(cStandID, "C-stand", 1, {{"quantity", 4}, {"baseQuantity", 4}})})),
        uploadCategory(powerID, "Power", 1, Json::array())}}};

  ASSERT_EQ(pushed.size(), 2u);
  std::map<std::string, Json> createdByName;
  for (const auto& request : pushed) {
    EXPECT_EQ(request.value("method", ""), "POST") << request;
    EXPECT_EQ(request.value("authorized", false), true) << request;
    Json sent = request.value("body", Json::object());
    EXPECT_EQ(sent.value("type", ""), "saved") << sent;
    EXPECT_EQ(sent.value("sourceName", Json()), sent.value("name", Json())) << sent;
    EXPECT_EQ(sent.value("metadata", Json()), (Json{{"source", "quorlin-agent"}})) << sent;
    createdByName[sent.value("name", "")] = sent;
  }
  ASSERT_EQ(createdByName.count("Camera & Grip"), 1u);
  ASSERT_EQ(createdByName.count("Lighting"), 1u);
  EXPECT_EQ(createdByName["Camera & Grip"]["data"], expectedA);
  EXPECT_EQ(createdByName["Lighting"]["data"], expectedB);

  // The fake took both (it answers a body that is not in the upload form with 422 and keeps
  // nothing), and the agent recorded the ids it was given.
  std::map<std::string, std::int64_t> remoteIDs;
  Json afterCreate = gravellionState();
  for (const auto& stored : afterCreate["sheets"]) {
    EXPECT_EQ(stored.value("owner", ""), kUser);
    EXPECT_EQ(stored.value("data", Json()), createdByName[stored.value("name", "")]["data"]);
    remoteIDs[stored.value("name", "")] = stored.value("id", std::int64_t{0});
  }
  ASSERT_EQ(remoteIDs.size(), 2u);
  EXPECT_EQ(home.countInLog("GravellionPusher: created sheet-a \"Camera & Grip\" → sheet " +
                            std::to_string(remoteIDs["Camera & Grip"])),
            1u);
  EXPECT_EQ(home.countInLog("GravellionPusher: created sheet-b \"Lighting\" → sheet " +
                            std::to_string(remoteIDs["Lighting"])),
            1u);
  for (const auto& message : home.logMessages()) EXPECT_EQ(message.find(" failed — "), std::string::npos) << message;

  // The same client, still on its launcher, sees the sheets kept across the restart and edits one.
  EXPECT_EQ(toolObject(client.call("gravellion_get_sheet", {{"sheetId", "sheet-a"}})), edited);
  EXPECT_EQ(toolObject(client.call("gravellion_toggle_check", {{"sheetId", "sheet-a"}, {"itemId", "i-2"}})),
            (Json{{"itemId", "i-2"}, {"checked", true}}));

  // Uploaded rows count as synced: the next agent sends the edited sheet again as an update of
  // the same web sheet, and nothing for the other.
  startAgentAndFirstPass();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(home.waitForLog("GravellionPusher: updated sheet-a", kPushPatience)) << home.root();
  EXPECT_EQ(lastPendingLine(), "GravellionPusher: 2 sheet(s) pending");
  pushed = sheetRequests(gravellionState());
  ASSERT_EQ(pushed.size(), 3u) << gravellionState();
  EXPECT_EQ(pushed[2]["method"], "PUT");
  EXPECT_EQ(pushed[2]["path"], "/api/user/sheets/" + std::to_string(remoteIDs["Camera & Grip"]));
  expectedA["categories"][0]["items"][1]["checked"] = true;
  EXPECT_EQ(pushed[2]["body"], (Json{{"name", "Camera & Grip"}, {"data", expectedA}}));
  Json afterUpdate = gravellionState();
  for (const auto& stored : afterUpdate["sheets"]) {
    if (stored.value("name", "") == "Camera & Grip") {
      EXPECT_EQ(stored.value("data", Json()), expectedA);
    }
  }
}

// What a user sees after a large import: the agent that imported 100,000 items through the
// socket, and the agent whose push loop then uploads them, each once it is idle again. Before
// the push handed a sheet's memory back, the upload kept hundreds of megabytes; before the
// import's archive task did, the import kept up to 320 MiB whenever that task ended after the
// trim that follows the call.
TEST_F(GravellionProcessTest, AfterALargeImportAndItsUploadTheIdleAgentHasHandedItsMemoryBack) {
  // The agent at rest (some 30 MiB), the database pages SQLite keeps mapped and what the
  // allocator keeps among live blocks: some 65 MiB after the import, 106 after the upload, 72 of
  // them the file's pages. The upload once kept 558 MiB and the import 186 to 320.
  constexpr long kImportLimitKiB = 128 * 1024;
  constexpr long kUploadLimitKiB = 192 * 1024;
  // The sanitizers' allocator keeps what was freed, so their builds check no figure: a list of
  // 20,000 items still takes every path of a large call.
  constexpr int kItems = kSanitized ? 20'000 : 100'000;
  startAgentAndFirstPass();
  ASSERT_FALSE(HasFatalFailure());
  Json categories = Json::array();
  for (int i = 0; i < kItems; ++i) {
    if (i % 100 == 0) categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
    categories.back()["items"].push_back({{"name", "Item " + std::to_string(i) + " — 24-70mm f/2.8 lens"},
                                          {"qty", i % 4 + 1},
                                          {"price", 125.5},
                                          {"notes", "Seen at the rental house; check the front element."},
                                          {"vendor", "Rentals & Co"}});
  }
  // The import, its copy to the archive and the upload each take a minute or more on a busy
  // machine: the test waits for each as long as the agent, or the fake that takes the list, works.
  std::size_t created = home.countInLog("GravellionPusher: created ");
  std::size_t passes = pendingLines().size();
  ASSERT_TRUE(importSheetThroughTheSocket(home, agent->pid(), "large", "Large", categories));
  // The call answers before its list has gone to the archive, which copies it on a task of its
  // own: the agent is idle once that has landed too.
  ASSERT_TRUE(quorlin::testing::eventuallyWhileMoving(
      [&] {
        Json state = gravellionState();
        for (const auto& list : state["archive"])
          if (list.value("sheetId", "") == "large") return true;
        return false;
      },
      processorTimeOf({agent->pid(), fake.pid()})));
  long afterImport = settledResidentKiB(agent->pid(), {fake.pid()});

  // The next pass uploads it: a restarted agent's first. The pass of this agent's loop, a minute
  // after its first, may have begun already on a busy machine: the figure is then that of an
  // agent uploading the list, and the idle agent's after the upload is this one's.
  if (pendingLines().size() > passes) {
    afterImport = 0;
  } else {
    startAgentAndFirstPass();
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(
      quorlin::testing::eventuallyWhileMoving([&] { return home.countInLog("GravellionPusher: created ") > created; },
                                              processorTimeOf({agent->pid(), fake.pid()})))
      << home.root();
  long afterUpload = settledResidentKiB(agent->pid(), {fake.pid()});
  std::cout << "[ measured ] idle agent after a " << kItems << "-item import: "
            << (afterImport ? std::to_string(afterImport / 1024) + " MiB" : "its upload began before it was idle")
            << "; after its upload: " << afterUpload / 1024 << " MiB\n";
  if (kSanitized) return;  // the sanitizer's allocator keeps what it freed
  EXPECT_LT(afterImport, kImportLimitKiB);
  EXPECT_LT(afterUpload, kUploadLimitKiB);
}

}  // namespace
