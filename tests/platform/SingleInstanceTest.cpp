/*
 * Checks the single-instance lock and the URL hand-off. acquire takes a lock, listens on
 * agent.sock in the runtime folder and passes each URL it receives to a callback on another
 * thread. While it is held, any later acquire fails and handOff sends the URL to the holder. The
 * tests cover URL length limits, raw oversized sends, peers of other users, stale sockets and a
 * second process. They also cover refusals that tell a held lock from an unusable folder, the lock
 * following the app group container whatever XDG_RUNTIME_DIR says, and the desktop entry that
 * registers the agent's URL schemes.
 */
#include "QuorlinAgent/platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "QuorlinAgent/platform/Paths.h"
#include "support/Eventually.h"
#include "support/TemporaryHome.h"

namespace quorlin::platform {
namespace {

using namespace std::chrono_literals;
using quorlin::testing::eventually;
using quorlin::testing::TemporaryHome;

// The URLs an agent received, and the threads they arrived on.
struct Received {
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<std::thread::id> threads;
  // The callback captures this and records each URL with its thread under the lock, so a Received
  // must outlive any agent given its handler.
  std::function<void(std::string)> handler() {
    return [this](std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Locked because eventually polls it while the agent thread appends.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return urls.size();
  }
};

// A file that cannot be opened gives empty text.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SingleInstanceTest, OneAgentHoldsTheLockAndGetsHandedURLs) {
  TemporaryHome home;
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  // While the first agent holds the lock, a second acquire in the same process returns null.
  EXPECT_EQ(SingleInstance::acquire([](const std::string&) {}), nullptr);

  auto socket = *Paths::runtimeFolder() / "agent.sock";
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may connect to the socket.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The prefix is 24 bytes, so this URL is exactly kMaxURLBytes long, the largest accepted.
  std::string longest = "quorlin://callback?code=" + std::string(SingleInstance::kMaxURLBytes - 24, 'c');
  for (const auto& url :
       {std::string("quorlin://callback?code=abc&state=xyz"), std::string("lumtara-player://launch"), longest})
    EXPECT_TRUE(SingleInstance::handOff(url)) << url.size();
  // Delivery is asynchronous, so the test polls until all three URLs have arrived.
  ASSERT_TRUE(eventually([&] { return received.count() == 3; }));
  EXPECT_EQ(received.urls[0], "quorlin://callback?code=abc&state=xyz");
  EXPECT_EQ(received.urls[2], longest);
  // The handler runs on a thread other than the test's.
  EXPECT_NE(received.threads[0], std::this_thread::get_id());

  // Destroying the agent removes its socket and frees the lock, so the next hand-off finds no one
  // to receive it.
  agent.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(SingleInstance::handOff("quorlin://callback"));
  // Once the first agent is gone, the next one may start.
  EXPECT_NE(SingleInstance::acquire([](const std::string&) {}), nullptr);
}

TEST(SingleInstanceTest, EmptyAndOverlongURLsAreNotHandedOver) {
  TemporaryHome home;
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  EXPECT_FALSE(SingleInstance::handOff(""));
  // One byte over kMaxURLBytes is refused like an empty URL, and a valid hand-off after both still
  // arrives.
  EXPECT_FALSE(SingleInstance::handOff(std::string(SingleInstance::kMaxURLBytes + 1, 'u')));
  EXPECT_TRUE(SingleInstance::handOff("quorlin://after"));
  ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
  EXPECT_EQ(received.urls[0], "quorlin://after");
}

// A peer that ignores the limit by writing straight to the socket gets nothing delivered and
// does not stop the agent from hearing the next hand-off.
TEST(SingleInstanceTest, OversizedRawSendIsDroppedAndTheAgentCarriesOn) {
  TemporaryHome home;
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = (*Paths::runtimeFolder() / "agent.sock").string();
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The data is 4096 bytes over the limit. The loop stops once a send fails, and MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  std::string flood(SingleInstance::kMaxURLBytes + 4096, 'f');
  std::size_t sent = 0;
  while (sent < flood.size()) {
    ssize_t n = ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(SingleInstance::handOff("quorlin://next"));
  ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
  EXPECT_EQ(received.urls[0], "quorlin://next");
}

TEST(SingleInstanceTest, PeersOfAnotherUserAreRefused) {
  // Switching to another user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  TemporaryHome home;
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  auto folder = *Paths::runtimeFolder();
  ::chmod(home.root().c_str(), 0755);
  ::chmod(home.runtimeDir().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "agent.sock").c_str(), 0666);
  auto path = (folder / "agent.sock").string();
  // The forked child becomes uid 65534, connects, sends a URL and waits for a reply. Exit 2 or 3
  // marks a setup failure, 4 a reply, and 0 a peer that got nothing back.
  auto foreign = std::async(std::launch::async, [path] {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      const char url[] = "quorlin://foreign";
      ::send(fd, url, sizeof url - 1, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      char reply[8];
      ssize_t got = ::recv(fd, reply, sizeof reply, 0);
      ::_exit(got > 0 ? 4 : 0);  // no "ok" for a stranger
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  });
  // 0 means the foreign peer connected but got no reply.
  EXPECT_EQ(foreign.get(), 0);
  EXPECT_TRUE(SingleInstance::handOff("quorlin://own"));
  ASSERT_TRUE(eventually([&] { return received.count() >= 1; }));
  // Only the test's own URL arrives; the foreign one was never passed to the handler.
  EXPECT_EQ(received.urls, std::vector<std::string>{"quorlin://own"});
}

// The second start of the agent, in a process of its own.
int handOffHelper() { return SingleInstance::handOff("quorlin://callback?code=from-second") ? 0 : 1; }
QUORLIN_TEST_HELPER_PROCESS(single_instance_hand_off, handOffHelper);

int acquireHelper() {
  // Exits 1 when the lock is held by another process.
  return SingleInstance::acquire([](const std::string&) {}) ? 0 : 1;
}
QUORLIN_TEST_HELPER_PROCESS(single_instance_acquire, acquireHelper);

TEST(SingleInstanceTest, ASecondProcessHandsItsURLToTheRunningOne) {
  TemporaryHome home;
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  // A separate process cannot take the lock either, so it holds across processes and not just
  // within one.
  EXPECT_EQ(testing::runHelper("single_instance_acquire", quorlin::testing::kPatience).exitCode, 1);
  auto result = testing::runHelper("single_instance_hand_off", quorlin::testing::kPatience);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
  EXPECT_EQ(received.urls[0], "quorlin://callback?code=from-second");
  agent.reset();
  // Once the agent is gone, another process may take the lock.
  EXPECT_EQ(testing::runHelper("single_instance_acquire", quorlin::testing::kPatience).exitCode, 0);
}

TEST(SingleInstanceTest, AStaleSocketOfAGoneAgentIsReplaced) {
  TemporaryHome home;
  auto folder = *Paths::runtimeFolder();
  // A leftover file where the socket belongs, with no agent holding the lock, must not block the
  // new agent.
  std::ofstream(folder / "agent.sock") << "left over";
  Received received;
  auto agent = SingleInstance::acquire(received.handler());
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(SingleInstance::handOff("quorlin://x"));
}

// A lock held by a running agent and a lock that cannot be taken at all call for opposite
// answers (hand over and stop, or fail loudly), so acquire tells them apart and says why.
TEST(SingleInstanceTest, ALockThatCannotBeTakenIsToldApartFromAHeldOne) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [](const std::filesystem::path& folder) { std::ofstream(folder) << "not a folder"; }, "is not a folder"},
      {"the folder of another user",
       [](const std::filesystem::path& folder) {
         std::filesystem::create_directories(folder);
         if (::chown(folder.c_str(), 65534, 65534) != 0) FAIL() << "chown: " << std::strerror(errno);
       },
       "belongs to another user (uid 65534)"},
      {"a folder where the lock file should be",
       [](const std::filesystem::path& folder) { std::filesystem::create_directories(folder / "agent.lock"); },
       "agent.lock: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handing the folder to another user needs root, so that case is skipped otherwise.
    if (std::string(c.name) == "the folder of another user" && ::geteuid() != 0) continue;
    TemporaryHome home;
    auto folder = Paths::runtimeFolderPath();
    c.spoil(folder);
    SingleInstance::Refusal refusal;
    // For an unusable folder the refusal gives kind unusable, the folder, and a reason naming both
    // the folder and the cause.
    EXPECT_EQ(SingleInstance::acquire([](const std::string&) {}, &refusal), nullptr);
    EXPECT_EQ(refusal.kind, SingleInstance::Refusal::Kind::unusable);
    EXPECT_EQ(refusal.folder, folder);
    EXPECT_NE(refusal.reason.find(c.reason), std::string::npos) << refusal.reason;
    EXPECT_NE(refusal.reason.find(folder.string()), std::string::npos) << refusal.reason;
  }

  TemporaryHome home;
  auto agent = SingleInstance::acquire([](const std::string&) {});
  ASSERT_NE(agent, nullptr);
  // Filled with non-default values, so the checks show a held lock sets kind to held, the folder,
  // and an empty reason.
  SingleInstance::Refusal refusal{SingleInstance::Refusal::Kind::unusable, "", "unset"};
  EXPECT_EQ(SingleInstance::acquire([](const std::string&) {}, &refusal), nullptr);
  EXPECT_EQ(refusal.kind, SingleInstance::Refusal::Kind::held);
  EXPECT_EQ(refusal.folder, Paths::runtimeFolderPath());
  EXPECT_EQ(refusal.reason, "");
}

TEST(SingleInstanceTest, OneContainerRunsOneAgentWhateverItsRuntimeFolder) {
  TemporaryHome home;
  auto agent = SingleInstance::acquire([](const std::string&) {});
  ASSERT_NE(agent, nullptr);
  auto container = *Paths::appGroupContainer(kAppGroupID);

  // The same HOME from another session, or after `su` with the environment kept.
  home.setEnvironment("XDG_RUNTIME_DIR", (home.root() / "other-run").string());
  // Even with a different runtime folder, the lock is found held and the refusal names the
  // container, so the lock lives with the container.
  SingleInstance::Refusal refusal;
  EXPECT_EQ(SingleInstance::acquire([](const std::string&) {}, &refusal), nullptr);
  EXPECT_EQ(refusal.kind, SingleInstance::Refusal::Kind::held);
  EXPECT_EQ(refusal.folder, container);

  agent.reset();
  EXPECT_NE(SingleInstance::acquire([](const std::string&) {}), nullptr);
}

TEST(SingleInstanceTest, SchemeHandlerEntryIsWritten) {
  TemporaryHome home;
  // A PATH without xdg-mime keeps the test from touching the desktop's settings.
  home.setEnvironment("PATH", (home.root() / "bin").string() + ":/usr/bin:/bin");
  std::filesystem::create_directories(home.root() / "bin");
  auto log = home.root() / "xdg-mime.log";
  {
    std::ofstream fake(home.root() / "bin/xdg-mime");
    // The fake xdg-mime appends its arguments to the log, so the test can see the calls.
    fake << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n";
  }
  // owner_all makes the script executable.
  std::filesystem::permissions(home.root() / "bin/xdg-mime", std::filesystem::perms::owner_all);

  ASSERT_TRUE(installURLSchemeHandler("/opt/Quorlin Agent/bin/QuorlinAgent"));
  auto entry = fileText(home.root() / "data/applications/quorlin-agent-url.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/Quorlin Agent/bin/QuorlinAgent\" --open-url %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorlin;x-scheme-handler/lumtara-player;\n"), std::string::npos);
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);
  // xdg-mime is called once per scheme, in this order, to make the entry the default.
  EXPECT_EQ(fileText(log),
            "default quorlin-agent-url.desktop x-scheme-handler/quorlin\n"
            "default quorlin-agent-url.desktop x-scheme-handler/lumtara-player\n");

  // The Exec value wraps the path in double quotes. $, backtick, double quote and backslash are
  // escaped with a backslash, every backslash is then doubled again, and % becomes %%.
  struct Case {
    std::string path;
    std::string exec;
  } cases[] = {
      {"/usr/bin/QuorlinAgent", R"("/usr/bin/QuorlinAgent")"},
      {"/odd/$HOME/`x`/a\"b/100%", R"("/odd/\\$HOME/\\`x\\`/a\\"b/100%%")"},
      {"/back\\slash", R"("/back\\\\slash")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(installURLSchemeHandler(c.path)) << c.path;
    entry = fileText(home.root() / "data/applications/quorlin-agent-url.desktop");
    EXPECT_NE(entry.find("\nExec=" + c.exec + " --open-url %u\n"), std::string::npos) << entry;
  }
  // A path with a newline, or an empty path, makes installation fail.
  EXPECT_FALSE(installURLSchemeHandler("/bad\npath"));
  EXPECT_FALSE(installURLSchemeHandler(""));
}

}  // namespace
}  // namespace quorlin::platform
