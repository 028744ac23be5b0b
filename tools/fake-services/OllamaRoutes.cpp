/*
 * Serves the Ollama endpoints for listing, showing and generating models, plus control endpoints
 * that tests use to steer them. Each model route records the request first, then consults the
 * per-path Script. The script can count down, hold the request until released, delay it, cut the
 * connection or answer with a set status, body and Location. Unscripted requests are answered from
 * the models list and the show map. Control routes change the shared OllamaFake under its mutex,
 * then notify `released` so held requests recheck their script.
 */
#include "OllamaRoutes.h"

#include <chrono>
#include <thread>

namespace fake {
namespace {

// Bounds a held request whose test never lets it go, so that the fake can still stop.
constexpr std::chrono::minutes kLongestHold{2};

// Returns once the script is gone or no longer held, or once a pass is free; each pass frees
// exactly one waiter. After kLongestHold it returns regardless. For example, a release with count
// 2 lets two held requests go while the script stays held.
void waitUntilLetGo(OllamaFake& ollama, const std::string& path) {
  std::unique_lock lock(ollama.mutex);
  ollama.released.wait_for(lock, kLongestHold, [&] {
    auto found = ollama.scripts.find(path);
    if (found == ollama.scripts.end() || !found->second.held) return true;
    int& passes = ollama.passes[path];
    if (passes == 0) return false;
    --passes;
    return true;
  });
}

// Applies the path's script; true when the request was answered (or dropped) here.
bool scripted(OllamaFake& ollama, const std::string& path, httplib::Response& response) {
  // The script is copied under the lock, so later control changes do not affect this request apart
  // from the hold check. count -1, the default, never runs out, a positive count is decremented,
  // and 0 means spent.
  OllamaFake::Script script;
  {
    std::lock_guard guard(ollama.mutex);
    auto found = ollama.scripts.find(path);
    if (found == ollama.scripts.end() || found->second.count == 0) return false;
    if (found->second.count > 0) --found->second.count;
    script = found->second;
  }
  if (script.held) waitUntilLetGo(ollama, path);
  if (script.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
  if (script.close) {
    // A length promised and never delivered: the client sees the connection end mid-answer.
    response.set_content_provider(1024, "application/json",
                                  [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (!script.location.empty()) response.set_header("Location", script.location);
  // Without a body, status 200 means a delay-only script: normal handling follows, still carrying
  // any Location set above.
  if (!script.body) {
    if (script.status == 200) return false;  // only a delay
    response.status = script.status;
    return true;
  }
  response.status = script.status;
  response.set_content(*script.body, "application/json");
  return true;
}

void record(OllamaFake& ollama, const std::string& method, const std::string& path, const std::string& body) {
  std::lock_guard guard(ollama.mutex);
  // JSON bodies are stored parsed and anything else as the raw string; an empty GET body is stored
  // as "".
  Json parsed = Json::parse(body, nullptr, false);
  ollama.requests.push_back(
      {{"method", method}, {"path", path}, {"body", parsed.is_discarded() ? Json(body) : parsed}});
}

// Linear search of the listed models by their "name" field.
const Json* listed(const OllamaFake& ollama, const std::string& name) {
  for (const auto& entry : ollama.models)
    if (entry.value("name", std::string()) == name) return &entry;
  return nullptr;
}

}  // namespace

// Passes are cleared too, so leftovers cannot release a later script. Callers hold the mutex.
void OllamaFake::reset() {
  models = Json::array();
  show.clear();
  scripts.clear();
  requests = Json::array();
  passes.clear();
}

void registerOllamaRoutes(httplib::Server& server, const std::shared_ptr<OllamaFake>& ollama) {
  server.Get("/api/tags", [ollama](const httplib::Request& request, httplib::Response& response) {
    record(*ollama, "GET", "/api/tags", request.body);
    if (scripted(*ollama, "/api/tags", response)) return;
    std::lock_guard guard(ollama->mutex);
    replyJSON(response, 200, {{"models", ollama->models}});
  });
  server.Post("/api/show", [ollama](const httplib::Request& request, httplib::Response& response) {
    record(*ollama, "POST", "/api/show", request.body);
    if (scripted(*ollama, "/api/show", response)) return;
    Json body = Json::parse(request.body, nullptr, false);
    std::string name = body.is_object() ? body.value("model", std::string()) : "";
    std::lock_guard guard(ollama->mutex);
    // An explicit show answer wins even for an unlisted model. Otherwise listed models report only
    // completion.
    if (auto answer = ollama->show.find(name); answer != ollama->show.end())
      return replyJSON(response, 200, answer->second);
    if (!listed(*ollama, name)) return replyJSON(response, 404, {{"error", "model '" + name + "' not found"}});
    replyJSON(response, 200, {{"capabilities", {"completion"}}});
  });
  server.Post("/api/generate", [ollama](const httplib::Request& request, httplib::Response& response) {
    record(*ollama, "POST", "/api/generate", request.body);
    if (scripted(*ollama, "/api/generate", response)) return;
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return replyJSON(response, 400, {{"error", "invalid request"}});
    std::string name = body.value("model", std::string());
    std::lock_guard guard(ollama->mutex);
    if (!listed(*ollama, name)) return replyJSON(response, 404, {{"error", "model '" + name + "' not found"}});
    // Echoes the model and prompt, and the first image's length, e.g. "aGk=" adds " [4 Base64
    // characters]". The token counts are fixed.
    std::string text = "ollama " + name + ": " + body.value("prompt", std::string());
    if (body.contains("images") && body["images"].is_array() && !body["images"].empty() &&
        body["images"][0].is_string())
      text += " [" + std::to_string(body["images"][0].get<std::string>().size()) + " Base64 characters]";
    replyJSON(response, 200,
              {{"model", name}, {"response", text}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 7}});
  });
}

void registerOllamaControlRoutes(httplib::Server& server, const std::shared_ptr<OllamaFake>& ollama) {
  // Each control path parses its body, treating empty as {}, and applies the change under the
  // lock. An exception from `apply`, such as a missing "path", becomes a 400.
  auto control = [&server, ollama](const std::string& path,
                                   const std::function<void(OllamaFake&, const Json&)>& apply) {
    server.Post("/__control/ollama/" + path,
                [ollama, apply](const httplib::Request& request, httplib::Response& response) {
                  Json body = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
                  if (!body.is_object()) return replyJSON(response, 400, {{"error", "body must be a JSON object"}});
                  try {
                    std::lock_guard guard(ollama->mutex);
                    apply(*ollama, body);
                  } catch (const std::exception& error) {
                    return replyJSON(response, 400, {{"error", error.what()}});
                  }
                  // A script replaced or reset lets go what it held.
                  ollama->released.notify_all();
                  replyJSON(response, 200, {{"ok", true}});
                });
  };
  // Replaces both the list and the show answers entirely.
  control("models", [](OllamaFake& o, const Json& body) {
    o.models = body.value("models", Json::array());
    o.show.clear();
    Json show = body.value("show", Json::object());
    for (const auto& [name, answer] : show.items()) o.show[name] = answer;
  });
  // Replaces any existing script for the path, held or not; waiters then follow the new held flag.
  // A non-string body is stored as JSON text.
  control("script", [](OllamaFake& o, const Json& body) {
    OllamaFake::Script script;
    script.status = body.value("status", 200);
    if (body.contains("body"))
      script.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    script.delayMs = body.value("delayMs", 0);
    script.held = body.value("held", false);
    script.close = body.value("close", false);
    script.location = body.value("location", std::string());
    script.count = body.value("count", -1);
    o.scripts[body.at("path").get<std::string>()] = script;
  });
  // Without count, the hold is lifted for good; with count, that many passes are added. An unknown
  // path is ignored.
  control("release", [](OllamaFake& o, const Json& body) {
    const auto& path = body.at("path").get_ref<const std::string&>();
    auto found = o.scripts.find(path);
    if (found == o.scripts.end()) return;
    if (body.contains("count")) o.passes[path] += body["count"].get<int>();
    else found->second.held = false;
  });
  control("reset", [](OllamaFake& o, const Json&) { o.reset(); });
  server.Get("/__control/ollama/requests", [ollama](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(ollama->mutex);
    replyJSON(response, 200, {{"requests", ollama->requests}});
  });
}

}  // namespace fake
