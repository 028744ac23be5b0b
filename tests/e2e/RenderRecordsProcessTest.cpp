// Whole-process test of what the render service keeps of a submission: any local process may
// submit, so no submission may make the agent hold more than a job's bounded fields.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "e2e/AgentHarness.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"

using namespace quorlin::e2e;

namespace {

using namespace std::chrono_literals;

// The submissions below would leave 100 records of a 1 MiB shot id, over 100 MiB; what the
// agent's allocator keeps of the refused bodies is a few MiB.
constexpr int kSubmissions = 100;
constexpr long kRSSGrowthLimitKiB = 48 * 1024;

struct Reply {
  int status = 0;
  std::string body;
};

// One POST to "/render/jobs". The body goes in pieces and stops once a reply arrives, so that a
// listener that refuses at the head is heard rather than reset by the rest of the body.
Reply submit(std::uint16_t port, const std::string& body) {
  auto client = quorlin::testing::SocketClient::tcp(port);
  std::string request = "POST /render/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  client.write(request);
  constexpr std::size_t kPiece = 64 * 1024;
  std::string bytes;
  for (std::size_t offset = 0; offset < body.size(); offset += kPiece) {
    bytes = client.readFor(0ms);
    if (!bytes.empty() || !client.write(std::string_view(body).substr(offset, kPiece))) break;
  }
  bytes += client.readUntilClosed(nullptr, 60s);
  Reply reply;
  if (bytes.size() < 12) return reply;
  reply.status = std::stoi(bytes.substr(9, 3));
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd != std::string::npos) reply.body = bytes.substr(headEnd + 4);
  return reply;
}

std::string submission(const std::string& shotId, const std::string& camId, const std::string& contentHash) {
  return R"({"shotId":")" + shotId + R"(","camId":")" + camId + R"(","contentHash":")" + contentHash +
         R"(","input":{}})";
}

TEST(RenderRecordsProcessTest, OversizedKeysAreRefusedNamingTheFieldAndLeaveNoMemoryBehind) {
  TestHome home;
  // Jobs fail at once and nothing renders: what stays in memory is the records.
  home.setEnvironment("QUORLIN_CHROMIUM", (home.root() / "nowhere" / "chromium").string());
  // The sanitizer build keeps up to 256 MiB of freed memory resident by design (its quarantine);
  // a small one lets the resident set show what the agent itself holds. Other builds ignore it.
  home.setEnvironment("ASAN_OPTIONS", "quarantine_size_mb=8");
  std::uint16_t port = freePort();
  auto agent = startAgent(home, nullptr, port);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return isListening(port); }, kPatience));

  const std::string atBound(120, 'k');
  const std::string overBound(121, 'k');
  const struct {
    std::string body;
    int status;
    std::string reply;  // exact, unless empty
  } cases[] = {
      {submission(overBound, "c", "h"), 400, R"json({"error":"field too long: shotId (at most 120 bytes)"})json"},
      {submission("s", overBound, "h"), 400, R"json({"error":"field too long: camId (at most 120 bytes)"})json"},
      {submission("s", "c", overBound), 400, R"json({"error":"field too long: contentHash (at most 120 bytes)"})json"},
      {submission(atBound, atBound, atBound), 202, ""},
  };
  for (const auto& c : cases) {
    auto reply = submit(port, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }

  const std::string huge(1024 * 1024, 's');
  const long startKiB = residentKiB(agent->pid());
  int refused = 0;
  for (int i = 0; i < kSubmissions; ++i) {
    // Refused for the field, or for the body's length where the route's cap is lower.
    int status = submit(port, submission(huge, "c", "h" + std::to_string(i))).status;
    if (status == 400 || status == 413) ++refused;
  }
  const long endKiB = residentKiB(agent->pid());
  EXPECT_EQ(refused, kSubmissions);
  EXPECT_LT(endKiB - startKiB, kRSSGrowthLimitKiB)
      << "agent resident set grew from " << startKiB << " KiB to " << endKiB << " KiB";
  EXPECT_EQ(submit(port, submission("s", "c", "h")).status, 202);
  agent->terminate();
}

}  // namespace
