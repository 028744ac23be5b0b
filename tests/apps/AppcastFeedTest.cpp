/*
 * Checks AppcastFeed. parse turns appcast RSS text into items, each with a build, a short version,
 * a release-notes link and an enclosure. latest fetches a feed through a transport and checks the
 * response status. The helpers build feed text: feed wraps items in an rss channel that binds the
 * quorlin prefix, item wraps one body, and release adds the version and short-version elements.
 * Failures are told apart by AppcastError's kind: noItems when no item qualifies, badXML when the
 * text breaks before the limit is reached.
 */
#include "QuorlinAgent/apps/AppcastFeed.h"

#include <gtest/gtest.h>

#include "BundleFixture.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

std::string item(const std::string& body) { return "<item>" + body + "</item>"; }
std::string feed(const std::string& items) {
  return "<?xml version=\"1.0\"?><rss xmlns:quorlin=\"urn:x\"><channel><title>t</title>" + items + "</channel></rss>";
}
std::string release(const std::string& build, const std::string& version) {
  return "<quorlin:version>" + build + "</quorlin:version><quorlin:shortVersionString>" + version +
         "</quorlin:shortVersionString>";
}

// A build is trimmed of whitespace and must be an optional sign followed by digits that fits
// std::int64_t; 9223372036854775808 is one past the largest such value. It is read only from
// quorlin-prefixed elements and never from CDATA.
TEST(AppcastFeed, ParsesItemsByTheRules) {
  struct Case {
    const char* name;
    std::string bytes;
    int limit;
    std::vector<std::int64_t> builds;  // empty: noItems
  };
  // limit counts items as they are met, valid or not, and 0 is taken as 1. So an invalid first
  // item leaves nothing at limit 1 but lets build 7 through at limit 3. When an element repeats,
  // the later value wins. A nested item replaces its outer one, and elements outside any item are
  // ignored.
  const Case cases[] = {
      {"digits between line breaks", feed(item(release("\n   42  \n", "1.0"))), 1, {42}},
      {"plus", feed(item(release("+5", "1"))), 1, {5}},
      {"minus", feed(item(release("-5", "1"))), 1, {-5}},
      {"decimal point", feed(item(release("4.2", "1"))), 1, {}},
      {"trailing letter", feed(item(release("42b", "1"))), 1, {}},
      {"empty build", feed(item(release("", "1"))), 1, {}},
      {"lone sign", feed(item(release("-", "1"))), 1, {}},
      {"overflow", feed(item(release("9223372036854775808", "1"))), 1, {}},
      {"build only in CDATA", feed(item(release("<![CDATA[42]]>", "1"))), 1, {}},
      {"other prefix",
       feed(item("<other:version>4</other:version><other:shortVersionString>1</other:shortVersionString>")),
       1,
       {}},
      {"no prefix", feed(item("<version>4</version><shortVersionString>1</shortVersionString>")), 1, {}},
      {"first item invalid, limit 1",
       feed(item("<quorlin:shortVersionString>1</quorlin:shortVersionString>") + item(release("7", "2"))),
       1,
       {}},
      {"first item invalid, limit 3",
       feed(item("<quorlin:shortVersionString>1</quorlin:shortVersionString>") + item(release("7", "2"))),
       3,
       {7}},
      {"limit 0 counts as 1", feed(item(release("1", "a")) + item(release("2", "b"))), 0, {1}},
      {"limit 3 of four",
       feed(item(release("4", "")) + item(release("3", "")) + item(release("2", "")) + item(release("1", ""))),
       3,
       {4, 3, 2}},
      {"later element overwrites", feed(item(release("1", "a") + "<quorlin:version>9</quorlin:version>")), 1, {9}},
      {"nested item drops outer",
       feed("<item><quorlin:version>1</quorlin:version>" + item(release("2", "b")) +
            "<quorlin:shortVersionString>x</quorlin:shortVersionString></item>"),
       3,
       {2}},
      {"outside an item ignored", feed(release("8", "x") + item(release("3", "y"))), 1, {3}},
      {"damage after the first item, limit 1", feed(item(release("6", "z"))) + "<<<", 1, {6}},
  };
  for (const auto& c : cases) {
    // An empty expected list means parse must throw, and only with kind noItems.
    if (c.builds.empty()) {
      try {
        AppcastFeed::parse(c.bytes, c.limit);
        ADD_FAILURE() << c.name << ": parsed";
      } catch (const AppcastError& error) {
        EXPECT_EQ(error.kind, AppcastError::Kind::noItems) << c.name;
      }
      continue;
    }
    std::vector<std::int64_t> builds;
    for (const auto& parsed : AppcastFeed::parse(c.bytes, c.limit)) builds.push_back(parsed.build);
    EXPECT_EQ(builds, c.builds) << c.name;
  }
}

TEST(AppcastFeed, FieldsOfAnItem) {
  // The first item shows that an empty short version still counts, that spaces around the link are
  // trimmed, and that the enclosure's url and length come from its attributes. In the second item,
  // text that isn't a link gives no link.
  auto items = AppcastFeed::parse(
      feed(item(release("3", "") + "<quorlin:releaseNotesLink> https://x.test/notes </quorlin:releaseNotesLink>"
                                   "<enclosure url=\"http://127.0.0.1:1/d/QuorlinAgent-2.dmg\" length=\"1234\"/>") +
           item(release("2", "1.0") + "<quorlin:releaseNotesLink>not a link</quorlin:releaseNotesLink>")),
      3);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].shortVersion, "");
  EXPECT_EQ(items[0].releaseNotesLink, "https://x.test/notes");
  EXPECT_EQ(items[0].enclosureURL, "http://127.0.0.1:1/d/QuorlinAgent-2.dmg");
  EXPECT_EQ(items[0].enclosureLength, 1234);
  EXPECT_FALSE(items[1].releaseNotesLink);
  EXPECT_FALSE(items[1].enclosureURL);
}

TEST(AppcastFeed, MalformedBeforeTheLimitIsBadXML) {
  const std::string bodies[] = {"", "<html><body>oops", feed(item(release("6", "z"))) + "<<<",
                                "<!DOCTYPE r [<!ENTITY a \"x\">]><r/>"};
  const int limits[] = {1, 1, 2, 1};
  // The damaged feed is read with limit 2, so parsing reaches the stray text that went unseen with
  // limit 1 above. The last body declares an entity, and that also counts as bad XML.
  for (int i = 0; i < 4; ++i) {
    try {
      AppcastFeed::parse(bodies[i], limits[i]);
      ADD_FAILURE() << bodies[i];
    } catch (const AppcastError& error) {
      EXPECT_EQ(error.kind, AppcastError::Kind::badXML) << bodies[i];
    }
  }
}

TEST(AppcastFeed, LatestTestsTheStatusOfHTTPResponsesOnly) {
  struct Case {
    std::optional<int> status;
    std::optional<int> badStatus;
  };
  // Statuses from 200 to 299 pass. 304, 404 and 199 throw badStatus carrying that status. No
  // status at all is not checked.
  const Case cases[] = {{200, std::nullopt}, {299, std::nullopt}, {304, 304},
                        {404, 404},          {199, 199},          {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    AppcastFeed reader([&](const std::string&) { return FeedResponse{feed(item(release("12", "1.2"))), c.status}; });
    try {
      EXPECT_EQ(reader.latest("x").build, 12);
      EXPECT_FALSE(c.badStatus);
    } catch (const AppcastError& error) {
      EXPECT_EQ(error.kind, AppcastError::Kind::badStatus);
      EXPECT_EQ(error.status, c.badStatus);
    }
  }
  // An exception from the transport reaches the caller as it was thrown, not wrapped in an
  // AppcastError.
  AppcastFeed failing([](const std::string&) -> FeedResponse { throw std::runtime_error("offline"); });
  EXPECT_THROW(failing.latest("x"), std::runtime_error);
}

TEST(AppcastFeed, DefaultTransportReadsFileAddresses) {
  quorlin::testing::TemporaryFolder folder;
  testing::writeFile(folder / "a b.xml", feed(item(release("77", "7.7"))));
  AppcastFeed reader;
  // The space in the file name is written as %20 in the address, so the default transport must
  // decode it to find a b.xml.
  EXPECT_EQ(reader.latest("file://" + (folder / "a%20b.xml").string()).build, 77);
  EXPECT_ANY_THROW(reader.latest("file://" + (folder / "missing.xml").string()));
}

}  // namespace
}  // namespace quorlin::apps
