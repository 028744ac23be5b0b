#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FakeServices.h"

namespace fake {

// The checklist web service's sheets, agent attachments and archive of AI-generated lists,
// with their control routes under /__control/gravellion/... . Requests to these paths also obey
// the shared /__control/fail and /__control/delay scripts.
void registerGravellionRoutes(httplib::Server& server, State& state);

// What the Gravellion routes keep; its own mutex, never held together with State's.
struct GravellionFake {
  struct Sheet {
    std::int64_t id = 0;
    std::string owner;  // the "sub" of the token that created it
    std::string name;
    Json data = Json::object();
    Json metadata = Json::object();
    bool deleted = false;
  };
  // A scripted answer of an agent endpoint for its next requests (count < 0: until reset).
  // NOLINTNEXTLINE(bugprone-exception-escape): its implicit members only move JSON, which cannot throw
  struct Answer {
    int status = 200;
    Json body;
    int count = 1;
  };

  std::mutex mutex;
  std::int64_t nextSheetID = 1001;
  std::int64_t nextListID = 1;
  std::map<std::int64_t, Sheet> sheets;
  Json archive = Json::array();  // recorded lists, each with its "id"
  std::map<std::string, Answer> answers;
  Json requests = Json::array();  // {"method","path","authorized","body"} of every request seen

  void reset();
};

// The user behind the request's bearer token (one the identity routes issued), or nothing.
std::optional<User> gravellionCaller(State& state, const httplib::Request& request);
// Whether the user may use the agent endpoints (the MCP access flag of the profile).
bool gravellionMCPAccess(State& state, const std::string& sub);

// Why `data` is not a sheet in the web service's upload form; nothing when it is.
std::optional<std::string> uploadFormProblem(const Json& data);

void registerGravellionSheetRoutes(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake);
void registerGravellionAgentRoutes(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake);

}  // namespace fake
