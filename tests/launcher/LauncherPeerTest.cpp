#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

constexpr uid_t kOtherUser = 65534;

// A listener that listens as another user, in a process of its own: it reports '.' on `report`
// once it listens, then one '+' per connection followed by what that connection sent.
pid_t listenAsOtherUser(const std::string& path, int report) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fd);
    return pid;
  }
  // The listener's credentials are taken when it begins to listen.
  if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
      ::listen(fd, 4) != 0)
    ::_exit(1);
  char ready = '.';
  (void)!::write(report, &ready, 1);
  for (;;) {
    int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) ::_exit(1);
    char byte = '+';
    (void)!::write(report, &byte, 1);
    char buffer[256];
    for (ssize_t count; (count = ::read(connection, buffer, sizeof buffer)) > 0;) (void)!::write(report, buffer, count);
    ::close(connection);
  }
}

// Tool calls carry the user's data, so only an agent of the same user may receive them.
TEST(LauncherPeer, ListenerOfAnotherUserIsNeverRelayedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TemporaryHome home;
  home.makeContainer();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Descriptor reportRead(ends[0]), reportWrite(ends[1]);
  pid_t foreign = listenAsOtherUser(home.socketPath(), reportWrite.get());
  ASSERT_GT(foreign, 0);
  reportWrite.reset();
  setNonBlocking(reportRead.get());
  // Started before the other user listens, the launcher would meet a refusal first.
  ASSERT_EQ(readUpTo(reportRead.get(), 1, kPatience), ".");

  LauncherProcess launcher({home.childEnvironment()});
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
  ASSERT_TRUE(launcher.write(request));
  // Four attempts reached the foreign listener and each was closed without a byte: the launcher
  // counts them as refused and says so once, as it does for a socket nobody serves.
  EXPECT_EQ(readUpTo(reportRead.get(), 4, kPatience), "++++");
  const std::string notAnswering =
      "launcher: " + home.socketPath().string() + " is not answering \u2014 still trying\u2026\n";
  EXPECT_TRUE(launcher.waitForError(notAnswering));
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  std::string later = readUpTo(reportRead.get(), 1 << 16, std::chrono::milliseconds(0));
  EXPECT_EQ(later.find_first_not_of('+'), std::string::npos) << "bytes reached the foreign listener";
  EXPECT_EQ(launcher.errorText(), notAnswering);

  // The user's own agent then gets the request.
  UnixListener own(home.socketPath());
  auto connection = own.accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->read(request.size()), request);
  EXPECT_EQ(launcher.errorText(), notAnswering + "launcher: connected (gen 1)\n");
}

}  // namespace
}  // namespace quorlin::launcher_test
