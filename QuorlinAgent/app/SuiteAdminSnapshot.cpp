/*
 * Decodes the admin-access reply into a snapshot and decides whether it permits an admin
 * requirement at a given time. Decoding is all-or-nothing: one malformed required field or grant
 * yields no snapshot at all. A decision first checks the snapshot's own identity and validity,
 * then the role. For managers it looks for any grant whose product, section, action, time window
 * and scope all match.
 */
#include "QuorlinAgent/app/SuiteAdminSnapshot.h"

#include <algorithm>
#include <chrono>

#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::app {
namespace {

using platform::Json;

// An absent key and a non-string value both give nothing, which the callers treat as a malformed
// reply.
std::optional<std::string> requiredText(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Absent and null are "none"; any other type spoils the reply (`ok` turns false).
std::optional<std::string> optionalText(const Json& object, const char* key, bool& ok) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return member->get<std::string>();
}

// Gives nothing for a non-object, a missing product, section or actions array, a non-string action
// or scope value, or a non-text date; decode then drops the whole reply.
std::optional<SuiteAdminSnapshot::Grant> decodeGrant(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  SuiteAdminSnapshot::Grant grant;
  auto product = requiredText(object, "product");
  auto section = requiredText(object, "section");
  auto actions = object.find("actions");
  if (!product || !section || actions == object.end() || !actions->is_array()) return std::nullopt;
  grant.product = *product;
  grant.section = *section;
  for (const auto& action : *actions) {
    if (!action.is_string()) return std::nullopt;
    grant.actions.push_back(action.get<std::string>());
  }
  auto scope = object.find("scope");
  // A null scope counts as absent, leaving the grant unrestricted by scope.
  if (scope != object.end() && !scope->is_null()) {
    if (!scope->is_object()) return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto& [key, value] : scope->items()) {
      if (!value.is_string()) return std::nullopt;
      pairs.emplace(key, value.get<std::string>());
    }
    grant.scope = std::move(pairs);
  }
  // Both dates are read before `ok` is checked, so a wrong type in either one rejects the grant.
  bool ok = true;
  grant.startsAt = optionalText(object, "startsAt", ok);
  grant.expiresAt = optionalText(object, "expiresAt", ok);
  if (!ok) return std::nullopt;
  return grant;
}

}  // namespace

std::optional<SuiteAdminSnapshot> SuiteAdminSnapshot::decode(std::string_view body) {
  auto parsed = platform::readJsonObject(body);
  if (!parsed) return std::nullopt;
  const Json& object = *parsed;
  SuiteAdminSnapshot snapshot;
  auto actorId = requiredText(object, "actorId");
  auto role = requiredText(object, "role");
  auto policyVersion = requiredText(object, "policyVersion");
  auto validUntil = requiredText(object, "validUntil");
  auto isOwner = object.find("isOwner");
  auto grants = object.find("grants");
  if (!actorId || !role || !policyVersion || !validUntil || isOwner == object.end() || !isOwner->is_boolean() ||
      grants == object.end() || !grants->is_array()) {
    return std::nullopt;
  }
  snapshot.actorId = *actorId;
  snapshot.role = *role;
  snapshot.isOwner = isOwner->get<bool>();
  snapshot.policyVersion = *policyVersion;
  snapshot.validUntil = *validUntil;
  for (const auto& each : *grants) {
    auto grant = decodeGrant(each);
    if (!grant) return std::nullopt;
    snapshot.grants.push_back(std::move(*grant));
  }
  return snapshot;
}

// An empty actorId or policyVersion denies everything. Role "owner" is allowed, without any grant,
// exactly when isOwner is true. Role "manager" needs isOwner false and a matching grant. Any other
// role is refused.
bool SuiteAdminSnapshot::allows(const mcp::AdminAccessRequirement& requirement, platform::Date now) const {
  if (actorId.empty() || policyVersion.empty()) return false;
  auto until = platform::parseInternetDateTime(validUntil);
  // A validUntil that cannot be parsed, or that is not strictly after now, denies every
  // requirement.
  if (!until || !(*until > now)) return false;
  if (role == "owner") return isOwner;
  if (role != "manager" || isOwner) return false;
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) { return grant.matches(requirement, now); });
}

bool SuiteAdminSnapshot::Grant::matches(const mcp::AdminAccessRequirement& requirement, platform::Date now) const {
  if (product != requirement.product || section != requirement.section) return false;
  if (std::find(actions.begin(), actions.end(), requirement.action) == actions.end()) return false;
  if (startsAt) {
    auto start = platform::parseInternetDateTime(*startsAt);
    // The start is inclusive, so a grant starting exactly at now applies. The expiry check below
    // is exclusive.
    if (!start || *start > now) return false;
  }
  if (expiresAt) {
    auto expiry = platform::parseInternetDateTime(*expiresAt);
    if (!expiry || !(*expiry > now)) return false;
  }
  // Discovery-only requirements ignore scope, so a scoped grant still matches them.
  if (requirement.discoveryOnly) return true;
  if (!scope) return true;
  // Every scope pair in the grant must appear with the same value in the requirement, and an empty
  // grant value never matches. Example: grant {site: A} matches {site: A, team: B} but not {team:
  // B}.
  for (const auto& [key, value] : *scope) {
    if (value.empty()) return false;
    auto asked = requirement.scope.find(key);
    if (asked == requirement.scope.end() || asked->second != value) return false;
  }
  return true;
}

}  // namespace quorlin::app
