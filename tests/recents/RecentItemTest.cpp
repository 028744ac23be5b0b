/*
 * Tests for QuorlinApp raw values and RecentItem's equality, identity and deep links. The item
 * helper builds an item with a fixed title and date, so cases differ only in id, app and subtitle.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/recents/RecentItem.h"

using namespace quorlin::recents;

namespace {

RecentItem item(std::string id, QuorlinApp app = QuorlinApp::gravellion, std::string subtitle = "sub") {
  return RecentItem{std::move(id), app, "Title", std::move(subtitle), quorlin::platform::Date{}};
}

TEST(QuorlinAppTest, RawValuesMatchExactly) {
  EXPECT_EQ(quorlinAppFromRawValue("gravellion"), QuorlinApp::gravellion);
  EXPECT_EQ(quorlinAppFromRawValue("lumtara"), QuorlinApp::lumtara);
  // Matching is exact: case and surrounding spaces are never forgiven.
  for (const char* text : {"Gravellion", "Lumtara", "lumtara ", "", " gravellion"}) {
    EXPECT_FALSE(quorlinAppFromRawValue(text).has_value()) << text;
  }
  ASSERT_EQ(kAllQuorlinApps.size(), 2u);
  EXPECT_EQ(kAllQuorlinApps[0], QuorlinApp::gravellion);
  EXPECT_EQ(kAllQuorlinApps[1], QuorlinApp::lumtara);
}

TEST(RecentItemTest, EqualityAndIdentity) {
  auto a = item("abc", QuorlinApp::gravellion, "one");
  auto b = item("abc", QuorlinApp::gravellion, "two");
  // Equality compares every field, including the subtitle, while identity does not depend on the
  // subtitle.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_EQ(a, item("abc", QuorlinApp::gravellion, "one"));
}

TEST(RecentItemTest, DeepLinks) {
  struct Case {
    std::string id;
    QuorlinApp app;
    const char* link;
  };
  const Case cases[] = {
      {"abc", QuorlinApp::gravellion, "gravellion://open?id=abc"},
      {"abc", QuorlinApp::lumtara, "lumtara://open?id=abc"},
      {"a b", QuorlinApp::gravellion, "gravellion://open?id=a%20b"},
      {"", QuorlinApp::lumtara, "lumtara://open?id="},
      {"x&id=evil#frag", QuorlinApp::gravellion, "gravellion://open?id=x%26id%3Devil%23frag"},
      {"1+2/3", QuorlinApp::gravellion, "gravellion://open?id=1%2B2%2F3"},
      {"\xc3\xa9-_.~", QuorlinApp::lumtara, "lumtara://open?id=%C3%A9-_.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(item(c.id, c.app).deepLinkURL(), c.link) << c.id;
}

}  // namespace
