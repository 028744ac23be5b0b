/*
 * Drives the built launcher from tests as an MCP client over its standard streams. startLauncher
 * and startSDKClient spawn the child processes. LauncherClient writes one JSON-RPC request at a
 * time and reads lines until the reply carrying its id arrives. PacedLauncherClient spreads the
 * work over threads that share one mutex and condition variable. A writer thread drains unwritten_
 * in order, a reader thread started by read() takes output after a delay and at a capped rate, and
 * take() splits that output into lines for answers_.
 */
#include "e2e/LauncherClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quorlin::e2e {

std::unique_ptr<ChildProcess> startLauncher(const TestHome& home, StandardInput input) {
  ChildProcess::Options options;
  options.argv = {QUORLIN_BINARY_DIR "/quorlin-mcp-launcher"};
  options.environment = home.childEnvironment();
  options.holdStdin = true;
  // Any other StandardInput value leaves the launcher on a pipe.
  options.socketStdin = input == StandardInput::socket;
  options.pipeStdout = true;
  options.outputFile = home.root() / "launcher.err";
  return std::make_unique<ChildProcess>(std::move(options));
}

std::unique_ptr<ChildProcess> startSDKClient(const TestHome& home, const Json& calls) {
  const std::filesystem::path folder = QUORLIN_BINARY_DIR "/mcp-sdk-client";
  if (!std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(folder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    ADD_FAILURE() << "node or the SDK is missing from " << folder;
    return nullptr;
  }
  // A file, not an argument: a few hundred calls with their arguments are more than one argument
  // may hold (128 KiB).
  const std::filesystem::path callsFile = home.root() / "sdk-calls.json";
  // The whole call list goes in as one JSON document, and its path reaches the client as the last
  // argument with an "@" in front.
  std::ofstream(callsFile) << calls.dump();
  ChildProcess::Options options;
  options.argv = {"/usr/bin/node", (folder / "client.mjs").string(), QUORLIN_BINARY_DIR "/quorlin-mcp-launcher",
                  "@" + callsFile.string()};
  options.environment = home.childEnvironment();
  options.holdStdin = true;
  options.pipeStdout = true;
  options.outputFile = home.root() / "sdk-client.err";
  return std::make_unique<ChildProcess>(std::move(options));
}

Json toolsThroughLauncher(const TestHome& home) {
  auto launcher = startLauncher(home);
  EXPECT_TRUE(launcher->writeInput(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                   "\n"));
  auto reply = launcher->readLine();
  // A missing line gives a null Json, as the header promises.
  if (!reply) return Json();
  // This parse throws on a malformed line, unlike the non-throwing parse in request.
  return Json::parse(*reply)["result"]["tools"];
}

LauncherClient::LauncherClient(const TestHome& home) : process_(startLauncher(home)) {}

Json LauncherClient::request(const std::string& method, const Json& params) {
  const std::string id = "r" + std::to_string(nextID_++);
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  if (!process_->writeInput(message.dump() + "\n")) return nullptr;
  // One deadline covers the whole wait, so lines that are not ours never stretch the patience;
  // each readLine gets only what is left.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // The cast truncates, so a remainder shorter than one Patience tick counts as zero and ends
    // the wait.
    auto left = std::chrono::duration_cast<Patience>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = process_->readLine(left);
    if (!line) return nullptr;
    // With exceptions off, a malformed line becomes a non-object value and is skipped by the check
    // below.
    Json reply = Json::parse(*line, nullptr, false);
    // Anything else on the stream (a notification, a reply to a notification) is not ours.
    if (reply.is_object() && reply.value("id", Json()) == id) return reply;
  }
}

void LauncherClient::notify(const std::string& method) {
  // The message has no id, so no reply is awaited, and the write's result is ignored.
  process_->writeInput(Json{{"jsonrpc", "2.0"}, {"method", method}}.dump() + "\n");
}

Json LauncherClient::call(const std::string& tool, const Json& arguments) {
  return request("tools/call", {{"name", tool}, {"arguments", arguments}});
}

Json toolObject(const Json& reply) {
  if (!reply.contains("result")) {
    ADD_FAILURE() << "no result: " << reply;
    return Json::object();
  }
  const Json& result = reply["result"];
  // A missing isError counts as true here, so the result must say isError false outright to pass.
  EXPECT_EQ(result.value("isError", true), false) << reply;
  // at() throws when content, its first element or text is missing, and parse throws when the text
  // is not JSON.
  return Json::parse(result.at("content").at(0).at("text").get<std::string>());
}

PacedLauncherClient::PacedLauncherClient(const TestHome& home, StandardInput input)
    : launcher_(startLauncher(home, input)) {
  EXPECT_TRUE(launcher_->writeInput(R"({"jsonrpc":"2.0","id":"hello","method":"tools/list"})"
                                    "\n"));
  // The first reply is read through the ChildProcess before releaseStdout hands the descriptor
  // over; after that only the reader thread reads output_.
  EXPECT_TRUE(launcher_->readLine().has_value()) << "see " << home.root();
  output_ = launcher_->releaseStdout();
  // The writer starts only after that first exchange, so every later request goes on the
  // established connection.
  writer_ = std::thread([this] { write(); });
}

PacedLauncherClient::~PacedLauncherClient() {
  {
    std::lock_guard lock(mutex_);
    // ending_ is set under the lock, so the writer's wait and the reader's delay both wake and
    // return.
    ending_ = true;
    changed_.notify_all();
  }
  // Terminating comes before the joins: it ends a writeInput blocked on the launcher's input and
  // ends the reader's output, and the joins could hang otherwise.
  launcher_->terminate();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  ::close(output_);
}

void PacedLauncherClient::send(std::string bytes) {
  std::lock_guard lock(mutex_);
  unwritten_.push_back(std::move(bytes));
  changed_.notify_all();
}

void PacedLauncherClient::read(Reading reading) {
  {
    std::lock_guard lock(mutex_);
    // Recorded so that awaitAnswers allows the reading delay on top of the patience before reading
    // starts.
    readsAfter_ = reading.after;
  }
  reader_ = std::thread([this, reading] { readOutput(reading); });
}

bool PacedLauncherClient::awaitWritten() {
  std::unique_lock lock(mutex_);
  // writing_ counts too: an empty queue with a write still in flight is not yet written.
  return changed_.wait_for(lock, kPatience, [&] { return unwritten_.empty() && !writing_; });
}

bool PacedLauncherClient::awaitInputTaken() { return awaitWritten() && launcher_->waitUntilInputTaken(); }

bool PacedLauncherClient::awaitAnswers(const std::vector<std::string>& ids) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, readsAfter_ + kPatience, [&] { return reading_; })) return false;
  for (;;) {
    if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answers_.contains(id); })) return true;
    // The patience restarts whenever new bytes arrive. For ids {"a","b"}, a line answering "a"
    // raises bytes_ and the loop checks again.
    std::size_t before = bytes_;
    if (ended_ || !changed_.wait_for(lock, kPatience, [&] { return ended_ || bytes_ != before; })) return false;
  }
}

void PacedLauncherClient::finish() {
  if (!awaitWritten()) {
    ADD_FAILURE() << "the launcher did not take all its client wrote";
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // inputEnds_ lets the writer return only once the queue is empty, and it is joined before
    // closeInput so that no write races the close.
    inputEnds_ = true;
    changed_.notify_all();
  }
  writer_.join();
  launcher_->closeInput();
  std::unique_lock lock(mutex_);
  // ended_ is set only by the reader thread when the output ends.
  EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return ended_; }));
}

Answers PacedLauncherClient::answers() {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::string PacedLauncherClient::unfinishedLine() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void PacedLauncherClient::write() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || inputEnds_ || !unwritten_.empty(); });
    // ending_ returns even with bytes still queued; inputEnds_ returns only after the queue
    // drains.
    if (ending_ || unwritten_.empty()) return;
    std::string bytes = std::move(unwritten_.front());
    unwritten_.pop_front();
    writing_ = true;
    // The lock is released for the write, so send and the waits go on while the write blocks.
    lock.unlock();
    bool written = launcher_->writeInput(bytes);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
    // A launcher ended by the destructor fails the write it left waiting: no fault of the test's.
    if (!written && !ending_) ADD_FAILURE() << "the launcher's input closed under the client's write";
  }
}

void PacedLauncherClient::readOutput(Reading reading) {
  {
    // The client is busy elsewhere: nothing of the answers is taken meanwhile.
    std::unique_lock lock(mutex_);
    // The predicate form returns true when ending_ is set before the delay passes, and the thread
    // then leaves without reading.
    if (changed_.wait_for(lock, reading.after, [&] { return ending_; })) return;
    reading_ = true;
    changed_.notify_all();
  }
  auto began = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::size_t wanted = buffer.size();
    if (reading.bytesPerSecond > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      // This is the byte budget so far. At 1000 bytes a second after 250 ms, allowed is 250; with
      // 200 taken, wanted becomes 50. Once the budget is spent the thread sleeps 10 ms and checks
      // again.
      std::size_t allowed = reading.bytesPerSecond * static_cast<std::size_t>(elapsed.count()) / 1000;
      if (taken >= allowed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      wanted = std::min(wanted, allowed - taken);
    }
    // Until the output ends, which the destructor brings at the latest: a wait of the test's may
    // fail meanwhile without ending what the client reads after it.
    ssize_t count = ::read(output_, buffer.data(), wanted);
    // An interrupted read is retried; end of file (0) or any other error ends the loop.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    taken += static_cast<std::size_t>(count);
    take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void PacedLauncherClient::take(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
  // bytes_ counts raw bytes, and awaitAnswers uses it to see progress even when no line is
  // complete.
  bytes_ += bytes.size();
  std::size_t at = 0;
  // Each complete line goes to answers_, and at moves past its newline. With pending_ "a\nb", "a"
  // is taken, two bytes are erased, and "b" waits for the next chunk.
  for (std::size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1)
    answers_.take(pending_.substr(at, end - at));
  pending_.erase(0, at);
  changed_.notify_all();
}

}  // namespace quorlin::e2e
