#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::app {

// The account's admin standing as the checklist web service reports it at
// "/api/ecosystem/admin-access/me". Dates stay text until a decision reads them, so that an
// unreadable one fails only the test that needs it.
struct SuiteAdminSnapshot {
  struct Grant {
    std::string product;
    std::string section;
    std::vector<std::string> actions;
    std::optional<std::map<std::string, std::string>> scope;
    std::optional<std::string> startsAt;
    std::optional<std::string> expiresAt;

    bool matches(const mcp::AdminAccessRequirement& requirement, platform::Date now) const;
  };

  std::string actorId;
  std::string role;
  bool isOwner = false;
  std::string policyVersion;
  std::string validUntil;
  std::vector<Grant> grants;

  // Nothing unless the reply is exactly the snapshot's JSON: every required key present with its
  // type, optional grant keys absent, null or of their type. Unknown keys are ignored.
  static std::optional<SuiteAdminSnapshot> decode(std::string_view body);

  bool allows(const mcp::AdminAccessRequirement& requirement, platform::Date now) const;
};

}  // namespace quorlin::app
