// The product lists the agent's recents pull reads: the user's sheets ("/api/user/sheets" on
// the checklist web service) and projects ("/api/v1/projects" on the previsualisation API).
// Their bodies are scripted whole, so that tests can send what does not decode; status and
// delay follow the shared /__control/fail and /__control/delay scripts.
//
//   POST /__control/recents/lists  {"sheets": <JSON or text>, "projects": <JSON or text>}
//        a JSON value is served as it is, text as raw bytes; a missing member keeps its list
//   GET  /__control/recents/requests  [{"path", "authorization"}] of every list request, in order

#include <memory>

#include "FakeServices.h"
#include "RecentsRoutes.h"

namespace fake {
namespace {

struct RecentsFake {
  std::mutex mutex;
  std::string sheetsBody = R"({"sheets":[]})";
  std::string projectsBody = R"({"projects":[]})";
  Json requests = Json::array();
};

void serveList(httplib::Server& server, State& state, const std::shared_ptr<RecentsFake>& fake, const std::string& path,
               std::string RecentsFake::*body) {
  server.Get(path, [&state, fake, path, body](const httplib::Request& request, httplib::Response& response) {
    std::string reply;
    {
      std::lock_guard guard(fake->mutex);
      fake->requests.push_back({{"path", path}, {"authorization", request.get_header_value("Authorization")}});
      reply = (*fake).*body;
    }
    if (scriptedFailure(state, path, response)) return;
    response.status = 200;
    response.set_content(reply, "application/json");
  });
}

std::string bodyOf(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

void registerRecentsRoutes(httplib::Server& server, State& state) {
  auto fake = std::make_shared<RecentsFake>();
  serveList(server, state, fake, "/api/user/sheets", &RecentsFake::sheetsBody);
  serveList(server, state, fake, "/api/v1/projects", &RecentsFake::projectsBody);

  server.Post("/__control/recents/lists", [fake](const httplib::Request& request, httplib::Response& response) {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return replyJSON(response, 400, {{"error", "body must be a JSON object"}});
    std::lock_guard guard(fake->mutex);
    if (body.contains("sheets")) fake->sheetsBody = bodyOf(body["sheets"]);
    if (body.contains("projects")) fake->projectsBody = bodyOf(body["projects"]);
    replyJSON(response, 200, {{"ok", true}});
  });
  server.Get("/__control/recents/requests", [fake](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(fake->mutex);
    replyJSON(response, 200, fake->requests);
  });
}

}  // namespace fake
