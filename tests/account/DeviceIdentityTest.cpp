/*
 * Checks how the device identifier is chosen between a shared secret-store item and a mirror kept
 * in a defaults file. It also checks how a device name becomes a header label and how the header
 * writer stamps requests. resolveID prefers a valid shared item, otherwise falls back to the
 * mirror or a new identifier, and writes the winner back. Failed shared writes are logged through
 * the capture, and in these tests resolution still yields an identifier. Each fixture has its own
 * scratch home, store and mirror.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/DeviceIdentity.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::Defaults;
using quorlin::platform::HttpRequest;

namespace {

struct DeviceFixture : ::testing::Test {
  TemporaryHome home;
  MemorySecretStore secrets;
  Defaults mirror{home / "standard.json"};
  LogCapture log;

  std::string resolve() { return DeviceIdentity::resolveID(secrets, mirror, log.function()); }
  std::optional<std::string> item() { return secrets.read(DeviceIdentity::kService, DeviceIdentity::kAccount); }
};

TEST_F(DeviceFixture, ASharedIdentifierWinsAndIsMirrored) {
  // The literal service and account names must equal kService and kAccount, since item() reads
  // this write back through them.
  secrets.write("com.quorlin.device", "device-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
  mirror.set("com.quorlin.device.id", "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(resolve(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // A valid shared item overwrites a different mirror value, and nothing is logged.
  EXPECT_EQ(mirror.stringValue("com.quorlin.device.id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFixture, WithNothingStoredANewUpperCaseIdentifierIsSharedAndMirrored) {
  std::string id = resolve();
  EXPECT_TRUE(DeviceIdentity::validDeviceID(id));
  // A new identifier is upper case: comparing it with its own upper-cased copy checks that.
  EXPECT_EQ(id, [&] {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  EXPECT_EQ(item(), id);
  EXPECT_EQ(mirror.stringValue("com.quorlin.device.id"), id);
  // Another program of the user (a second resolution over the same stores) reports the same.
  Defaults otherMirror{home / "other.json"};
  // A second mirror file starts empty, so this answer can only come from the shared item.
  EXPECT_EQ(DeviceIdentity::resolveID(secrets, otherMirror, {}), id);
}

TEST_F(DeviceFixture, AnInvalidSharedItemIsLeftAloneAndTheMirrorCarriesTheIdentifier) {
  secrets.write("com.quorlin.device", "device-id", "not-a-uuid");
  mirror.set("com.quorlin.device.id", "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(resolve(), "22222222-2222-2222-2222-222222222222");
  // The invalid shared item is neither used nor replaced, and the failed write to it is logged
  // with its status.
  EXPECT_EQ(item(), "not-a-uuid");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"DeviceIdentity: shared write status=-25299 (falling back to local mirror)"});
}

TEST_F(DeviceFixture, AStoreThatRefusesEverythingKeepsTheMirrorStable) {
  secrets.failReads = 9;
  std::string first = resolve();
  std::string second = resolve();
  // The first resolution's identifier is kept in the mirror, so the second resolution, facing the
  // same refusal, returns it. Each resolution logs the fallback once.
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count("DeviceIdentity: shared write status=9 (falling back to local mirror)"), 2u);
}

TEST(DeviceLabelTest, PrintableASCIIWithSingleBlanksAndAtMost64Characters) {
  struct Case {
    std::string name;
    std::optional<std::string> label;
  } cases[] = {
      {"Caf\xc3\xa9\xe2\x80\x99s Mac", "Caf 's Mac"},
      {"\xe2\x80\x9cStudio\xe2\x80\x9d", "\"Studio\""},
      {"  Ada   \t Lovelace\xe2\x80\x94Mac  ", "Ada Lovelace Mac"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
      {"\xe5\xb1\xb1\xe7\x94\xb0", std::nullopt},
      {"", std::nullopt},
  };
  // Runs of blanks and tabs become one blank and the ends are trimmed. For example, 63 a's plus "
  // b" is 65 characters; cutting to 64 leaves a trailing blank, which is trimmed to 63 a's. A name
  // with nothing printable left gives no label.
  for (const auto& c : cases) EXPECT_EQ(DeviceIdentity::sanitizedDeviceLabel(c.name), c.label) << c.name;
}

// The writer over the process's stores: earlier values replaced, the identifier of the stores
// resolved at the first request and kept for the process.
TEST(DeviceHeadersTest, TheWriterReplacesEarlierValuesAndKeepsTheFirstIdentifier) {
  TemporaryHome home;
  auto secrets = std::make_shared<MemorySecretStore>();
  secrets->write(DeviceIdentity::kService, DeviceIdentity::kAccount, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto writer = DeviceIdentity::headerWriter(secrets, std::make_shared<Defaults>(home / "standard.json"), {});
  auto headersOf = [&](std::vector<std::pair<std::string, std::string>> earlier) {
    HttpRequest request;
    request.headers = std::move(earlier);
    writer(request);
    return std::map<std::string, std::string>(request.headers.begin(), request.headers.end());
  };
  auto headers = headersOf({{"X-Quorlin-Device-Class", "phone"}, {"Accept", "*/*"}});
  EXPECT_EQ(headers.count("X-Quorlin-Device-Class"), 0u);
  // The earlier header is matched regardless of letter case and replaced under the lower-case name
  // with the value computer; unrelated headers stay.
  EXPECT_EQ(headers["x-quorlin-device-class"], "computer");
  EXPECT_EQ(headers["x-quorlin-device-id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(headers["Accept"], "*/*");
  EXPECT_EQ(headers.count("x-quorlin-device-label"), DeviceIdentity::label() ? 1u : 0u);

  secrets->write(DeviceIdentity::kService, DeviceIdentity::kAccount, "11111111-1111-1111-1111-111111111111");
  // The identifier was resolved at the first request, so a later change of the shared item is not
  // seen.
  EXPECT_EQ(headersOf({})["x-quorlin-device-id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
