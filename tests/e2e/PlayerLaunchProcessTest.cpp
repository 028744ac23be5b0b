// "lumtara-player://launch" handed to the running agent by a second start: the agent brings a
// Player forward or starts one, against stand-ins of the Player (a ping listener, an editor
// script that records its arguments, a desktop entry) and of the desktop's notification server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"

using namespace quorlin::e2e;

namespace {

constexpr const char* kUser = "auth0|e2e-player";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool waitUntil(const std::function<bool()>& condition, Patience patience = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A Player's ping: 200 to every request on 127.0.0.1:port, from this test program.
class PingListener {
 public:
  explicit PingListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on the ping port");
    thread_ = std::thread([this] {
      while (true) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[2048];
        (void)!::recv(client, buffer, sizeof buffer, 0);
        ++pings;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~PingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::atomic<int> pings{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

struct PlayerLaunchProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t playerPort = freePort();
  std::vector<std::string> extraEnvironment;
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override { fake.signIn(home, kUser); }
  void TearDown() override {
    if (!agent) return;
    awaitSchemeRegistration(home);
    agent->terminate();
  }

  std::vector<std::string> environment() {
    auto environment = agentEnvironment(home, &fake, freePort());
    environment.push_back("QUORLIN_PLAYER_PORT=" + std::to_string(playerPort));
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return environment;
  }
  void start() {
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
    options.environment = environment();
    options.outputFile = home.root() / "agent.out";
    agent = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(home.waitForLog("agent store opened OK")) << home.root();
  }
  // A second start of the agent hands the URL over and ends.
  void openURL(const std::string& url) {
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent", "--open-url", url};
    options.environment = environment();
    options.outputFile = home.root() / "second.out";
    ChildProcess second(std::move(options));
    EXPECT_EQ(second.waitForExit(), std::optional<int>(0));
  }
  // A recipe whose editor is `editor`, for a project that exists.
  void writeRecipe(const std::filesystem::path& editor) {
    auto project = home.root() / "Game" / "Game.uproject";
    std::filesystem::create_directories(project.parent_path());
    std::ofstream(project) << "{}";
    Json recipe = {{"engine", "/nowhere"},
                   {"editor", editor.string()},
                   {"uproject", project.string()},
                   {"allowOrigins", {"http://localhost:5173", "ftp://files"}}};
    std::filesystem::create_directories(home.home() / ".quorlin");
    std::ofstream(home.home() / ".quorlin" / "player.json") << recipe.dump();
  }
};

TEST_F(PlayerLaunchProcessTest, TheDevPlayerStartsFromTheRecipe) {
  auto record = home.root() / "editor-arguments";
  auto editor = home.root() / "bin" / "UnrealEditor";
  writeExecutable(editor, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  writeRecipe(editor);
  start();
  openURL("lumtara-player://launch");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); })) << home.root();
  auto project = (home.root() / "Game" / "Game.uproject").string();
  ASSERT_TRUE(waitUntil([&] { return !readFile(record).empty(); }));
  EXPECT_EQ(readFile(record),
            project + "\n-game\n-windowed\n-ResX=1600\n-ResY=900\n-LumtaraAllowOrigin=http://localhost:5173\n");
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] launch requested (url)"));
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] starting dev Player: " + editor.string() + " " + project +
                              " -game -windowed -ResX=1600 -ResY=900 -LumtaraAllowOrigin=http://localhost:5173"));
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] recipe origins ignored: [\"ftp://files\"]"));
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] open exited 0"));
}

TEST_F(PlayerLaunchProcessTest, ThePackagedPlayerOpensFromItsDesktopEntry) {
  auto record = home.root() / "packaged-started";
  auto program = home.root() / "bin" / "lumtara-player";
  writeExecutable(program, "#!/bin/sh\ntouch '" + record.string() + "'\n");
  auto entry = home.dataHome() / "applications" / "com.quorlin.lumtara-player.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Lumtara Player\nExec=" << program.string() << "\n";
  start();
  openURL("lumtara-player://launch");
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(record); })) << home.root();
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] opening packaged Player at " + entry.string()));
}

TEST_F(PlayerLaunchProcessTest, AnAnsweringPlayerIsNotStartedAgain) {
  PingListener player(playerPort);
  auto record = home.root() / "editor-arguments";
  auto editor = home.root() / "bin" / "UnrealEditor";
  writeExecutable(editor, "#!/bin/sh\ntouch '" + record.string() + "'\n");
  writeRecipe(editor);
  start();
  openURL("lumtara-player://launch");
  // No window system here: the running Player cannot be raised, and nothing else is started.
  EXPECT_TRUE(home.waitForLog("[PlayerLauncher] Player already answering; activate found no process")) << home.root();
  EXPECT_GE(player.pings.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(PlayerLaunchProcessTest, NoticesReachTheDesktopsNotificationServerEachReplacingTheLast) {
  // A session bus of the test's own, with the stand-in server on it.
  auto notices = home.root() / "notices";
  PrivateNotificationBus desktop(home, notices);
  if (!desktop.skipReason().empty()) GTEST_SKIP() << desktop.skipReason();

  // An editor that cannot be started: its interpreter does not exist.
  auto editor = home.root() / "bin" / "UnrealEditor";
  writeExecutable(editor, "#!/nonexistent/interpreter\n");
  writeRecipe(editor);
  extraEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.address());
  auto noticeCount = [&] {
    std::ifstream file(notices);
    return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
  };
  start();
  openURL("lumtara-player://launch");
  ASSERT_TRUE(home.waitForLog("[PlayerLauncher] open failed to start: ")) << home.root();
  // The first request lasts until its notice has been answered, and a request meanwhile is turned
  // away as still starting; one turned away in the moment between the answer and the end of the
  // first request is made again.
  ASSERT_TRUE(waitUntil([&] { return noticeCount() >= 1; })) << home.root();
  const std::string turnedAway =
      "[PlayerLauncher] another request is already starting the Player; not launching another";
  for (int attempt = 0; noticeCount() < 2; ++attempt) {
    ASSERT_LT(attempt, 3) << home.root();
    auto before = home.countInLog(turnedAway);
    openURL("lumtara-player://launch");
    ASSERT_TRUE(waitUntil([&] { return noticeCount() >= 2 || home.countInLog(turnedAway) > before; })) << home.root();
  }
  EXPECT_EQ(noticeCount(), 2);
  std::ifstream file(notices);
  std::string first, second;
  std::getline(file, first);
  std::getline(file, second);
  // The configured log, named in the notice.
  auto message = "Lumtara Player: could not start the dev Player (see " + home.logFile().string() + ")";
  auto one = Json::parse(first), two = Json::parse(second);
  EXPECT_EQ(one["summary"], "Lumtara Player");
  EXPECT_EQ(one["replaces"], 0);
  EXPECT_EQ(two["replaces"], 1);
  EXPECT_EQ(home.countInLog("[PlayerLauncher] notifications not authorized — menubar line only"), 0u);
  EXPECT_EQ(one["body"], message);
  EXPECT_EQ(two["body"], message);
  // The program's one name, its icon and desktop entry, and a click that opens its window.
  EXPECT_EQ(one["app"], "Quorlin");
  EXPECT_EQ(one["icon"], "com.quorlin.agent");
  EXPECT_EQ(one["desktopEntry"], "com.quorlin.agent");
  EXPECT_EQ(one["actions"], Json::array({"default", "Open"}));
}

// With a display, a click on the agent's notice shows its panel, where the Player's line is: its
// showing pulls the recents again.
TEST_F(PlayerLaunchProcessTest, AClickOnANoticeShowsThePanel) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  DesktopSession session(home);
  auto notices = home.root() / "notices";
  PrivateNotificationBus desktop(home, notices, session.busAddress());
  if (!desktop.skipReason().empty()) GTEST_SKIP() << desktop.skipReason();
  auto editor = home.root() / "bin" / "UnrealEditor";
  writeExecutable(editor, "#!/nonexistent/interpreter\n");
  writeRecipe(editor);
  extraEnvironment.insert(extraEnvironment.end(), session.environment().begin(), session.environment().end());
  start();
  // The pull loop's first pass and the panel's showing at start, each of both lists.
  auto pulls = [&] { return fake.get("recents/requests").size(); };
  ASSERT_TRUE(waitUntil([&] { return pulls() >= 4; })) << home.root();
  openURL("lumtara-player://launch");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(notices); })) << home.root();
  auto before = pulls();
  desktop.click(1);
  EXPECT_TRUE(waitUntil([&] { return pulls() > before; })) << home.root();
}

}  // namespace
