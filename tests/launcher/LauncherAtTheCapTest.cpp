#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/Json.h"
#include "launcher/AgentTransport.h"
#include "launcher/LauncherProcess.h"
#include "support/TemporaryHome.h"
#include "support/UnixLineClient.h"

namespace quorlin::launcher_test {
namespace {

using platform::Json;
using quorlin::testing::TemporaryHome;
using quorlin::testing::UnixLineClient;

// A line of some 1.7 KB, as a client adding an item with its notes sends.
std::string addNote(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"note_add","arguments":{"note":")" + std::to_string(id) + " " +
         std::string(1650, 'n') + "\"}}}\n";
}

// The ids of the whole lines in `lines`.
std::vector<int> idsOf(const std::string& lines) {
  std::vector<int> ids;
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    ids.push_back(Json::parse(lines.substr(start, end - start), nullptr, false).value("id", -1));
  return ids;
}

// The agent's own socket transport at a cap of four connections while another process opens
// connections without end: the launcher's connection gives way again and again, now and then
// while a large chunk is on its way (the agent then stops taking its input and answers what it
// took). Every line still runs once and is answered once, and every chunk gets through: a
// launcher that began the chunk again on each connection never got past what one connection
// takes before it gives way.
TEST(LauncherAtTheCap, EveryLineOfLargeChunksRunsOnceAndIsAnsweredOnceWhileConnectionsChurn) {
  constexpr int kRounds = 20;
  constexpr int kLines = 300;
  TemporaryHome home;
  home.makeContainer();
  auto notes = std::make_shared<NoteModule>();
  mcp::UnixSocketTransportLimits limits;
  limits.maxConnections = 4;
  auto transport = startNoteAgent(home.socketPath(), notes, limits);
  LauncherProcess launcher({home.childEnvironment()});
  ASSERT_TRUE(launcher.waitForError("launcher: connected (gen 1)\n"));

  std::atomic<bool> churning{true};
  std::thread churner([&] {
    std::vector<UnixLineClient> open;
    while (churning) {
      if (auto client = UnixLineClient::connect(home.socketPath().string())) open.push_back(std::move(*client));
      if (open.size() > 50) open.clear();
    }
  });

  std::map<int, int> answers;
  for (int round = 0, id = 1; round < kRounds; ++round) {
    std::string chunk;
    for (int line = 0; line < kLines; ++line) chunk += addNote(id++);
    std::thread writer([&] { EXPECT_TRUE(launcher.write(chunk)); });
    // As long as answers come; a minute of silence ends the round.
    std::string output;
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::count(output.begin(), output.end(), '\n') < kLines &&
           std::chrono::steady_clock::now() - lastProgress < kPatience) {
      std::string more = launcher.read(1 << 16, std::chrono::milliseconds(100));
      if (!more.empty()) lastProgress = std::chrono::steady_clock::now();
      output += more;
    }
    writer.join();
    for (int answered : idsOf(output)) ++answers[answered];
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(id - 1))
        << "round " << round << ": answers missing; " << notes->stored().size() << " notes stored";
  }
  churning = false;
  churner.join();
  transport->stop();

  for (auto [answered, times] : answers) EXPECT_EQ(times, 1) << "answers to " << answered;
  auto stored = notes->stored();
  EXPECT_EQ(stored.size(), answers.size());
  for (auto [note, times] : stored) EXPECT_EQ(times, 1) << "note " << note << " stored";
}

}  // namespace
}  // namespace quorlin::launcher_test
