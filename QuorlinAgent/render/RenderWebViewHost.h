#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "QuorlinAgent/render/DevToolsBrowser.h"

namespace quorlin::render {

// The host's own failures; the description is what the job records and the web app reads.
inline constexpr std::string_view kRenderWebViewHostDomain = "RenderWebViewHost";
class HostError : public platform::Error {
 public:
  enum class Kind { pageLoadFailed = 1, readyTimeout, renderTimeout, nothingToEncode, badVideoPayload };
  // pageLoadFailed carries `detail`; the time-outs name their limit in whole seconds.
  explicit HostError(Kind kind, const std::string& detail = {}, std::chrono::milliseconds limit = {});
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The fixed polls and limits of the host; tests pass short polls.
struct RenderHostLimits {
  std::chrono::milliseconds readyPoll{500};
  std::chrono::milliseconds progressPoll{1'000};
  std::chrono::milliseconds readyTimeout{30'000};
  std::chrono::milliseconds renderTimeout{600'000};
  // How long a new browser has to answer its first command.
  std::chrono::milliseconds browserStartTimeout{30'000};
  // How long the reset script after a failure may take.
  std::chrono::milliseconds cleanupTimeout{5'000};
  // How much of the clip's text crosses the pipe in one message.
  std::size_t clipPieceCharacters = 8 * 1024 * 1024;
};

// Renders one job at a time in the product's own render page, loaded into one page target of a
// headless Chromium that nobody sees (480×270). The page publishes window.__LUMTARA_RENDER__
// with `ready`, `render(job)`, `progress()`, `takeVideo()` and `reset()`; the job's input JSON
// reaches it only as a call argument, never inside script text. The browser is started by the
// first job that needs a page and kept; the page is kept between jobs once it was ready. A job
// that fails before the page was ready, one that timed out, and a page or browser that went away
// leave no page behind: the next job starts afresh (a new browser when the old one is gone).
//
// The host's state lives on the main thread: render() runs on the queue's pump and hops there
// only to read or change it, so no wait (for the browser, the page or a timer) blocks the main
// thread. One render at a time; the job queue guarantees it.
class RenderWebViewHost {
 public:
  struct Environment {
    std::function<platform::MainExecutor&()> mainExecutor = []() -> platform::MainExecutor& {
      return platform::MainExecutor::shared();
    };
    // The stored base of the render page ("com.quorlin.agent.renderWebUrl"), read when a page is
    // created.
    std::function<std::optional<std::string>()> renderWebBase;
    // The browser to start, or nothing: DevToolsBrowser::findExecutable of the configured one.
    std::function<std::optional<std::filesystem::path>()> findChromium;
    // The browser's profile folder, made private; nothing when it cannot be.
    std::function<std::optional<std::filesystem::path>()> profileFolder;
    bool sandbox = true;
    RenderHostLimits limits;
    // The clock of the ready and render limits; a test moves it past a limit once the page is
    // in the state the limit is about.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  };

  static constexpr const char* webUrlDefaultsKey = "com.quorlin.agent.renderWebUrl";

  explicit RenderWebViewHost(Environment environment);
  ~RenderWebViewHost();

  // Renders one job; blocks the calling thread (never the main thread's) until the clip is back.
  // Throws HostError or the page's own error.
  RenderOutput render(const std::string& inputJSON, const RenderProgressFunction& onProgress);

  // The base without trailing slashes, then "/?lumtaraHeadlessRender=1".
  static std::string pageURL(const std::optional<std::string>& storedBase);

  // The browser's process id while one runs; for tests and diagnostics.
  std::optional<pid_t> browserProcessID();

 private:
  struct Page;
  struct Watch;
  struct State;

  Page loadPage();
  Page createPage(const std::shared_ptr<DevToolsBrowser>& browser, const std::shared_ptr<Watch>& watch);
  void waitUntilReady(const Page& page);
  void renderOnPage(const Page& page, const std::string& inputJSON, const RenderProgressFunction& onProgress);
  RenderOutput takeVideo(const Page& page);
  void teardown();
  std::optional<platform::Json> evaluate(const Page& page, const std::string& expression,
                                         std::chrono::milliseconds timeout);
  platform::Json callFunction(const Page& page, const std::string& objectId, const std::string& declaration,
                              platform::Json arguments, bool returnByValue, std::chrono::milliseconds timeout);
  std::string globalObject(const Page& page, std::chrono::milliseconds timeout);

  template <class F>
  auto onMain(F&& work) -> decltype(work());

  const Environment environment_;
  // Touched on the main thread only.
  std::unique_ptr<State> state_;
};

}  // namespace quorlin::render
