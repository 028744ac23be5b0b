/*
 * Runs the agent's loopback render service end to end. A real Chromium renders a fixture page
 * served by RenderPageServer, awaitJob polls each job until it is done or failed, and the finished
 * file is fetched, served again from the cache, and rendered anew once the cache switch is turned
 * off. exchange sends one HTTP/1.1 request per connection and parses the closed reply into a
 * Reply. ClipDownload lets sixteen parallel downloads be checked without keeping them, while the
 * agent's resident memory is sampled. A missing browser shows which failures reach jobs and which
 * bodies are refused at submission.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/render/DevToolsBrowser.h"
#include "e2e/AgentHarness.h"
#include "platform/LoopbackHttpServer.h"
#include "support/Eventually.h"
#include "support/ProgressWatch.h"
#include "support/SocketClient.h"

using namespace quorlin::e2e;
using quorlin::platform::FileDescriptor;
using quorlin::platform::testing::LoopbackHttpServer;

namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Content-Length is always sent, even when it is 0, and the reply is read until the agent closes.
// With no blank line after the headers, or fewer than 12 bytes, a default Reply with status 0
// comes back.
Reply exchange(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {},
               const std::vector<std::string>& headers = {}) {
  auto client = quorlin::testing::SocketClient::tcp(port);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  client.write(request);
  std::string bytes = client.readUntilClosed(nullptr, kPatience);
  Reply reply;
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos || bytes.size() < 12) return reply;
  // The status is the three digits after "HTTP/1.1 ", at offsets 9 to 11: "HTTP/1.1 202 Accepted"
  // gives 202.
  reply.status = std::stoi(bytes.substr(9, 3));
  std::istringstream head(bytes.substr(0, headEnd));
  std::string line;
  // The first line is the status line and is skipped here.
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lower-cased so that lookups such as "content-type" match whatever case the agent
    // sends.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A later header with the same name overwrites an earlier one.
    reply.headers[name] = line.substr(colon + 2);
  }
  reply.body = bytes.substr(headEnd + 4);
  return reply;
}

// Serves the render page fixture of the host's tests.
class RenderPageServer {
 public:
  // The handler captures this and reads page_, which is declared before server_ and so is
  // initialized first.
  RenderPageServer()
      : page_(readPage()), server_([this](const LoopbackHttpServer::Request& request) -> LoopbackHttpServer::Response {
          // Only the page URL with the headless-render query gets the fixture; any other request,
          // such as a fetch the page makes, gets an empty 204.
          if (request.target.ends_with("/?lumtaraHeadlessRender=1"))
            return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
          return {204, {}, ""};
        }) {}
  // This is the value the test stores as the agent's render web URL.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok"; }

 private:
  static std::string readPage() {
    std::ifstream in(std::string(QUORLIN_SOURCE_DIR) + "/tests/render/pages/render-page.html");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string page_;
  LoopbackHttpServer server_;
};

// Processes whose command line names `text`.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  // Entries of /proc whose names are all digits are processes. getline reads up to a newline, so
  // the whole NUL-separated command line normally becomes one string, and text that lies within
  // one argument is found.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails with ESRCH: getline
    // leaves the line empty where reading through a stream buffer iterator would throw.
    std::ifstream in(entry.path() / "cmdline");
    std::string line;
    std::getline(in, line);
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The job id is taken from the JSON body of a submit reply.
std::string jobIdOf(const Reply& reply) { return quorlin::platform::readJson(reply.body)["jobId"]; }

// Polls the job's status until it is done or failed; its last status body.
std::string awaitJob(std::uint16_t port, const std::string& id) {
  std::string body;
  // Waits up to 60 s, longer than kPatience, because a real browser render can be slow; on timeout
  // the last body is still returned, and the caller's comparison fails.
  quorlin::testing::eventually(
      [&] {
        body = exchange(port, "GET", "/render/jobs/" + id).body;
        return body.find("\"done\"") != std::string::npos || body.find("\"failed\"") != std::string::npos;
      },
      60s);
  return body;
}

// The same contentHash in every submission is what makes the second one a cache hit.
const std::string kSubmission = R"({"shotId":"s","camId":"c","contentHash":"h1","input":{"n":1}})";

TEST(RenderProcessTest, RendersCachesServesAndLeavesNoBrowserBehind) {
  // Skips when no Chromium executable can be found.
  if (!quorlin::render::DevToolsBrowser::findExecutable(quorlin::platform::Config::chromium()))
    GTEST_SKIP() << "no chromium";
  TestHome home;
  RenderPageServer pages;
  // The render URL is written to the agent's config file before start. The same Defaults object is
  // used later by AgentPreferences to change the cache switch while the agent runs.
  auto defaults = std::make_shared<quorlin::platform::Defaults>(home.configHome() / "quorlin" / "QuorlinAgent.json");
  std::filesystem::create_directories(home.configHome() / "quorlin");
  defaults->set("com.quorlin.agent.renderWebUrl", pages.base());
  std::uint16_t port = freePort();
  auto agent = startAgent(home, nullptr, port);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return isListening(port); }, kPatience));

  EXPECT_EQ(exchange(port, "GET", "/render/ping").body, R"({"api":1,"cache":true,"ok":true})");
  // An allowed Origin is echoed back in access-control-allow-origin, and 202 means a new job was
  // accepted.
  auto submitted = exchange(port, "POST", "/render/jobs", kSubmission, {"Origin: https://lumtara.quorlin.com"});
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  EXPECT_EQ(submitted.headers["access-control-allow-origin"], "https://lumtara.quorlin.com");
  std::string id = jobIdOf(submitted);
  EXPECT_EQ(awaitJob(port, id), R"({"jobId":")" + id + R"(","state":"done"})");
  auto file = exchange(port, "GET", "/render/jobs/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, R"({"n":1})");  // the page's payload: the job it was given
  EXPECT_EQ(file.headers["content-type"], "video/webm");

  // The same submission with the cache on is answered 200 at once and served from the cache, with
  // no new job to wait for.
  auto hit = exchange(port, "POST", "/render/jobs", kSubmission);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(exchange(port, "GET", "/render/jobs/" + jobIdOf(hit) + "/file").body, R"({"n":1})");

  // The switch in the preferences acts on the next job.
  quorlin::app::AgentPreferences preferences(defaults);
  preferences.mutate([](auto& snapshot) { snapshot.renderCacheEnabled = false; });
  // The ping reports the change with no restart.
  EXPECT_EQ(exchange(port, "GET", "/render/ping").body, R"({"api":1,"cache":false,"ok":true})");
  auto uncached = exchange(port, "POST", "/render/jobs", kSubmission);
  ASSERT_EQ(uncached.status, 202);
  // With the cache off, the same submission starts a new job (202) instead of the 200 hit.
  EXPECT_EQ(awaitJob(port, jobIdOf(uncached)).find("done") != std::string::npos, true);

  // However the agent ends, its browser ends with it.
  std::string profile = (home.dataHome() / "quorlin" / "render-browser").string();
  // The profile folder appears on the browser's command line, so it picks out the agent's browser
  // processes.
  ASSERT_FALSE(processesNaming(profile).empty());
  ::kill(agent->pid(), SIGKILL);
  agent->waitForExit();
  EXPECT_TRUE(quorlin::testing::eventually([&] { return processesNaming(profile).empty(); }, kPatience));
}

// One download of a clip, read as it arrives and checked against the clip byte for byte,
// without keeping it.
struct ClipDownload {
  // The descriptor closes the socket when the download is destroyed.
  FileDescriptor fd;
  std::string head;
  std::uint64_t bodyBytes = 0;
  bool matches = true;
  bool ended = false;

  // Called after poll reports readiness, and reads at most 64 KiB without blocking. A would-block
  // or interrupted read changes nothing; a zero-byte read or any other error marks the download
  // ended.
  void read(const std::string& clip) {
    char buffer[65536];
    ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (count <= 0) {
      ended = true;
      return;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(count));
    // Until the blank line after the headers has been seen, bytes go into head. Once it appears,
    // head is cut to end at that blank line, and the rest of this read becomes the first body
    // bytes.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(bytes);
      std::size_t headEnd = head.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      // Example: head held 100 bytes and this read of 500 brings it to 600, with the blank line
      // starting at 150; the body is then 600 − 150 − 4 = 446 bytes, the last 446 of this buffer.
      bytes = std::string_view(buffer + count - (head.size() - headEnd - 4), head.size() - headEnd - 4);
      head.resize(headEnd + 4);
    }
    // After one mismatch, or any byte past the clip's end, matches stays false, while bodyBytes
    // keeps counting.
    matches = matches && bodyBytes + bytes.size() <= clip.size() &&
              std::string_view(clip).substr(static_cast<std::size_t>(bodyBytes), bytes.size()) == bytes;
    bodyBytes += bytes.size();
  }
};

// Sixteen clients download a clip of 64 MiB at once: the clip is sent from its file in pieces,
// so the agent's memory stays flat where each download used to hold the whole clip (1.1 GB).
TEST(RenderProcessTest, ParallelDownloadsOfALargeClipAreStreamedFromItsFile) {
  // 64 << 20 is 67108864 bytes, the Content-Length checked below.
  constexpr std::size_t kClipBytes = 64 << 20;
  constexpr int kDownloads = 16;
  // 100 MiB expressed in KiB, 102400.
  constexpr long kRSSGrowthLimitKiB = 100 * 1024;
  TestHome home;
  std::string clip(kClipBytes, '\0');
  // The pattern changes with the position and with each 4096-byte block, so a body read at a wrong
  // offset shows up as a mismatch.
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  // With the clip already in the agent's render cache, the submission below with contentHash big
  // is answered 200 as a hit and needs no browser.
  auto renders = home.cacheHome() / "com.quorlin.agent" / "renders";
  std::filesystem::create_directories(renders);
  std::ofstream(renders / "big-c.mp4", std::ios::binary) << clip;

  std::uint16_t port = freePort();
  auto agent = startAgent(home, nullptr, port);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return isListening(port); }, 15s));
  auto hit = exchange(port, "POST", "/render/jobs", R"({"shotId":"s","camId":"c","contentHash":"big","input":{}})");
  ASSERT_EQ(hit.status, 200) << hit.body;
  // The same request, with no body, is sent on every socket.
  const std::string request =
      "GET /render/jobs/" + jobIdOf(hit) + "/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<ClipDownload> downloads(kDownloads);
  for (auto& download : downloads) {
    // Every socket connects and sends before any reading starts, so all sixteen downloads are in
    // flight together.
    download.fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(download.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(download.fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // The baseline is taken after all requests have been sent.
  const long startKiB = residentKiB(agent->pid());
  long peakKiB = startKiB;
  // Hundreds of megabytes in all, as fast as a busy machine moves them: until every download has
  // ended, or none has taken a byte for the patience.
  quorlin::testing::ProgressWatch received({[&] {
    std::uint64_t bytes = 0;
    for (const auto& download : downloads) bytes += download.head.size() + download.bodyBytes;
    return bytes;
  }});
  for (;;) {
    std::vector<pollfd> entries;
    entries.reserve(downloads.size());
    for (auto& download : downloads)
      entries.push_back({download.fd.get(), static_cast<short>(download.ended ? 0 : POLLIN), 0});
    bool anyOpen = std::any_of(entries.begin(), entries.end(), [](const pollfd& entry) { return entry.events != 0; });
    if (!anyOpen || received.stillFor(kPatience)) break;
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 0; i < downloads.size(); ++i)
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) downloads[i].read(clip);
    // Memory is sampled on every round so the peak is caught while the bodies are moving.
    peakKiB = std::max(peakKiB, residentKiB(agent->pid()));
  }

  for (const auto& download : downloads) {
    EXPECT_TRUE(download.ended);
    EXPECT_EQ(download.head.substr(0, download.head.find("\r\n")), "HTTP/1.1 200 OK");
    // Content-Length must be exactly the clip's size.
    EXPECT_NE(download.head.find("\r\nContent-Length: 67108864\r\n"), std::string::npos) << download.head;
    EXPECT_EQ(download.bodyBytes, kClipBytes);
    EXPECT_TRUE(download.matches);
  }
  // Only growth from the baseline is limited, not the agent's absolute size.
  EXPECT_LT(peakKiB - startKiB, kRSSGrowthLimitKiB)
      << "agent resident set grew from " << startKiB << " KiB to " << peakKiB << " KiB";
  agent->terminate();
}

TEST(RenderProcessTest, MissingBrowserFailsJobsOnlyAndBadBodiesAreRefused) {
  TestHome home;
  // The Chromium path points at a file that does not exist.
  home.setEnvironment("QUORLIN_CHROMIUM", (home.root() / "nowhere" / "chromium").string());
  std::uint16_t port = freePort();
  auto agent = startAgent(home, nullptr, port);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return isListening(port); }, kPatience));

  auto submitted = exchange(port, "POST", "/render/jobs", kSubmission);
  ASSERT_EQ(submitted.status, 202);
  std::string id = jobIdOf(submitted);
  // The job is still accepted with 202 and fails only later, with the reason given in its status.
  EXPECT_EQ(awaitJob(port, id),
            R"({"error":"render page failed to load: chromium not found","jobId":")" + id + R"(","state":"failed"})");

  // Three bodies are refused with 400 and the same error: a million open brackets, a string
  // holding an invalid UTF-8 byte, and an empty body.
  const std::pair<std::string, std::string> bodies[] = {
      {std::string(1'000'000, '['), R"({"error":"body is not a JSON object"})"},
      {"{\"shotId\":\"\xff\"}", R"({"error":"body is not a JSON object"})"},
      {"", R"({"error":"body is not a JSON object"})"},
  };
  for (const auto& [body, error] : bodies) {
    auto reply = exchange(port, "POST", "/render/jobs", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error);
  }
  // An Origin that is not allowed gets 403, while the requests above without an Origin pass.
  EXPECT_EQ(exchange(port, "POST", "/render/jobs", kSubmission, {"Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(exchange(port, "GET", "/render/ping").status, 200);
  // /rpc without credentials is answered 401, while the render routes above needed none.
  EXPECT_EQ(exchange(port, "POST", "/rpc", R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
  agent->terminate();
}

}  // namespace
