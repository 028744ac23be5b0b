#include <gtest/gtest.h>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

using namespace quorlin::store;
using quorlin::platform::Error;
using quorlin::platform::Json;

TEST(SnapshotCodec, EncodesCanonicalText) {
  EXPECT_EQ(SnapshotCodec::encode(Json::object()), "{}");
  EXPECT_EQ(SnapshotCodec::encode(Json{{"b", 1}, {"a", {{"d", "x/y"}, {"c", nullptr}}}}),
            R"({"a":{"c":null,"d":"x\/y"},"b":1})");
}

TEST(SnapshotCodec, DecodeRoundTripsAndRefusesNonObjects) {
  Json document = {{"title", "Gear / Kit"}, {"items", Json::array({1, 2.5, "é"})}};
  EXPECT_EQ(SnapshotCodec::decode(SnapshotCodec::encode(document)), document);
  EXPECT_EQ(SnapshotCodec::decode("{}"), Json::object());

  try {
    SnapshotCodec::decode("[1]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), SnapshotCodec::kErrorDomain);
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "snapshot is not a JSON object");
  }
  for (const char* text : {"", "7", "{"}) {
    try {
      SnapshotCodec::decode(text);
      FAIL() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), quorlin::platform::kJsonErrorDomain) << text;
    }
  }
}
