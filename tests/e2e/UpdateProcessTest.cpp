// Whole-process tests of the update side: the agent's updater at start-up, the agent replacing
// itself from a signed image, installing and reverting a product, and the notices of new builds.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/InstallState.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/RevertManager.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Process.h"
#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/Eventually.h"
#include "support/TemporaryHome.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

// Path of the agent as built, used where a test needs an agent outside any bundle. It is also the
// source that imageAgent strips.
constexpr const char* kAgent = QUORLIN_BINARY_DIR "/QuorlinAgent";
// The script makeBundle runs. It takes the binary folder, the bundle path, a build, a version and
// a feed URL, in that order.
constexpr const char* kMakeBundle = QUORLIN_SOURCE_DIR "/scripts/make-bundle";
// The public half of the test key the fake services sign images with.
std::string testKey() { return "8McHCo8cPRskkElEH2wiBbehhWw084agpEZmO/cfvlg="; }

// One sized read: the files compared here include the agent itself, large under sanitizers.
std::string readText(const fs::path& path) {
  // Opening at the end makes tellg return the file size, so the string is sized once. A file that
  // is missing or can't be opened reads as the empty string.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  // The stream sits at the end after ate, so it must be moved back to the start before reading.
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Counts newline characters, so a last line with no newline after it is not counted. A missing
// file counts 0. The notices file holds one JSON object per line, as the first-line parse in the
// notice test shows.
std::size_t lineCount(const fs::path& path) {
  auto text = readText(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The processes of this user whose executable lies under `folder`.
std::vector<pid_t> processesUnder(const fs::path& folder) {
  std::vector<pid_t> pids;
  std::error_code error;
  // The error_code overloads end the loop on a read error instead of throwing. A process can
  // vanish between listing and reading, so errors are expected here.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    // Only all-digit names under /proc are process directories; entries such as self or sys are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    // The exe link can't be read for processes of other users. linkError is then set and the
    // process is skipped, which limits the list to this user.
    auto exe = fs::read_symlink(it->path() / "exe", linkError).string();
    // Keeps the pid when the executable path starts with the folder's path text.
    if (!linkError && exe.rfind(folder.string(), 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Each test gets its own TestHome, fake services bound to that home, and a free port. Anything
// still running from under the home is ended when the fixture is destroyed.
class UpdateProcessTest : public ::testing::Test {
 protected:
  // start points TMPDIR at this folder, so it must exist before any agent launches.
  UpdateProcessTest() { fs::create_directories(home.root() / "tmp"); }
  ~UpdateProcessTest() override {
    // A relaunched agent runs detached from the test; it is ended here.
    for (auto pid : processesUnder(home.root())) ::kill(pid, SIGTERM);
    // Waits up to kPatience for the terminated processes to go. The result is not checked because
    // any process still left is killed just below.
    quorlin::testing::eventually([&] { return processesUnder(home.root()).empty(); }, kPatience);
    for (auto pid : processesUnder(home.root())) ::kill(pid, SIGKILL);
  }

  // Builds the bundle at Applications/QuorlinAgent.app. start sets QUORLIN_APPLICATIONS_DIR to
  // that same Applications folder, so an update replaces this bundle in place.
  fs::path makeBundle(const std::string& build, const std::string& version) {
    auto bundle = home.root() / "Applications" / "QuorlinAgent.app";
    fs::create_directories(bundle.parent_path());
    auto result = platform::runProcess(
        {kMakeBundle, QUORLIN_BINARY_DIR, bundle.string(), build, version, fake.base() + "/appcast/agent.xml"},
        kPatience);
    // EXPECT rather than ASSERT, so the path is still returned and the test goes on to report its
    // own failures.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return bundle;
  }

  // The extra entries are appended after the fixture's own, so a test can add a setting such as a
  // D-Bus address. All launches in a test write their output to the same agent.out.
  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> extra = {}) {
    ChildProcess::Options options;
    options.argv = {program};
    options.environment = agentEnvironment(home, &fake, port);
    // Keeps the agent's temporary files inside the test home, where the destructor and the
    // leftover checks can see them.
    options.environment.push_back("TMPDIR=" + (home.root() / "tmp").string());
    // The agent checks downloaded images against this key; the fake services sign with its private
    // half.
    options.environment.push_back("QUORLIN_UPDATE_PUBLIC_KEY=" + testKey());
    options.environment.push_back("QUORLIN_APPLICATIONS_DIR=" + (home.root() / "Applications").string());
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    options.outputFile = home.root() / "agent.out";
    return std::make_unique<ChildProcess>(std::move(options));
  }

  // Turns on automatic downloads in the agent's settings file, so a bundled agent installs a newer
  // build without showing a window.
  void automaticUpdates() {
    platform::Defaults standard(home.configHome() / "quorlin" / "QuorlinAgent.json");
    // The folder is created before set, so the settings file has somewhere to be written.
    fs::create_directories(home.configHome() / "quorlin");
    standard.set("selfUpdate.automaticallyDownloads", true);
  }

  // The built agent without its debugging sections: a twentieth of its size, and so of the
  // work of every copy the image, its download and its install make, which on a busy machine
  // took minutes. It runs as the built one does. The built one itself where objcopy is missing.
  std::string imageAgent() {
    // The stripped copy is cached in the home, so later images in the same test skip the objcopy
    // run.
    auto stripped = home.root() / "QuorlinAgent.stripped";
    if (fs::exists(stripped)) return stripped.string();
    try {
      // runProcess can throw when objcopy can't be started; that case and a nonzero exit both fall
      // back to the unstripped agent.
      if (platform::runProcess({"objcopy", "--strip-debug", kAgent, stripped.string()}, kPatience).exitCode == 0)
        return stripped.string();
    } catch (const std::exception&) {
    }
    return kAgent;
  }

  // Describes to the fake services the image it serves. Its path matches the enclosure the tests
  // put in the appcast. Its bundle carries the given build and version, and its executable is
  // copied from imageAgent. It names the same feed, so the installed agent can update again.
  Json agentImage(const std::string& build, const std::string& version) {
    // Uncompressed: the built agent is large, and compressing it would cost seconds each time.
    return {{"path", "/downloads/QuorlinAgent-" + version + ".dmg"},
            {"compressed", false},
            {"bundle",
             {{"name", "QuorlinAgent.app"},
              {"identifier", "com.quorlin.agent"},
              {"build", build},
              {"version", version},
              {"executable", "QuorlinAgent"},
              {"executableFrom", imageAgent()},
              {"feedURL", fake.base() + "/appcast/agent.xml"}}}};
  }

  // Members are initialised in declaration order. home must come before fake, which is built from
  // it.
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
};

// An agent run outside a bundle logs that its feed is missing and does not start the updater. The
// same binary inside a bundle made by make-bundle does start it.
TEST_F(UpdateProcessTest, TheUpdaterStartsOnlyInABundleThatNamesItsFeed) {
  auto agent = start(kAgent);
  EXPECT_TRUE(home.waitForLog("[QuorlinAgent.Updater] feed URL missing or placeholder \u2014 updater not started"))
      << home.root();
  agent->terminate();
  auto bundle = makeBundle("1", "1.0");
  auto bundled = start((bundle / "Contents" / "MacOS" / "QuorlinAgent").string());
  EXPECT_TRUE(home.waitForLog("[QuorlinAgent.Updater] updater started; feed: " + fake.base() + "/appcast/agent.xml"))
      << home.root();
  // Headless, the consent is not shown and nothing is written.
  bundled->terminate();
  platform::Defaults standard(home.configHome() / "quorlin" / "QuorlinAgent.json");
  // An empty value means the consent flag was never written.
  EXPECT_FALSE(standard.value("updateConsent.shown"));
}

// With a display: an agent that cannot update itself asks nothing about updates; a bundled one
// asks once, and with automatic updates off its update window installs the new build.
TEST_F(UpdateProcessTest, WithADisplayOnlyABundleAsksAndItsUpdateWindowInstalls) {
  // missingDesktopTool names the first tool the desktop session needs that is absent, or returns
  // nothing when all are present.
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  DesktopSession session(home);
  // Build 2 is newer than the bundle's build 1, so the bundled agent finds an update.
  fake.control("image", agentImage("2", "2.0"));
  fake.control(
      "appcast",
      {{"app", "agent"},
       {"items", Json::array({{{"build", 2}, {"version", "2.0"}, {"enclosure", "/downloads/QuorlinAgent-2.0.dmg"}}})}});
  auto options = desktopAgent(home, fake, port, session);
  platform::Defaults standard(home.configHome() / "quorlin" / "QuorlinAgent.json");
  // Removed so the consent would appear for any agent that is eligible to ask. The first launch
  // then shows that an unbundled agent still doesn't ask.
  standard.remove("updateConsent.shown");
  options.environment.push_back("QUORLIN_UPDATE_PUBLIC_KEY=" + testKey());
  options.environment.push_back("QUORLIN_APPLICATIONS_DIR=" + (home.root() / "Applications").string());

  {
    // This first launch uses the options as desktopAgent returns them. Its Apps page must say the
    // copy can't update itself, and no [UpdateConsent] line may be logged.
    ChildProcess buildTree(options);
    AccessibilityDriver driver(home, session);
    ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
    // An open consent would be modal: Settings opens only when none stands in the way.
    ASSERT_TRUE(driver.press("Settings\u2026"));
    ASSERT_TRUE(driver.wait("Settings", "list"));
    ASSERT_TRUE(driver.press("Apps", "list item"));
    EXPECT_TRUE(driver.wait(
        "This copy of the agent does not update itself: only an installed release that names an update feed does."));
    EXPECT_EQ(home.countInLog("[UpdateConsent]"), 0u);
    // The inner scope ends this agent and its driver before the bundled launch reuses the same
    // session.
    buildTree.terminate();
  }
  EXPECT_FALSE(standard.value("updateConsent.shown"));

  auto bundle = makeBundle("1", "1.0");
  // Only the program changes between the two launches. The environment, session and settings file
  // stay the same.
  options.argv[0] = (bundle / "Contents" / "MacOS" / "QuorlinAgent").string();
  ChildProcess bundled(options);
  AccessibilityDriver driver(home, session);
  ASSERT_TRUE(driver.wait("Quorlin keeps itself up to date")) << home.root();
  session.screenshot("desktop-update-consent");
  // Declining automatic updates leaves the available build to the update window, which the test
  // then drives.
  ASSERT_TRUE(driver.press("Turn Off"));
  ASSERT_TRUE(home.waitForLog("[UpdateConsent] auto-updates declined"));
  ASSERT_TRUE(driver.wait("A new version of Quorlin is available")) << home.root();
  EXPECT_TRUE(driver.wait("Quorlin 2.0 is ready to install; you have 1.0."));
  session.screenshot("desktop-update-window");
  // The search is limited to a push button inside a dialog, so only the update window's Install
  // button matches.
  ASSERT_TRUE(driver.press("Install", "push button", nullptr, "dialog"));
  ASSERT_TRUE(home.waitForLog("[QuorlinAgent.Updater] installed 2.0; relaunching")) << home.root();
  // The old agent ends in order, its update window still open.
  EXPECT_EQ(bundled.waitForExit(), 0);
  // The bundle at the same path now reports build 2, so the install replaced it in place.
  EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::agent, bundle)->build, 2);
}

TEST_F(UpdateProcessTest, ABundledAgentReplacesItselfFromASignedImageAndTheNewOneServesMCP) {
  // Stored sign-in and a known bearer secret let the relaunched agent answer the authenticated MCP
  // request below.
  signInWithStoredAccess(fake, home, "auth0|updater");
  storeBearerSecret(home, "bearer-of-the-update-test");
  auto bundle = makeBundle("1", "1.0");
  // With automatic downloads on, the update goes through without any window or consent, so the
  // test can run headless.
  automaticUpdates();
  fake.control("image", agentImage("2", "2.0"));
  fake.control(
      "appcast",
      {{"app", "agent"},
       {"items", Json::array({{{"build", 2}, {"version", "2.0"}, {"enclosure", "/downloads/QuorlinAgent-2.0.dmg"}}})}});
  auto old = start((bundle / "Contents" / "MacOS" / "QuorlinAgent").string());
  ASSERT_TRUE(home.waitForLog("[QuorlinAgent.Updater] installed 2.0; relaunching")) << home.root();
  // has_value means the old agent exited within the wait.
  EXPECT_TRUE(old->waitForExit().has_value());
  EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::agent, bundle)->build, 2);
  // The relaunched agent takes the lock, socket and port over and answers MCP.
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        // Checking the port first avoids posting before the new agent has bound it.
        if (!isListening(port)) return false;
        auto reply = postRPC(
            port, "bearer-of-the-update-test",
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        // Success needs both HTTP 200 and a result member; an error reply also returns JSON but
        // without result.
        return reply.status == 200 && reply.body.find("\"result\"") != std::string::npos;
      },
      kPatience))
      << home.root();
  // Only the new agent runs from the bundle.
  EXPECT_TRUE(quorlin::testing::eventually([&] { return processesUnder(home.root()).size() == 1; }, kPatience));
}

// Each case launches the same build-1 bundle against a differently broken image. Every case must
// leave the bundle byte for byte as it was.
TEST_F(UpdateProcessTest, AMissingOrBadSignatureOrAShortBodyChangesNothing) {
  auto bundle = makeBundle("1", "1.0");
  automaticUpdates();
  // script is the image description sent to the fake. line is the prefix expected in the failure
  // log line. imageRequested says whether the dmg itself should be fetched.
  struct Case {
    const char* name;
    Json script;
    std::string line;
    bool imageRequested;
  };
  auto unsignedImage = agentImage("2", "2.0");
  // Signature "none" makes the fake answer 404 for the .sig, so verification fails before the
  // image is fetched.
  unsignedImage["signature"] = "none";
  auto bad = agentImage("2", "2.0");
  bad["signature"] = "bad";
  auto shortBody = agentImage("2", "2.0");
  // The fake cuts the image body short at 4096 bytes, so the download fails.
  shortBody["truncateTo"] = 4096;
  const Case cases[] = {
      // Refused before any of the image is asked for, however large it is.
      {"no signature", unsignedImage,
       "[QuorlinAgent.Updater] update failed: The downloaded image couldn\u2019t be verified: no signature (HTTP 404)",
       false},
      {"bad signature", bad,
       "[QuorlinAgent.Updater] update failed: The downloaded image couldn\u2019t be verified: the signature does not "
       "match",
       true},
      {"short body", shortBody, "[QuorlinAgent.Updater] update failed: the request failed: ", true},
  };
  const std::string imagePath = "/downloads/QuorlinAgent-2.0.dmg";
  // Per-path request counts kept by the fake, with 0 for a path never asked for.
  auto requests = [&](const std::string& path) { return fake.get("update-counts").value(path, 0); };
  auto before = readText(bundle / "Contents" / "MacOS" / "QuorlinAgent");
  // The log builds up across cases, so waitForLog waits for this many failure lines. For example,
  // the third case waits for the third one.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    // Counts are taken before each launch, so the checks below see only this case's requests.
    const int imageRequestsBefore = requests(imagePath);
    const int signatureRequestsBefore = requests(imagePath + ".sig");
    fake.control("image", c.script);
    fake.control(
        "appcast",
        {{"app", "agent"},
         {"items",
          Json::array({{{"build", 2}, {"version", "2.0"}, {"enclosure", "/downloads/QuorlinAgent-2.0.dmg"}}})}});
    auto agent = start((bundle / "Contents" / "MacOS" / "QuorlinAgent").string());
    ++failures;
    ASSERT_TRUE(home.waitForLog("[QuorlinAgent.Updater] update failed: ", kPatience, failures)) << c.name;
    std::string last;
    // The last failure line in the log belongs to the case just run.
    for (const auto& message : home.logMessages())
      if (message.rfind("[QuorlinAgent.Updater] update failed: ", 0) == 0) last = message;
    EXPECT_EQ(last.rfind(c.line, 0), 0u) << c.name << ": " << last;
    // Every case fetches the signature, including the one answered with 404.
    EXPECT_GT(requests(imagePath + ".sig"), signatureRequestsBefore) << c.name;
    EXPECT_EQ(requests(imagePath) > imageRequestsBefore, c.imageRequested) << c.name;
    // An empty result after 200 ms means the agent is still running: a failed update does not end
    // it.
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(200)).has_value()) << c.name;
    agent->terminate();
    EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::agent, bundle)->build, 1) << c.name;
    EXPECT_TRUE(readText(bundle / "Contents" / "MacOS" / "QuorlinAgent") == before) << c.name;
    // The first entry in Applications is still the bundle itself.
    EXPECT_EQ(fs::directory_iterator(home.root() / "Applications")->path().filename(), "QuorlinAgent.app");
  }
}

// The fake holds the download open until image/release. This lets the test kill the agent
// mid-download.
TEST_F(UpdateProcessTest, AKilledUpdateLeavesTheOldBundleComplete) {
  auto bundle = makeBundle("1", "1.0");
  automaticUpdates();
  auto held = agentImage("2", "2.0");
  held["held"] = true;
  fake.control("image", held);
  fake.control(
      "appcast",
      {{"app", "agent"},
       {"items", Json::array({{{"build", 2}, {"version", "2.0"}, {"enclosure", "/downloads/QuorlinAgent-2.0.dmg"}}})}});
  auto before = readText(bundle / "Contents" / "MacOS" / "QuorlinAgent");
  auto agent = start((bundle / "Contents" / "MacOS" / "QuorlinAgent").string());
  // The log line gives the version and then the build in brackets.
  ASSERT_TRUE(home.waitForLog("[QuorlinAgent.Updater] installing 2.0 (2)")) << home.root();
  // Once the image is asked for, the agent is inside its download until the test lets it go.
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] { return fake.get("update-counts").value("/downloads/QuorlinAgent-2.0.dmg", 0) >= 1; }, kPatience))
      << home.root();
  ::kill(agent->pid(), SIGKILL);
  agent->waitForExit();
  // Released after the kill, so the fake's held request ends without reaching the agent.
  fake.control("image/release", {{"path", "/downloads/QuorlinAgent-2.0.dmg"}});
  EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::agent, bundle)->build, 1);
  EXPECT_TRUE(readText(bundle / "Contents" / "MacOS" / "QuorlinAgent") == before);
  std::vector<std::string> names;
  // Only the bundle may remain in Applications, with no staging or partial copies beside it.
  for (const auto& entry : fs::directory_iterator(bundle.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"QuorlinAgent.app"});
}

// Three launches share one notices file, which the private notification bus fills with one line
// per notification delivered.
TEST_F(UpdateProcessTest, OneNoticePerBuildAcrossRestartsAndBadgeOnlyWithoutAService) {
  // Lumtara build 1 is installed and registered; its feed has build 2.
  auto lumtara = home.root() / "Applications" / "Lumtara-devid.app";
  auto gravellion = home.root() / "Applications" / "Gravellion-devid.app";
  // Writes a minimal bundle at build 1, version 1.0, with just the identifier and version keys in
  // Info.plist.
  auto writeBundle = [](const fs::path& bundle, const std::string& identifier) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>" << identifier
        << "</string><key>CFBundleVersion</key><string>1</string><key>CFBundleShortVersionString</key>"
           "<string>1.0</string></dict></plist>";
  };
  writeBundle(lumtara, "com.quorlin.lumtara");
  fs::create_directories(home.dataHome() / "applications");
  // The desktop entry's X-Quorlin-Bundle key points at the bundle, which registers Lumtara as
  // installed.
  std::ofstream(home.dataHome() / "applications" / "lumtara.desktop")
      << "[Desktop Entry]\nType=Application\nName=Lumtara\nExec=/bin/true %u\nX-Quorlin-Bundle=" << lumtara.string()
      << "\nMimeType=x-scheme-handler/lumtara;\n";
  // The appcast item has no enclosure; a notice needs only the build and version.
  fake.control("appcast", {{"app", "lumtara"}, {"items", Json::array({{{"build", 2}, {"version", "2.0"}}})}});

  auto notices = home.root() / "notices";
  PrivateNotificationBus desktop(home, notices);
  // The bus can't always be started, and skipReason then explains why.
  if (!desktop.skipReason().empty()) GTEST_SKIP() << desktop.skipReason();

  auto first = start(kAgent, {"DBUS_SESSION_BUS_ADDRESS=" + desktop.address()});
  ASSERT_TRUE(quorlin::testing::eventually([&] { return lineCount(notices) >= 1; }, kPatience)) << home.root();
  first->terminate();
  // Only the first line is parsed; it must be Lumtara's notice.
  auto line = Json::parse(readText(notices).substr(0, readText(notices).find('\n')));
  EXPECT_EQ(line["summary"], "Lumtara 2.0 is available");
  EXPECT_EQ(line["body"], "Open the Quorlin menu bar icon to update.");

  // The next launch announces Gravellion's new build, and not Lumtara's again.
  writeBundle(gravellion, "com.quorlin.gravellion");
  std::ofstream(home.dataHome() / "applications" / "gravellion.desktop")
      << "[Desktop Entry]\nType=Application\nName=Gravellion\nExec=/bin/true %u\nX-Quorlin-Bundle="
      << gravellion.string() << "\nMimeType=x-scheme-handler/gravellion;\n";
  // The second launch must add Gravellion's notice only. The exact count of 2 below shows Lumtara
  // build 2 was not announced again after the restart.
  fake.control("appcast", {{"app", "gravellion"}, {"items", Json::array({{{"build", 5}, {"version", "5.0"}}})}});
  auto second = start(kAgent, {"DBUS_SESSION_BUS_ADDRESS=" + desktop.address()});
  ASSERT_TRUE(quorlin::testing::eventually([&] { return lineCount(notices) >= 2; }, kPatience))
      << readText(home.root() / "agent.out") << readText(home.logFile());
  second->terminate();
  auto text = readText(notices);
  EXPECT_EQ(lineCount(notices), 2u) << text;
  EXPECT_NE(text.find("Gravellion 5.0 is available"), std::string::npos) << text;
  // Under the agent's name, icon and desktop entry.
  EXPECT_NE(text.find(R"("app":"Quorlin")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("desktopEntry":"com.quorlin.agent")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("icon":"com.quorlin.agent")"), std::string::npos) << text;

  // Without a notification service the build is still marked, and the line says why.
  fake.control("appcast", {{"app", "lumtara"}, {"items", Json::array({{{"build", 3}, {"version", "3.0"}}})}});
  // A bus address pointing at a socket that does not exist leaves the agent with no notification
  // service.
  auto third = start(kAgent, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.root() / "no-bus").string()});
  EXPECT_TRUE(home.waitForLog("[UpdateNotifier] notifications not authorized \u2014 badge only")) << home.root();
  third->terminate();
  // Still two lines: nothing reached the notices file for Lumtara build 3.
  EXPECT_EQ(lineCount(notices), 2u);
}

// The install state and the revert manager of the panel and the settings window, against the
// fake services: what they install lands at its place and is registered for its links.
TEST(ProductInstallWithFakeServices, FirstInstallAndRevertLandAndRegisterTheBundle) {
  quorlin::testing::TemporaryHome home;  // this program's environment points here
  // The system data and config folders are moved into the temporary home too, so nothing outside
  // it is read.
  home.setEnvironment("XDG_DATA_DIRS", (home / "system-data").string());
  home.setEnvironment("XDG_CONFIG_DIRS", (home / "system-config").string());
  home.setEnvironment("TMPDIR", home.root().string());
  home.setEnvironment("QUORLIN_APPLICATIONS_DIR", (home / "Applications").string());
  fs::create_directories(home / "Applications");
  home.setEnvironment("QUORLIN_UPDATE_PUBLIC_KEY", testKey());
  // The fake services get a home of their own, apart from the environment under test.
  TestHome fakeHome;
  FakeServices fake(fakeHome);
  // Both product bases point at the fake, so downloads and feeds are served by it.
  home.setEnvironment("QUORLIN_LUMTARA_BASE", fake.base());
  home.setEnvironment("QUORLIN_GRAVELLION_BASE", fake.base());
  auto loop = std::make_shared<platform::PlainMainLoop>();
  // Made shared so that completions posted to the main executor run when the test drains this
  // loop.
  platform::MainExecutor::setShared(loop);
  // Drains the loop in 20 ms slices and checks after each one. Without the drain, no completion
  // would ever run and the condition would never change.
  auto runUntil = [&](const std::function<bool()>& condition) {
    return quorlin::testing::eventually(
        [&] {
          loop->drain(std::chrono::milliseconds(20));
          return condition();
        },
        kPatience);
  };

  // The first install downloads from this path, so the first image is placed there as build 30.
  fake.control("image", {{"path", "/api/v1/download/lumtara"},
                         {"bundle",
                          {{"name", "Lumtara-devid.app"},
                           {"identifier", "com.quorlin.lumtara"},
                           {"build", "30"},
                           {"version", "3.0"},
                           {"executable", "Lumtara"}}}});
  // What the agent's composition root hands the panel and the settings window.
  auto config = platform::Config::read();
  apps::UpdateConfiguration updates{config.gravellionBase, config.lumtaraBase, config.applicationsDir,
                                    config.updatePublicKey};
  auto defaults = std::make_shared<platform::Defaults>(platform::Defaults::standardFile());
  auto install = apps::InstallState::make(updates);
  // Installed state is read from disk here. Before the install, Lumtara must be absent.
  install->refreshInstalled();
  EXPECT_FALSE(install->installed().at(apps::UpdatableApp::lumtara));
  install->install(apps::UpdatableApp::lumtara);
  ASSERT_TRUE(runUntil([&] { return install->installed().at(apps::UpdatableApp::lumtara); }))
      << install->statusText(apps::UpdatableApp::lumtara).value_or("");
  auto bundle = home / "Applications" / "Lumtara-devid.app";
  EXPECT_EQ(apps::AppLinks::installedAppURL(apps::UpdatableApp::lumtara), bundle);
  EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::lumtara, bundle)->build, 30);

  // The revert target is build 20 at the appcast-style path, older than the installed build 30.
  fake.control("image", {{"path", "/downloads/Lumtara-2.0.dmg"},
                         {"bundle",
                          {{"name", "Lumtara-devid.app"},
                           {"identifier", "com.quorlin.lumtara"},
                           {"build", "20"},
                           {"version", "2.0"},
                           {"executable", "Lumtara"}}}});
  apps::UpdateHub::Dependencies hub;
  hub.defaults = defaults;
  // Feed URLs are built from the Gravellion base, which points at the same fake as the Lumtara
  // base here.
  hub.feedURL = [base = updates.gravellionBase](apps::UpdatableApp app) { return apps::appcastURL(base, app); };
  auto revert = apps::RevertManager::make(apps::UpdateHub::make(std::move(hub)), defaults, updates);
  // Reverts Lumtara from the installed build 30 to appcast item build 20.
  revert->revert(apps::UpdatableApp::lumtara, apps::AppcastItem{20, "2.0"}, 30);
  ASSERT_TRUE(runUntil([&] {
    auto phase = revert->phase().at(apps::UpdatableApp::lumtara);
    // Done when the revert is no longer busy and a skip entry has been recorded.
    return !phase.isBusy() && defaults->value("updateSkip.lumtara").has_value();
  })) << revert->label(apps::UpdatableApp::lumtara).value_or("");
  EXPECT_EQ(apps::InstalledAppInfo::read(apps::UpdatableApp::lumtara, bundle)->build, 20);
  EXPECT_EQ(apps::AppLinks::installedAppURL(apps::UpdatableApp::lumtara), bundle);
  // The skip entry holds 30, the build that was reverted from.
  EXPECT_EQ(*defaults->value("updateSkip.lumtara"), Json(30));
  // Runs any tasks still queued before the loop and the objects that posted them are destroyed.
  loop->drain();
}

}  // namespace
}  // namespace quorlin::e2e
