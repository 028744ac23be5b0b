/*
 * Tests RenderHTTPRoutes, the HTTP face of AgentRenderJobs. call() passes a request through a
 * route the way the server does: the head is judged by refusalOfHead with no body, and only if
 * nothing is refused is the full request given to answer. Fixture pairs real jobs with a renderer
 * that returns "clip of " plus the input at once, or throws for a failing input. The tests cover
 * the route table and its CORS headers, the refusals the server hands back for the route to word,
 * the path from submission through status and file to a cache hit, and a full queue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/render/RenderHTTPRoutes.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

// An origin the routes accept and echo in Access-Control-Allow-Origin, and one they do not.
constexpr const char* kAllowed = "https://lumtara.quorlin.com";
constexpr const char* kEvil = "https://evil.example";
// The four fields a submission needs; the renderer gets input as JSON text, so the clip reads clip
// of {"frames":3}.
const std::string kSubmission = R"({"shotId":"s","camId":"c","contentHash":"h","input":{"frames":3}})";

// A reply as the route gave it, its headers by name.
struct Reply {
  int status = 0;
  // Kept by name in a map, so comparisons ignore header order.
  Headers headers;
  std::string body;
};

// The request through the route as the server hands it over: its head judged first, then, when
// that passes, the whole request answered.
Reply call(net::HTTPRoute& route, const std::string& method, const std::string& path, const Headers& headers,
           const std::string& body) {
  // The body is left empty while the head is judged and added only after it passes.
  net::HTTPRequest request{method, path, headers, {}};
  auto response = route.refusalOfHead(request);
  if (!response) {
    request.body = body;
    response = route.answer(request);
  }
  Reply reply{response->status, {}, response->body};
  for (const auto& [name, value] : response->headers) reply.headers[name] = value;
  if (response->file) {
    // A clip comes as its open file: what the server would send is read from it here.
    reply.body.resize(static_cast<std::size_t>(response->file->length));
    EXPECT_EQ(::pread(response->file->file.get(), reply.body.data(), reply.body.size(), 0),
              static_cast<ssize_t>(reply.body.size()));
  }
  return reply;
}

struct Fixture {
  testing::TemporaryFolder folder;
  bool cacheOn = true;
  std::shared_ptr<AgentRenderJobs> jobs;
  RenderHTTPRoutes routes;

  // The renderer finishes at once and ignores progress; the routes read the same cacheOn, so the
  // ping reports the switch.
  explicit Fixture(RenderQueueLimits limits = {})
      : jobs(AgentRenderJobs::create(
            RenderCache(folder / "renders", RenderCache::defaultMaxBytes, [this] { return cacheOn; }),
            [](const std::string& input, const RenderProgressFunction&) {
              if (input == R"({"fail":true})") throw std::runtime_error("boom");
              return RenderOutput{"clip of " + input, "video/webm"};
            },
            folder / "tmp", limits)),
        routes(jobs, [this] { return cacheOn; }) {}

  Reply call(const std::string& method, const std::string& path, const Headers& headers = {},
             const std::string& body = {}) {
    return render::call(routes, method, path, headers, body);
  }
  // Posts the body and polls the job's status until it is done or failed, then gives its id.
  std::string submitAndFinish(const std::string& body = kSubmission) {
    auto reply = call("POST", "/render/jobs", {}, body);
    std::string id = platform::readJson(reply.body)["jobId"];
    testing::eventually([&] {
      auto state = platform::readJson(call("GET", "/render/jobs/" + id).body)["state"];
      return state == "done" || state == "failed";
    });
    return id;
  }
};

// The header every JSON reply carries.
const Headers kJSON{{"Content-Type", "application/json"}};

struct RouteCase {
  const char* name;
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  int status;
  std::string replyBody;  // exact, unless empty
  Headers replyHeaders;
};

// A query, a trailing slash or a doubled slash does not change the route, and OPTIONS gets 204
// anywhere under /render. A foreign origin gets its GET or preflight answered, but with no
// Allow-Origin; its POST is refused, even as text/plain. Methods are matched case by case and HEAD
// is unknown.
TEST(RenderHTTPRoutesTest, RouteTable) {
  const std::string notFound = R"({"error":"not found"})";
  const Headers preflight{{"Access-Control-Allow-Headers", "content-type"},
                          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}};
  Headers preflightAllowed = preflight;
  preflightAllowed["Access-Control-Allow-Origin"] = kAllowed;
  Headers jsonAllowed = kJSON;
  jsonAllowed["Access-Control-Allow-Origin"] = kAllowed;
  // Keys come out in alphabetical order here and in every expected body below.
  const std::string ping = R"({"api":1,"cache":true,"ok":true})";
  const RouteCase cases[] = {
      {"ping", "GET", "/render/ping", {}, "", 200, ping, kJSON},
      {"ping from an allowed origin", "GET", "/render/ping", {{"origin", kAllowed}}, "", 200, ping, jsonAllowed},
      {"ping from another origin", "GET", "/render/ping", {{"origin", kEvil}}, "", 200, ping, kJSON},
      {"ping with a query", "GET", "/render/ping?x=1", {}, "", 200, ping, kJSON},
      {"ping with a trailing slash", "GET", "/render/ping/", {}, "", 200, ping, kJSON},
      {"ping with doubled slashes", "GET", "/render//ping", {}, "", 200, ping, kJSON},
      {"preflight anywhere", "OPTIONS", "/render/nothing/here", {{"origin", kAllowed}}, "", 204, "", preflightAllowed},
      {"preflight from another origin", "OPTIONS", "/render/jobs", {{"origin", kEvil}}, "", 204, "", preflight},
      {"render alone", "GET", "/render", {}, "", 404, notFound, kJSON},
      {"jobs without id", "GET", "/render/jobs", {}, "", 404, notFound, kJSON},
      {"POST on ping", "POST", "/render/ping", {}, "", 404, notFound, kJSON},
      {"lower-case method", "get", "/render/ping", {}, "", 404, notFound, kJSON},
      {"HEAD", "HEAD", "/render/ping", {{"origin", kAllowed}}, "", 404, notFound, jsonAllowed},
      {"PUT", "PUT", "/render/jobs", {}, kSubmission, 404, notFound, kJSON},
      {"DELETE", "DELETE", "/render/jobs/x", {}, "", 404, notFound, kJSON},
      {"unknown job", "GET", "/render/jobs/nope", {}, "", 404, notFound, kJSON},
      {"unknown job's file", "GET", "/render/jobs/nope/file", {}, "", 404, notFound, kJSON},
      {"five pieces", "GET", "/render/jobs/x/file/more", {}, "", 404, notFound, kJSON},
      {"empty body", "POST", "/render/jobs", {}, "", 400, R"({"error":"body is not a JSON object"})", kJSON},
      {"missing field",
       "POST",
       "/render/jobs",
       {{"origin", kAllowed}},
       R"({"shotId":"s"})",
       400,
       R"({"error":"missing or invalid field: camId"})",
       jsonAllowed},
      {"deep body",
       "POST",
       "/render/jobs",
       {},
       std::string(1'000'000, '{'),
       400,
       R"({"error":"body is not a JSON object"})",
       kJSON},
      {"submission from another origin",
       "POST",
       "/render/jobs",
       {{"origin", kEvil}},
       kSubmission,
       403,
       R"({"error":"origin not allowed"})",
       kJSON},
      {"form post from another origin",
       "POST",
       "/render/jobs",
       {{"origin", kEvil}, {"content-type", "text/plain"}},
       kSubmission,
       403,
       R"({"error":"origin not allowed"})",
       kJSON},
      {"origin with a line feed",
       "POST",
       "/render/jobs",
       {{"origin", "quorlin-app://x\n"}},
       kSubmission,
       403,
       R"({"error":"origin not allowed"})",
       kJSON},
  };
  // One fixture serves every case, so a case that wrongly queued a job would change the job that
  // follows.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = f.call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.replyBody);
    EXPECT_EQ(reply.headers, c.replyHeaders);
  }
  // Nothing refused above was queued: the only job is the next one.
  std::string id = f.submitAndFinish();
  // The status route finds the job that was submitted.
  EXPECT_EQ(f.call("GET", "/render/jobs/" + id).status, 200);
}

// The server refuses a rebound Host, a body over the route's cap and a request beyond the
// route's connections before the route sees the body; the route words each refusal.
TEST(RenderHTTPRoutesTest, RefusalsOfTheServerAreAnsweredInTheRoutesOwnWords) {
  Fixture f;
  struct Case {
    net::HTTPRefusal reason;
    int status;
    std::string body;
  };
  Headers jsonAllowed = kJSON;
  jsonAllowed["Access-Control-Allow-Origin"] = kAllowed;
  // Each refusal gets the same status and body from either origin; only the allowed one is echoed.
  for (const auto& c : {Case{net::HTTPRefusal::hostNotAllowed, 403, R"({"error":"host not allowed"})"},
                        Case{net::HTTPRefusal::bodyTooLarge, 413, R"({"error":"payload too large"})"},
                        Case{net::HTTPRefusal::busy, 503, R"({"error":"render service busy"})"}}) {
    for (const auto& [origin, replyHeaders] :
         {std::pair{std::string(kEvil), kJSON}, std::pair{std::string(kAllowed), jsonAllowed}}) {
      // The route words a refusal from the reason and the request head alone.
      auto reply = f.routes.refusal(c.reason, {"POST", "/render/jobs", {{"origin", origin}}, {}});
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      // Copied into a map so the comparison ignores order.
      Headers headers(reply.headers.begin(), reply.headers.end());
      EXPECT_EQ(headers, replyHeaders) << c.status << origin;
    }
  }
}

// Whatever a request may not have is known from its head, before the agent reads its body.
TEST(RenderHTTPRoutesTest, RefusalsComeFromTheHead) {
  Fixture f;
  struct Case {
    std::string method;
    std::string path;
    Headers headers;
    // The expected refusal status, or nullopt when the head passes and the body would be read.
    std::optional<int> refusal;
  };
  const Case cases[] = {
      {"POST", "/render/jobs", {{"origin", kAllowed}}, std::nullopt},
      {"POST", "/render/jobs", {}, std::nullopt},
      {"POST", "/render/jobs", {{"origin", kEvil}}, 403},
      {"POST", "/render/upload", {{"origin", kAllowed}}, 404},
      {"POST", "/render/ping", {}, 404},
      {"PUT", "/render/jobs", {}, 404},
      {"post", "/render/jobs", {}, 404},
      {"GET", "/render", {}, 404},
      {"GET", "/render/ping", {{"origin", kEvil}}, std::nullopt},
      {"GET", "/render/jobs/x", {}, std::nullopt},
      {"GET", "/render/jobs/x/file", {}, std::nullopt},
      {"OPTIONS", "/render/anything", {{"origin", kEvil}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the head is given; the body is empty.
    auto refusal = f.routes.refusalOfHead({c.method, c.path, c.headers, {}});
    EXPECT_EQ(refusal ? std::optional<int>(refusal->status) : std::nullopt, c.refusal) << c.method << " " << c.path;
  }
  // Nothing refused above was queued: the only job is the next one.
  EXPECT_EQ(f.jobs->status("x"), std::nullopt);
}

// A submission goes through status and file, and a repeat of it is answered from the cache; then
// the cache is cleared and the switch turned off.
TEST(RenderHTTPRoutesTest, SubmitStatusAndFileThenACacheHit) {
  Fixture f;
  // The origin "null" is accepted and echoed, and a text/plain body is read as JSON.
  auto submitted = f.call("POST", "/render/jobs", {{"origin", "null"}, {"content-type", "text/plain"}}, kSubmission);
  EXPECT_EQ(submitted.status, 202);
  EXPECT_EQ(submitted.headers.at("Access-Control-Allow-Origin"), "null");
  std::string id = platform::readJson(submitted.body)["jobId"];
  EXPECT_EQ(submitted.body, R"({"jobId":")" + id + R"(","state":"queued"})");
  // A 200 on the file means the job is done.
  ASSERT_TRUE(testing::eventually([&] { return f.call("GET", "/render/jobs/" + id + "/file").status == 200; }));
  // The download query adds no header, and the Content-Type is the renderer's video/webm.
  auto file = f.call("GET", "/render/jobs/" + id + "/file?download=1", {{"origin", "quorlin-app://main"}});
  EXPECT_EQ(file.body, R"(clip of {"frames":3})");
  EXPECT_EQ(file.headers,
            (Headers{{"Access-Control-Allow-Origin", "quorlin-app://main"}, {"Content-Type", "video/webm"}}));
  // A job that was rendered has no cached field.
  EXPECT_EQ(f.call("GET", "/render/jobs/" + id).body, R"({"jobId":")" + id + R"(","state":"done"})");

  // A job id in another letter case is another id.
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(f.call("GET", "/render/jobs/" + lower).status, 404);

  auto hit = f.call("POST", "/render/jobs", {}, kSubmission);
  // A cache hit answers 200 at once rather than 202.
  EXPECT_EQ(hit.status, 200);
  std::string hitID = platform::readJson(hit.body)["jobId"];
  EXPECT_EQ(hit.body, R"({"cached":true,"jobId":")" + hitID + R"(","state":"done"})");
  auto hitFile = f.call("GET", "/render/jobs/" + hitID + "/file");
  EXPECT_EQ(hitFile.status, 200);
  // As in the jobs tests, a hit reports video/mp4.
  EXPECT_EQ(hitFile.headers.at("Content-Type"), "video/mp4");

  // The clip removed from the cache: status still done, file 404.
  f.jobs->cache().clear();
  EXPECT_EQ(f.call("GET", "/render/jobs/" + hitID + "/file").status, 404);
  EXPECT_EQ(f.call("GET", "/render/jobs/" + hitID).status, 200);

  // The ping shows the switch as it is now.
  f.cacheOn = false;
  EXPECT_EQ(f.call("GET", "/render/ping").body, R"({"api":1,"cache":false,"ok":true})");
}

TEST(RenderHTTPRoutesTest, FailedJobReportsItsErrorAndHasNoFile) {
  Fixture f;
  // The input {"fail":true} makes the renderer throw "boom".
  std::string id = f.submitAndFinish(R"({"shotId":"s","camId":"c","contentHash":"h2","input":{"fail":true}})");
  // The error field sits before jobId, in key order.
  EXPECT_EQ(f.call("GET", "/render/jobs/" + id).body, R"({"error":"boom","jobId":")" + id + R"(","state":"failed"})");
  EXPECT_EQ(f.call("GET", "/render/jobs/" + id + "/file").status, 404);
}

TEST(RenderHTTPRoutesTest, FullQueueAnswers503AndRecordsNothing) {
  testing::TemporaryFolder folder;
  // Locked here, so each render blocks on it until the test unlocks it at the end.
  auto gate = std::make_shared<std::mutex>();
  gate->lock();
  auto jobs = AgentRenderJobs::create(RenderCache(folder / "renders", 0, [] { return false; }),
                                      [gate](const std::string&, const RenderProgressFunction&) {
                                        std::lock_guard hold(*gate);
                                        return RenderOutput{"x", "video/mp4"};
                                      },
                                      folder / "tmp", {1, 1024});
  RenderHTTPRoutes routes(jobs, [] { return false; });
  auto post = [&] { return call(routes, "POST", "/render/jobs", {{"origin", kAllowed}}, kSubmission); };
  EXPECT_EQ(post().status, 202);                                           // runs (held)
  // Retried because, until the worker takes the first job, it still fills the one waiting place.
  ASSERT_TRUE(testing::eventually([&] { return post().status == 202; }));  // once the first is taken: waits
  auto refused = post();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"render queue full"})");
  // The queue-full refusal still echoes an allowed origin.
  EXPECT_EQ(refused.headers.at("Access-Control-Allow-Origin"), kAllowed);
  // Frees the worker to finish both jobs before the test ends.
  gate->unlock();
}

}  // namespace
}  // namespace quorlin::render
