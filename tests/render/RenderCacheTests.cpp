/*
 * Tests RenderCache: how it names a clip from hash and cam, its on/off switch, how it counts size,
 * eviction by modification time under a byte cap, clearing and what a failed removal leaves.
 * writeFile creates files of set sizes and times so eviction order is under the test's control,
 * and names lists what remains in a folder. Some tests pass a removal function to see which
 * entries go, or to make one removal fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/render/RenderCache.h"
#include "support/TemporaryFolder.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;

// Sets both access and modification time to mtime seconds through utimes, after the write has set
// them to now.
void writeFile(const fs::path& path, std::size_t size, time_t mtime) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
}

// Direct children only; a missing folder makes the iterator throw.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& child : fs::directory_iterator(folder)) out.insert(child.path().filename().string());
  return out;
}

// Slash and space become underscores, other scripts stay, each emoji scalar and each invalid byte
// becomes one underscore, and an empty part becomes one underscore. Only the hash's leading dot is
// replaced: "..",".." gives "_." plus "-.." plus ".mp4", while cam ".c" stays.
TEST(RenderCacheTest, SanitizedNames) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"abc123", "cam_1", "abc123-cam_1.mp4"},
      {"a/b c", "x", "a_b_c-x.mp4"},
      {"\xc3\xa9t\xc3\xa9", "\xe5\x9c\xb0\xef\xbc\x93", "\xc3\xa9t\xc3\xa9-\xe5\x9c\xb0\xef\xbc\x93.mp4"},  // été-地３
      {"\xf0\x9f\x98\x80", "c", "_-c.mp4"},                   // one emoji scalar
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "c", "__-c.mp4"},  // emoji with a skin tone: two scalars
      {"", "", "_-_.mp4"},
      {"a-b", "c", "a-b-c.mp4"},
      {"a", "b-c", "a-b-c.mp4"},
      {"\xff", "c", "_-c.mp4"},
      {".hidden", "c", "_hidden-c.mp4"},
      {"..", "..", "_.-...mp4"},
      {"x", ".c", "x-.c.mp4"},
  };
  // fileURL only forms a path, so a folder that does not exist serves.
  RenderCache cache("/cache", 10, [] { return true; });
  for (const auto& [hash, cam, name] : cases) EXPECT_EQ(cache.fileURL(hash, cam), fs::path("/cache") / name) << name;
}

TEST(RenderCacheTest, SwitchIsAskedAtEveryLookupAndStore) {
  testing::TemporaryFolder folder;
  std::atomic<bool> enabled = true;
  RenderCache cache(folder / "renders", RenderCache::defaultMaxBytes, [&] { return enabled.load(); });
  // Nothing stored yet.
  EXPECT_EQ(cache.lookup("h", "c"), std::nullopt);
  auto stored = cache.store("clip", "h", "c");
  ASSERT_TRUE(stored);
  // lookup answers with the same path that store returned.
  EXPECT_EQ(cache.lookup("h", "c"), stored);
  // Keys that sanitize alike find one another's clip.
  EXPECT_EQ(cache.lookup("h-c", ""), std::nullopt);
  auto shared = cache.store("x", "a-b", "c");
  // Both keys become a-b-c.mp4, since hyphens are kept.
  EXPECT_EQ(cache.lookup("a", "b-c"), shared);

  enabled = false;
  EXPECT_EQ(cache.lookup("h", "c"), std::nullopt);
  // A store while off returns nothing and writes nothing.
  EXPECT_EQ(cache.store("other", "h2", "c"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / "renders" / "h2-c.mp4"));
  enabled = true;
  // Switching off hid the clip without deleting it.
  EXPECT_EQ(cache.lookup("h", "c"), stored);
}

// ".h" is stored as "_h-c.mp4", so the five bytes are counted and clear removes the file.
TEST(RenderCacheTest, HiddenLeadingDotStillCountedAndCleared) {
  testing::TemporaryFolder folder;
  RenderCache cache(folder / "renders", RenderCache::defaultMaxBytes, [] { return true; });
  ASSERT_TRUE(cache.store("12345", ".h", "c"));
  EXPECT_EQ(cache.totalSizeBytes(), 5);
  cache.clear();
  EXPECT_TRUE(names(folder / "renders").empty());
}

// cap is in bytes; before lists the files made first; after is every name expected once the new
// clip of storedSize bytes is stored.
struct EvictionCase {
  const char* name;
  std::int64_t cap;
  std::vector<std::tuple<std::string, std::size_t, time_t>> before;  // name, size, mtime
  std::size_t storedSize;
  std::set<std::string> after;
};

// Old files go only when the total is over the cap. "oldest goes": 30 > 25, so a, dated t, goes
// and 20 remains. "folders": the folder weighs 0 although it holds 100 bytes, so 20 > 15; the
// folder, dated t, goes whole and then a, leaving 10.
TEST(RenderCacheTest, EvictsOldestFirstAndNeverTheNewClip) {
  const time_t t = 1'700'000'000;
  const EvictionCase cases[] = {
      {"under the cap", 100, {{"a.mp4", 10, t}, {"b.mp4", 10, t + 1}}, 10, {"a.mp4", "b.mp4", "n-c.mp4"}},
      {"exactly the cap", 30, {{"a.mp4", 10, t}, {"b.mp4", 10, t + 1}}, 10, {"a.mp4", "b.mp4", "n-c.mp4"}},
      {"oldest goes", 25, {{"b.mp4", 10, t + 1}, {"a.mp4", 10, t}}, 10, {"b.mp4", "n-c.mp4"}},
      {"cap zero keeps only the new clip", 0, {{"a.mp4", 10, t}, {"b.mp4", 10, t + 5}}, 10, {"n-c.mp4"}},
      {"new clip over the cap alone", 5, {{"a.mp4", 1, t}}, 10, {"n-c.mp4"}},
      {"folders weigh nothing and go whole", 15, {{"dir", 0, t}, {"a.mp4", 10, t + 1}}, 10, {"n-c.mp4"}},
      {"hidden files stay and do not count", 10, {{".hidden", 1000, t}}, 10, {".hidden", "n-c.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    fs::path dir = folder / "renders";
    fs::create_directories(dir);
    for (const auto& [name, size, mtime] : c.before) {
      if (name == "dir") {
        // The inner file's 100 bytes are where "folders weigh nothing" shows.
        fs::create_directories(dir / name / "inner");
        writeFile(dir / name / "inner" / "f", 100, mtime);
        // Dated after writing inside it, since creating the inner file updates the folder's time.
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes((dir / name).c_str(), times);
      } else {
        writeFile(dir / name, size, mtime);
      }
    }
    RenderCache cache(dir, c.cap, [] { return true; });
    // Stored as n-c.mp4, the name each case expects to survive.
    ASSERT_TRUE(cache.store(std::string(c.storedSize, 'n'), "n", "c"));
    EXPECT_EQ(names(dir), c.after);
  }
}

TEST(RenderCacheTest, EqualDatesGoInListingOrder) {
  testing::TemporaryFolder folder;
  fs::path dir = folder / "renders";
  fs::create_directories(dir);
  const time_t t = 1'700'000'000;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) writeFile(dir / name, 10, t);
  std::vector<std::string> listing;
  // With a cap of 0 this cache is only used to read the order entries() lists the files in.
  RenderCache probe(dir, 0, [] { return true; });
  for (const auto& entry : probe.entries()) listing.push_back(entry.url.filename().string());

  std::vector<std::string> removed;
  // The fourth argument removes each entry; it is wrapped here to record what goes, in order.
  RenderCache cache(
      dir, 25, [] { return true; },
      [&](const fs::path& entry) {
        removed.push_back(entry.filename().string());
        return RenderCache::removeEntry(entry);
      });
  ASSERT_TRUE(cache.store(std::string(5, 'n'), "n", "c"));
  // 45 bytes against 25: the first two of the four equal-dated files in listing order go (the
  // new clip is newer than them all).
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], listing[0]);
  EXPECT_EQ(removed[1], listing[1]);
}

// A removal fails partway through clear; the error is thrown and what was not yet reached stays.
TEST(RenderCacheTest, FailingRemovalEndsClearAndIsThrown) {
  testing::TemporaryFolder folder;
  fs::path dir = folder / "renders";
  fs::create_directories(dir);
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) writeFile(dir / name, 10, 1'700'000'000);
  std::vector<std::string> listing;
  RenderCache probe(dir, 0, [] { return true; });
  for (const auto& entry : probe.entries()) listing.push_back(entry.url.filename().string());

  // The switch says off, but clear runs anyway.
  RenderCache cache(
      dir, RenderCache::defaultMaxBytes, [] { return false; },
      [&](const fs::path& entry) {
        // Failure is reported by returning an error code, not by throwing; the cache turns it into
        // the platform::Error caught below.
        if (entry.filename() == listing[1]) return std::make_error_code(std::errc::permission_denied);
        return RenderCache::removeEntry(entry);
      });
  try {
    cache.clear();
    ADD_FAILURE() << "cleared";
  } catch (const platform::Error& error) {
    EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos) << error.what();
  }
  // Clearing ignores the switch; what came before the failure is gone, what came after stays.
  EXPECT_EQ(names(dir), (std::set<std::string>{listing[1], listing[2]}));
  // The two 10-byte files left.
  EXPECT_EQ(cache.totalSizeBytes(), 20);
}

// A folder that does not exist counts as empty, and clearing it is not an error.
TEST(RenderCacheTest, MissingFolderIsEmpty) {
  testing::TemporaryFolder folder;
  RenderCache cache(folder / "none", 0, [] { return true; });
  EXPECT_EQ(cache.totalSizeBytes(), 0);
  EXPECT_NO_THROW(cache.clear());
  EXPECT_TRUE(cache.entries().empty());
}

// Unlike a store while switched off, which returns nothing, a folder that cannot be made is thrown
// as an error.
TEST(RenderCacheTest, StoreThrowsWhenTheFolderCannotBeMade) {
  testing::TemporaryFolder folder;
  writeFile(folder / "file", 1, 1'700'000'000);
  RenderCache cache(folder / "file" / "renders", RenderCache::defaultMaxBytes, [] { return true; });
  EXPECT_THROW(cache.store("x", "h", "c"), platform::Error);
}

}  // namespace
}  // namespace quorlin::render
