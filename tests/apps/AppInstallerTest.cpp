/*
 * Tests AppInstaller end to end against a loopback HTTP server that serves fake disk images, built
 * as tar archives and signed with a test key. The fixture points TMPDIR and the applications
 * folder into a temporary folder. It records every install phase, bundle registration and
 * requested target, and lets tests replace the exchange step. failureOf turns a thrown
 * platform::Error into its message. The tests cover progress reports and refused downloads or
 * images that change nothing. They also cover entries that would escape the scratch folder, link
 * and permission handling, bundle choice, swap failure and fallback, concurrent installs into one
 * destination, and cleanup of a leftover scratch folder.
 */
#include "QuorlinAgent/apps/AppInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "BundleFixture.h"
#include "ImageMaker.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "platform/LoopbackHttpServer.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;
using fake::ImageEntry;
using Server = platform::testing::LoopbackHttpServer;

// By default the bundle is named as the request's app name, with build 7 and short version "1."
// plus the build, here 1.7.
std::vector<ImageEntry> lumtaraBundle(const std::string& name = "Lumtara-devid.app", const std::string& build = "7") {
  return fake::bundleEntries(name, "com.quorlin.lumtara", build, "1." + build, "Lumtara");
}

// Every file and folder under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  // An error, including a missing root, ends the walk and keeps what was gathered, so a scratch
  // root that no longer exists reads as empty.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    names.push_back(fs::relative(it->path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

class AppInstallerTest : public ::testing::Test {
 protected:
  AppInstallerTest() {
    // TMPDIR is set before any install so the per-user scratch root lands under folder/tmp, where
    // scratchRoot looks.
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directories(folder / "tmp");
    // The key returned here matches the signatures that serving produces by default, so unmodified
    // images verify.
    dependencies.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
    dependencies.applications = [this] { return folder / "Applications"; };
    // Installs on two threads register their bundles at once.
    dependencies.registerBundle = [this](UpdatableApp, const fs::path& bundle, const fs::path& executable) {
      std::lock_guard guard(registeredMutex);
      // Each entry pairs the bundle path with the executable's file name, the form the
      // registration checks compare against.
      registered.push_back(bundle.string() + " " + executable.filename().string());
      return true;
    };
    dependencies.log = [](const std::string&) {};
  }

  // Serves `image` at /image.dmg with its signature (or `signature` when given), and notes each
  // request's target.
  Server::Handler serving(const std::string& image, const std::optional<std::string>& signature = std::nullopt,
                          int status = 200, bool chunked = false) {
    auto sig = signature.value_or(fake::signImage(image));
    return [this, image, sig, status, chunked](const Server::Request& request) {
      {
        std::lock_guard guard(requestedMutex);
        requested.push_back(request.target);
      }
      Server::Response response;
      if (request.target == "/image.dmg.sig") {
        response.body = sig;
        // The literal signature "absent" makes the signature request answer 404 instead of serving
        // a body.
        if (sig == "absent") response.status = 404;
        return response;
      }
      response.status = status;
      // Any status other than 200 serves the text nope instead of the image.
      response.body = status == 200 ? image : "nope";
      // A chunked response declares no length, which the progress test relies on.
      response.chunked = chunked;
      return response;
    };
  }

  AppInstaller::Request request(const Server& server) {
    return {UpdatableApp::lumtara, "http://127.0.0.1:" + std::to_string(server.port()) + "/image.dmg",
            "Lumtara-devid.app",   "lumtara",
            std::nullopt,          std::nullopt,
            std::nullopt};
  }

  fs::path install(const AppInstaller::Request& request) {
    AppInstaller installer("http://127.0.0.1:1/", dependencies);
    // Phases are appended in order so that tests can compare the whole sequence at once.
    return installer.install(request, [this](const InstallPhase& phase) { phases.push_back(phase); });
  }

  std::string failureOf(const AppInstaller::Request& request) {
    try {
      // Exceptions other than platform::Error propagate and fail the test.
      install(request);
    } catch (const platform::Error& error) {
      return error.message();
    }
    return "installed";
  }

  // Every install, successful or refused, must leave this folder empty.
  fs::path scratchRoot() const { return folder / "tmp" / ("quorlin-" + std::to_string(::getuid())); }

  bool imageRequested() {
    std::lock_guard guard(requestedMutex);
    return std::find(requested.begin(), requested.end(), "/image.dmg") != requested.end();
  }

  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::EnvironmentScope environment;
  AppInstaller::Dependencies dependencies;
  std::vector<InstallPhase> phases;
  std::mutex registeredMutex;
  std::vector<std::string> registered;
  std::mutex requestedMutex;
  std::vector<std::string> requested;
};

TEST_F(AppInstallerTest, PhasesOfAnImageOfTwoBuffersWithItsLengthDeclared) {
  // A plain tar padded to exactly 131,072 bytes.
  std::string image;
  // The filler grows by 512 bytes, the tar block size, until the image is exactly 131,072 bytes;
  // ASSERT_LE returns from the test if the size ever jumps past that, so the loop can't spin
  // forever.
  for (std::size_t filler = 0; image.size() != 131072; filler += 512) {
    auto entries = lumtaraBundle();
    entries.push_back({"filler", ImageEntry::Type::file, std::string(filler, 'x'), 0644});
    image = fake::makeImage(entries, false);
    ASSERT_LE(image.size(), 131072u);
  }
  Server server(serving(image));
  auto installed = install(request(server));
  EXPECT_EQ(installed, folder / "Applications" / "Lumtara-devid.app");
  // Exact equality means any extra or missing report fails, including the repeated 1.0 before
  // mounting.
  std::vector<InstallPhase> expected{InstallPhase::downloading(0),   InstallPhase::downloading(0.5),
                                     InstallPhase::downloading(1.0), InstallPhase::downloading(1.0),
                                     InstallPhase::mounting(),       InstallPhase::copying(),
                                     InstallPhase::finishing(),      InstallPhase::done(installed.string())};
  EXPECT_EQ(phases, expected);
  // Build 7 comes from the default bundle helper.
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, installed)->build, 7);
  EXPECT_EQ(registered, std::vector<std::string>{installed.string() + " Lumtara"});
  // Nothing is left of the scratch folder.
  EXPECT_TRUE(tree(scratchRoot()).empty());
}

TEST_F(AppInstallerTest, WithoutADeclaredLengthOnlyZeroAndOneAreReported) {
  // chunked is true, so the only progress reports expected are 0 and 1 before mounting.
  Server server(serving(fake::makeImage(lumtaraBundle()), std::nullopt, 200, true));
  install(request(server));
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases[0], InstallPhase::downloading(0));
  EXPECT_EQ(phases[1], InstallPhase::downloading(1));
  EXPECT_EQ(phases[2], InstallPhase::mounting());
}

TEST_F(AppInstallerTest, RefusedDownloadsAndImagesChangeNothing) {
  auto good = fake::makeImage(lumtaraBundle("Lumtara-devid.app", "9"));
  auto otherSignature = fake::signImage(good + "x");
  struct Case {
    const char* name;
    std::string image;
    std::optional<std::string> signature;
    int status;
    std::optional<std::int64_t> declaredLength;
    std::optional<std::int64_t> newerThan;
    std::string message;
  };
  const std::string unverified = "The downloaded image couldn\u2019t be verified: ";
  const std::string notFound = "The downloaded image didn\u2019t contain the app.";
  // Not newer uses the image's own build 9, so an equal build is refused. It is reported as a
  // missing bundle, like a foreign identifier, a dotted build or no bundle at all.
  const Case cases[] = {
      {"404", good, std::nullopt, 404, std::nullopt, std::nullopt, "Download failed (HTTP 404)."},
      {"no signature", good, "absent", 200, std::nullopt, std::nullopt, unverified + "no signature (HTTP 404)"},
      {"signature of other bytes", good, otherSignature, 200, std::nullopt, std::nullopt,
       unverified + "the signature does not match"},
      {"malformed signature", good, "!!", 200, std::nullopt, std::nullopt, unverified + "the signature is malformed"},
      {"declared length differs", good, std::nullopt, 200, 5, std::nullopt,
       unverified + "expected 5 bytes, received " + std::to_string(good.size())},
      {"not newer", good, std::nullopt, 200, std::nullopt, 9, notFound},
      {"another identifier", fake::makeImage(fake::bundleEntries("Lumtara-devid.app", "com.example.x", "9", "1")),
       std::nullopt, 200, std::nullopt, std::nullopt, notFound},
      {"dotted build", fake::makeImage(fake::bundleEntries("Lumtara-devid.app", "com.quorlin.lumtara", "1.2", "1")),
       std::nullopt, 200, std::nullopt, std::nullopt, notFound},
      {"no bundle", fake::makeImage({{"readme.txt", ImageEntry::Type::file, "hi", 0644}}), std::nullopt, 200,
       std::nullopt, std::nullopt, notFound},
      {"not an archive", "plain bytes", std::nullopt, 200, std::nullopt, std::nullopt,
       "Couldn\u2019t open the disk image: "},
  };
  auto destination = folder / "Applications" / "Lumtara-devid.app";
  // An older bundle, build 3 with short version old, sits at the destination so that each refusal
  // can be shown to leave it untouched.
  testing::writeBundle(destination, testing::bundleKeys("com.quorlin.lumtara", "3", "old"), "Lumtara");
  auto before = tree(destination);
  auto applicationsBefore = tree(folder / "Applications");
  // Each case uses a new server and clears the requested list, so imageRequested reflects only
  // this attempt.
  for (const auto& c : cases) {
    Server server(serving(c.image, c.signature, c.status));
    auto r = request(server);
    r.destination = destination;
    r.declaredLength = c.declaredLength;
    r.newerThan = c.newerThan;
    {
      std::lock_guard guard(requestedMutex);
      requested.clear();
    }
    auto message = failureOf(r);
    // Messages are compared by prefix, so the image-open case matches whatever detail follows.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
    // Without a readable signature the image is never asked for: however large, none of it comes.
    bool signatureUnreadable = c.signature == "absent" || c.signature == "!!";
    EXPECT_EQ(imageRequested(), !signatureUnreadable) << c.name;
    EXPECT_EQ(tree(destination), before) << c.name;
    EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, destination)->shortVersion, "old") << c.name;
    EXPECT_TRUE(tree(scratchRoot()).empty()) << c.name;
    EXPECT_EQ(tree(folder / "Applications"), applicationsBefore) << c.name;
  }
  // No refused install reaches registration.
  EXPECT_TRUE(registered.empty());
}

TEST_F(AppInstallerTest, HostileEntriesFailTheImageAndWriteNothingOutsideTheScratchFolder) {
  struct Case {
    const char* name;
    std::vector<ImageEntry> entries;
  };
  // Each case adds entries to a valid bundle, so the failure comes from the added entries alone.
  auto with = [](std::vector<ImageEntry> extra) {
    auto entries = lumtaraBundle();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  const Case cases[] = {
      {"dot-dot path", with({{"../../escaped", ImageEntry::Type::file, "x"}})},
      {"absolute path", with({{"/tmp/escaped-absolute", ImageEntry::Type::file, "x"}})},
      {"link out",
       with({{"out", ImageEntry::Type::symlink, "../../.."}, {"out/escaped", ImageEntry::Type::file, "x"}})},
      {"absolute link", with({{"abs", ImageEntry::Type::symlink, "/"}})},
      {"link through a link",
       with({{"self", ImageEntry::Type::symlink, "."}, {"up", ImageEntry::Type::symlink, "self/.."}})},
      {"hard link out", with({{"hard", ImageEntry::Type::hardlink, "../../../etc/passwd"}})},
      {"device", with({{"null", ImageEntry::Type::device, ""}})},
      {"fifo", with({{"pipe", ImageEntry::Type::fifo, ""}})},
  };
  for (const auto& c : cases) {
    Server server(serving(fake::makeImage(c.entries)));
    auto message = failureOf(request(server));
    EXPECT_EQ(message.rfind("Couldn\u2019t open the disk image: ", 0), 0u) << c.name << ": " << message;
    // After each failure the temporary folder holds only tmp and the empty per-user scratch root:
    // no Applications folder and no escaped file.
    EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"tmp", "tmp/quorlin-" + std::to_string(::getuid())}))
        << c.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
  }
}

TEST_F(AppInstallerTest, InsideLinksAreKeptAndSetIDBitsDropped) {
  auto entries = lumtaraBundle();
  entries.push_back({"Lumtara-devid.app/Contents/Current", ImageEntry::Type::symlink, "MacOS"});
  entries.push_back({"Lumtara-devid.app/Contents/Resources", ImageEntry::Type::folder, "", 0755});
  entries.push_back({"Lumtara-devid.app/Contents/Resources/up", ImageEntry::Type::symlink, "../Info.plist"});
  // Mode 06755 sets setuid and setgid; the install must clear both and keep the owner's execute
  // bit.
  entries.push_back({"Lumtara-devid.app/Contents/MacOS/helper", ImageEntry::Type::file, "#!/bin/sh\n", 06755});
  Server server(serving(fake::makeImage(entries)));
  auto installed = install(request(server));
  EXPECT_EQ(fs::read_symlink(installed / "Contents" / "Current"), "MacOS");
  // is_regular_file follows the link, so this shows the inside link resolves to the bundle's
  // Info.plist file.
  EXPECT_TRUE(fs::is_regular_file(installed / "Contents" / "Resources" / "up"));
  struct stat info {};
  ASSERT_EQ(::stat((installed / "Contents" / "MacOS" / "helper").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST_F(AppInstallerTest, TakesTheBundleByNameThenNameOrderAndInstallsItUnderAppName) {
  // B and C carry the expected identifier and A carries another, so the first match in name order,
  // B with build 20, is installed under the request's app name.
  auto entries = fake::bundleEntries("B.app", "com.quorlin.lumtara", "20", "2.0", "Lumtara");
  for (auto& e : fake::bundleEntries("A.app", "com.example.decoy", "30", "3.0")) entries.push_back(e);
  for (auto& e : fake::bundleEntries("C.app", "com.quorlin.lumtara", "40", "4.0", "Lumtara")) entries.push_back(e);
  Server server(serving(fake::makeImage(entries)));
  auto installed = install(request(server));
  EXPECT_EQ(installed.filename(), "Lumtara-devid.app");
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, installed)->build, 20);

  // The bundle named appName wins over name order.
  entries.clear();
  // A.app comes first by name, but the bundle already named as the request's app name, build 60,
  // is the one installed.
  for (auto& e : fake::bundleEntries("A.app", "com.quorlin.lumtara", "50", "5.0", "Lumtara")) entries.push_back(e);
  for (auto& e : lumtaraBundle("Lumtara-devid.app", "60")) entries.push_back(e);
  Server second(serving(fake::makeImage(entries)));
  installed = install(request(second));
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, installed)->build, 60);
  // Replaced in place: no staged copy and no old copy remain.
  EXPECT_EQ(tree(folder / "Applications").size(), tree(installed).size() + 1);
}

TEST_F(AppInstallerTest, FailingSwapLeavesTheOldBundleComplete) {
  auto destination = folder / "Applications" / "Lumtara-devid.app";
  testing::writeBundle(destination, testing::bundleKeys("com.quorlin.lumtara", "3", "old"), "Lumtara");
  auto before = tree(destination);
  // EIO and EXDEV from the exchange both fail the install and leave only the old bundle's five
  // entries, with no staged copy beside it.
  for (int failure : {EIO, EXDEV}) {
    dependencies.exchange = [failure](const fs::path&, const fs::path&) { return failure; };
    Server server(serving(fake::makeImage(lumtaraBundle())));
    auto r = request(server);
    r.destination = destination;
    EXPECT_EQ(failureOf(r).rfind("Couldn\u2019t move the app into Applications: ", 0), 0u);
    EXPECT_EQ(tree(folder / "Applications"),
              (std::vector<std::string>{"Lumtara-devid.app", "Lumtara-devid.app/Contents",
                                        "Lumtara-devid.app/Contents/Info.plist", "Lumtara-devid.app/Contents/MacOS",
                                        "Lumtara-devid.app/Contents/MacOS/Lumtara"}));
    EXPECT_EQ(tree(destination), before);
  }
  // A file system without the exchange: renamed aside and back.
  dependencies.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  Server server(serving(fake::makeImage(lumtaraBundle())));
  auto r = request(server);
  r.destination = destination;
  install(r);
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, destination)->build, 7);
  // Five entries means the bundle folder, Contents, Info.plist, MacOS and the executable, with
  // nothing aside left behind.
  EXPECT_EQ(tree(folder / "Applications").size(), 5u);
}

TEST_F(AppInstallerTest, InstallsIntoOneDestinationTakeTurnsAndLeaveOneWholeBundle) {
  // A first install and a revert of one product at once: two scratch folders, one destination.
  auto newer = fake::makeImage(lumtaraBundle("Lumtara-devid.app", "8"));
  auto older = fake::makeImage(lumtaraBundle("Lumtara-devid.app", "6"));
  Server first(serving(newer));
  Server second(serving(older));
  auto a = request(first);
  auto b = request(second);
  // Without a separate scratchName both installs would share one scratch folder.
  b.scratchName = "revert-1";
  b.destination = folder / "Applications" / "Lumtara-devid.app";
  std::vector<std::string> failures;
  std::mutex mutex;
  auto run = [&](const AppInstaller::Request& r) {
    try {
      AppInstaller installer("http://127.0.0.1:1/", dependencies);
      // An empty phase callback is accepted, so these threads record no phases.
      installer.install(r, {});
    } catch (const std::exception& error) {
      std::lock_guard guard(mutex);
      failures.push_back(error.what());
    }
  };
  // Five rounds give the two threads repeated chances to interleave. Each round must end with no
  // failure, one of the two builds and exactly the five bundle entries.
  for (int round = 0; round < 5; ++round) {
    std::thread one(run, a), two(run, b);
    one.join();
    two.join();
    // The streamed front() is evaluated only when the expectation fails, that is, when failures
    // holds at least one message.
    EXPECT_TRUE(failures.empty()) << failures.front();
    auto info = InstalledAppInfo::read(UpdatableApp::lumtara, folder / "Applications" / "Lumtara-devid.app");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->build == 6 || info->build == 8);
    EXPECT_EQ(tree(folder / "Applications"),
              (std::vector<std::string>{"Lumtara-devid.app", "Lumtara-devid.app/Contents",
                                        "Lumtara-devid.app/Contents/Info.plist", "Lumtara-devid.app/Contents/MacOS",
                                        "Lumtara-devid.app/Contents/MacOS/Lumtara"}));
  }
  EXPECT_TRUE(tree(scratchRoot()).empty());
}

TEST_F(AppInstallerTest, LeftoverScratchFolderIsReplaced) {
  // A stale tree inside the named scratch folder must not block the install, and it is gone
  // afterwards.
  fs::create_directories(scratchRoot() / "quorlin-install-lumtara" / "volume" / "stale");
  Server server(serving(fake::makeImage(lumtaraBundle())));
  install(request(server));
  EXPECT_TRUE(tree(scratchRoot()).empty());
}

}  // namespace
}  // namespace quorlin::apps
