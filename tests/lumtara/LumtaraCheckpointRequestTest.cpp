/*
 * Checks how a checkpoint request is built from an owner, a project id and raw payload bytes, and
 * how a receipt is judged against that request. outcomeOf turns construction into a short outcome
 * string. This lets table-driven cases each change one field of the fixture payload and name the
 * refusal they expect. Other tests pin the size limit, the canonical ids read back from a request,
 * the byte-exact payload and its hash, and the rules validateReceipt applies before it returns the
 * committed revision.
 */
#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CheckpointFixture.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

using namespace quorlin::lumtara;
using namespace quorlin::lumtara::testing;
using quorlin::platform::Json;
using QueueError = LumtaraCheckpointRequest::QueueError;

namespace {

// What building a request from the bytes gives: "ok", the queue error's case or "JSON".
std::string outcomeOf(const std::string& owner, const std::string& project, std::string payload) {
  try {
    // Construction is the whole check: once the constructor returns, every rule has passed.
    LumtaraCheckpointRequest request(owner, project, std::move(payload));
    return "ok";
  } catch (const QueueError& error) {
    return error == QueueError::invalidRequest() ? "invalidRequest" : "other queue error";
  } catch (const quorlin::platform::Error& error) {
    // Errors outside the queue give their domain, so malformed JSON shows up as the JSON error
    // domain rather than as invalidRequest.
    return error.domain();
  }
}

struct PayloadCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* expected;
};

TEST(LumtaraCheckpointRequest, EachPayloadRuleRefusesOneChange) {
  // Both helpers return references into the payload, so a case can edit nested fields in place;
  // asset is the first entry of assets.
  auto checkpoint = [](Json& p) -> Json& { return p["checkpoint"]; };
  auto asset = [&](Json& p) -> Json& { return checkpoint(p)["assets"][0]; };
  // Taken together, the cases show these rules: ids are compared regardless of case; the revision
  // must be a non-negative whole number, however it is written; there must be exactly one asset;
  // the data must be strict padded base64 with no line breaks; hashes must be lower-case with 64
  // digits; and unknown keys are ignored at any depth.
  const PayloadCase cases[] = {
      {"valid fixture", [](Json&) {}, "ok"},
      {"operation id in capitals", [](Json& p) { p["operationId"] = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF"; }, "ok"},
      {"operation id not a UUID", [](Json& p) { p["operationId"] = "op-1"; }, "invalidRequest"},
      {"operation id missing", [](Json& p) { p.erase("operationId"); }, "invalidRequest"},
      {"revision 0 passes", [](Json& p) { p["expectedRevision"] = 0; }, "ok"},
      {"revision written 3.0 passes", [](Json& p) { p["expectedRevision"] = 3.0; }, "ok"},
      {"revision -1", [](Json& p) { p["expectedRevision"] = -1; }, "invalidRequest"},
      {"revision 2.5", [](Json& p) { p["expectedRevision"] = 2.5; }, "invalidRequest"},
      {"revision as text", [](Json& p) { p["expectedRevision"] = "1"; }, "invalidRequest"},
      {"checkpoint not an object", [](Json& p) { p["checkpoint"] = Json::array(); }, "invalidRequest"},
      {"schema version 2", [&](Json& p) { checkpoint(p)["schemaVersion"] = 2; }, "invalidRequest"},
      {"checkpoint id not a UUID", [&](Json& p) { checkpoint(p)["id"] = "cp"; }, "invalidRequest"},
      {"document id differs in case only",
       [&](Json& p) { checkpoint(p)["projectDocument"]["id"] = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C"; }, "ok"},
      {"document id of another project", [&](Json& p) { checkpoint(p)["projectDocument"]["id"] = kOperationID; },
       "invalidRequest"},
      {"document without id", [&](Json& p) { checkpoint(p)["projectDocument"].erase("id"); }, "invalidRequest"},
      {"scenes empty", [&](Json& p) { checkpoint(p)["scenes"] = Json::array(); }, "ok"},
      {"scenes holding a number", [&](Json& p) { checkpoint(p)["scenes"] = Json::array({1}); }, "invalidRequest"},
      {"scenes missing", [&](Json& p) { checkpoint(p).erase("scenes"); }, "invalidRequest"},
      {"content hash with a capital", [&](Json& p) { checkpoint(p)["contentHash"] = "C" + std::string(63, 'c'); },
       "invalidRequest"},
      {"content hash of 63 digits", [&](Json& p) { checkpoint(p)["contentHash"] = std::string(63, 'c'); },
       "invalidRequest"},
      {"content hash of 65 digits", [&](Json& p) { checkpoint(p)["contentHash"] = std::string(65, 'c'); },
       "invalidRequest"},
      {"no asset", [&](Json& p) { checkpoint(p)["assets"] = Json::array(); }, "invalidRequest"},
      {"two assets, one valid", [&](Json& p) { checkpoint(p)["assets"].push_back(checkpoint(p)["assets"][0]); },
       "invalidRequest"},
      {"asset kind", [&](Json& p) { asset(p)["kind"] = "archive"; }, "invalidRequest"},
      {"asset id", [&](Json& p) { asset(p)["id"] = "archive"; }, "invalidRequest"},
      {"data with a line break",
       [&](Json& p) {
         auto d = asset(p)["data"].get<std::string>();
         // Inserting a newline after the first eight characters leaves the base64 data otherwise
         // intact.
         asset(p)["data"] = d.substr(0, 8) + "\n" + d.substr(8);
       },
       "invalidRequest"},
      {"data without its padding",
       [&](Json& p) {
         auto d = asset(p)["data"].get<std::string>();
         while (!d.empty() && d.back() == '=') d.pop_back();
         asset(p)["data"] = d;
       },
       "invalidRequest"},
      {"bytes one short", [&](Json& p) { asset(p)["bytes"] = kArchive.size() - 1; }, "invalidRequest"},
      {"sha256 in capitals",
       [&](Json& p) {
         auto h = asset(p)["sha256"].get<std::string>();
         // The digits are the same and only the letter case differs, so the value matches but only
         // the lower-case form is accepted.
         for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         asset(p)["sha256"] = h;
       },
       "invalidRequest"},
      {"sha256 of other bytes", [&](Json& p) { asset(p)["sha256"] = std::string(64, '0'); }, "invalidRequest"},
      {"unknown keys anywhere",
       [&](Json& p) {
         p["extra"] = 1;
         asset(p)["extra"] = true;
       },
       "ok"},
  };
  // Each case starts from a fresh fixture, so exactly one change is tested at a time.
  for (const auto& c : cases) {
    Json payload = checkpointPayload();
    c.change(payload);
    EXPECT_EQ(outcomeOf("owner-1", kProjectID, payloadText(payload)), c.expected) << c.name;
  }
}

TEST(LumtaraCheckpointRequest, OwnerProjectAndTopLevelRules) {
  auto valid = payloadText(checkpointPayload());
  struct Case {
    const char* name;
    std::string owner, project, payload;
    const char* expected;
  };
  const Case cases[] = {
      {"empty owner", "", kProjectID, valid, "invalidRequest"},
      {"owner with blanks and capitals", " Owner A ", kProjectID, valid, "ok"},
      {"project id in capitals", "o", "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C", valid, "ok"},
      {"project id not a UUID", "o", "project", valid, "invalidRequest"},
      {"array payload", "o", kProjectID, "[1,2]", "invalidRequest"},
      {"scalar payload", "o", kProjectID, "5", "invalidRequest"},
      {"not JSON", "o", kProjectID, "{not json", quorlin::platform::kJsonErrorDomain},
  };
  // Only JSON that parses to an object is judged as a request; malformed text surfaces as a
  // JSON-domain error.
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.owner, c.project, c.payload), c.expected) << c.name;
}

TEST(LumtaraCheckpointRequest, SixtyFourMebibytesPassOneByteMoreIsRefusedUnparsed) {
  auto text = payloadText(checkpointPayload());
  // Trailing spaces are valid JSON, so padding the fixture with them gives a payload of exactly
  // kMaxPayloadBytes.
  std::string exact = text + std::string(LumtaraCheckpointRequest::kMaxPayloadBytes - text.size(), ' ');
  // 67108864 is 64 × 1024 × 1024.
  ASSERT_EQ(exact.size(), 67108864u);
  // A payload of exactly the limit passes; the next check adds one byte.
  EXPECT_EQ(outcomeOf("o", kProjectID, exact), "ok");
  // Not JSON at all, yet refused as a request: the size is checked before any parsing.
  // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the limit is the case
  EXPECT_EQ(outcomeOf("o", kProjectID, std::string(67108865, 'x')), "invalidRequest");
}

TEST(LumtaraCheckpointRequest, FieldsAreCanonicalAndThePayloadKeptByteForByte) {
  Json payload = checkpointPayload("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF", 7);
  payload["checkpoint"]["id"] = "0A0B0C0D-1E1F-4A4B-9C9D-EEEEFFFF0001";
  // A leading space, two-space indentation and a trailing newline give bytes that a compact dump
  // would not produce.
  std::string bytes = " " + payload.dump(2) + "\n";
  LumtaraCheckpointRequest request("Owner A", "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C", bytes);
  // Ids given in capitals come back lower-case to match the fixture's constants, while the owner
  // id is kept exactly as given.
  EXPECT_EQ(request.operationID(), kOperationID);
  EXPECT_EQ(request.ownerID(), "Owner A");
  EXPECT_EQ(request.projectID(), kProjectID);
  EXPECT_EQ(request.checkpointID(), kCheckpointID);
  EXPECT_EQ(request.contentHash(), kContentHash);
  EXPECT_EQ(request.expectedRevision(), 7);
  // The payload is kept as the exact bytes given, and its hash covers those same bytes.
  EXPECT_EQ(request.payload(), bytes);
  EXPECT_EQ(request.payloadHash(), LumtaraCheckpointRequest::digest(bytes));
  // A fixed known input and output pin digest to lower-case hex SHA-256.
  EXPECT_EQ(LumtaraCheckpointRequest::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // White space alone makes another payload hash.
  LumtaraCheckpointRequest compact("Owner A", kProjectID, payload.dump());
  EXPECT_NE(compact.payloadHash(), request.payloadHash());
}

TEST(LumtaraCheckpointRequest, EachReceiptRuleRefusesOneChange) {
  // An expected revision of 4 makes 5 the only committed revision a receipt may report.
  LumtaraCheckpointRequest request("o", kProjectID, payloadText(checkpointPayload(kOperationID, 4)));
  auto base = Json::parse(receiptFor(5));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
  };
  // committedAt needs a zone, either Z or an offset, with or without fractions. The checkpoint id
  // matches regardless of case but the content hash does not, and the revision must be a JSON
  // number exactly one above the expected revision.
  const Case cases[] = {
      {"valid, committed to the second", [](Json&) {}, "5"},
      {"committed to the millisecond", [](Json& r) { r["committedAt"] = "2026-03-01T10:00:00.123Z"; }, "5"},
      {"committed with an offset", [](Json& r) { r["committedAt"] = "2026-03-01T12:00:00+02:00"; }, "5"},
      {"checkpoint id in capitals", [](Json& r) { r["checkpointId"] = "0A0B0C0D-1E1F-4A4B-9C9D-EEEEFFFF0001"; }, "5"},
      {"another checkpoint", [](Json& r) { r["checkpointId"] = kOperationID; }, "invalidReceipt"},
      {"content hash in capitals", [](Json& r) { r["contentHash"] = std::string(64, 'C'); }, "invalidReceipt"},
      {"revision equal to the expected", [](Json& r) { r["committedManifestRevision"] = 4; }, "invalidReceipt"},
      {"revision two ahead", [](Json& r) { r["committedManifestRevision"] = 6; }, "invalidReceipt"},
      {"revision as text", [](Json& r) { r["committedManifestRevision"] = "5"; }, "invalidReceipt"},
      {"no committedAt", [](Json& r) { r.erase("committedAt"); }, "invalidReceipt"},
      {"committedAt without a zone", [](Json& r) { r["committedAt"] = "2026-03-01T10:00:00"; }, "invalidReceipt"},
      {"an array", [](Json& r) { r = Json::array(); }, "invalidReceipt"},
  };
  for (const auto& c : cases) {
    // Each case copies the base receipt, so changes never accumulate.
    Json receipt = base;
    c.change(receipt);
    std::string outcome;
    try {
      // On success validateReceipt returns the committed revision, turned into text here to
      // compare with the case's expected value.
      outcome = std::to_string(request.validateReceipt(receipt.dump()));
    } catch (const QueueError& error) {
      outcome = error == QueueError::invalidReceipt() ? "invalidReceipt" : "other";
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
  // Text that is not JSON is not reported as invalidReceipt; it throws the platform error, whose
  // domain the following check confirms is the JSON domain.
  EXPECT_THROW(request.validateReceipt("not json"), quorlin::platform::Error);
  try {
    request.validateReceipt("not json");
  } catch (const quorlin::platform::Error& error) {
    EXPECT_EQ(error.domain(), quorlin::platform::kJsonErrorDomain);
  }
}

}  // namespace
