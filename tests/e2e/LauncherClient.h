#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/Json.h"
#include "e2e/AgentHarness.h"
#include "e2e/Answers.h"

namespace quorlin::e2e {

// What a client hands the launcher as its standard input: a pipe, as a shell does, or a stream
// socket, as a client on Node does.
enum class StandardInput { pipe, socket };

// The built launcher with the test's home, its standard input held and its standard output
// piped to the test; its standard error goes to <root>/launcher.err.
std::unique_ptr<ChildProcess> startLauncher(const TestHome& home, StandardInput input = StandardInput::pipe);

// A client on the official TypeScript SDK (the build's mcp-sdk-client, see its client.mjs)
// through the launcher, making `calls` (handed over in <root>/sdk-calls.json, however many):
// its standard input held, one answer a line on its standard output, its own errors in
// <root>/sdk-client.err. Null, with the test failed, when node or the SDK is missing.
std::unique_ptr<ChildProcess> startSDKClient(const TestHome& home, const Json& calls);

// tools/list through a launcher started for this one request, as an MCP client on standard
// streams sees it: the reply's tools, null when no reply came.
Json toolsThroughLauncher(const TestHome& home);

// An MCP client on standard streams: the launcher with its standard input held open for the
// whole test, so it lives through agent restarts the way a client's launcher does.
class LauncherClient {
 public:
  explicit LauncherClient(const TestHome& home);

  // The whole reply to one request; null when none came within the patience.
  Json request(const std::string& method, const Json& params = nullptr);
  void notify(const std::string& method);
  Json call(const std::string& tool, const Json& arguments);

 private:
  std::unique_ptr<ChildProcess> process_;
  int nextID_ = 1;
};

// The handler's object inside a successful tool result; fails the test otherwise.
Json toolObject(const Json& reply);

// How a client reads the launcher's standard output: not at all until `after` has passed since it
// was told to read, then at most `bytesPerSecond` (0: as fast as it comes).
struct Reading {
  std::chrono::seconds after;
  std::size_t bytesPerSecond;
};

// An MCP client on standard streams through a launcher of its own, which reads the launcher's
// output as a Reading says while a thread of its own writes its requests, in order, so that no
// write waits for what the client reads, nor the test for a write the launcher does not take.
// One test thread calls it; its destructor ends the launcher first, which ends a write left
// waiting.
//
//   PacedLauncherClient client(home);
//   client.send(lines);
//   client.read({40s, 0});
//   ASSERT_TRUE(client.awaitAnswers(ids));
//   client.finish();
class PacedLauncherClient {
 public:
  // The launcher serves a first request before the client writes anything else: its requests go
  // on an established connection.
  explicit PacedLauncherClient(const TestHome& home, StandardInput input = StandardInput::pipe);
  ~PacedLauncherClient();
  PacedLauncherClient(const PacedLauncherClient&) = delete;
  PacedLauncherClient& operator=(const PacedLauncherClient&) = delete;

  // Writes `bytes` in one write, after what it was given before; returns at once.
  void send(std::string bytes);
  // From now on reads as `reading` says. Once only.
  void read(Reading reading);

  // Whether everything sent is written to the launcher's input within the patience.
  bool awaitWritten();
  // Whether everything sent is written and read by the launcher within the patience.
  bool awaitInputTaken();
  // Waits until each of `ids` is answered: until the client reads, then for as long as bytes keep
  // coming. False once none came for the patience, or the output ended.
  bool awaitAnswers(const std::vector<std::string>& ids);

  // The client closes its input once everything sent is written: the launcher relays whatever
  // else comes until the agent closes its side, then ends, so that an answer given twice shows.
  void finish();

  Answers answers();
  // What followed the last whole line when the output ended.
  std::string unfinishedLine();

 private:
  void write();
  void readOutput(Reading reading);
  void take(std::string_view bytes);

  std::unique_ptr<ChildProcess> launcher_;
  int output_ = -1;
  std::thread writer_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> unwritten_;
  bool writing_ = false;    // a write of what was sent is under way
  bool inputEnds_ = false;  // the writer ends once nothing is left unwritten
  bool ending_ = false;     // the destructor runs: every thread ends at once
  Answers answers_;
  std::string pending_;
  std::size_t bytes_ = 0;
  std::chrono::seconds readsAfter_{0};
  bool reading_ = false;
  bool ended_ = false;
};

}  // namespace quorlin::e2e
