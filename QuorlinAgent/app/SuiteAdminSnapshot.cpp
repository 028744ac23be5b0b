#include "QuorlinAgent/app/SuiteAdminSnapshot.h"

#include <algorithm>
#include <chrono>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::app {
namespace {

using platform::Json;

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
  if (scope != object.end() && !scope->is_null()) {
    if (!scope->is_object()) return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto& [key, value] : scope->items()) {
      if (!value.is_string()) return std::nullopt;
      pairs.emplace(key, value.get<std::string>());
    }
    grant.scope = std::move(pairs);
  }
  bool ok = true;
  grant.startsAt = optionalText(object, "startsAt", ok);
  grant.expiresAt = optionalText(object, "expiresAt", ok);
  if (!ok) return std::nullopt;
  return grant;
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::optional<platform::Date> parseRFC3339(std::string_view text) {
  // date-time = YYYY-MM-DD "T" hh:mm:ss [ "." 1*DIGIT ] ( "Z" / ("+" / "-") hh:mm )
  if (text.size() < 20) return std::nullopt;
  auto at = [&](std::size_t i, char c) { return text[i] == c; };
  if (!at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':')) return std::nullopt;
  std::string_view fields[] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2),
                               text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (auto field : fields) {
    if (!isDigits(field)) return std::nullopt;
  }
  int year = number(fields[0]), month = number(fields[1]), day = number(fields[2]);
  int hour = number(fields[3]), minute = number(fields[4]), second = number(fields[5]);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;

  std::size_t position = 19;
  std::chrono::nanoseconds fraction{0};
  if (position < text.size() && text[position] == '.') {
    std::size_t start = ++position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    std::string_view digits = text.substr(start, position - start);
    if (digits.empty()) return std::nullopt;
    long long nanos = 0;
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    fraction = std::chrono::nanoseconds(nanos);
  }

  std::string_view zone = text.substr(position);
  std::chrono::minutes offset{0};
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             isDigits(zone.substr(1, 2)) && isDigits(zone.substr(4, 2))) {
    int hours = number(zone.substr(1, 2)), minutes = number(zone.substr(4, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(hours * 60 + minutes);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + fraction;
  return std::chrono::time_point_cast<platform::Date::duration>(local - offset);
}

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

bool SuiteAdminSnapshot::allows(const mcp::AdminAccessRequirement& requirement, platform::Date now) const {
  if (actorId.empty() || policyVersion.empty()) return false;
  auto until = parseRFC3339(validUntil);
  if (!until || !(*until > now)) return false;
  if (role == "owner") return isOwner;
  if (role != "manager" || isOwner) return false;
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) { return grant.matches(requirement, now); });
}

bool SuiteAdminSnapshot::Grant::matches(const mcp::AdminAccessRequirement& requirement, platform::Date now) const {
  if (product != requirement.product || section != requirement.section) return false;
  if (std::find(actions.begin(), actions.end(), requirement.action) == actions.end()) return false;
  if (startsAt) {
    auto start = parseRFC3339(*startsAt);
    if (!start || *start > now) return false;
  }
  if (expiresAt) {
    auto expiry = parseRFC3339(*expiresAt);
    if (!expiry || !(*expiry > now)) return false;
  }
  if (requirement.discoveryOnly) return true;
  if (!scope) return true;
  for (const auto& [key, value] : *scope) {
    if (value.empty()) return false;
    auto asked = requirement.scope.find(key);
    if (asked == requirement.scope.end() || asked->second != value) return false;
  }
  return true;
}

}  // namespace quorlin::app
