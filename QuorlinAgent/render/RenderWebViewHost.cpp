/*
 * Runs the headless render page in a Chromium driven over DevTools and turns one input JSON into
 * one encoded clip. render walks a fixed path: loadPage reuses or creates the browser and page,
 * waitUntilReady polls the page's ready flag, renderOnPage calls the page's render function while
 * polling progress, and takeVideo pulls the resulting data URL across in pieces into a
 * VideoDataURLDecoder. The browser, page and ready flag live in State, which is only read or
 * written through onMain, so it is touched on the main executor alone. A Watch shared with the
 * browser's event callback marks the page gone when its target crashes or detaches. After a failed
 * render the page is reset or torn down so that the next job starts clean.
 */
#include "QuorlinAgent/render/RenderWebViewHost.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "QuorlinAgent/platform/Url.h"
#include "QuorlinAgent/render/OriginAllowlist.h"
#include "QuorlinAgent/render/RenderTexts.h"
#include "QuorlinAgent/render/VideoDataURL.h"

namespace quorlin::render {
namespace {

using platform::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The render page's contract, word for word.
constexpr const char* kReadyScript = "window.__LUMTARA_RENDER__ ? window.__LUMTARA_RENDER__.ready === true : false";
// The input arrives as a string argument and is parsed inside the page, so it is never spliced
// into script text.
constexpr const char* kRenderBody =
    "const parsed = JSON.parse(inputJson); return await window.__LUMTARA_RENDER__.render(parsed);";
// Evaluates to a JSON string (or the text "null") so the progress object crosses by value;
// renderOnPage parses it again.
constexpr const char* kProgressScript =
    "JSON.stringify((window.__LUMTARA_RENDER__ && window.__LUMTARA_RENDER__.progress) ? "
    "window.__LUMTARA_RENDER__.progress() : null)";
constexpr const char* kTakeVideoBody = "return await window.__LUMTARA_RENDER__.takeVideo();";
// Each step is guarded, so a page without the render object or without reset evaluates quietly
// instead of throwing.
constexpr const char* kResetScript =
    "window.__LUMTARA_RENDER__ && window.__LUMTARA_RENDER__.reset && window.__LUMTARA_RENDER__.reset()";

// The clip stays in the page, wrapped so that it is held by reference, and crosses in pieces
// that never split a UTF-16 surrogate pair.
const std::string kTakeVideoDeclaration = std::string("async function() { const value = await (async () => { ") +
                                          kTakeVideoBody +
                                          " })(); return typeof value === 'string' ? [value] : null; }";
// Called on the wrapper array, so this[0] is the clip string; the length is in UTF-16 code units,
// the same units the piece offsets use.
constexpr const char* kClipLengthDeclaration = "function() { return this[0].length; }";
// Returns the piece together with where it actually stopped. If the last unit would be a high
// surrogate, the piece ends one unit early, unless it would then be one unit long or less.
// Example: start 0, end 1000, with a high surrogate at index 999, gives [text.slice(0, 999), 999],
// and the next piece begins at 999.
constexpr const char* kClipPieceDeclaration =
    "function(start, end) { const text = this[0]; let stop = Math.min(end, text.length);"
    " if (stop < text.length && stop > start + 1) { const unit = text.charCodeAt(stop - 1);"
    " if (unit >= 0xD800 && unit <= 0xDBFF) stop -= 1; } return [text.slice(start, stop), stop]; }";
// Every remote object the host asks for goes into this group, so one Runtime.releaseObjectGroup
// frees the global handle and the clip wrapper together.
constexpr const char* kObjectGroup = "quorlin-render";
constexpr const char* kQuery = "/?lumtaraHeadlessRender=1";
// Applied to the page through Emulation.setDeviceMetricsOverride with a scale factor of 1.
constexpr int kViewportWidth = 480;
constexpr int kViewportHeight = 270;

// The limit is truncated to whole seconds, so 90000 ms reads "render timed out after 90s" and 1500
// ms reads "1s"; detail is used only for pageLoadFailed.
std::string hostErrorDescription(HostError::Kind kind, const std::string& detail, milliseconds limit) {
  auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  switch (kind) {
    case HostError::Kind::pageLoadFailed:
      return std::string(RenderTexts::pageLoadFailed) + detail;
    case HostError::Kind::readyTimeout:
      return std::string(RenderTexts::readyTimeoutPrefix) + seconds + "s";
    case HostError::Kind::renderTimeout:
      return std::string(RenderTexts::renderTimeoutPrefix) + seconds + "s";
    case HostError::Kind::nothingToEncode:
      return std::string(RenderTexts::nothingToEncode);
    case HostError::Kind::badVideoPayload:
      return std::string(RenderTexts::badVideoPayload);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// Whether the text can be handed to the browser as an address: a scheme, then no blank or
// control character anywhere.
bool isValidURL(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// The page's own error for a script that threw or a promise that was rejected: the first line
// of the thrown value's description, or the value itself.
std::string scriptError(const Json& details) {
  const Json& exception = details.value("exception", Json::object());
  std::string text;
  if (exception.contains("description") && exception["description"].is_string())
    text = exception["description"].get<std::string>();
  else if (exception.contains("value") && exception["value"].is_string()) text = exception["value"].get<std::string>();
  else text = details.value("text", std::string("script failed"));
  // find gives npos when there is no newline, and substr(0, npos) keeps the whole text.
  return text.substr(0, text.find('\n'));
}

// The DevTools call itself succeeded here; a thrown script or rejected promise shows only as
// exceptionDetails, which becomes a platform::Error in kDevToolsDomain with code 0 carrying the
// page's first error line.
void throwIfScriptFailed(const Json& result) {
  if (auto details = result.find("exceptionDetails"); details != result.end())
    throw platform::Error(std::string(kDevToolsDomain), 0, scriptError(*details));
}

// The value a by-value result carries; nothing for undefined.
std::optional<Json> resultValue(const Json& result) {
  // A result with no value key, as for undefined or a by-reference object, yields nothing rather
  // than a JSON null.
  const Json& remote = result.value("result", Json::object());
  if (auto value = remote.find("value"); value != remote.end()) return *value;
  return std::nullopt;
}

template <class Future>
bool isReady(const Future& future) {
  // A default-constructed future is not valid and counts as not ready, which renderOnPage relies
  // on for its empty progress slot; the zero wait never blocks.
  return future.valid() && future.wait_for(milliseconds(0)) == std::future_status::ready;
}

}  // namespace

// The kind's enumerator value doubles as the error code in kRenderWebViewHostDomain.
HostError::HostError(Kind kind, const std::string& detail, milliseconds limit)
    : platform::Error(std::string(kRenderWebViewHostDomain), static_cast<long long>(kind),
                      hostErrorDescription(kind, detail, limit)),
      kind_(kind) {}

// What the reader thread needs to notice that our page went away: the page's ids and its flag.
struct RenderWebViewHost::Watch {
  // Guards every field below, since the event callback reads them on the reader thread while
  // loadPage and createPage write them.
  std::mutex mutex;
  // Not owning: it is set only after launch returns, and the event callback checks it before use.
  DevToolsBrowser* browser = nullptr;
  std::string targetId;
  std::string sessionId;
  // Null until the first page is created; the event callback ignores every event while it is null.
  std::shared_ptr<std::atomic<bool>> gone;
};

struct RenderWebViewHost::Page {
  std::shared_ptr<DevToolsBrowser> browser;
  std::string targetId;
  std::string sessionId;
  std::shared_ptr<std::atomic<bool>> gone;
  // The reply to Page.navigate; waitUntilReady reads its errorText or its failure.
  std::shared_future<Json> navigation;
};

// pageReady stays true across jobs, so a reused page skips the ready poll; lastLoadError is what
// waitUntilReady fails on and is cleared by each createPage.
struct RenderWebViewHost::State {
  std::shared_ptr<DevToolsBrowser> browser;
  std::shared_ptr<Watch> watch;
  std::optional<Page> page;
  bool pageReady = false;
  std::optional<std::string> lastLoadError;
};

RenderWebViewHost::RenderWebViewHost(Environment environment)
    : environment_(std::move(environment)), state_(std::make_unique<State>()) {}

RenderWebViewHost::~RenderWebViewHost() = default;

template <class F>
auto RenderWebViewHost::onMain(F&& work) -> decltype(work()) {
  platform::MainExecutor& main = environment_.mainExecutor();
  if (main.isMainThread()) return work();
  std::packaged_task<decltype(work())()> task(std::forward<F>(work));
  auto result = task.get_future();
  main.post([&task] { task(); });
  return result.get();
}

std::string RenderWebViewHost::pageURL(const std::optional<std::string>& storedBase) {
  // The stored base when there is one, else lumtaraWebOrigin(), with the headless-render query
  // joined on.
  return platform::joinedURL(storedBase.value_or(lumtaraWebOrigin()), kQuery);
}

std::optional<pid_t> RenderWebViewHost::browserProcessID() {
  auto browser = onMain([this] { return state_->browser; });
  // A browser that has exited is reported as no process.
  if (!browser || !browser->alive()) return std::nullopt;
  return browser->processID();
}

RenderOutput RenderWebViewHost::render(const std::string& inputJSON, const RenderProgressFunction& onProgress) {
  std::optional<Page> page;
  try {
    page = loadPage();
    waitUntilReady(*page);
    renderOnPage(*page, inputJSON, onProgress);
    RenderOutput output = takeVideo(*page);
    // On success the global and clip handles are freed; the page itself stays for the next job.
    page->browser->send("Runtime.releaseObjectGroup", Json{{"objectGroup", kObjectGroup}}, page->sessionId);
    return output;
  } catch (...) {
    // Kept so the original exception, whatever its type, is what the caller finally gets.
    std::exception_ptr failure = std::current_exception();
    bool timedOut = false;
    // Rethrown only to learn whether it was a render timeout; any other exception leaves timedOut
    // false.
    try {
      std::rethrow_exception(failure);
    } catch (const HostError& error) {
      timedOut = error.kind() == HostError::Kind::renderTimeout;
    } catch (...) {
    }
    // loadPage may have stored a page before failing (createPage stores it before navigating), so
    // the stored one is used for cleanup.
    if (!page) page = onMain([this] { return state_->page; });
    bool gone = page && (page->gone->load() || !page->browser->alive());
    if (page && !gone) {
      try {
        // Bounded by cleanupTimeout, so a hung page cannot hold up the job's failure for long.
        evaluate(*page, kResetScript, environment_.limits.cleanupTimeout);
      } catch (const std::exception&) {
        // The reset is a courtesy to the page; the job's own error is what counts.
      }
    }
    bool ready = onMain([this] { return state_->pageReady; });
    // A render that ran out of time goes on in the page and could hand its clip to the next
    // job, and a page or browser that went away serves nothing more: either way, no page.
    if (!ready || timedOut || gone) teardown();
    std::rethrow_exception(failure);
  }
}

RenderWebViewHost::Page RenderWebViewHost::loadPage() {
  std::optional<Page> existing;
  std::shared_ptr<DevToolsBrowser> browser;
  std::shared_ptr<Watch> watch;
  onMain([&] {
    existing = state_->page;
    browser = state_->browser;
    watch = state_->watch;
  });
  // A page whose renderer crashed, or a browser that went away, is no page: start afresh.
  bool browserAlive = browser && browser->alive();
  // A live browser with a page not marked gone is reused as it is.
  if (existing && browserAlive && !existing->gone->load()) return *existing;
  // Closes the stale page, and drops the browser from State when it has exited.
  if (existing || (browser && !browserAlive)) teardown();
  if (!browserAlive) {
    browser.reset();
    auto executable = environment_.findChromium();
    if (!executable) throw HostError(HostError::Kind::pageLoadFailed, std::string(RenderTexts::chromiumNotFound));
    // A missing profileFolder function counts the same as one that returns nothing.
    auto profile = environment_.profileFolder ? environment_.profileFolder() : std::nullopt;
    if (!profile)
      throw HostError(HostError::Kind::pageLoadFailed,
                      std::string(RenderTexts::chromiumDidNotStart) + "the profile folder cannot be made");
    // One Watch per browser, since the callback below captures it for the browser's whole life.
    watch = std::make_shared<Watch>();
    DevToolsBrowser::LaunchOptions options{*executable, *profile, environment_.sandbox,
                                           environment_.limits.browserStartTimeout};
    try {
      browser = DevToolsBrowser::launch(
          options, [watch](const std::string& method, const Json& params, const std::string& sessionId) {
            std::lock_guard lock(watch->mutex);
            // No page has been attached yet, so no event can be ours.
            if (!watch->gone) return;
            // An event is ours when its targetId, its targetInfo.targetId or its session matches
            // the page's.
            bool ours = params.value("targetId", std::string()) == watch->targetId ||
                        (params.contains("targetInfo") &&
                         params["targetInfo"].value("targetId", std::string()) == watch->targetId) ||
                        (!sessionId.empty() && sessionId == watch->sessionId);
            bool goneEvent = method == "Target.targetCrashed" || method == "Target.targetDestroyed" ||
                             method == "Target.detachedFromTarget" || method == "Inspector.targetCrashed";
            if (!ours || !goneEvent) return;
            watch->gone->store(true);
            // Besides setting the flag that render and waitUntilReady read, the page's session is
            // failed with pageCrashed.
            if (watch->browser) watch->browser->failSession(watch->sessionId, std::string(RenderTexts::pageCrashed));
          });
    } catch (const platform::Error& error) {
      // Launch errors are wrapped as pageLoadFailed with the chromiumDidNotStart prefix.
      throw HostError(HostError::Kind::pageLoadFailed, std::string(RenderTexts::chromiumDidNotStart) + error.message());
    }
    {
      std::lock_guard lock(watch->mutex);
      // Set under the lock, because the callback may already be running on the reader thread.
      watch->browser = browser.get();
    }
    onMain([&] {
      // Published so browserProcessID and later jobs see the new browser.
      state_->browser = browser;
      state_->watch = watch;
    });
  }
  return createPage(browser, watch);
}

RenderWebViewHost::Page RenderWebViewHost::createPage(const std::shared_ptr<DevToolsBrowser>& browser,
                                                      const std::shared_ptr<Watch>& watch) {
  const milliseconds timeout = environment_.limits.readyTimeout;
  onMain([this] {
    // A new page starts unready with no recorded error, so an error from an earlier page cannot
    // fail this load.
    state_->pageReady = false;
    state_->lastLoadError.reset();
  });
  Page page;
  page.browser = browser;
  page.gone = std::make_shared<std::atomic<bool>>(false);
  try {
    // Created blank first, so the session and viewport exist before the render page loads.
    page.targetId = browser->call("Target.createTarget", Json{{"url", "about:blank"}}, {}, timeout)["targetId"];
    // With flatten, the session is addressed by its sessionId on the browser's own connection,
    // which is how every later call names the page.
    page.sessionId = browser->call("Target.attachToTarget", Json{{"targetId", page.targetId}, {"flatten", true}}, {},
                                   timeout)["sessionId"];
  } catch (const std::exception& error) {
    throw HostError(HostError::Kind::pageLoadFailed, error.what());
  }
  {
    // Until these are set, the callback cannot recognise the page's events.
    std::lock_guard lock(watch->mutex);
    watch->targetId = page.targetId;
    watch->sessionId = page.sessionId;
    watch->gone = page.gone;
  }
  // Stored before navigating so that, if the address check below throws, render finds this page
  // and tears it down.
  onMain([&] { state_->page = page; });
  browser->send(
      "Emulation.setDeviceMetricsOverride",
      Json{{"width", kViewportWidth}, {"height", kViewportHeight}, {"deviceScaleFactor", 1}, {"mobile", false}},
      page.sessionId);
  std::string url = pageURL(environment_.renderWebBase ? environment_.renderWebBase() : std::nullopt);
  if (!isValidURL(url)) throw HostError(HostError::Kind::pageLoadFailed, std::string(RenderTexts::invalidRenderWebURL));
  // send does not wait; the reply is a future that waitUntilReady inspects.
  page.navigation = browser->send("Page.navigate", Json{{"url", url}}, page.sessionId);
  // Stored again so State's copy carries the navigation future too.
  onMain([&] { state_->page = page; });
  return page;
}

void RenderWebViewHost::waitUntilReady(const Page& page) {
  if (onMain([this] { return state_->pageReady; })) return;
  const auto& limits = environment_.limits;
  auto deadline = environment_.now() + limits.readyTimeout;
  for (;;) {
    auto now = environment_.now();
    if (now >= deadline) throw HostError(HostError::Kind::readyTimeout, {}, limits.readyTimeout);
    std::optional<std::string> loadError;
    // Once it has come, the navigation reply can carry a load error in errorText or fail outright.
    if (isReady(page.navigation)) {
      try {
        Json navigated = page.navigation.get();
        if (auto text = navigated.value("errorText", std::string()); !text.empty()) loadError = text;
      } catch (const std::exception& error) {
        loadError = error.what();
      }
    }
    // Later checks override earlier ones: an exited browser wins over a crash, and a crash over a
    // navigation error.
    if (page.gone->load()) loadError = std::string(RenderTexts::pageCrashed);
    if (!page.browser->alive()) loadError = std::string(RenderTexts::browserExited);
    if (loadError) onMain([&] { state_->lastLoadError = loadError; });
    // Read back from State, so a load error recorded on any earlier pass of the loop still fails
    // this one.
    if (auto recorded = onMain([this] { return state_->lastLoadError; }))
      throw HostError(HostError::Kind::pageLoadFailed, *recorded);
    try {
      auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
      // The script gets at most the time left but at least 1 ms, since a remainder under a
      // millisecond truncates to zero.
      auto value = evaluate(page, kReadyScript, std::max(remaining, milliseconds(1)));
      if (value && value->is_boolean() && value->get<bool>()) {
        onMain([this] { state_->pageReady = true; });
        return;
      }
    } catch (const std::exception&) {
      // Not ready yet: a page between documents answers nothing useful.
    }
    // Sleeps one poll interval or until the deadline, whichever is sooner; a passed deadline gives
    // a negative wait that returns at once, and the loop then throws readyTimeout.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - environment_.now(), limits.readyPoll));
  }
}

std::optional<Json> RenderWebViewHost::evaluate(const Page& page, const std::string& expression, milliseconds timeout) {
  // awaitPromise is off, because the ready and reset scripts are read synchronously.
  Json result = page.browser->call("Runtime.evaluate",
                                   Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", false}},
                                   page.sessionId, timeout);
  throwIfScriptFailed(result);
  return resultValue(result);
}

std::string RenderWebViewHost::globalObject(const Page& page, milliseconds timeout) {
  // Not by value: the global is wanted as an object id for callFunctionOn, held in the host's
  // object group.
  Json result = page.browser->call(
      "Runtime.evaluate", Json{{"expression", "globalThis"}, {"objectGroup", kObjectGroup}}, page.sessionId, timeout);
  throwIfScriptFailed(result);
  // at throws if the reply carries no object id.
  return result.at("result").at("objectId").get<std::string>();
}

Json RenderWebViewHost::callFunction(const Page& page, const std::string& objectId, const std::string& declaration,
                                     Json arguments, bool returnByValue, milliseconds timeout) {
  Json result = page.browser->call("Runtime.callFunctionOn",
                                   Json{{"objectId", objectId},
                                        {"functionDeclaration", declaration},
                                        {"arguments", std::move(arguments)},
                                        {"awaitPromise", true},
                                        {"returnByValue", returnByValue},
                                        {"objectGroup", kObjectGroup}},
                                   page.sessionId, timeout);
  throwIfScriptFailed(result);
  return result;
}

void RenderWebViewHost::renderOnPage(const Page& page, const std::string& inputJSON,
                                     const RenderProgressFunction& onProgress) {
  const auto& limits = environment_.limits;
  // The deadline counts from before the global is fetched, so that lookup also spends the render's
  // time.
  auto start = environment_.now();
  auto deadline = start + limits.renderTimeout;
  std::string global = globalObject(page, limits.renderTimeout);
  // The input travels as the function's argument only.
  auto rendered =
      page.browser->send("Runtime.callFunctionOn",
                         Json{{"objectId", global},
                              {"functionDeclaration", std::string("async function(inputJson) { ") + kRenderBody + " }"},
                              {"arguments", Json::array({Json{{"value", inputJSON}}})},
                              {"awaitPromise", true},
                              {"returnByValue", true},
                              {"objectGroup", kObjectGroup}},
                         page.sessionId);
  // Example with progressPoll 250 ms: polls go out at start+250, start+500 and so on while the
  // render is pending.
  auto nextPoll = start + limits.progressPoll;
  std::shared_future<Json> progress;
  while (!isReady(rendered)) {
    // Thrown while the render call is still pending in the page; render then tears the page down.
    if (environment_.now() >= deadline) throw HostError(HostError::Kind::renderTimeout, {}, limits.renderTimeout);
    // Wakes at the next poll time or the deadline, or earlier if the render reply comes.
    rendered.wait_for(std::min(deadline, nextPoll) - environment_.now());
    // A poll still unanswered is not asked again; its answer is reported when it comes, while the
    // render runs.
    if (isReady(progress)) {
      try {
        auto value = resultValue(progress.get());
        auto object = value && value->is_string() ? platform::readJsonObject(value->get<std::string>()) : std::nullopt;
        // Reported only while the render is still pending, so no progress follows the final
        // result.
        if (object && object->contains("frame") && object->contains("totalFrames") &&
            (*object)["frame"].is_number_integer() && (*object)["totalFrames"].is_number_integer() &&
            !isReady(rendered))
          onProgress((*object)["frame"].get<std::int64_t>(), (*object)["totalFrames"].get<std::int64_t>());
      } catch (const std::exception&) {
        // An unusable poll is skipped.
      }
      // Emptied so that the next poll time sends a new question.
      progress = {};
    }
    if (environment_.now() >= nextPoll) {
      if (!progress.valid())
        progress = page.browser->send("Runtime.evaluate",
                                      Json{{"expression", kProgressScript}, {"returnByValue", true}}, page.sessionId);
      // Advanced by one step from the last poll time rather than from now, which keeps the polls
      // on a fixed cadence.
      nextPoll += limits.progressPoll;
    }
  }
  // A failure of the render inside the page is reported only once its reply has come; the returned
  // value is not used.
  throwIfScriptFailed(rendered.get());
}

RenderOutput RenderWebViewHost::takeVideo(const Page& page) {
  const auto& limits = environment_.limits;
  std::string global = globalObject(page, limits.renderTimeout);
  // By reference: the wrapper array stays in the page and only its object id comes back.
  Json taken = callFunction(page, global, kTakeVideoDeclaration, Json::array(), false, limits.renderTimeout);
  const Json& remote = taken.value("result", Json::object());
  // The wrapper returns null when takeVideo gave no string, and null comes back without an
  // objectId.
  if (remote.value("type", std::string()) != "object" || !remote.contains("objectId"))
    throw HostError(HostError::Kind::nothingToEncode);
  std::string clip = remote["objectId"];
  auto length =
      resultValue(callFunction(page, clip, kClipLengthDeclaration, Json::array(), true, limits.renderTimeout));
  if (!length || !length->is_number_integer()) throw HostError(HostError::Kind::badVideoPayload);
  std::int64_t total = length->get<std::int64_t>();
  VideoDataURLDecoder decoder;
  // Offsets count UTF-16 units of the page's string, not bytes.
  for (std::int64_t offset = 0; offset < total;) {
    auto end = offset + static_cast<std::int64_t>(limits.clipPieceCharacters);
    auto piece = resultValue(callFunction(page, clip, kClipPieceDeclaration,
                                          Json::array({Json{{"value", offset}}, Json{{"value", end}}}), true,
                                          limits.renderTimeout));
    // The reported stop must lie past the offset, so each piece makes progress and the loop always
    // ends.
    if (!piece || !piece->is_array() || piece->size() != 2 || !(*piece)[0].is_string() ||
        !(*piece)[1].is_number_integer() || (*piece)[1].get<std::int64_t>() <= offset)
      throw HostError(HostError::Kind::badVideoPayload);
    decoder.feed((*piece)[0].get_ref<const std::string&>());
    offset = (*piece)[1].get<std::int64_t>();
  }
  // finish yields the output decoded from all the pieces fed.
  return decoder.finish();
}

void RenderWebViewHost::teardown() {
  // Taken and cleared in one step on the main executor, so no other caller picks up the page being
  // closed.
  auto [page, browser] = onMain([this] {
    auto taken = std::pair(state_->page, state_->browser);
    state_->page.reset();
    state_->pageReady = false;
    // A browser that went away is dropped too: the next job starts a new one.
    if (state_->browser && !state_->browser->alive()) {
      state_->browser.reset();
      state_->watch.reset();
    }
    return taken;
  });
  // A live browser is kept; only the page's target is closed, and the reply is not awaited.
  if (page && browser && browser->alive()) browser->send("Target.closeTarget", Json{{"targetId", page->targetId}});
}

}  // namespace quorlin::render
