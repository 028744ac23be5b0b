/*
 * Test control routes for the checklist service fake, plus the caller and access lookups its
 * routes share. registerGravellionRoutes creates the one GravellionFake that the sheet, agent and
 * control routes all use. Control POSTs under /__control/gravellion/ can seed sheets, mark them
 * deleted, script agent answers, add archived lists or reset, and a GET returns all kept state.
 * gravellionCaller and gravellionMCPAccess read State under its own lock and return before any
 * route takes the fake's mutex.
 */
#include "GravellionRoutes.h"

namespace fake {
namespace {

void control(httplib::Server& server, const std::shared_ptr<GravellionFake>& fake, const std::string& path,
             const std::function<Json(GravellionFake&, const Json&)>& apply) {
  server.Post("/__control/gravellion/" + path,
              [fake, apply](const httplib::Request& request, httplib::Response& response) {
                // An empty body counts as {}. Any exception from apply, such as at() on a missing
                // key or a wrong JSON type, becomes a 400 carrying its message.
                Json body = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
                if (!body.is_object()) return replyJSON(response, 400, {{"error", "body must be a JSON object"}});
                try {
                  std::lock_guard guard(fake->mutex);
                  return replyJSON(response, 200, apply(*fake, body));
                } catch (const std::exception& error) {
                  return replyJSON(response, 400, {{"error", error.what()}});
                }
              });
}

Json sheetJSON(const GravellionFake::Sheet& sheet) {
  return {{"id", sheet.id},     {"owner", sheet.owner},       {"name", sheet.name},
          {"data", sheet.data}, {"metadata", sheet.metadata}, {"deleted", sheet.deleted}};
}

}  // namespace

void GravellionFake::reset() {
  // Restores the counters to their starting values; the scripted failures and delays in State are
  // left as they are.
  nextSheetID = 1001;
  nextListID = 1;
  sheets.clear();
  archive = Json::array();
  answers.clear();
  requests = Json::array();
}

std::optional<User> gravellionCaller(State& state, const httplib::Request& request) {
  std::string authorization = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // Only headers starting with "Bearer " are considered. The rest of the header is looked up among
  // the tokens the identity routes issued, and the user is returned by value.
  if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
  std::lock_guard guard(state.mutex);
  auto it = state.accessTokens.find(authorization.substr(prefix.size()));
  if (it == state.accessTokens.end()) return std::nullopt;
  return it->second;
}

bool gravellionMCPAccess(State& state, const std::string& sub) {
  std::lock_guard guard(state.mutex);
  // A subject's own flag wins over "*", so false for a subject denies it even when "*" is true.
  // With neither entry, access is refused.
  if (auto it = state.mcpAccess.find(sub); it != state.mcpAccess.end()) return it->second;
  if (auto it = state.mcpAccess.find("*"); it != state.mcpAccess.end()) return it->second;
  return false;
}

void registerGravellionRoutes(httplib::Server& server, State& state) {
  auto fake = std::make_shared<GravellionFake>();
  registerGravellionSheetRoutes(server, state, fake);
  registerGravellionAgentRoutes(server, state, fake);

  // A sheet already on the service: {"owner", "name", "data", "id" (optional)}; answers {"id"}.
  control(server, fake, "sheet", [](GravellionFake& f, const Json& body) {
    GravellionFake::Sheet sheet;
    // An explicit id does not advance nextSheetID, and an existing sheet with the same id is
    // replaced. The data is stored without the upload-form check.
    sheet.id = body.contains("id") ? body["id"].get<std::int64_t>() : f.nextSheetID++;
    sheet.owner = body.at("owner").get<std::string>();
    sheet.name = body.value("name", std::string("Sheet"));
    sheet.data = body.value("data", Json{{"categories", Json::array()}});
    f.sheets[sheet.id] = sheet;
    return Json{{"id", sheet.id}};
  });
  // Deletes a sheet on the service, so that its next update is answered 404: {"id"}.
  control(server, fake, "delete-sheet", [](GravellionFake& f, const Json& body) {
    // at() throws for an unknown id, which control turns into a 400. The sheet stays in state with
    // deleted set.
    f.sheets.at(body.at("id").get<std::int64_t>()).deleted = true;
    return Json{{"ok", true}};
  });
  // The answer of an agent endpoint: {"path", "status" (200), "body", "count" (1; -1 until reset)}.
  control(server, fake, "answer", [](GravellionFake& f, const Json& body) {
    f.answers[body.at("path").get<std::string>()] =
        GravellionFake::Answer{body.value("status", 200), body.value("body", Json::object()), body.value("count", 1)};
    return Json{{"ok", true}};
  });
  // A list in the archive, as the record endpoint would keep it; answers {"id"}.
  control(server, fake, "ai-list", [](GravellionFake& f, const Json& body) {
    Json list = body;
    list["id"] = f.nextListID++;
    f.archive.push_back(list);
    return Json{{"id", list["id"]}};
  });
  control(server, fake, "reset", [](GravellionFake& f, const Json&) {
    f.reset();
    return Json{{"ok", true}};
  });

  // Everything the routes saw and keep: {"sheets", "archive", "requests"}.
  server.Get("/__control/gravellion/state", [fake](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(fake->mutex);
    Json sheets = Json::array();
    // Sheets come out in id order, as the map keeps them.
    for (const auto& [id, sheet] : fake->sheets) sheets.push_back(sheetJSON(sheet));
    replyJSON(response, 200, {{"sheets", sheets}, {"archive", fake->archive}, {"requests", fake->requests}});
  });
}

}  // namespace fake
