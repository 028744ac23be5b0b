/*
 * Tests the internet date-time parser and SuiteAdminSnapshot, which decodes an admin-access reply
 * and decides whether it allows an AdminAccessRequirement at a given instant. The helpers build a
 * baseline reply: a manager who is not the owner, valid for one hour past kNow. They also build a
 * grant for one product and section with the read and delete actions. allows decodes the dumped
 * JSON and returns false when decoding fails, so undecodable and refused replies both read as not
 * allowed. Each table case edits a fresh copy of the baseline, so no case leaks into another.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/SuiteAdminSnapshot.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"

using namespace quorlin::mcp;
using namespace quorlin::app;
using quorlin::platform::Date;
using quorlin::platform::Json;
using namespace std::chrono;

namespace {

// Dereferences the parse result unchecked, so it is used only with texts that parse.
Date at(const char* text) { return *quorlin::platform::parseInternetDateTime(text); }

const Date kNow = at("2025-03-01T12:00:00Z");

// Defaults to an unscoped, non-discovery requirement for the delete action in the sheets section.
AdminAccessRequirement requirement(std::map<std::string, std::string> scope = {}, bool discoveryOnly = false) {
  AdminAccessRequirement r("gravellion", "sheets", "delete", std::move(scope));
  r.discoveryOnly = discoveryOnly;
  return r;
}

Json snapshotJSON(Json grants = Json::array(), const char* role = "manager", bool isOwner = false) {
  return {{"actorId", "auth0|a"},
          {"role", role},
          {"isOwner", isOwner},
          {"policyVersion", "7"},
          {"validUntil", "2025-03-01T13:00:00Z"},
          {"grants", std::move(grants)}};
}

Json grantJSON() { return {{"product", "gravellion"}, {"section", "sheets"}, {"actions", {"read", "delete"}}}; }

bool allows(const Json& document, const AdminAccessRequirement& r = requirement(), Date now = kNow) {
  // The JSON is dumped to text so the decoder sees the same input it would get from a reply.
  auto snapshot = SuiteAdminSnapshot::decode(document.dump());
  return snapshot && snapshot->allows(r, now);
}

TEST(RFC3339Test, ReadsTheInternetForms) {
  EXPECT_EQ(at("2025-03-01T12:00:00Z"), sys_days(year(2025) / 3 / 1) + hours(12));
  EXPECT_EQ(at("2025-03-01T12:00:00.250Z"), sys_days(year(2025) / 3 / 1) + hours(12) + milliseconds(250));
  // Offsets are subtracted to reach UTC: 14:30 at +02:30 and 07:00 at -05:00 both come to 12:00Z.
  EXPECT_EQ(at("2025-03-01T14:30:00+02:30"), at("2025-03-01T12:00:00Z"));
  EXPECT_EQ(at("2025-03-01T07:00:00-05:00"), at("2025-03-01T12:00:00Z"));
  // The lower-case separator t and zone letter z are accepted like their capitals.
  EXPECT_EQ(at("2025-03-01t12:00:00z"), at("2025-03-01T12:00:00Z"));
  // Rejected forms: a date alone, a time with no zone, a day that doesn't exist, a space
  // separator, hour 24, a dot with no digits, an offset with no colon, a one-digit month, trailing
  // text and empty input.
  for (const char* bad :
       {"2025-03-01", "2025-03-01T12:00:00", "2025-02-30T12:00:00Z", "2025-03-01 12:00:00Z", "2025-03-01T24:00:00Z",
        "2025-03-01T12:00:00.Z", "2025-03-01T12:00:00+0200", "2025-3-01T12:00:00Z", "2025-03-01T12:00:00Zjunk", ""}) {
    EXPECT_FALSE(quorlin::platform::parseInternetDateTime(bad).has_value()) << bad;
  }
}

TEST(SuiteAdminSnapshotTest, UndecodableReplies) {
  auto without = [](const char* key) {
    Json d = snapshotJSON();
    d.erase(key);
    return d;
  };
  Json ownerAsNumber = snapshotJSON();
  ownerAsNumber["isOwner"] = 1;
  Json nullRole = snapshotJSON();
  nullRole["role"] = nullptr;
  Json grantWithNumberStart = snapshotJSON(Json::array({grantJSON()}));
  grantWithNumberStart["grants"][0]["startsAt"] = 5;
  Json grantWithoutActions = snapshotJSON(Json::array({grantJSON()}));
  grantWithoutActions["grants"][0].erase("actions");
  Json scopeWithNumber = snapshotJSON(Json::array({grantJSON()}));
  scopeWithNumber["grants"][0]["scope"] = {{"sheet", 1}};
  // A missing required key, a wrong JSON type, a null role, a grant without actions or a
  // non-string scope value each fails the whole decode.
  for (const Json& document : {without("grants"), without("actorId"), without("validUntil"), ownerAsNumber, nullRole,
                               grantWithNumberStart, grantWithoutActions, scopeWithNumber}) {
    EXPECT_FALSE(SuiteAdminSnapshot::decode(document.dump()).has_value()) << document.dump();
  }
  EXPECT_FALSE(SuiteAdminSnapshot::decode("[]").has_value());
  // Null scope and startsAt are read as absent and unknown top-level keys are ignored, so this
  // reply still allows.
  Json nullsAreNone = snapshotJSON(Json::array({grantJSON()}));
  nullsAreNone["grants"][0]["scope"] = nullptr;
  nullsAreNone["grants"][0]["startsAt"] = nullptr;
  nullsAreNone["extra"] = "ignored";
  EXPECT_TRUE(allows(nullsAreNone));
}

TEST(SuiteAdminSnapshotTest, StandingRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool allowed;
  };
  // Allowed only for the exact role owner with isOwner true, which needs no grant, or for manager
  // with isOwner false and a matching grant; role text is case-sensitive.
  const Case cases[] = {
      {"manager with a matching grant", [](Json&) {}, true},
      {"owner with owner flag and no grants",
       [](Json& d) {
         d["role"] = "owner";
         d["isOwner"] = true;
         d["grants"] = Json::array();
       },
       true},
      {"owner without owner flag", [](Json& d) { d["role"] = "owner"; }, false},
      {"role differing in case",
       [](Json& d) {
         d["role"] = "Owner";
         d["isOwner"] = true;
       },
       false},
      {"manager with owner flag", [](Json& d) { d["isOwner"] = true; }, false},
      {"other role", [](Json& d) { d["role"] = "viewer"; }, false},
      {"empty actor", [](Json& d) { d["actorId"] = ""; }, false},
      {"empty policy version", [](Json& d) { d["policyVersion"] = ""; }, false},
      {"valid until now", [](Json& d) { d["validUntil"] = "2025-03-01T12:00:00Z"; }, false},
      {"valid until with fraction", [](Json& d) { d["validUntil"] = "2025-03-01T12:00:00.001Z"; }, true},
      {"valid until a date only", [](Json& d) { d["validUntil"] = "2025-03-02"; }, false},
      {"no grant", [](Json& d) { d["grants"] = Json::array(); }, false},
      {"second grant matches",
       [](Json& d) {
         Json other = grantJSON();
         other["product"] = "lumtara";
         d["grants"] = Json::array({other, grantJSON()});
       },
       true},
  };
  // validUntil must be strictly after now: equal is refused, a millisecond later is allowed, and a
  // date with no time fails to decode; an empty actor or policy version is refused.
  for (const auto& c : cases) {
    Json document = snapshotJSON(Json::array({grantJSON()}));
    c.edit(document);
    EXPECT_EQ(allows(document), c.allowed) << c.name;
  }
}

TEST(SuiteAdminSnapshotTest, GrantMatching) {
  struct Case {
    const char* name;
    std::function<void(Json&)> editGrant;
    AdminAccessRequirement requirement;
    bool matches;
  };
  // Returns an editor that sets the grant's scope object to the given map.
  auto scoped = [](const std::map<std::string, std::string>& scope) {
    return [scope](Json& g) { g["scope"] = scope; };
  };
  // Product and section compare case-sensitively, startsAt is inclusive, expiresAt is exclusive,
  // and an unreadable startsAt refuses the grant instead of being ignored.
  const Case cases[] = {
      {"product differs", [](Json& g) { g["product"] = "Gravellion"; }, requirement(), false},
      {"section differs", [](Json& g) { g["section"] = "items"; }, requirement(), false},
      {"action missing", [](Json& g) { g["actions"] = Json::array({"read"}); }, requirement(), false},
      {"starts now", [](Json& g) { g["startsAt"] = "2025-03-01T12:00:00Z"; }, requirement(), true},
      {"starts later", [](Json& g) { g["startsAt"] = "2025-03-01T12:00:01Z"; }, requirement(), false},
      {"start unreadable", [](Json& g) { g["startsAt"] = "soon"; }, requirement(), false},
      {"expires now", [](Json& g) { g["expiresAt"] = "2025-03-01T12:00:00Z"; }, requirement(), false},
      {"expires later", [](Json& g) { g["expiresAt"] = "2025-03-01T12:00:00.5Z"; }, requirement(), true},
      {"scope held with more keys", scoped({{"sheet", "s1"}}), requirement({{"sheet", "s1"}, {"team", "t"}}), true},
      {"scope against empty scope", scoped({{"sheet", "s1"}}), requirement(), false},
      {"scope value differs in case", scoped({{"sheet", "s1"}}), requirement({{"sheet", "S1"}}), false},
      {"scope for discovery", scoped({{"sheet", "s1"}}), requirement({}, true), true},
      {"empty scope value", scoped({{"sheet", ""}}), requirement({{"sheet", ""}}), false},
      {"empty scope value for discovery", scoped({{"sheet", ""}}), requirement({}, true), true},
      {"no scope", [](Json&) {}, requirement({{"anything", "x"}}), true},
  };
  // Each key in a grant's scope must appear in the requirement with an equal, non-empty value.
  // Extra requirement keys don't matter, a grant without a scope matches any requirement, and a
  // discovery-only requirement ignores the scope.
  for (const auto& c : cases) {
    Json grant = grantJSON();
    c.editGrant(grant);
    EXPECT_EQ(allows(snapshotJSON(Json::array({grant})), c.requirement), c.matches) << c.name;
  }
}

}  // namespace
