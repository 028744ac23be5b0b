/*
 * Tests the providers' request bodies and reply parsing, their refusals, Ollama probe parsing and
 * cancellation, and the clip-analyze helpers. Each Ollama and cloud provider pairs static builders
 * and parsers with a run that checks the call, builds the request, sends it through an injected
 * session and parses the reply. That split lets bodies and parsing be tested alone, and runs be
 * tested with fake sessions that count or record requests. failureOf turns a thrown AIError into a
 * value, so cases can compare errors with EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/ClipAnalyzeProbe.h"
#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"
#include "QuorlinAgent/localai/CloudFallbackProvider.h"
#include "QuorlinAgent/localai/OllamaProbe.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/localai/OllamaVisionProvider.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::localai {
namespace {

using platform::Json;

// Runs `body` and gives the AIError it threw, or nothing.
template <typename F>
std::optional<AIError> failureOf(F body) {
  // Only AIError is caught; any other exception propagates out of the test body.
  try {
    body();
  } catch (const AIError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(OllamaBodies, CarryModelPromptOptionsAndThinkOnlyForThinkingModels) {
  // think:false appears only when the last argument is true and is absent otherwise. Text bodies
  // use temperature 0.2 and vision bodies 0.1. num_predict is the token limit as given, 0
  // included, and stream is always false. A vision body always has one images entry holding the
  // encoded bytes, so empty bytes give one empty string rather than no array.
  struct Case {
    std::string body;
    Json expected;
  } cases[] = {
      {OllamaTextProvider::buildRequestBody("llama3", "hi", 64, false),
       {{"model", "llama3"},
        {"prompt", "hi"},
        {"stream", false},
        {"options", {{"num_predict", 64}, {"temperature", 0.2}}}}},
      {OllamaTextProvider::buildRequestBody("qwen3", "hi", 1, true),
       {{"model", "qwen3"},
        {"prompt", "hi"},
        {"stream", false},
        {"think", false},
        {"options", {{"num_predict", 1}, {"temperature", 0.2}}}}},
      {OllamaVisionProvider::buildRequestBody("llava", "what?", std::string("\x89PNG\0", 5), 1024, false),
       {{"model", "llava"},
        {"prompt", "what?"},
        {"stream", false},
        {"images", {"iVBORwA="}},
        {"options", {{"num_predict", 1024}, {"temperature", 0.1}}}}},
      {OllamaVisionProvider::buildRequestBody("qwen2.5vl", "", "", 0, true),
       {{"model", "qwen2.5vl"},
        {"prompt", ""},
        {"stream", false},
        {"think", false},
        {"images", {""}},
        {"options", {{"num_predict", 0}, {"temperature", 0.1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Bodies are compared as parsed JSON, so key order does not matter.
    EXPECT_EQ(Json::parse(c.body), c.expected);
  }
}

TEST(OllamaBodies, AnswersAreReadOrRefusedWithTheProvidersTexts) {
  struct Case {
    // Both Ollama parsers read a reply the same way and differ only in the prefix of the provider
    // id and of the error text. The response text is kept untrimmed. prompt_eval_count and
    // eval_count are kept only when they are integers, so 2.5 and "7" become absent rather than
    // failing, and the model comes from the caller. A non-string or missing response fails as a
    // missing field, while an array, truncated JSON or an empty body fails as not a JSON object.
    std::string body;
    std::optional<AIResult> text, vision;  // nothing: the decoding error below
    std::string problem;
  } cases[] = {
      {R"({"response":"  hi\n","prompt_eval_count":3,"eval_count":4})", AIResult{"  hi\n", "m", "ollama_text:m", 3, 4},
       AIResult{"  hi\n", "m", "ollama_vision:m", 3, 4}, ""},
      {R"({"response":"","eval_count":4})", AIResult{"", "m", "ollama_text:m", std::nullopt, 4},
       AIResult{"", "m", "ollama_vision:m", std::nullopt, 4}, ""},
      {R"({"response":"x","prompt_eval_count":2.5,"eval_count":"7"})",
       AIResult{"x", "m", "ollama_text:m", std::nullopt, std::nullopt},
       AIResult{"x", "m", "ollama_vision:m", std::nullopt, std::nullopt}, ""},
      {R"({"response":5})", std::nullopt, std::nullopt, "missing 'response' field"},
      {R"({"done":true})", std::nullopt, std::nullopt, "missing 'response' field"},
      {R"(["response"])", std::nullopt, std::nullopt, "body is not a JSON object"},
      {R"({"response":"trunc)", std::nullopt, std::nullopt, "body is not a JSON object"},
      {"", std::nullopt, std::nullopt, "body is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.text) {
      EXPECT_EQ(OllamaTextProvider::parseResponse(c.body, "m"), *c.text);
      EXPECT_EQ(OllamaVisionProvider::parseResponse(c.body, "m"), *c.vision);
    } else {
      EXPECT_EQ(failureOf([&] { OllamaTextProvider::parseResponse(c.body, "m"); }),
                AIError::decoding("ollama_text: " + c.problem));
      EXPECT_EQ(failureOf([&] { OllamaVisionProvider::parseResponse(c.body, "m"); }),
                AIError::decoding("ollama_vision: " + c.problem));
    }
  }
}

TEST(OllamaProviders, RefuseWhatTheyCannotServeBeforeSending) {
  // Counts sends so the test can show that every refusal happens before any request.
  int sent = 0;
  platform::SendFunction session = [&](const platform::HttpRequest&) {
    ++sent;
    return platform::HttpResponse{200, {}, R"({"response":"ok"})", ""};
  };
  OllamaTextProvider text("llama3", false, session, 11434, 120);
  OllamaVisionProvider vision("llava", false, session, 11434, 120);
  EXPECT_EQ(text.id(), "ollama_text:llama3");
  EXPECT_EQ(vision.id(), "ollama_vision:llava");
  // The text provider refuses embed and vision calls and the vision provider refuses text tasks,
  // each as unsupportedTask naming the call's task. A vision-task call built as text, without
  // image bytes, fails as a decoding error instead.
  EXPECT_EQ(failureOf([&] { text.run(AICall::embed("x")); }), AIError::unsupportedTask(AITask::embed));
  EXPECT_EQ(failureOf([&] { text.run(AICall::vision("x", "i", "image/png", 1)); }),
            AIError::unsupportedTask(AITask::vision));
  EXPECT_EQ(failureOf([&] { vision.run(AICall::text("x", AITask::parse, 1)); }),
            AIError::unsupportedTask(AITask::parse));
  EXPECT_EQ(failureOf([&] { vision.run(AICall::text("x", AITask::vision, 1)); }),
            AIError::decoding("ollama_vision: imageBytes required for vision call"));
  EXPECT_EQ(sent, 0);
  // The bytes must be present but may be empty, and no MIME type is needed, so this call is sent
  // and answered.
  EXPECT_EQ(vision.run(AICall{AITask::vision, "x", std::string(), std::nullopt, 1}).text, "ok");
  EXPECT_EQ(text.run(AICall::text("x", AITask::parse, 1)).providerID, "ollama_text:llama3");
  // Exactly the two accepted calls were sent.
  EXPECT_EQ(sent, 2);
}

TEST(OllamaProbeParsing, TagsListTheNamedModelsInOrder) {
  // Entries are kept in order only when name is a non-empty string. capabilities are kept only as
  // an array of strings, so a string or an array holding a number gives an empty set. The third
  // field is set by a non-empty remote_host or by a name ending in cloud after - or :, in any
  // case; an empty remote_host doesn't clear it.
  auto models = OllamaProbe::parseTagsResponse(R"({"models":[
      {"name":"llama3:8b","capabilities":["completion"]},
      {"model":"no-name"},
      {"name":""},
      {"name":5},
      {"name":"gpt-oss:120b-cloud","capabilities":"completion"},
      {"name":"remote","remote_host":"https://ollama.com:443"},
      {"name":"blank-host:cloud","remote_host":""},
      {"name":"mixed","capabilities":["vision",3]},
      {"name":"Kimi-K2:Cloud"}]})");
  EXPECT_EQ(models, (std::vector<OllamaModel>{{"llama3:8b", {"completion"}, false},
                                              {"gpt-oss:120b-cloud", {}, true},
                                              {"remote", {}, true},
                                              {"blank-host:cloud", {}, true},
                                              {"mixed", {}, false},
                                              {"Kimi-K2:Cloud", {}, true}}));
  EXPECT_TRUE(OllamaProbe::parseTagsResponse(R"({"models":[]})").empty());
  // A models value that is not an array, an entry that is not an object, a missing key or a
  // top-level array all fail as a missing models array. By contrast, an object entry with a bad
  // name is only skipped.
  for (const char* bad : {R"({"models":{}})", R"({"models":[1]})", R"({"other":[]})", R"([{"name":"x"}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failureOf([&] { OllamaProbe::parseTagsResponse(bad); }),
              AIError::decoding("ollama tags: missing models array"));
  }
  // Truncated JSON surfaces as a platform::Error rather than as an AIError.
  EXPECT_THROW(OllamaProbe::parseTagsResponse("{\"models\":["), platform::Error);
}

TEST(OllamaProbeRun, OnceTheTaskThatAskedIsCancelledNoModelIsAskedAbout) {
  // listAsked tells the test the probe has sent its model-list request. cancelled holds that
  // request open until the task has been cancelled, so the stop is requested before the probe
  // could ask about any model.
  std::promise<void> listAsked;
  std::promise<void> cancelled;
  std::atomic<int> shows{0};
  platform::SendFunction session = [&](const platform::HttpRequest& request) {
    if (request.url.ends_with("/api/show")) {
      ++shows;
      return platform::HttpResponse{200, {}, R"({"capabilities":["vision"]})", ""};
    }
    listAsked.set_value();
    cancelled.get_future().wait();
    return platform::HttpResponse{200, {}, R"({"models":[{"name":"a"},{"name":"b"},{"name":"c"}]})", ""};
  };
  platform::TaskPool pool(1);
  OllamaProbeResult result;
  // The lambda ignores its stop_token, so any cancellation the probe sees comes from the pool task
  // it runs in rather than from an argument.
  auto task = pool.spawnDetached([&](std::stop_token) { result = OllamaProbe::probe(session, 11434); });
  listAsked.get_future().wait();
  task.cancel();
  cancelled.set_value();
  task.wait();
  // After cancellation the probe still reports Ollama available with all three listed models, but
  // sends no /api/show request.
  EXPECT_TRUE(result.available);
  EXPECT_EQ(result.models.size(), 3u);
  EXPECT_EQ(shows, 0);

  // Not cancelled, every model is asked about.
  EXPECT_EQ(OllamaProbe::probe(
                [&](const platform::HttpRequest& request) {
                  if (request.url.ends_with("/api/show")) {
                    ++shows;
                    return platform::HttpResponse{200, {}, R"({"capabilities":["vision"]})", ""};
                  }
                  return platform::HttpResponse{200, {}, R"({"models":[{"name":"a"},{"name":"b"}]})", ""};
                },
                11434)
                .models,
            (std::vector<OllamaModel>{{"a", {"vision"}, false}, {"b", {"vision"}, false}}));
  EXPECT_EQ(shows, 2);
}

TEST(OllamaProbeParsing, ShowAnswersGiveANonEmptyListOfWordsOrNothing) {
  using Words = std::optional<std::set<std::string>>;
  // Only a non-empty array of strings yields a set. An empty or mixed array, a string, a missing
  // key, a top-level array and unparsable text all yield nothing rather than throwing.
  struct Case {
    const char* body;
    Words words;
  } cases[] = {{R"({"capabilities":["completion","vision"]})", std::set<std::string>{"completion", "vision"}},
               {R"({"capabilities":[]})", std::nullopt},
               {R"({"capabilities":["completion",1]})", std::nullopt},
               {R"({"capabilities":"completion"})", std::nullopt},
               {R"({"details":{}})", std::nullopt},
               {R"(["completion"])", std::nullopt},
               {"garbage", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OllamaProbe::parseShowCapabilities(c.body), c.words);
  }
}

TEST(CloudBodies, GenerateAndVisionBodiesAndTheSameRequestForParseAndGenerate) {
  // The generate body holds only prompt and maxTokens; the vision body adds the image as
  // imageBase64 plus its mimeType.
  EXPECT_EQ(Json::parse(CloudFallbackProvider::buildGenerateBody("p", 9)), (Json{{"prompt", "p"}, {"maxTokens", 9}}));
  EXPECT_EQ(Json::parse(CloudFallbackProvider::buildVisionBody("p", "abc", "image/png", 3)),
            (Json{{"prompt", "p"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"maxTokens", 3}}));
  std::vector<platform::HttpRequest> sent;
  // 120 here becomes the 120000 ms request timeout checked below.
  CloudFallbackProvider cloud([] { return std::optional<std::string>("tok"); }, "https://web.example",
                              [&](const platform::HttpRequest& request) {
                                sent.push_back(request);
                                return platform::HttpResponse{200, {}, R"({"text":"t"})", ""};
                              },
                              120);
  // parse and generate produce the same URL, body and headers: the generate endpoint under the
  // base URL, with the token sent as a bearer authorization header.
  cloud.run(AICall::text("same", AITask::parse, 5));
  cloud.run(AICall::text("same", AITask::generate, 5));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://web.example/api/agent/ai/generate");
  EXPECT_EQ(sent[0].url, sent[1].url);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(sent[0].headers, sent[1].headers);
  EXPECT_EQ(sent[0].headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                               {"authorization", "Bearer tok"}}));
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(120000));
}

TEST(CloudBodies, RepliesAreReadOrRefusedWithTheProvidersTexts) {
  struct Case {
    // text must be a string and is kept untrimmed; model falls back to unknown when absent or not
    // a string. usage must be an object: the prompt count comes from promptTokens, even beside a
    // string input_tokens, and the output count from output_tokens or completionTokens. A boolean
    // success false fails as a server error carrying error or unknown server error, even when text
    // is present. The string "false" is not a failure, so that reply fails for lacking text.
    const char* body;
    std::optional<AIResult> result;
    std::optional<AIError> error;
  } cases[] = {
      {R"({"success":true,"text":" t "})", AIResult{" t ", "unknown", "cloud_fallback", std::nullopt, std::nullopt},
       std::nullopt},
      {R"({"text":"t","model":"m","usage":{"promptTokens":5,"output_tokens":7}})",
       AIResult{"t", "m", "cloud_fallback", 5, 7}, std::nullopt},
      {R"({"text":"t","usage":{"input_tokens":"1","promptTokens":5,"completionTokens":8}})",
       AIResult{"t", "unknown", "cloud_fallback", 5, 8}, std::nullopt},
      {R"({"text":"t","model":3,"usage":[1]})", AIResult{"t", "unknown", "cloud_fallback", std::nullopt, std::nullopt},
       std::nullopt},
      {R"({"success":false})", std::nullopt,
       AIError::transport("cloud_fallback: server error \u2014 unknown server error")},
      {R"({"success":false,"error":"quota\nexceeded","text":"t"})", std::nullopt,
       AIError::transport("cloud_fallback: server error \u2014 quota\nexceeded")},
      {R"({"success":"false","model":"m"})", std::nullopt, AIError::decoding("cloud_fallback: missing 'text' field")},
      {R"({"text":null})", std::nullopt, AIError::decoding("cloud_fallback: missing 'text' field")},
      {R"(["text"])", std::nullopt, AIError::decoding("cloud_fallback: body is not a JSON object")},
      {R"(<html>)", std::nullopt, AIError::decoding("cloud_fallback: body is not a JSON object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.result) EXPECT_EQ(CloudFallbackProvider::parseResponse(c.body), *c.result);
    else EXPECT_EQ(failureOf([&] { CloudFallbackProvider::parseResponse(c.body); }), c.error);
  }
}

TEST(CloudProvider, EveryFailureHasItsText) {
  struct Case {
    // embed is refused without sending. A missing or empty token is reported before the vision
    // image check, as the vision call without image shows. A vision call needs both bytes and a
    // MIME type. Once a request is sent, a thrown transfer error keeps its message, and any status
    // other than 200, even 201 with a valid body, fails with just the status, leaving the 500
    // body's error unread.
    const char* name;
    std::optional<std::string> token;
    AICall call;
    std::function<platform::HttpResponse()> answer;
    AIError error;
    bool sends;
  } cases[] = {
      {"embed", "tok", AICall::embed("x"), nullptr, AIError::unsupportedTask(AITask::embed), false},
      {"no token before the image check", std::nullopt, AICall::text("x", AITask::vision, 1), nullptr,
       AIError::transport("cloud_fallback: missing auth token (not signed in)"), false},
      {"empty token", std::string(), AICall::text("x", AITask::generate, 1), nullptr,
       AIError::transport("cloud_fallback: missing auth token (not signed in)"), false},
      {"vision without type", "tok", AICall{AITask::vision, "x", std::string(), std::nullopt, 1}, nullptr,
       AIError::decoding("cloud_fallback: imageBytes + imageMimeType required for vision call"), false},
      {"loading error", "tok", AICall::text("x", AITask::generate, 1),
       []() -> platform::HttpResponse {
         throw platform::Error(platform::kHttpErrorDomain, 7, "the request failed: Couldn't connect");
       },
       AIError::transport("cloud_fallback: the request failed: Couldn't connect"), true},
      {"201", "tok", AICall::text("x", AITask::generate, 1),
       [] {
         return platform::HttpResponse{201, {}, R"({"text":"t"})", ""};
       },
       AIError::transport("cloud_fallback: HTTP 201"), true},
      {"500 body unread", "tok", AICall::vision("x", "", "image/png", 1),
       [] {
         return platform::HttpResponse{500, {}, R"({"error":"x"})", ""};
       },
       AIError::transport("cloud_fallback: HTTP 500"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sent = 0;
    // The URL is never contacted; the session counts sends and plays the case's answer.
    CloudFallbackProvider cloud([&] { return c.token; }, "http://127.0.0.1:9",
                                [&](const platform::HttpRequest&) {
                                  ++sent;
                                  return c.answer();
                                },
                                1);
    EXPECT_EQ(failureOf([&] { cloud.run(c.call); }), c.error);
    EXPECT_EQ(sent, c.sends ? 1 : 0);
  }
}

TEST(ClipAnalyze, ExtensionsAndTheLookupPath) {
  // The MIME type is lowercased and matched exactly: png, gif and webp keep their own extension.
  // Everything else gives jpg, including jpeg, heic, no type and a type with a trailing space.
  struct Case {
    std::optional<std::string> type;
    const char* extension;
  } cases[] = {{"image/png", "png"},  {"IMAGE/PNG", "png"},  {"image/gif", "gif"},  {"image/webp", "webp"},
               {"image/jpeg", "jpg"}, {"image/heic", "jpg"}, {std::nullopt, "jpg"}, {"image/png ", "jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("none"));
    EXPECT_EQ(ClipAnalyzeVisionProvider::fileExtension(c.type), c.extension);
  }
  // The lookup path always starts with /usr/local/bin, /opt/homebrew/bin and the home directory's
  // .local/bin. It then appends the given PATH with empty entries dropped, keeping duplicates in
  // order.
  EXPECT_EQ(ClipAnalyzeProbe::lookupPath(std::nullopt, "/home/u"),
            "/usr/local/bin:/opt/homebrew/bin:/home/u/.local/bin");
  EXPECT_EQ(ClipAnalyzeProbe::lookupPath("/usr/bin::/bin:/usr/bin:", "/h"),
            "/usr/local/bin:/opt/homebrew/bin:/h/.local/bin:/usr/bin:/bin:/usr/bin");
}

}  // namespace
}  // namespace quorlin::localai

namespace quorlin::localai {
namespace {

TEST(ClipAnalyze, RefusalsBeforeTheRunAndALaunchFailure) {
  // No binary exists at this path, so a call that passes the checks fails at launch.
  ClipAnalyzeVisionProvider missing("/nonexistent/clip-analyze", "ollama", 5);
  EXPECT_EQ(missing.id(), "clip_analyze_vision");
  struct Case {
    // Parse and embed are refused as unsupported, and a vision-task call without bytes as a
    // decoding error, all before launch. A proper vision call reaches the launch, which fails with
    // the path followed by the system's no-such-file text.
    AICall call;
    AIError error;
  } cases[] = {
      {AICall::text("x", AITask::parse, 1), AIError::unsupportedTask(AITask::parse)},
      {AICall::embed("x"), AIError::unsupportedTask(AITask::embed)},
      {AICall::text("x", AITask::vision, 1), AIError::decoding("clip_analyze_vision: imageBytes required")},
      {AICall::vision("x", "img", "image/png", 1),
       AIError::transport("clip_analyze_vision: launch failed: cannot start /nonexistent/clip-analyze: No such file or "
                          "directory")},
  };
  for (const auto& c : cases) {
    // Each case is traced by its expected error's textualForm.
    SCOPED_TRACE(c.error.textualForm());
    try {
      missing.run(c.call);
      ADD_FAILURE() << "no error";
    } catch (const AIError& error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace quorlin::localai
