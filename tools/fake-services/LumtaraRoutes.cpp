// The previsualisation API's cloud saves, as the agent's push chain uses them:
//
//   GET /api/v1/user/me  the record of the bearer token's user: {"subject", "persistenceCapabilities":
//        {"cloudProjectWrite"}}; 401 for a token the identity routes did not issue
//   PUT /api/v1/projects/<id>/checkpoints  commits the payload when its "expectedRevision" is the
//        project's revision (which becomes expectedRevision + 1), else 409; the same operation
//        with the same bytes again gets the same receipt, with other bytes 409
//
// Scripts, each for the next requests of its kind, in order:
//   POST /__control/lumtara  {"cloudProjectWrite": {"<sub>": bool}, "recordStatuses": [..],
//        "uploadStatuses": [..], "drop": n (uploads whose connection is cut mid-reply),
//        "badReceipts": n (receipts one revision short), "uploadDelayMs": ms, "reset": true}
//   GET  /__control/lumtara/requests  [{"method","path","headers","bodySize","bodySHA256","body"}]
//        ("body" kept up to 1 MiB), and /__control/lumtara/revisions {"<project id>": revision}

#include <deque>
#include <memory>
#include <thread>

#include "FakeServices.h"
#include "LumtaraRoutes.h"

namespace fake {
namespace {

constexpr std::size_t kKeptBodyBytes = 1024 * 1024;

struct LumtaraFake {
  std::mutex mutex;
  std::map<std::string, bool> cloudProjectWrite;  // by subject; true when absent
  std::deque<int> recordStatuses;
  std::deque<int> uploadStatuses;
  int drops = 0;
  int badReceipts = 0;
  int uploadDelayMs = 0;
  std::map<std::string, long long> revisions;  // by project id
  struct Committed {
    std::string bodySHA256;
    std::string receipt;
  };
  std::map<std::string, Committed> operations;  // by project id + " " + operation id
  Json requests = Json::array();

  void reset() {
    cloudProjectWrite.clear();
    recordStatuses.clear();
    uploadStatuses.clear();
    drops = badReceipts = uploadDelayMs = 0;
    revisions.clear();
    operations.clear();
    requests = Json::array();
  }
};

std::string sha256Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : sha256(bytes)) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::optional<User> caller(State& state, const httplib::Request& request) {
  std::string authorization = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
  std::lock_guard guard(state.mutex);
  auto it = state.accessTokens.find(authorization.substr(prefix.size()));
  if (it == state.accessTokens.end()) return std::nullopt;
  return it->second;
}

void record(LumtaraFake& fake, const httplib::Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  Json entry = {{"method", request.method},
                {"path", request.path},
                {"headers", headers},
                {"bodySize", request.body.size()},
                {"bodySHA256", sha256Hex(request.body)}};
  if (request.body.size() <= kKeptBodyBytes) entry["body"] = request.body;
  fake.requests.push_back(entry);
}

int take(std::deque<int>& statuses) {
  if (statuses.empty()) return 0;
  int status = statuses.front();
  statuses.pop_front();
  return status;
}

// Cuts the connection after the headers: the reply promises bytes it never sends.
void dropConnection(httplib::Response& response) {
  response.set_content_provider(1024, "application/json",
                                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

void registerLumtaraRoutes(httplib::Server& server, State& state) {
  auto fake = std::make_shared<LumtaraFake>();

  server.Get("/api/v1/user/me", [&state, fake](const httplib::Request& request, httplib::Response& response) {
    auto user = caller(state, request);
    std::lock_guard guard(fake->mutex);
    record(*fake, request);
    if (int status = take(fake->recordStatuses)) return replyJSON(response, status, {{"error", "scripted"}});
    if (!user) return replyJSON(response, 401, {{"error", "unauthorized"}});
    auto write = fake->cloudProjectWrite.find(user->sub);
    replyJSON(response, 200,
              {{"subject", user->sub},
               {"email", user->email ? Json(*user->email) : Json()},
               {"persistenceCapabilities",
                {{"cloudProjectWrite", write == fake->cloudProjectWrite.end() || write->second}}}});
  });

  server.Put(R"(/api/v1/projects/([^/]+)/checkpoints)",
             [&state, fake](const httplib::Request& request, httplib::Response& response) {
               auto user = caller(state, request);
               int delay = 0;
               {
                 // Logged on arrival, so that a test sees an upload under way.
                 std::lock_guard guard(fake->mutex);
                 record(*fake, request);
                 delay = fake->uploadDelayMs;
               }
               if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
               std::string project = request.matches[1].str();
               std::lock_guard guard(fake->mutex);
               if (int status = take(fake->uploadStatuses)) return replyJSON(response, status, {{"error", "scripted"}});
               if (!user) return replyJSON(response, 401, {{"error", "unauthorized"}});
               if (fake->drops > 0) {
                 --fake->drops;
                 return dropConnection(response);
               }
               Json payload = Json::parse(request.body, nullptr, false);
               if (!payload.is_object() || !payload.contains("operationId") || !payload.contains("checkpoint") ||
                   !payload["expectedRevision"].is_number_integer())
                 return replyJSON(response, 400, {{"error", "not a checkpoint"}});
               std::string key = project + " " + payload["operationId"].get<std::string>();
               std::string digest = sha256Hex(request.body);
               if (auto done = fake->operations.find(key); done != fake->operations.end()) {
                 if (done->second.bodySHA256 != digest)
                   return replyJSON(response, 409, {{"error", "operation reused"}});
                 response.status = 200;
                 return response.set_content(done->second.receipt, "application/json");
               }
               long long& revision = fake->revisions[project];
               long long expected = payload["expectedRevision"].get<long long>();
               if (expected != revision)
                 return replyJSON(response, 409, {{"error", "revision conflict"}, {"revision", revision}});
               revision = expected + 1;
               Json receipt = {{"checkpointId", payload["checkpoint"].value("id", "")},
                               {"contentHash", payload["checkpoint"].value("contentHash", "")},
                               {"committedManifestRevision", revision},
                               {"committedAt", rfc3339(std::chrono::system_clock::now())}};
               // The commit keeps the true receipt; a bad one is only what this reply carries.
               fake->operations[key] = {digest, receipt.dump()};
               if (fake->badReceipts > 0) {
                 --fake->badReceipts;
                 receipt["committedManifestRevision"] = expected;
               }
               response.status = 201;
               response.set_content(receipt.dump(), "application/json");
             });

  server.Post("/__control/lumtara", [fake](const httplib::Request& request, httplib::Response& response) {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return replyJSON(response, 400, {{"error", "body must be a JSON object"}});
    std::lock_guard guard(fake->mutex);
    if (body.value("reset", false)) fake->reset();
    if (body.contains("cloudProjectWrite"))
      for (const auto& [sub, allowed] : body["cloudProjectWrite"].items())
        fake->cloudProjectWrite[sub] = allowed.get<bool>();
    for (const auto& status : body.value("recordStatuses", Json::array()))
      fake->recordStatuses.push_back(status.get<int>());
    for (const auto& status : body.value("uploadStatuses", Json::array()))
      fake->uploadStatuses.push_back(status.get<int>());
    fake->drops += body.value("drop", 0);
    fake->badReceipts += body.value("badReceipts", 0);
    if (body.contains("uploadDelayMs")) fake->uploadDelayMs = body["uploadDelayMs"].get<int>();
    replyJSON(response, 200, {{"ok", true}});
  });
  server.Get("/__control/lumtara/requests", [fake](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(fake->mutex);
    replyJSON(response, 200, fake->requests);
  });
  server.Get("/__control/lumtara/revisions", [fake](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(fake->mutex);
    Json revisions = Json::object();
    for (const auto& [project, revision] : fake->revisions) revisions[project] = revision;
    replyJSON(response, 200, revisions);
  });
}

}  // namespace fake
