/*
 * Tests LocalAITabViewModel over real AgentPreferences, saved through a Defaults JSON file in a
 * temporary folder, and a scripted providers source whose snapshot is whatever the test put in
 * next. The model is given a job runner that here runs each job at once. A loaded snapshot reaches
 * the model only when the main loop is drained, so tests drain before checking. A pick's label
 * depends on the pick stored in preferences and on whether a snapshot has been loaded, and setting
 * a pick or the cloud switch writes the preferences file at once.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/LocalAITabViewModel.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/TemporaryFolder.h"

namespace quorlin::app {
namespace {

using localai::LocalAIProviderInfo;
using localai::LocalAIProvidersSnapshot;
using localai::LocalAITask;

class ScriptedTabProviders : public localai::LocalAITabProviders {
 public:
  LocalAIProvidersSnapshot next;
  // Returns a copy of next on every call.
  LocalAIProvidersSnapshot snapshot() const override { return next; }
};

struct TabModelFixture : ::testing::Test {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "QuorlinAgent.json");
  std::shared_ptr<AgentPreferences> preferences = std::make_shared<AgentPreferences>(defaults);
  std::shared_ptr<ScriptedTabProviders> providers = std::make_shared<ScriptedTabProviders>();
  std::shared_ptr<platform::PlainMainLoop> loop = std::make_shared<platform::PlainMainLoop>();
  std::shared_ptr<LocalAITabViewModel> model;

  TabModelFixture() { platform::MainExecutor::setShared(loop); }
  void SetUp() override {
    model = LocalAITabViewModel::make(preferences, providers, [](const std::function<void()>& job) { job(); });
  }
  void pick(LocalAITask task, const std::string& id) {
    auto copy = preferences->snapshot();
    copy.localAIPicks[std::string(rawValue(task))] = id;
    preferences->update(copy);
  }
  // Builds a row with id ollama:name. Text rows serve parse and generate as ollama_text:name,
  // vision rows serve vision as ollama_vision:name, and the last field is true only for a row that
  // serves neither.
  static LocalAIProviderInfo row(const std::string& name, bool text, bool vision, bool cloud = false) {
    LocalAIProviderInfo info{"ollama:" + name, name, "Ollama", {}, cloud, !text && !vision};
    if (text) info.pickIDs[LocalAITask::parse] = info.pickIDs[LocalAITask::generate] = "ollama_text:" + name;
    if (vision) info.pickIDs[LocalAITask::vision] = "ollama_vision:" + name;
    return info;
  }
};

TEST_F(TabModelFixture, StartsUnloadedAndLoadsOnTheMainThread) {
  EXPECT_EQ(model->snapshot().probedAt, localai::kDistantPast);
  // Before any load the model lists all three tasks, vision first.
  EXPECT_EQ(model->snapshot().supportedTasks,
            (std::vector<LocalAITask>{LocalAITask::vision, LocalAITask::parse, LocalAITask::generate}));
  EXPECT_FALSE(model->isLoading());

  int snapshotNotices = 0, loadingNotices = 0;
  auto s1 = model->observe(LocalAITabViewModel::kSnapshot, [&] { ++snapshotNotices; });
  auto s2 = model->observe(LocalAITabViewModel::kIsLoading, [&] { ++loadingNotices; });
  // One text row, probed at 100 s.
  providers->next = {
      {row("llama3", true, false)}, model->snapshot().supportedTasks, platform::Date(std::chrono::seconds(100)), true};
  model->load();
  // Loading turns on at once and off only after the main loop drains.
  EXPECT_TRUE(model->isLoading());
  loop->drain();
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->snapshot(), providers->next);
  EXPECT_EQ(snapshotNotices, 1);
  // Loading is announced twice, on and then off, while the snapshot changed once.
  EXPECT_EQ(loadingNotices, 2);

  model->load();  // an equal snapshot notifies nobody
  loop->drain();
  EXPECT_EQ(snapshotNotices, 1);
}

TEST_F(TabModelFixture, LabelsNameTheAssignment) {
  // A pick matches a row only through that row's id for the same task, so a text id picked for
  // vision shows as not running. The name is the text after the first colon, any further colons
  // kept, or the whole id when it has none. Before a load, a missing pick shows only its name.
  struct Case {
    const char* name;
    LocalAITask task;
    std::optional<std::string> pick;
    bool loaded;
    std::string label;
  } cases[] = {
      {"no pick", LocalAITask::vision, std::nullopt, true, "Cloud"},
      {"matched row", LocalAITask::generate, "ollama_text:llama3", true, "llama3"},
      {"needs internet", LocalAITask::parse, "ollama_text:gpt-oss:120b-cloud", true,
       "gpt-oss:120b-cloud (needs internet)"},
      {"before a load", LocalAITask::generate, "ollama_text:gone", false, "gone"},
      {"after a load", LocalAITask::generate, "ollama_text:gone", true, "gone (not running)"},
      {"tag after a colon", LocalAITask::parse, "ollama_text:qwen2.5:7b", true, "qwen2.5:7b (not running)"},
      {"no colon", LocalAITask::vision, "clip_analyze_vision", true, "clip_analyze_vision (not running)"},
      {"text id picked for vision", LocalAITask::vision, "ollama_text:llama3", true, "llama3 (not running)"},
      {"vision row", LocalAITask::vision, "ollama_vision:llava", true, "llava"},
  };
  // The loaded snapshot has a probe time and its flag set; the unloaded copy keeps the model's
  // initial snapshot with the same rows, so only whether a load happened differs.
  LocalAIProvidersSnapshot loaded{
      {row("llama3", true, false), row("gpt-oss:120b-cloud", true, false, true), row("llava", true, true)},
      model->snapshot().supportedTasks,
      platform::Date(std::chrono::seconds(100)),
      true};
  auto unloaded = model->snapshot();
  unloaded.providers = loaded.providers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the pick before each load means the label reflects the new pick against that case's
    // snapshot.
    model->setPick(c.task, c.pick);
    providers->next = c.loaded ? loaded : unloaded;
    model->load();
    loop->drain();
    EXPECT_EQ(model->currentPick(c.task), c.pick);
    EXPECT_EQ(model->pickLabel(c.task), c.label);
  }
}

TEST_F(TabModelFixture, WritesPicksAndTheSwitchToThePreferences) {
  int notices = 0;
  // Counts every change notice from the preferences.
  auto subscription = preferences->observe([&] { ++notices; });
  model->setPick(LocalAITask::vision, "ollama_vision:llava");
  model->setPick(LocalAITask::parse, "ollama_text:llama3");
  model->setCloudFallback(false);
  // Read back from the defaults file, which shows the writes were saved and the untouched recents
  // count kept its default.
  auto stored = AgentPreferences::load(*defaults);
  EXPECT_EQ(stored.localAIPicks,
            (std::map<std::string, std::string>{{"vision", "ollama_vision:llava"}, {"parse", "ollama_text:llama3"}}));
  EXPECT_FALSE(stored.cloudFallbackForLocalAI);
  EXPECT_EQ(stored.recentsCount, AgentPreferences::Snapshot::defaults.recentsCount);
  // One notice per write.
  EXPECT_EQ(notices, 3);

  // Clearing a pick removes its key, and the label falls back to Cloud.
  model->setPick(LocalAITask::vision, std::nullopt);
  EXPECT_EQ(AgentPreferences::load(*defaults).localAIPicks,
            (std::map<std::string, std::string>{{"parse", "ollama_text:llama3"}}));
  EXPECT_EQ(model->pickLabel(LocalAITask::vision), "Cloud");

  // Removing a pick that is not there still writes, and notifies nobody.
  defaults->setData(AgentPreferences::userDefaultsKey, "{");
  // The stored JSON was replaced with unparsable text. The removal writes the model's in-memory
  // preferences back over it, so the parse pick loads again, and the notice count rises to 4.
  model->setPick(LocalAITask::generate, std::nullopt);
  EXPECT_EQ(notices, 4);
  EXPECT_EQ(AgentPreferences::load(*defaults).localAIPicks,
            (std::map<std::string, std::string>{{"parse", "ollama_text:llama3"}}));
}

// Raw values must match exactly, letter case included.
TEST(LocalAITask, RawValuesTitlesAndSubtitles) {
  EXPECT_EQ(localai::localAITaskFromRawValue("vision"), LocalAITask::vision);
  EXPECT_EQ(localai::localAITaskFromRawValue("embed"), std::nullopt);
  EXPECT_EQ(localai::localAITaskFromRawValue("Vision"), std::nullopt);
  EXPECT_EQ(localai::title(LocalAITask::parse), "Parse");
  EXPECT_EQ(localai::subtitle(LocalAITask::vision), "Image / diagram understanding");
  EXPECT_EQ(localai::subtitle(LocalAITask::parse), "Structured extraction (scripts, lists)");
  EXPECT_EQ(localai::subtitle(LocalAITask::generate), "Free-form generation");
  // The stub snapshot has no providers, the time it was given, Ollama not running and all three
  // tasks.
  auto stub = localai::StubLocalAIProviders([] { return platform::Date(std::chrono::seconds(5)); }).snapshot();
  EXPECT_TRUE(stub.providers.empty());
  EXPECT_EQ(stub.probedAt, platform::Date(std::chrono::seconds(5)));
  EXPECT_FALSE(stub.ollamaRunning);
  EXPECT_EQ(stub.supportedTasks.size(), 3u);
}

}  // namespace
}  // namespace quorlin::app
