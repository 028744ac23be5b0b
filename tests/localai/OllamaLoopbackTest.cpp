/*
 * Tests the helpers that keep Ollama traffic on this machine: a URL guard for a given port,
 * builders for the loopback address, extraction of an error text from a reply body, mapping of
 * transfer failures to short phrases, and generate. generate posts a JSON body to /api/generate
 * through an injected session. Its failures carry the same texts errorSuffix and describe produce,
 * prefixed with the caller's label.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::localai {
namespace {

TEST(OllamaLoopback, GuardPassesOnlyThisMachinesServer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:11434/api/generate", true},
      {"http://localhost:11434/api/tags", true},
      {"http://LOCALHOST:11434/", true},
      {"HTTP://127.0.0.1:11434/api/show", true},
      {"http://[::1]:11434/api/show", true},
      {"https://127.0.0.1:11434/api/generate", false},
      {"http://127.0.0.1/api/generate", false},
      {"http://127.0.0.1:11435/api/generate", false},
      {"http://127.0.0.1:011434/api/generate", true},
      {"http://user@127.0.0.1:11434/api/generate", false},
      {"http://user:pw@127.0.0.1:11434/api/generate", false},
      {"http://127.0.0.2:11434/api/generate", false},
      {"http://0.0.0.0:11434/api/generate", false},
      {"http://[::2]:11434/", false},
      {"http://example.com:11434/", false},
      {"http://127.0.0.1:11434.evil.example/", false},
      {"ftp://127.0.0.1:11434/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OllamaLoopback::isAllowed(c.url, 11434), c.allowed);
  }
}

TEST(OllamaLoopback, AddressFollowsTheConfiguredPort) {
  EXPECT_EQ(OllamaLoopback::origin(11434), "http://127.0.0.1:11434");
  EXPECT_EQ(OllamaLoopback::url(11434, "api/tags"), OllamaLoopback::url(11434, "/api/tags"));
  EXPECT_EQ(OllamaLoopback::url(11434, "/api/tags"), "http://127.0.0.1:11434/api/tags");
  EXPECT_EQ(OllamaLoopback::url(23456, "/api/show"), "http://127.0.0.1:23456/api/show");
  EXPECT_TRUE(OllamaLoopback::isAllowed("http://127.0.0.1:23456/api/show", 23456));
  // The guard follows its port argument, so 11434 is refused once another port is configured.
  EXPECT_FALSE(OllamaLoopback::isAllowed("http://127.0.0.1:11434/api/show", 23456));
}

TEST(OllamaLoopback, ErrorSuffixCarriesOnlyANonEmptyErrorText) {
  // errorSuffix gives a comma, a space and the text only when the body is a JSON object whose
  // error is a non-empty string. An empty, non-string or missing error, an array, non-JSON text
  // and an empty body all give an empty string, never an exception.
  struct Case {
    const char* body;
    const char* suffix;
  } cases[] = {{R"({"error":"model 'x' not found"})", ", model 'x' not found"},
               {R"({"error":""})", ""},
               {R"({"error":5})", ""},
               {R"({"other":"x"})", ""},
               {R"(["error"])", ""},
               {"not json", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OllamaLoopback::errorSuffix(c.body), c.suffix);
  }
}

TEST(OllamaLoopback, DescribeSortsTransferFailuresIntoThreeGroups) {
  // In the HTTP error domain, the connect, resolve, receive and empty-reply codes all read as
  // Ollama not running, and a timeout reads as too slow; any other code keeps its own message. An
  // error from another domain keeps its message even with a connect code, so the domain is checked
  // before the code. A non-platform exception gives its what() text.
  struct Case {
    std::exception_ptr error;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(platform::Error(platform::kHttpErrorDomain, CURLE_COULDNT_CONNECT, "x")),
       "Ollama isn't running on this Mac"},
      {std::make_exception_ptr(platform::Error(platform::kHttpErrorDomain, CURLE_COULDNT_RESOLVE_HOST, "x")),
       "Ollama isn't running on this Mac"},
      {std::make_exception_ptr(platform::Error(platform::kHttpErrorDomain, CURLE_RECV_ERROR, "x")),
       "Ollama isn't running on this Mac"},
      {std::make_exception_ptr(platform::Error(platform::kHttpErrorDomain, CURLE_GOT_NOTHING, "x")),
       "Ollama isn't running on this Mac"},
      {std::make_exception_ptr(platform::Error(platform::kHttpErrorDomain, CURLE_OPERATION_TIMEDOUT, "x")),
       "Ollama took too long to answer"},
      {std::make_exception_ptr(
           platform::Error(platform::kHttpErrorDomain, CURLE_SSL_CONNECT_ERROR, "the request failed: SSL")),
       "the request failed: SSL"},
      {std::make_exception_ptr(platform::Error("Other", CURLE_COULDNT_CONNECT, "elsewhere")), "elsewhere"},
      {std::make_exception_ptr(std::runtime_error("plain")), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OllamaLoopback::describe(c.error), c.text);
  }
}

TEST(OllamaLoopback, GenerateTurnsAnswersIntoBodiesOrTransportErrors) {
  struct Case {
    const char* name;
    std::function<platform::HttpResponse()> answer;
    std::optional<AIError> error;
  } cases[] = {
      {"200",
       [] {
         return platform::HttpResponse{200, {}, "{\"response\":\"x\"}", ""};
       },
       std::nullopt},
      {"404 with error",
       [] {
         return platform::HttpResponse{404, {}, R"({"error":"model 'm' not found"})", ""};
       },
       AIError::transport("ollama_text: HTTP 404, model 'm' not found")},
      {"404 not JSON",
       [] {
         return platform::HttpResponse{404, {}, "Not Found", ""};
       },
       AIError::transport("ollama_text: HTTP 404")},
      {"redirect",
       [] {
         // A 301 is reported like any other non-200 status; its location header plays no part in
         // the error text.
         return platform::HttpResponse{301, {{"location", "http://evil.example/"}}, "", ""};
       },
       AIError::transport("ollama_text: HTTP 301")},
      {"refused",
       []() -> platform::HttpResponse {
         // describe's phrase replaces the thrown message refused.
         throw platform::Error(platform::kHttpErrorDomain, CURLE_COULDNT_CONNECT, "refused");
       },
       AIError::transport("ollama_text: Ollama isn't running on this Mac")},
      {"too large",
       []() -> platform::HttpResponse {
         // The response-too-large code is not one of the connection codes, so its own message is
         // kept.
         throw platform::Error(platform::kHttpErrorDomain, platform::kHttpResponseTooLarge, "too big");
       },
       AIError::transport("ollama_text: too big")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sent is fresh per case and the checks after the try run for every case, so the request must
    // be built the same way whatever the answer.
    platform::HttpRequest sent;
    auto session = [&](const platform::HttpRequest& request) {
      sent = request;
      return c.answer();
    };
    try {
      // 2.5 becomes the 2500 ms request timeout checked below.
      auto body = OllamaLoopback::generate("{\"a\":1}", "ollama_text", session, 11434, 2.5);
      EXPECT_FALSE(c.error.has_value());
      // On 200 the body comes back verbatim, without being parsed.
      EXPECT_EQ(body, "{\"response\":\"x\"}");
    } catch (const AIError& error) {
      ASSERT_TRUE(c.error.has_value()) << error.what();
      EXPECT_EQ(error, *c.error);
    }
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "http://127.0.0.1:11434/api/generate");
    EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
    EXPECT_EQ(sent.body, "{\"a\":1}");
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(2500));
  }
}

}  // namespace
}  // namespace quorlin::localai
