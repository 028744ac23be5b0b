#include "QuorlinAgent/platform/CrossProcessNotifications.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>
#include <atomic>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::eventually;
using quorlin::testing::TemporaryFolder;

std::size_t notifySockets(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("notify-") && name.ends_with(".sock")) ++count;
  }
  return count;
}

TEST(CrossProcessNotificationsTest, PostReachesObserversOfThatNameOnTheReceiverThread) {
  TemporaryFolder folder;
  CrossProcessNotifications center(folder.path());
  EXPECT_FALSE(center.socketPath());
  std::atomic<int> hits{0}, others{0};
  std::atomic<bool> onPosterThread{false};
  auto poster = std::this_thread::get_id();
  auto subscription = center.observe("com.quorlin.test.a", [&] {
    if (std::this_thread::get_id() == poster) onPosterThread = true;
    ++hits;
  });
  auto other = center.observe("com.quorlin.test.b", [&] { ++others; });
  ASSERT_TRUE(center.socketPath());
  EXPECT_EQ(center.socketPath()->parent_path(), folder.path());
  EXPECT_EQ(notifySockets(folder.path()), 1u);

  center.post("com.quorlin.test.a");
  ASSERT_TRUE(eventually([&] { return hits == 1; }));
  EXPECT_FALSE(onPosterThread);
  EXPECT_EQ(others, 0);
}

TEST(CrossProcessNotificationsTest, EveryObservingCentreInTheFolderHearsAPost) {
  TemporaryFolder folder;
  CrossProcessNotifications first(folder.path()), second(folder.path()), poster(folder.path());
  std::atomic<int> firstHits{0}, secondHits{0};
  auto a = first.observe("n", [&] { ++firstHits; });
  auto b = second.observe("n", [&] { ++secondHits; });
  EXPECT_EQ(notifySockets(folder.path()), 2u);
  poster.post("n");
  EXPECT_TRUE(eventually([&] { return firstHits == 1 && secondHits == 1; }));
}

TEST(CrossProcessNotificationsTest, ResetSubscriptionHearsNothingMore) {
  TemporaryFolder folder;
  CrossProcessNotifications center(folder.path());
  std::atomic<int> ended{0}, kept{0};
  auto endedSubscription = center.observe("n", [&] { ++ended; });
  auto keptSubscription = center.observe("n", [&] { ++kept; });
  endedSubscription.reset();
  center.post("n");
  center.post("n");
  ASSERT_TRUE(eventually([&] { return kept == 2; }));
  EXPECT_EQ(ended, 0);
}

TEST(CrossProcessNotificationsTest, SocketsOfGoneProcessesAreRemovedByThePoster) {
  TemporaryFolder folder;
  {
    CrossProcessNotifications gone(folder.path());
    auto subscription = gone.observe("n", [] {});
  }
  EXPECT_EQ(notifySockets(folder.path()), 0u) << "a centre removes its own socket";

  // A process that died leaves its socket file behind with nobody bound to it.
  auto stale = folder.path() / "notify-99999-deadbeef.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(stale));
  // Other files in the folder are none of the poster's business.
  std::ofstream(folder.path() / "agent.lock") << "";

  CrossProcessNotifications poster(folder.path());
  poster.post("n");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "agent.lock"));
}

TEST(CrossProcessNotificationsTest, DatagramsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  TemporaryFolder folder;
  ::chmod(folder.path().c_str(), 0755);
  CrossProcessNotifications center(folder.path());
  std::atomic<int> foreign{0}, own{0};
  auto foreignSubscription = center.observe("n", [&] { ++foreign; });
  auto ownSubscription = center.observe("m", [&] { ++own; });
  ::chmod(center.socketPath()->c_str(), 0666);
  auto path = *center.socketPath();
  auto sender = std::async(std::launch::async, [path] {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ssize_t sent = ::sendto(fd, "n", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::_exit(sent == 1 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  });
  ASSERT_EQ(sender.get(), 0);
  // Datagrams arrive in order: once our own post behind it is heard, the foreign one was read
  // and dropped, not merely late.
  center.post("m");
  ASSERT_TRUE(eventually([&] { return own == 1; }));
  EXPECT_EQ(foreign, 0);
}

// The kernel keeps only a few datagrams per socket; a burst of distinct names, and a handler
// that keeps the receiver busy meanwhile, still lose none of them.
TEST(CrossProcessNotificationsTest, ABurstOfNamesLosesNone) {
  TemporaryFolder folder;
  CrossProcessNotifications receiver(folder.path()), poster(folder.path());
  constexpr int kNames = 300;
  std::mutex mutex;
  std::set<std::string> heard;
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < kNames; ++i) {
    auto name = "burst." + std::to_string(i);
    subscriptions.push_back(receiver.observe(name, [&, name] {
      std::lock_guard lock(mutex);
      heard.insert(name);
    }));
  }
  std::atomic<bool> released{false};
  auto slow = receiver.observe("burst.0", [&] {
    while (!released) std::this_thread::yield();
  });
  for (int i = 0; i < kNames; ++i) poster.post("burst." + std::to_string(i));
  released = true;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() == kNames;
  }));
}

TEST(CrossProcessNotificationsTest, OverlongNamesAreNotSent) {
  TemporaryFolder folder;
  CrossProcessNotifications center(folder.path());
  std::atomic<int> hits{0};
  std::string longest(CrossProcessNotifications::kMaxNameBytes, 'x');
  auto atLimit = center.observe(longest, [&] { ++hits; });
  auto over = center.observe(longest + "x", [&] { hits += 100; });
  center.post(longest + "x");
  center.post(longest);
  ASSERT_TRUE(eventually([&] { return hits >= 1; }));
  EXPECT_EQ(hits, 1);
}

TEST(CrossProcessNotificationsTest, WithoutAFolderPostsStayInThisProcess) {
  CrossProcessNotifications center(std::nullopt);
  std::atomic<int> hits{0};
  auto subscription = center.observe("n", [&] { ++hits; });
  center.post("n");
  EXPECT_TRUE(eventually([&] { return hits == 1; }));
  EXPECT_FALSE(center.socketPath());
}

// The other process: observes "ping", says "ready", answers the ping with "pong", then exits.
int pingPongHelper() {
  auto folder = std::getenv("QUORLIN_TEST_NOTIFY_FOLDER");
  if (!folder) return 10;
  CrossProcessNotifications center{std::filesystem::path(folder)};
  std::promise<void> pinged;
  std::once_flag once;
  auto subscription =
      center.observe("com.quorlin.test.ping", [&] { std::call_once(once, [&] { pinged.set_value(); }); });
  center.post("com.quorlin.test.ready");
  if (pinged.get_future().wait_for(quorlin::testing::kPatience) != std::future_status::ready) return 11;
  center.post("com.quorlin.test.pong");
  return 0;
}
QUORLIN_TEST_HELPER_PROCESS(cross_process_ping_pong, pingPongHelper);

TEST(CrossProcessNotificationsTest, NotificationsCrossBetweenTwoProcesses) {
  TemporaryFolder folder;
  quorlin::testing::EnvironmentScope env;
  env.set("QUORLIN_TEST_NOTIFY_FOLDER", folder.path().string());
  CrossProcessNotifications center(folder.path());
  std::atomic<int> pongs{0};
  auto ready = center.observe("com.quorlin.test.ready", [&] { center.post("com.quorlin.test.ping"); });
  auto pong = center.observe("com.quorlin.test.pong", [&] { ++pongs; });
  auto helper = std::async(std::launch::async,
                           [] { return testing::runHelper("cross_process_ping_pong", quorlin::testing::kPatience); });
  auto result = helper.get();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(eventually([&] { return pongs == 1; }));
  // The helper's centre removed its socket as it ended.
  EXPECT_EQ(notifySockets(folder.path()), 1u);
}

// The other process: makes its process centre and keeps it as the agent keeps its own, never
// destroyed, starts observing, then ends as a program ends, through exit().
int processCentreHelper() {
  static auto* centre = new std::shared_ptr<CrossProcessNotifications>(CrossProcessNotifications::makeForProcess());
  static auto* subscription = new Subscription((*centre)->observe("com.quorlin.test.unheard", [] {}));
  (void)subscription;
  if (!(*centre)->socketPath()) return 12;
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): ending through exit() is what the test watches
}
QUORLIN_TEST_HELPER_PROCESS(process_centre_at_exit, processCentreHelper);

TEST(CrossProcessNotificationsTest, TheProcessCentreRemovesItsSocketWhenTheProcessEnds) {
  TemporaryFolder runtime;
  quorlin::testing::EnvironmentScope env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto result = testing::runHelper("process_centre_at_exit", quorlin::testing::kPatience);
  EXPECT_FALSE(result.timedOut);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(std::filesystem::is_directory(runtime.path() / "quorlin"));
  EXPECT_EQ(notifySockets(runtime.path() / "quorlin"), 0u);
}

}  // namespace
}  // namespace quorlin::platform
