#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara::testing {

using platform::Json;

inline constexpr const char* kProjectID = "6f1c2b3a-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
inline constexpr const char* kOperationID = "a1b2c3d4-e5f6-4711-8899-aabbccddeeff";
inline constexpr const char* kCheckpointID = "0a0b0c0d-1e1f-4a4b-9c9d-eeeeffff0001";
inline const std::string kContentHash = std::string(64, 'c');
inline const std::string kArchive = "PK\x03\x04 the project archive!";  // 25 bytes: its Base64 ends in "=="

// What a checkpoint payload of one project archive is made of; each part has the fixture's value
// unless a test, whole-process test or benchmark sets its own.
struct PayloadParts {
  std::string archive = kArchive;
  std::string operationID = kOperationID;
  std::int64_t expectedRevision = 0;
  std::string checkpointID = kCheckpointID;
  Json projectDocument = {{"id", kProjectID}, {"title", "Harbour chase"}};
  Json scenes = Json::array({Json::object({{"id", "scene-1"}})});
  std::string contentHash = kContentHash;
};

// A valid checkpoint payload of those parts as a JSON value.
inline Json checkpointPayload(const PayloadParts& parts) {
  Json asset = {{"kind", "project-archive"},
                {"id", "project-archive"},
                {"data", platform::base64Encode(parts.archive)},
                {"bytes", parts.archive.size()},
                {"sha256", platform::sha256Hex(parts.archive)}};
  return {{"operationId", parts.operationID},
          {"expectedRevision", parts.expectedRevision},
          {"checkpoint",
           {{"schemaVersion", 1},
            {"id", parts.checkpointID},
            {"projectDocument", parts.projectDocument},
            {"scenes", parts.scenes},
            {"contentHash", parts.contentHash},
            {"assets", Json::array({asset})}}}};
}

// One valid checkpoint payload as a JSON value; tests change one thing and write it out.
inline Json checkpointPayload(const std::string& operationID = kOperationID, std::int64_t expectedRevision = 0,
                              const std::string& projectID = kProjectID) {
  PayloadParts parts;
  parts.operationID = operationID;
  parts.expectedRevision = expectedRevision;
  parts.projectDocument["id"] = projectID;
  return checkpointPayload(parts);
}

inline std::string payloadText(const Json& payload) { return payload.dump(); }

// The fixture's payload for another operation (and revision), as text.
inline std::string payloadFor(const std::string& operationID, std::int64_t expectedRevision = 0,
                              const std::string& projectID = kProjectID) {
  return checkpointPayload(operationID, expectedRevision, projectID).dump();
}

// A UUID text whose last group is `n`.
inline std::string uuid(long long n) {
  // Room for any long long, so an n past twelve digits comes out whole instead of cut into another id.
  char text[sizeof "00000000-0000-4000-8000-" + 20];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012lld", n);
  return text;
}

// The parts of save number `operation` of a project: its own operation id, uuid(operation), and
// checkpoint id, uuid(1000 + operation), and no scenes; the archive is the caller's.
inline PayloadParts saveParts(long long operation, std::int64_t expectedRevision, const std::string& projectID) {
  PayloadParts parts;
  parts.operationID = uuid(operation);
  parts.expectedRevision = expectedRevision;
  parts.checkpointID = uuid(1000 + operation);
  parts.projectDocument = {{"id", projectID}};
  parts.scenes = Json::array();
  return parts;
}

inline std::string receiptFor(std::int64_t committedRevision, const std::string& checkpointID = kCheckpointID,
                              const std::string& committedAt = "2026-03-01T10:00:00Z") {
  return Json{{"checkpointId", checkpointID},
              {"contentHash", kContentHash},
              {"committedManifestRevision", committedRevision},
              {"committedAt", committedAt}}
      .dump();
}

}  // namespace quorlin::lumtara::testing
