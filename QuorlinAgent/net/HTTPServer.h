#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QuorlinAgent/net/HTTPRequest.h"
#include "QuorlinAgent/net/HTTPResponse.h"
#include "QuorlinAgent/net/HTTPRoute.h"
#include "QuorlinAgent/net/StreamListener.h"

namespace quorlin::net {

// Bounds on unauthenticated input. The defaults are the agent's; tests pass small ones.
struct HTTPServerLimits {
  std::size_t maxHeadBytes = 64 * 1024;
  std::chrono::milliseconds requestIdleTimeout{30'000};  // an unfinished request, silent this long
  std::size_t maxConnections = 64;
  // The whole head within this time of the connection; the body at least this fast on average
  // once the grace has passed.
  std::chrono::milliseconds headTimeout{10'000};
  // At the connection cap, the oldest connection still sending its head this long after it was
  // accepted is closed to let a waiting one in. A client sends its head as it connects, so only
  // a peer that holds its head back is still sending it by then; connections just accepted wait
  // for their turn to be read, and peers beyond the cap wait in the backlog.
  std::chrono::milliseconds headTimeoutAtCap{1'000};
  MinimumRate minimumBodyRate{64 * 1024, std::chrono::milliseconds(5'000)};
  // Where requests run (the agent's one request pool; it must outlive the server's requests),
  // how long a stop lets the requests already read run, and who hears of those cut then.
  StreamListener::Requests requests;
};

// One mount point of the route table.
struct HTTPMount {
  // The request target that reaches the route: exactly `path`, and with `subtree` also anything
  // below `path` + "/". Case-sensitive; a query is part of the target, so "/rpc?x" is not "/rpc".
  std::string path;
  bool subtree = false;
  // The largest body the route takes; a head announcing more is refused before its body.
  std::size_t maxBodyBytes = 0;
  std::shared_ptr<HTTPRoute> route;
  // The route's connections at once whose body was still to come when their head was judged,
  // from the end of that head until the connection ends; a head beyond them is refused (busy),
  // so that a route open to anyone can never hold the connections another route needs. Without
  // a number, only the server's own cap bounds them.
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
  // The same for requests that came whole with their head (no body, or a body already read):
  // they keep connections of their own, so that bodies still arriving never refuse them.
  std::size_t maxWholeConnections = std::numeric_limits<std::size_t>::max();
  // A body not whole this long after its head is given up (closed unanswered), however steadily
  // its bytes come; without one, only the server's least body rate bounds it.
  std::optional<std::chrono::milliseconds> bodyTimeout;
  // At maxConnections, the grace of a body before it may give way to a new request (see
  // bodyToGiveWay): the one that gives way is answered busy and its connection closed. Without
  // one, a request beyond the cap is refused.
  std::optional<std::chrono::milliseconds> bodyTimeoutAtCap;

  bool matches(std::string_view target) const;
};

// A body still to come at a mount's cap: since the end of its head, and its bytes come so far.
struct ArrivingBody {
  ListenerClock::time_point since;
  std::uint64_t bytes = 0;
};

// Which of `bodies` gives its place to a new request at its mount's cap: of those that have had
// `grace` since their head, the one that has made the least progress, its bytes over its time
// (the older of equals); none while every one is within its grace. A page posts its body over
// loopback right behind its head, megabytes a second, so a body still arriving after the grace
// is one that is held back, and the slowest of those is the one least likely ever to finish.
// Age alone would not do: a peer that drops its body and connects again, sooner than any time
// at the cap runs out, would keep every place from bodies that come at a page's rate; here each
// of its heads buys it the grace only. The index into `bodies`.
std::optional<std::size_t> bodyToGiveWay(const std::vector<ArrivingBody>& bodies, ListenerClock::time_point now,
                                         std::chrono::milliseconds grace);

// The agent's one HTTP/1.1 server on 127.0.0.1, with a table of routes that its owner mounts.
// One request per connection; every reply closes the connection. A request is judged on its
// head as soon as that is whole: whatever is refused (a bad head or framing, a Host that is not
// this listener, an unknown route, whatever the route refuses from the head, a body over the
// route's cap, a route whose connections are all taken) is answered before a byte of its body
// is read, so peers never make the server hold bodies it will refuse.
//
//   auto server = std::make_shared<HTTPServer>(17800);
//   server->mount({"/rpc", false, 64 << 20, rpcRoute});
//   server->start();
//
// Must be owned by a std::shared_ptr: request tasks keep the server alive while they run.
// mount() before start(); the rest from any thread. The route of a mount may be swapped while
// the server runs (replaceRoute): a request whose head the old route took is answered by it.
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  explicit HTTPServer(std::uint16_t port, HTTPServerLimits limits = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Adds a route; the first mount that matches a target serves it.
  void mount(HTTPMount mount);
  // Serves the mount at `path` with `route` from the next head on. Throws platform::Error when no
  // mount has that path.
  void replaceRoute(std::string_view path, std::shared_ptr<HTTPRoute> route);

  // Listens on 127.0.0.1 at the port; throws platform::Error when the listener cannot be made.
  // After a failure it may be called again.
  void start();
  // Stops listening; the requests already read are answered (within the limits' drain bound)
  // before their connections close, and the rest close at once. Returns once that is done.
  // Never fails; it cannot start again after.
  void stop();
  // Between a start that succeeded and stop().
  bool listening() const;
  long currentActiveConnections() const;
  // The port actually bound (the constructor's, or the one picked for port 0).
  std::uint16_t localPort() const;

 private:
  using ReadOutcome = StreamListener::ReadOutcome;

  // A request whose head passed, while its body arrives. The loop's thread only.
  struct Exchange {
    std::size_t mount;
    std::shared_ptr<HTTPRoute> route;  // the mount's route when the head was taken
    std::size_t headBytes;
    std::uint64_t contentLength;
    HTTPRequest head;
    ArrivingBody body;
  };

  ReadOutcome received(ConnectionID connection, std::string& buffer);
  ReadOutcome receivedHead(ConnectionID connection, std::string& buffer);
  ReadOutcome answerWhenWhole(ConnectionID connection, Exchange& exchange, std::string& buffer);
  std::optional<HTTPResponse> refusalOfHead(const HTTPRequest& head, std::uint64_t contentLength, std::size_t& index,
                                            std::shared_ptr<HTTPRoute>& route) const;
  std::shared_ptr<HTTPRoute> routeOf(std::size_t mount) const;
  const HTTPMount* mountFor(std::string_view target, std::size_t& index) const;
  // A request handed to its route: answered once, by the route or by a stop that cuts it (the
  // listener keeps to that, see StreamListener::claimAnswer).
  struct Answering {
    Answering(std::shared_ptr<HTTPRoute> route, HTTPRequest request)
        : route(std::move(route)), request(std::move(request)) {}
    std::shared_ptr<HTTPRoute> route;
    HTTPRequest request;
  };
  void answer(ConnectionID connection, Answering& exchange);
  static std::string cutAnswer(const Answering& exchange, bool stored);
  void write(ConnectionID connection, HTTPResponse&& response);
  void ended(ConnectionID connection);

  const std::uint16_t port_;
  const HTTPServerLimits limits_;
  std::vector<HTTPMount> mounts_;  // fixed once started, but for each route, under mutex_
  // The connections a mount holds: those whose body was to come, and those that came whole.
  struct MountLoad {
    std::size_t reading = 0;
    std::size_t whole = 0;
  };
  struct Holding {
    std::size_t mount;
    bool whole;
  };
  bool takeMount(ConnectionID connection, std::size_t index, bool whole);
  bool makeRoomForBody(std::size_t index);
  void releaseMount(ConnectionID connection);

  // The loop's thread only: requests whose body arrives, the mount each connection counts
  // against, and the connections of each mount.
  std::unordered_map<ConnectionID, Exchange> exchanges_;
  std::unordered_map<ConnectionID, Holding> holdingMount_;
  std::vector<MountLoad> mountConnections_;

  mutable std::mutex mutex_;
  // Made by start() and kept until destruction, so request tasks can always reach it.
  std::unique_ptr<StreamListener> listener_;
  bool stopped_ = false;  // under mutex_
};

}  // namespace quorlin::net
