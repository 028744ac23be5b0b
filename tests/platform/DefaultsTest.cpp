/*
 * Tests the JSON key-value store inside a throwaway TemporaryHome, so every path the platform
 * reports points into a folder each test owns. It covers where standard and suite files are placed
 * and their owner-only modes, and the compact sorted form in which values are written. It covers
 * typed reads that give nothing for the wrong kind, bytes stored as base64, and files that do not
 * hold a JSON object. It then checks that several instances on one file keep each other's keys,
 * with or without a shared FileChanges, across threads and when a write fails, leaving no ".tmp"
 * file behind.
 */
#include "QuorlinAgent/platform/Defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"
#include "support/TemporaryHome.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::TemporaryHome;

// Reads in binary mode, so the comparisons see exactly the bytes the store wrote.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DefaultsTest, StandardAndSuiteFilesLiveWhereThePlatformSays) {
  TemporaryHome home;
  auto changes = std::make_shared<FileChanges>();
  EXPECT_EQ(Defaults::standardFile(), home.root() / "config/quorlin/QuorlinAgent.json");
  auto standard = std::make_shared<Defaults>(Defaults::standardFile(), changes);
  auto suite = Defaults::suite("group.com.quorlin.shared", changes);
  // A suite gets a folder of its own under data, and its file inside is named after the suite.
  EXPECT_EQ(suite->file(), home.root() / "data/quorlin/group.com.quorlin.shared/group.com.quorlin.shared.json");
  EXPECT_EQ(suite->changes(), changes);

  // The first write creates both the file and its folder. The stat calls below need them to exist,
  // and they show that only the owner may read or write the file (0600) or enter the folder
  // (0700).
  standard->set("k", true);
  struct stat info {};
  ASSERT_EQ(::stat(standard->file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(standard->file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Each of these names is refused with Error, because none of them is a single plain folder name.
  // The streamed name tells which case failed.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_THROW(Defaults::suite(bad, changes), Error) << bad;
}

TEST(DefaultsTest, ValuesRoundTripAsJsonInTheCanonicalForm) {
  TemporaryHome home;
  Defaults defaults(home.root() / "d.json");
  defaults.set("flag", true);
  defaults.set("name", "a/b");
  defaults.set("count", 3);
  defaults.set("list", Json::array({1, "two"}));
  defaults.set("object", Json{{"z", 1}, {"a", nullptr}});
  // Keys are sorted at every level, so count comes before flag, and a comes before z inside
  // object. There are no spaces, and the slash in a/b is written as \/.
  EXPECT_EQ(fileText(defaults.file()),
            R"({"count":3,"flag":true,"list":[1,"two"],"name":"a\/b","object":{"a":null,"z":1}})");
  EXPECT_TRUE(defaults.boolValue("flag"));
  EXPECT_EQ(defaults.stringValue("name"), "a/b");
  EXPECT_EQ(defaults.value("count"), Json(3));
  EXPECT_EQ(defaults.value("object"), (Json{{"z", 1}, {"a", nullptr}}));

  // Removing a key that was never set does not throw. After removal, value gives nothing for the
  // key.
  defaults.remove("flag");
  defaults.remove("never-set");
  EXPECT_FALSE(defaults.value("flag"));
  EXPECT_FALSE(defaults.boolValue("flag"));
}

TEST(DefaultsTest, TypedReadsOfOtherKindsGiveNothing) {
  TemporaryHome home;
  Defaults defaults(home.root() / "d.json");
  defaults.set("text", "true");
  defaults.set("number", 1);
  defaults.set("flag", false);
  // A "$data" object counts as bytes only if its text is valid base64 ("!!!" is not) and "$data"
  // is its only member ("dataPlus" also has "other").
  defaults.set("notData", Json{{"$data", "!!!"}});
  defaults.set("dataPlus", Json{{"$data", "AA=="}, {"other", 1}});
  EXPECT_FALSE(defaults.boolValue("text"));
  EXPECT_FALSE(defaults.boolValue("number"));
  // A stored false and a missing key both read as falsy here, just as the wrong-kind reads do.
  EXPECT_FALSE(defaults.boolValue("flag"));
  EXPECT_FALSE(defaults.boolValue("missing"));
  EXPECT_FALSE(defaults.stringValue("number"));
  EXPECT_FALSE(defaults.stringValue("missing"));
  EXPECT_FALSE(defaults.dataValue("text"));
  EXPECT_FALSE(defaults.dataValue("notData"));
  EXPECT_FALSE(defaults.dataValue("dataPlus"));
}

TEST(DefaultsTest, DataValuesAreBase64Wrapped) {
  TemporaryHome home;
  Defaults defaults(home.root() / "d.json");
  // The cases cover every padding length: 1 byte gives "==", 2 bytes give "=", 3 bytes give none.
  // The last case has the bytes 0x00, 0xff and 0xfe, which are not text, and they must still come
  // back unchanged.
  struct Case {
    std::string bytes;
    std::string base64;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    // Each setData replaces the value under the same key, so every case starts fresh.
    defaults.setData("blob", c.bytes);
    EXPECT_EQ(defaults.value("blob"), (Json{{"$data", c.base64}})) << c.base64;
    EXPECT_EQ(defaults.dataValue("blob"), c.bytes) << c.base64;
  }
}

TEST(DefaultsTest, MalformedFileReadsAsEmptyAndTheNextWriteReplacesIt) {
  TemporaryHome home;
  auto path = home.root() / "d.json";
  // Broken JSON, a top-level array, an empty file and a top-level string: none is a JSON object,
  // so each reads as an empty store.
  for (const char* text : {"{not json", "[1,2]", "", "\"text\""}) {
    std::ofstream(path, std::ios::trunc) << text;
    Defaults defaults(path);
    EXPECT_FALSE(defaults.value("a")) << text;
    defaults.set("a", 1);
    // The next write keeps nothing of the bad text, and the file ends up holding only the new key.
    EXPECT_EQ(fileText(path), R"({"a":1})") << text;
  }
}

// With the process's file watcher and without one (each lookup then looks at the file itself).
TEST(DefaultsTest, WritesOfAnotherInstanceAreSeenAndKept) {
  TemporaryHome home;
  auto path = home.root() / "d.json";
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    // With a shared FileChanges, instances learn of changes through its stamps. With null, each
    // lookup reads the file again.
    auto changes = watched ? std::make_shared<FileChanges>() : nullptr;
    Defaults first(path, changes), second(path, changes);
    first.set("a", 1);
    // The second instance sees the first one's write without any explicit reload.
    EXPECT_EQ(second.value("a"), Json(1));
    // The second writer re-reads under the lock, so the first's key survives.
    second.set("b", 2);
    first.set("a", 10);
    EXPECT_EQ(second.value("a"), Json(10));
    EXPECT_EQ(second.value("b"), Json(2));
    // The file holds a from the first instance's later write and b from the second, both in sorted
    // order.
    EXPECT_EQ(fileText(path), R"({"a":10,"b":2})");
    std::filesystem::remove(path);
    // Deleting the file from under both instances makes the old value disappear, so no cached copy
    // outlives the file.
    EXPECT_FALSE(first.value("a"));
  }
}

TEST(DefaultsTest, ConcurrentWritersLoseNoKey) {
  TemporaryHome home;
  auto path = home.root() / "d.json";
  // Four writers with 25 keys each make 100 distinct keys. Every one must be readable afterwards,
  // so no writer's replacement may drop another writer's keys.
  constexpr int kWriters = 4, kKeys = 25;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      Defaults own(path);  // one instance each, as separate processes would have
      for (int k = 0; k < kKeys; ++k) own.set("w" + std::to_string(w) + "k" + std::to_string(k), k);
    });
  for (auto& writer : writers) writer.join();
  Defaults reader(path);
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(reader.value("w" + std::to_string(w) + "k" + std::to_string(k)), Json(k));
  // No file whose name contains ".tmp" may remain in the home folder once all writers are done.
  for (const auto& entry : std::filesystem::directory_iterator(home.root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(DefaultsTest, AWriteThatCannotBeMadeThrowsAndKeepsTheFile) {
  // Root ignores folder permission bits, so the write would succeed and the case cannot be shown.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TemporaryHome home;
  auto folder = home.root() / "locked";
  std::filesystem::create_directories(folder);
  Defaults defaults(folder / "d.json");
  // This write succeeds while the folder is writable. The chmod that follows makes the folder
  // read-only, so the next write cannot put a file there. Permissions are restored before the
  // read-back so that the read and the cleanup can work.
  defaults.set("a", 1);
  ::chmod(folder.c_str(), 0500);
  EXPECT_THROW(defaults.set("a", 2), Error);
  ::chmod(folder.c_str(), 0700);
  // The failed write leaves the earlier value 1 both on disk and in what is read.
  EXPECT_EQ(defaults.value("a"), Json(1));
}

TEST(DefaultsTest, AFailedReplaceThrowsAndLeavesNoTempFile) {
  TemporaryHome home;
  auto blocked = home.root() / "blocked";
  std::filesystem::create_directories(blocked / "inside");  // a folder where the file should be
  // The store's own path is an existing folder that has content. Reading it finds nothing, and
  // replacing it with a file must fail.
  Defaults defaults(blocked);
  EXPECT_FALSE(defaults.value("a"));
  EXPECT_THROW(defaults.set("a", 1), Error);
  // The folder and its content survive the failed replace.
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  for (const auto& entry : std::filesystem::directory_iterator(home.root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(DefaultsTest, TextThatIsNotUTF8IsRefusedAndNothingIsWritten) {
  TemporaryHome home;
  Defaults defaults(home.root() / "d.json");
  defaults.set("a", 1);
  // Byte 0xff can never appear in UTF-8. The set throws, and the file still holds only a.
  EXPECT_THROW(defaults.set("b", std::string("\xff")), Error);
  EXPECT_EQ(fileText(defaults.file()), R"({"a":1})");
}

}  // namespace
}  // namespace quorlin::platform
