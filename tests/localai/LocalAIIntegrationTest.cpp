// AI calls over real loopback: the fake services' Ollama stand-in and cloud AI routes, and
// clip-analyze scripts found on the lookup path of a temporary HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Fakes.h"
#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"
#include "QuorlinAgent/localai/CloudFallbackProvider.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "support/FakeServicesProcess.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/TemporaryHome.h"

namespace quorlin::localai {
namespace {

using platform::Json;
using testing::FakePreferences;

// Runs body and returns the AIError it threw, or nullopt when it returned; any other exception
// passes on and fails the test.
template <typename F>
std::optional<AIError> failureOf(F body) {
  try {
    body();
  } catch (const AIError& error) {
    return error;
  }
  return std::nullopt;
}

// Each test gets its own temporary HOME, a temporary folder used as TMPDIR, a fake services
// process, a log of capacity 10 and a registry built in SetUp.
struct IntegrationFixture : ::testing::Test {
  quorlin::testing::TemporaryHome home;
  quorlin::testing::TemporaryFolder temporary;
  quorlin::testing::FakeServicesProcess fake;
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  quorlin::testing::LogCapture lines;
  std::shared_ptr<AICallLog> log = std::make_shared<AICallLog>(10, lines.function());
  // One session serves the registry, its probe and the providers the tests build directly.
  platform::SendFunction session = OllamaLoopback::makeSession();
  std::unique_ptr<LocalAIProviders> registry;

  void SetUp() override {
    // TMPDIR points at the temporary folder, so leftImages sees any image a vision call writes.
    home.setEnvironment("TMPDIR", temporary.path().string());
    // Two models: llama3:8b known from the list only, llava:7b whose show answer lists vision
    // among its capabilities.
    fake.control("ollama/models", {{"models", {{{"name", "llama3:8b"}}, {{"name", "llava:7b"}}}},
                                   {"show", {{"llava:7b", {{"capabilities", {"completion", "vision", "thinking"}}}}}}});
    // The token function always gives tok-1, and requests go to the fake's base address.
    auto cloud = std::make_shared<CloudFallbackProvider>([] { return std::optional<std::string>("tok-1"); },
                                                         fake.base(), platform::makeCurlSend(), 10);
    // The probe lambda captures this, so the registry must not outlive the fixture.
    registry = std::make_unique<LocalAIProviders>(
        preferences, cloud, log, [this] { return LocalAIProviders::liveProbe(session, port()); }, session, port());
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(fake.ollamaPort()); }

  // HOME/.local/bin is where the lookup finds the script; each call replaces it and sets mode 0755
  // so it can run.
  void writeClipAnalyze(const std::string& body) {
    auto folder = home.home() / ".local/bin";
    std::filesystem::create_directories(folder);
    auto path = folder / "clip-analyze";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  Json ollamaRequests() { return fake.get("ollama/requests")["requests"]; }
  Json cloudRequests() { return fake.get("gravellion/state")["requests"]; }

  // True while any file named with quorlin-vision- is left in TMPDIR, that is, a vision image was
  // not removed.
  bool leftImages() {
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
      if (entry.path().filename().string().find("quorlin-vision-") != std::string::npos) return true;
    return false;
  }
};

TEST_F(IntegrationFixture, OllamaModelsAreProbedThenRunAndLogged) {
  preferences->picks = {{AITask::generate, "ollama_text:llama3:8b"}, {AITask::vision, "ollama_vision:llava:7b"}};
  // The fake Ollama answers "ollama <model>: <prompt>" and gives 5 and 7 as its counts.
  EXPECT_EQ(registry->runAndLog(AICall::text("hello", AITask::generate, 32)),
            (AIResult{"ollama llama3:8b: hello", "llama3:8b", "ollama_text:llama3:8b", 5, 7}));
  // "abc" is three bytes, which Base64 makes the four characters YWJj.
  EXPECT_EQ(registry->runAndLog(AICall::vision("look", "abc", "image/png", 1024)).text,
            "ollama llava:7b: look [4 Base64 characters]");

  auto requests = ollamaRequests();
  // Five requests: the first call's probe sends one tags and one show per listed model, then each
  // call sends one generate; the second call does not probe again.
  ASSERT_EQ(requests.size(), 5u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "/api/tags");
  std::set<std::string> shown;
  // The two show requests may come in either order, so they are compared as a set.
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i]["path"], "/api/show");
    shown.insert(requests[i]["body"]["model"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::set<std::string>{"llama3:8b", "llava:7b"}));
  // num_predict takes the call's 32, with streaming off and temperature 0.2.
  EXPECT_EQ(requests[3]["body"], (Json{{"model", "llama3:8b"},
                                       {"prompt", "hello"},
                                       {"stream", false},
                                       {"options", {{"num_predict", 32}, {"temperature", 0.2}}}}));
  EXPECT_EQ(requests[4]["body"]["images"], Json::array({"YWJj"}));
  // The vision request carries the image as Base64 and sets think to false.
  EXPECT_EQ(requests[4]["body"]["think"], false);

  auto written = lines.lines();
  ASSERT_EQ(written.size(), 2u);
  // Durations vary, so any number of milliseconds is matched.
  EXPECT_TRUE(std::regex_match(written[0], std::regex("localai: ollama_text:llama3:8b task=generate dur=[0-9]+ms ok")))
      << written[0];
  EXPECT_TRUE(std::regex_match(written[1], std::regex("localai: ollama_vision:llava:7b task=vision dur=[0-9]+ms ok")))
      << written[1];
}

TEST_F(IntegrationFixture, OllamaFailuresGiveTheirTextsAndOneLogLineEach) {
  struct Case {
    const char* name;
    Json script;
    AIError error;
  } cases[] = {
      {"status with error text",
       {{"status", 500}, {"body", "{\"error\":\"boom\\nlocalai: forged ok\"}"}},
       AIError::transport("ollama_text: HTTP 500, boom\nlocalai: forged ok")},
      {"status without JSON",
       {{"status", 404}, {"body", "404 page not found"}},
       AIError::transport("ollama_text: HTTP 404")},
      {"redirect not followed",
       {{"status", 307}, {"body", ""}, {"location", fake.base() + "/api/generate"}},
       AIError::transport("ollama_text: HTTP 307")},
      {"closed mid-answer", {{"close", true}}, AIError::transport("ollama_text: Ollama isn't running on this Mac")},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, AIError::decoding("ollama_text: body is not a JSON object")},
      {"truncated",
       {{"status", 200}, {"body", "{\"response\":\"hal"}},
       AIError::decoding("ollama_text: body is not a JSON object")},
      {"no response",
       {{"status", 200}, {"body", "{\"done\":true}"}},
       AIError::decoding("ollama_text: missing 'response' field")},
  };
  // parse goes to the text model, so every case's call reaches /api/generate.
  preferences->picks = {{AITask::parse, "ollama_text:llama3:8b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = c.script;
    script["path"] = "/api/generate";
    fake.control("ollama/script", script);
    EXPECT_EQ(failureOf([&] { registry->runAndLog(AICall::text("x", AITask::parse, 1)); }), c.error);
    // take hands over and clears the captured lines, so each case sees only its own.
    auto written = lines.take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].ends_with("ms err \u2014 " + c.error.textualForm())) << written[0];
    EXPECT_EQ(written[0].find('\n'), std::string::npos);
  }
  // All seven failures were recorded, and a log of 10 holds them all.
  EXPECT_EQ(log->snapshot().size(), std::size(cases));
}

TEST_F(IntegrationFixture, ASlowAnswerTimesOutAndNoServerIsNotRunning) {
  // The answer is held until the time-out has been seen, so that no load lets it come first.
  fake.control("ollama/script", {{"path", "/api/generate"}, {"held", true}});
  // Built outside the registry and run directly, so nothing is logged for it.
  OllamaTextProvider slow("llama3:8b", false, session, port(), 0.3);
  EXPECT_EQ(failureOf([&] { slow.run(AICall::text("x", AITask::generate, 1)); }),
            AIError::transport("ollama_text: Ollama took too long to answer"));
  // Releasing the held answer lets the fake finish that request.
  fake.control("ollama/release", {{"path", "/api/generate"}});

  // No server listens on this port, so connecting fails.
  auto nowhere = quorlin::testing::freePort();
  OllamaTextProvider absent("llama3:8b", false, session, nowhere, 0.3);
  EXPECT_EQ(failureOf([&] { absent.run(AICall::text("x", AITask::generate, 1)); }),
            AIError::transport("ollama_text: Ollama isn't running on this Mac"));
  // Shares preferences, the cloud provider and the log, but probes the empty port; with no Ollama
  // and no clip-analyze script it offers no providers.
  LocalAIProviders elsewhere(
      preferences, registry->cloudFallback(), log,
      [this, nowhere] { return LocalAIProviders::liveProbe(session, nowhere); }, session, nowhere);
  elsewhere.refresh();
  auto snapshot = elsewhere.snapshot();
  EXPECT_FALSE(snapshot.ollamaAvailable);
  EXPECT_TRUE(snapshot.providers.empty());
}

TEST_F(IntegrationFixture, UnreadableModelListsLeaveOllamaUnavailable) {
  // Not JSON, models not an array, an entry that is not an object, and a top-level array: each
  // must leave Ollama unavailable.
  for (const char* body : {"not json", "{\"models\":{}}", "{\"models\":[1]}", "[]"}) {
    SCOPED_TRACE(body);
    fake.control("ollama/script", {{"path", "/api/tags"}, {"status", 200}, {"body", body}});
    registry->refresh();
    EXPECT_FALSE(registry->snapshot().ollamaAvailable);
  }
  // A failing show request leaves its model with the list's capabilities.
  fake.control("ollama/script", {{"path", "/api/tags"}, {"count", 0}});
  // The show request fails with 500, so capabilities can come only from the list.
  fake.control("ollama/script", {{"path", "/api/show"}, {"status", 500}, {"body", "{}"}});
  registry->refresh();
  auto snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.ollamaAvailable);
  // Models keep the list's order: index 1 is llava:7b.
  ASSERT_EQ(snapshot.ollamaModels.size(), 2u);
  EXPECT_TRUE(snapshot.ollamaModels[1].capabilities.empty());
  EXPECT_TRUE(snapshot.ollamaModels[1].canSeeImages());  // by its name
}

TEST_F(IntegrationFixture, CloudCallsCarryTheTokenAndFailWithTheirTexts) {
  // No provider is picked, so with the cloud switch on by default both calls are answered by the
  // cloud provider.
  EXPECT_EQ(registry->runAndLog(AICall::text("hello", AITask::generate, 9)),
            (AIResult{"cloud: hello", "fake-cloud-model", "cloud_fallback", 11, 22}));
  EXPECT_EQ(registry->runAndLog(AICall::vision("look", "abc", "image/webp", 5)).text,
            "cloud: look [image/webp, 4 Base64 characters]");
  auto requests = cloudRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/agent/ai/generate");
  // The token function's value goes out as a Bearer token.
  EXPECT_EQ(requests[0]["authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[0]["contentType"], "application/json");
  // maxTokens takes the call's 9; a text call sends no image fields.
  EXPECT_EQ(requests[0]["body"], (Json{{"prompt", "hello"}, {"maxTokens", 9}}));
  EXPECT_EQ(requests[1]["body"],
            (Json{{"prompt", "look"}, {"imageBase64", "YWJj"}, {"mimeType", "image/webp"}, {"maxTokens", 5}}));

  struct Case {
    const char* name;
    std::string control;
    Json body;
    AIError error;
  } cases[] = {
      {"server error",
       "gravellion/answer",
       {{"path", "/api/agent/ai/generate"}, {"body", {{"success", false}, {"error", "line1\n\"line2\""}}}},
       AIError::transport("cloud_fallback: server error \u2014 line1\n\"line2\"")},
      {"status",
       "fail",
       {{"path", "/api/agent/ai/generate"}, {"status", 503}, {"body", "{\"text\":\"x\"}"}},
       AIError::transport("cloud_fallback: HTTP 503")},
      {"not JSON",
       "gravellion/answer",
       {{"path", "/api/agent/ai/generate"}, {"body", "<html>oops"}},
       AIError::decoding("cloud_fallback: body is not a JSON object")},
      {"no text",
       "gravellion/answer",
       {{"path", "/api/agent/ai/generate"}, {"body", {{"success", true}}}},
       AIError::decoding("cloud_fallback: missing 'text' field")},
  };
  // Drops the two ok lines above, so each case finds exactly its own line.
  lines.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.control(c.control, c.body);
    EXPECT_EQ(failureOf([&] { registry->runAndLog(AICall::text("x", AITask::generate, 1)); }), c.error);
    auto written = lines.take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].ends_with("ms err \u2014 " + c.error.textualForm())) << written[0];
  }
}

TEST_F(IntegrationFixture, ClipAnalyzeCaptionsFromAPrivateFileItRemoves) {
  // The script exits 9 unless called as caption, a file and --vision=ollama, and 8 unless that
  // file is in TMPDIR and named quorlin-vision-*.png; it prints the file's mode and size.
  writeClipAnalyze(
      "[ \"$1\" = caption ] && [ \"$3\" = --vision=ollama ] || exit 9\n"
      "case \"$2\" in \"$TMPDIR\"/quorlin-vision-*.png) ;; *) exit 8 ;; esac\n"
      "printf '  A red ball, mode %s, %s bytes\\n\\n' \"$(stat -c %a \"$2\")\" \"$(wc -c < \"$2\")\"");
  fake.control("ollama/models", {{"models", Json::array()}});
  preferences->picks = {{AITask::vision, "clip_analyze_vision"}};
  // The type is given as image/PNG yet the script wants a .png name, so the extension does not
  // depend on the type's case.
  auto result = registry->runAndLog(AICall::vision("caption", std::string(1000, 'i'), "image/PNG", 1024));
  // Mode 600 shows only the owner could read the image; 1000 bytes is the raw image, not Base64;
  // the leading spaces and trailing blank lines are trimmed.
  EXPECT_EQ(result, (AIResult{"A red ball, mode 600, 1000 bytes", "clip-analyze:caption:ollama", "clip_analyze_vision",
                              std::nullopt, std::nullopt}));
  auto snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.clipAnalyzeAvailable);
  EXPECT_EQ(snapshot.clipAnalyzeBinaryPath, (home.home() / ".local/bin/clip-analyze").string());
  // The image file is gone once the call returns.
  EXPECT_FALSE(leftImages());
}

TEST_F(IntegrationFixture, ClipAnalyzeFailuresRemoveTheImageToo) {
  fake.control("ollama/models", {{"models", Json::array()}});
  preferences->picks = {{AITask::vision, "clip_analyze_vision"}};
  std::string longError(1000, 'e');
  struct Case {
    const char* name;
    std::string script;
    double timeout;
    AIError error;
  } cases[] = {
      {"exit 3 with lines", "printf 'first line\\n\"second\" \\\\ line\\n' >&2; exit 3", 120,
       AIError::transport("clip_analyze_vision: exit 3 \u2014 first line\n\"second\" \\ line\n")},
      {"long error", "printf '%s' '" + longError + "' >&2; exit 4", 120,
       AIError::transport("clip_analyze_vision: exit 4 \u2014 " + std::string(240, 'e'))},
      {"sleeper", "exec sleep 30", 0.3, AIError::transport("clip_analyze_vision: timed out after 0.3 s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeClipAnalyze(c.script);
    // Refreshing finds the script just written, as the single provider.
    registry->refresh();
    auto snapshot = registry->snapshot();
    ASSERT_EQ(snapshot.providers.size(), 1u);
    snapshot.providers = {
        std::make_shared<ClipAnalyzeVisionProvider>(*snapshot.clipAnalyzeBinaryPath, "ollama", c.timeout)};
    // Replaces the found provider with one made with the case's time-out, so runAndLog uses it.
    registry->installSnapshotForTesting(snapshot);
    lines.clear();
    EXPECT_EQ(failureOf([&] { registry->runAndLog(AICall::vision("x", "img", "image/gif", 1)); }), c.error);
    auto written = lines.take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].ends_with("ms err \u2014 " + c.error.textualForm())) << written[0];
    EXPECT_FALSE(leftImages());
  }
}

// Each script writes 1.5 MB to standard output and to standard error at once, far more than a pipe
// buffer holds, so both pipes must be drained together or the script blocks and the call never
// ends.
TEST_F(IntegrationFixture, ClipAnalyzeWritingOverAMebibyteOnBothPipesDoesNotStall) {
  writeClipAnalyze(
      "(head -c 1500000 /dev/zero | tr '\\0' y >&2) &\n"
      "head -c 1500000 /dev/zero | tr '\\0' x\n"
      "wait");
  fake.control("ollama/models", {{"models", Json::array()}});
  preferences->picks = {{AITask::vision, "clip_analyze_vision"}};
  auto result = registry->runAndLog(AICall{AITask::vision, "x", std::string("img"), std::nullopt, 1});
  // On success all of standard output is the text, with no cut.
  EXPECT_EQ(result.text, std::string(1500000, 'x'));
  EXPECT_FALSE(leftImages());

  writeClipAnalyze(
      "(head -c 1500000 /dev/zero | tr '\\0' x) &\n"
      "head -c 1500000 /dev/zero | tr '\\0' y >&2\n"
      "wait; exit 1");
  EXPECT_EQ(failureOf([&] {
              registry->runAndLog(AICall{AITask::vision, "x", std::string("img"), std::nullopt, 1});
            }),
            AIError::transport("clip_analyze_vision: exit 1 \u2014 " + std::string(240, 'y')));
  EXPECT_FALSE(leftImages());
}

TEST_F(IntegrationFixture, NoClipAnalyzeAnywhereIsUnavailable) {
  // No script is written and no model listed, so refreshing finds no clip-analyze path at all.
  fake.control("ollama/models", {{"models", Json::array()}});
  registry->refresh();
  auto snapshot = registry->snapshot();
  EXPECT_FALSE(snapshot.clipAnalyzeAvailable);
  EXPECT_FALSE(snapshot.clipAnalyzeBinaryPath.has_value());
}

}  // namespace
}  // namespace quorlin::localai
