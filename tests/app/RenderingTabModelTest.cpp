/*
 * Tests the rendering settings tab model, first its static caption and file-size texts. It then
 * uses a real clip folder in a temporary folder to check two things: that the cache switch reaches
 * the stored preferences, and that a clear which can't remove an entry reports an error and the
 * size that remains. The second test builds a RenderCache whose removal callback refuses the
 * second entry while `refuse` is set. The first clear therefore leaves part of the folder, and the
 * second clear, with refusal off, empties it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "QuorlinAgent/app/RenderingTabModel.h"
#include "support/TemporaryFolder.h"

using quorlin::app::AgentPreferences;
using quorlin::app::RenderingTabModel;
using quorlin::render::RenderCache;

namespace {

TEST(RenderingTabModelTest, CaptionNamesTheRealClipFolder) {
  EXPECT_EQ(RenderingTabModel::caption("/home/ada/.cache/com.quorlin.agent/renders", "/home/ada"),
            "Finished clips live in ~/.cache/com.quorlin.agent/renders, capped at 2 GB (oldest deleted first). "
            "Re-downloading an unchanged shot is then instant \u2014 no re-render.");
  // Outside the home folder the path is printed whole; rfind from position 0 checks only that the
  // text starts with this prefix.
  EXPECT_EQ(RenderingTabModel::caption("/srv/cache/renders", "/home/ada")
                .rfind("Finished clips live in /srv/cache/renders, ", 0),
            0u);
  // Sizes use decimal units, as the table shows: 2,500,000 bytes reads 2.5 MB, 2,147,483,648 reads
  // 2.1 GB, and a single byte takes the singular.
  struct Case {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 bytes"}, {1, "1 byte"},         {999, "999 bytes"},
               {1000, "1 KB"}, {2'500'000, "2.5 MB"}, {2'147'483'648, "2.1 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(RenderingTabModel::fileSize(c.bytes), c.text) << c.bytes;
}

TEST(RenderingTabModelTest, SwitchIsStoredAndAFailedClearShowsWhatIsLeft) {
  quorlin::testing::TemporaryFolder folder;
  auto defaults = std::make_shared<quorlin::platform::Defaults>(folder / "standard.json");
  auto preferences = std::make_shared<AgentPreferences>(defaults);
  auto clips = folder / "renders";
  std::filesystem::create_directories(clips);
  // Three files of 100 bytes each give the 300 bytes that the size text expects.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) std::ofstream(clips / name) << std::string(100, 'x');
  bool refuse = true;
  int attempts = 0;
  // The second entry listed cannot be removed.
  RenderCache cache(
      clips, RenderCache::defaultMaxBytes, [] { return true; },
      [&](const std::filesystem::path& entry) -> std::error_code {
        // Only the second removal call fails while refusal is on; because the check after the
        // first clear finds 200 bytes left, clearing stops at the first failure.
        if (refuse && ++attempts == 2) return std::make_error_code(std::errc::permission_denied);
        return RenderCache::removeEntry(entry);
      });
  RenderingTabModel tab(preferences, cache);
  // The switch is read back through a fresh load of the stored defaults, so it is checked as
  // persisted, not as held by the model.
  tab.setCacheEnabled(false);
  EXPECT_FALSE(AgentPreferences::load(*defaults).renderCacheEnabled);
  tab.refreshSize();
  EXPECT_EQ(tab.sizeText(), "Current size: 300 bytes");
  tab.clearCache();
  ASSERT_TRUE(tab.clearError());
  EXPECT_EQ(tab.cacheSizeBytes(), 200);  // the refused entry and the one after it stay
  // With refusal off, the second clear removes both remaining files and leaves no error.
  refuse = false;
  tab.clearCache();
  EXPECT_FALSE(tab.clearError());
  EXPECT_EQ(tab.sizeText(), "Current size: 0 bytes");
}

}  // namespace
