#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"
#include "platform/LoopbackHttpServer.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TemporaryFolder.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackHttpServer;
using std::chrono::milliseconds;

// The browser the agent would start here: QUORLIN_CHROMIUM, else chromium on PATH.
std::optional<fs::path> configuredChromium() { return DevToolsBrowser::findExecutable(platform::Config::chromium()); }

// The main thread of the host's state: a plain loop on a thread of the test's own.
class MainThread {
 public:
  MainThread() {
    std::promise<void> started;
    thread_ = std::thread([&] {
      loop_ = std::make_shared<platform::PlainMainLoop>();
      started.set_value();
      loop_->run();
    });
    started.get_future().wait();
  }
  ~MainThread() {
    loop_->quit();
    thread_.join();
  }
  platform::MainExecutor& executor() { return *loop_; }

 private:
  std::shared_ptr<platform::PlainMainLoop> loop_;
  std::thread thread_;
};

// Serves the render page fixture under any first path piece (its variant) and counts the page's
// loads, resets, the renders that began to hang and the host's looks at a page that is never ready.
class PageServer {
 public:
  PageServer()
      : page_(readPage()), server_([this](const LoopbackHttpServer::Request& request) { return respond(request); }) {}
  std::string base(const std::string& variant) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + variant;
  }
  int loads() const { return loads_; }
  int resets() const { return resets_; }
  int hangs() const { return hangs_; }
  int readyLooks() const { return readyLooks_; }

 private:
  static std::string readPage() {
    std::ifstream in(std::string(QUORLIN_SOURCE_DIR) + "/tests/render/pages/render-page.html");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  LoopbackHttpServer::Response respond(const LoopbackHttpServer::Request& request) {
    if (request.target == "/count/load") ++loads_;
    if (request.target == "/count/reset") ++resets_;
    if (request.target == "/count/hang") ++hangs_;
    if (request.target == "/count/ready") ++readyLooks_;
    if (request.target.starts_with("/count/")) return {204, {}, ""};
    if (request.target.ends_with("/?lumtaraHeadlessRender=1"))
      return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
    return {404, {{"Content-Type", "text/plain"}}, "not found"};
  }

  std::string page_;
  std::atomic<int> loads_ = 0;
  std::atomic<int> resets_ = 0;
  std::atomic<int> hangs_ = 0;
  std::atomic<int> readyLooks_ = 0;
  LoopbackHttpServer server_;
};

// Real time that the test moves on at once: a limit of the host runs out when the test says, once
// the page is in the state the limit is about, however slowly a busy machine got it there.
class SkippingClock {
 public:
  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now() + skipped_.load(); }
  void skip(std::chrono::steady_clock::duration by) { skipped_ = skipped_.load() + by; }

 private:
  std::atomic<std::chrono::steady_clock::duration> skipped_{};
};

struct HostRig {
  MainThread& main;
  SkippingClock clock;
  testing::TemporaryFolder profile;
  std::mutex mutex;
  std::optional<std::string> base;
  std::unique_ptr<RenderWebViewHost> host;

  HostRig(MainThread& main, RenderHostLimits limits,
          std::function<std::optional<fs::path>()> findChromium = configuredChromium)
      : main(main) {
    RenderWebViewHost::Environment environment;
    environment.mainExecutor = [&main]() -> platform::MainExecutor& { return main.executor(); };
    environment.renderWebBase = [this] {
      std::lock_guard lock(mutex);
      return base;
    };
    environment.findChromium = std::move(findChromium);
    environment.profileFolder = [this] { return std::optional<fs::path>(profile.path()); };
    environment.sandbox = ::geteuid() != 0;
    environment.limits = limits;
    environment.now = [this] { return clock.now(); };
    host = std::make_unique<RenderWebViewHost>(environment);
  }
  void setBase(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    base = std::move(value);
  }
  // The clip, or the job's error text.
  std::variant<RenderOutput, std::string> run(const std::string& input, RenderProgressFunction progress = {}) {
    if (!progress) progress = [](std::int64_t, std::int64_t) {};
    try {
      return host->render(input, progress);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
};

// Quick polls; limits that a page on a busy machine stays well inside. The tests of the limits
// themselves move the rig's clock past them.
RenderHostLimits testLimits() {
  RenderHostLimits limits;
  limits.readyPoll = milliseconds(100);
  limits.progressPoll = milliseconds(200);
  limits.readyTimeout = testing::kPatience;
  limits.renderTimeout = testing::kPatience;
  limits.browserStartTimeout = testing::kPatience;
  limits.cleanupTimeout = testing::kPatience;
  return limits;
}

std::string errorOf(const std::variant<RenderOutput, std::string>& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  return "(rendered)";
}

std::string dataOf(const std::variant<RenderOutput, std::string>& outcome) {
  if (auto* output = std::get_if<RenderOutput>(&outcome)) return output->data;
  return "(failed: " + std::get<std::string>(outcome) + ")";
}

// The renderer processes of a browser: its process group's members started as renderers.
std::vector<pid_t> rendererProcesses(pid_t browser) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (::getpgid(pid) != browser) continue;
    // A process may end between the listing and the read, which then fails with ESRCH: getline
    // leaves the line empty where reading through a stream buffer iterator would throw.
    std::ifstream in(entry.path() / "cmdline");
    std::string line;
    std::getline(in, line);
    if (line.find("--type=renderer") != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The frames libavcodec decodes from an H.264 Annex B stream, as (width, height) each.
std::vector<std::pair<int, int>> decodeH264(const std::string& stream) {
  std::vector<std::pair<int, int>> frames;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return frames;
  AVCodecParserContext* parser = av_parser_init(codec->id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  avcodec_open2(context, codec, nullptr);
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) frames.emplace_back(frame->width, frame->height);
  };
  std::string padded = stream + std::string(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
  const auto* data = reinterpret_cast<const uint8_t*>(padded.data());
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    int used =
        av_parser_parse2(parser, context, &packet->data, &packet->size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    data += used;
    left -= used;
    if (packet->size > 0 && avcodec_send_packet(context, packet) == 0) drain();
  }
  av_parser_parse2(parser, context, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (packet->size > 0 && avcodec_send_packet(context, packet) == 0) drain();
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  av_parser_close(parser);
  return frames;
}

class RenderWebViewHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!configuredChromium()) GTEST_SKIP() << "no chromium";
  }
  MainThread main;
  PageServer pages;
};

TEST_F(RenderWebViewHostTest, KeepsTheReadyPageAcrossJobsAndFailures) {
  HostRig rig(main, testLimits());
  rig.setBase(pages.base("ok") + "//");

  // The input reaches the page as an argument: quotes and script text stay data.
  auto first = rig.run(R"({"a":"</script><script>x()</script>","q":"\"'`${1}"})");
  ASSERT_EQ(dataOf(first), R"({"a":"</script><script>x()</script>","q":"\"'`${1}"})");
  EXPECT_EQ(std::get<RenderOutput>(first).mime, "video/webm");
  // The page counts its load with a request of its own, which may come after the job is done.
  EXPECT_TRUE(testing::eventually([&] { return pages.loads() == 1; })) << pages.loads();

  // A new base changes nothing while the page is kept.
  rig.setBase(pages.base("never"));
  struct Failure {
    std::string input;
    std::string error;
  };
  const Failure failures[] = {
      {R"({"throw":"boom"})", "Error: boom"},
      {R"({"reject":"nope"})", "nope"},
      {R"({"video":null})", "nothing to encode (static shot or no WebCodecs) \u2014 caller should fall back"},
      {R"({"video":42})", "nothing to encode (static shot or no WebCodecs) \u2014 caller should fall back"},
      {R"({"video":"not a data url"})", "takeVideo() returned an unparsable data URL"},
      {R"({"video":"DATA:video/mp4;base64,QUJD"})", "takeVideo() returned an unparsable data URL"},
      {R"({"video":"data:video/mp4,QUJD"})", "takeVideo() returned an unparsable data URL"},
      {"[not json", "SyntaxError"},
  };
  int resets = pages.resets();
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.input);
    auto outcome = rig.run(failure.input);
    EXPECT_TRUE(errorOf(outcome).starts_with(failure.error)) << errorOf(outcome);
    EXPECT_TRUE(testing::eventually([&] { return pages.resets() == resets + 1; }));
    resets = pages.resets();
  }
  EXPECT_EQ(dataOf(rig.run(R"({"b":2})")), R"({"b":2})");
  EXPECT_EQ(pages.loads(), 1);  // no navigation, no new page for any of these jobs
}

TEST_F(RenderWebViewHostTest, ReportsProgressAndCarriesAHundredMegabyteClip) {
  // Each call that carries a part of the clip may take seconds under sanitizers on a busy
  // machine; what is checked here is that all of it arrives, not how fast.
  auto limits = testLimits();
  limits.renderTimeout = milliseconds(120'000);
  HostRig rig(main, limits);
  rig.setBase(pages.base("ok"));
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto record = [&](std::int64_t frame, std::int64_t total) {
    std::lock_guard lock(mutex);
    reports.emplace_back(frame, total);
  };
  ASSERT_EQ(dataOf(rig.run(R"({"frames":10,"frameMs":100})", record)), R"({"frames":10,"frameMs":100})");
  ASSERT_GE(reports.size(), 2u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 10);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  reports.clear();
  ASSERT_TRUE(
      std::holds_alternative<RenderOutput>(rig.run(R"({"frames":6,"frameMs":100,"badProgress":true})", record)));
  EXPECT_TRUE(reports.empty());

  auto big = rig.run(R"({"video":"big","groups":33333334})");
  ASSERT_TRUE(std::holds_alternative<RenderOutput>(big)) << errorOf(big);
  const std::string& data = std::get<RenderOutput>(big).data;
  EXPECT_EQ(data.size(), 100'000'002u);
  EXPECT_EQ(data.substr(0, 6), "ABCABC");
  EXPECT_EQ(data.substr(data.size() - 3), "ABC");
}

TEST_F(RenderWebViewHostTest, TimeOutCrashAndBrowserExitLeaveNoPage) {
  HostRig rig(main, testLimits());
  rig.setBase(pages.base("ok"));
  ASSERT_EQ(dataOf(rig.run(R"({"n":1})")), R"({"n":1})");
  int resets = pages.resets();

  // A render that never settles: reset, then the page goes; the next job loads a new one.
  int hangs = pages.hangs();
  auto hanging = std::async(std::launch::async, [&] { return rig.run(R"({"hang":true})"); });
  ASSERT_TRUE(testing::eventually([&] { return pages.hangs() == hangs + 1; })) << pages.hangs();
  rig.clock.skip(testLimits().renderTimeout);
  EXPECT_EQ(errorOf(hanging.get()), "render timed out after 60s");
  EXPECT_TRUE(testing::eventually([&] { return pages.resets() == resets + 1; }));
  ASSERT_EQ(dataOf(rig.run(R"({"n":2})")), R"({"n":2})");
  EXPECT_TRUE(testing::eventually([&] { return pages.loads() == 2; })) << pages.loads();

  // The page's renderer crashes during a render: the job fails, the next job gets a new page
  // in the same browser.
  auto browser = rig.host->browserProcessID();
  ASSERT_TRUE(browser);
  hangs = pages.hangs();
  auto crashing = std::async(std::launch::async, [&] { return rig.run(R"({"hang":true})"); });
  // The page's renderer is there from the jobs before; the crash must come once the render call
  // is under way, which the page tells with a request of its own.
  ASSERT_TRUE(testing::eventually([&] { return pages.hangs() == hangs + 1; })) << pages.hangs();
  ASSERT_FALSE(rendererProcesses(*browser).empty());
  // Every renderer goes, the browser's spare one too. The browser's zygote reaps a renderer
  // only once the browser saw it die; until then the browser could hand the dead spare to the
  // next job's page, whose load would fail as crashed. So the next job waits for the reaping.
  auto killed = rendererProcesses(*browser);
  for (pid_t renderer : killed) ::kill(renderer, SIGKILL);
  EXPECT_EQ(errorOf(crashing.get()), "render page crashed");
  ASSERT_TRUE(testing::eventually([&] {
    return std::none_of(killed.begin(), killed.end(),
                        [](pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); });
  }));
  ASSERT_EQ(dataOf(rig.run(R"({"n":3})")), R"({"n":3})");
  EXPECT_EQ(rig.host->browserProcessID(), browser);
  EXPECT_TRUE(testing::eventually([&] { return pages.loads() == 3; })) << pages.loads();

  // The browser goes away between jobs: the next job starts a new one.
  ::kill(*browser, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return rig.host->browserProcessID() != browser; }));
  EXPECT_EQ(dataOf(rig.run(R"({"n":4})")), R"({"n":4})");
  EXPECT_NE(rig.host->browserProcessID(), browser);
}

TEST_F(RenderWebViewHostTest, PageThatIsNotReadyFailsAndTheNextJobStartsAfresh) {
  // No browser at first; one installed later serves the next job.
  std::atomic<bool> installed = false;
  HostRig rig(main, testLimits(), [&installed]() -> std::optional<fs::path> {
    if (!installed) return std::nullopt;
    return configuredChromium();
  });
  rig.setBase(pages.base("ok"));
  EXPECT_EQ(errorOf(rig.run("{}")), "render page failed to load: chromium not found");
  installed = true;

  // A port nothing listens on: the navigation is refused.
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::freePort());

  // A page that is never ready, or whose `ready` is true only loosely, fails once the ready
  // limit runs out; the limit runs out only after the host looked at the page.
  struct Case {
    std::optional<std::string> base;
    bool loaded;
    std::string error;
  };
  const Case cases[] = {
      {pages.base("never"), true, "render page not ready after 60s"},
      {pages.base("one"), true, "render page not ready after 60s"},
      {refused, false, "render page failed to load: net::ERR_CONNECTION_REFUSED"},
      {std::string("not a url"), false, "render page failed to load: invalid render web url"},
      {std::string(""), false, "render page failed to load: invalid render web url"},
  };
  for (const auto& [base, loaded, error] : cases) {
    SCOPED_TRACE(base.value_or("(none)"));
    rig.setBase(base);
    int looks = pages.readyLooks();
    auto outcome = std::async(std::launch::async, [&] { return rig.run("{}"); });
    if (loaded) {
      ASSERT_TRUE(testing::eventually([&] { return pages.readyLooks() > looks; }));
      rig.clock.skip(testLimits().readyTimeout);
    }
    EXPECT_EQ(errorOf(outcome.get()), error);
  }
  rig.setBase(pages.base("late"));
  EXPECT_EQ(dataOf(rig.run(R"({"late":true})")), R"({"late":true})");
}

TEST_F(RenderWebViewHostTest, EncodesH264FramesWithWebCodecs) {
  HostRig rig(main, testLimits());
  rig.setBase(pages.base("ok"));
  auto outcome = rig.run(R"({"h264":12})");
  ASSERT_TRUE(std::holds_alternative<RenderOutput>(outcome)) << errorOf(outcome);
  const auto& clip = std::get<RenderOutput>(outcome);
  EXPECT_EQ(clip.mime, "video/h264");
  auto frames = decodeH264(clip.data);
  EXPECT_EQ(frames.size(), 12u);
  for (const auto& size : frames) EXPECT_EQ(size, std::make_pair(480, 270));
}

TEST(RenderWebViewHostWithoutBrowserTest, MissingOrBrokenChromiumFailsTheJobClearly) {
  MainThread main;
  testing::TemporaryFolder folder;
  fs::path broken = folder / "chromium";
  std::ofstream(broken) << "#!/bin/sh\nexit 3\n";
  fs::permissions(broken, fs::perms::owner_all);
  const std::pair<std::optional<fs::path>, std::string> cases[] = {
      {std::nullopt, "render page failed to load: chromium not found"},
      {broken, "render page failed to load: chromium did not start: exited with status 3"},
  };
  for (const auto& [executable, error] : cases) {
    HostRig rig(main, testLimits(), [found = executable] { return found; });
    rig.setBase("http://127.0.0.1:9");
    EXPECT_EQ(errorOf(rig.run("{}")), error);
  }
}

TEST(RenderWebViewHostWithoutBrowserTest, PageURL) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://lumtara.quorlin.com/?lumtaraHeadlessRender=1"},
      {"http://127.0.0.1:5180//", "http://127.0.0.1:5180/?lumtaraHeadlessRender=1"},
      {"https://example.test/app/", "https://example.test/app/?lumtaraHeadlessRender=1"},
      {"", "/?lumtaraHeadlessRender=1"},
      {"///", "/?lumtaraHeadlessRender=1"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(RenderWebViewHost::pageURL(base), url);
}

}  // namespace
}  // namespace quorlin::render
