/*
 * Finds the models of the local Ollama server. One request to /api/tags lists them, then a bounded
 * set of workers asks /api/show for each model's capabilities and lays each answer over the listed
 * set. If the list fails, the whole server counts as unavailable. A show that fails or gives an
 * unusable answer only leaves that model's listed capabilities in place.
 */
#include "QuorlinAgent/localai/OllamaProbe.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::localai {
namespace {

bool isNonEmptyText(const platform::Json& object, const char* key) {
  auto value = object.find(key);
  return value != object.end() && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The set when every element is a text; nothing otherwise.
std::optional<std::set<std::string>> textSet(const platform::Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::set<std::string> words;
  for (const auto& element : array) {
    if (!element.is_string()) return std::nullopt;
    words.insert(element.get<std::string>());
  }
  return words;
}

}  // namespace

std::vector<OllamaModel> OllamaProbe::parseTagsResponse(std::string_view body) {
  auto document = platform::readJson(body);
  // A non-object body, and a models value that is missing, not an array or holding any non-object,
  // all give the same error; an entry without a non-empty name is skipped instead.
  if (!document.is_object()) throw AIError::decoding("ollama tags: missing models array");
  auto models = document.find("models");
  if (models == document.end() || !models->is_array() ||
      !std::all_of(models->begin(), models->end(), [](const auto& entry) { return entry.is_object(); }))
    throw AIError::decoding("ollama tags: missing models array");
  std::vector<OllamaModel> result;
  for (const auto& entry : *models) {
    if (!isNonEmptyText(entry, "name")) continue;
    OllamaModel model;
    model.name = entry["name"].get<std::string>();
    auto capabilities = entry.find("capabilities");
    // A capabilities value that is not all texts leaves the set empty, so the model falls back to
    // its name markers.
    if (capabilities != entry.end()) model.capabilities = textSet(*capabilities).value_or(std::set<std::string>{});
    model.isCloud = isCloudModel(entry);
    result.push_back(std::move(model));
  }
  return result;
}

std::optional<std::set<std::string>> OllamaProbe::parseShowCapabilities(std::string_view body) {
  auto object = platform::readJsonObject(body);
  if (!object) return std::nullopt;
  auto capabilities = object->find("capabilities");
  if (capabilities == object->end()) return std::nullopt;
  auto words = textSet(*capabilities);
  // An empty array counts as no answer, so probe() keeps the capabilities from the list rather
  // than erasing them.
  if (!words || capabilities->empty()) return std::nullopt;
  return words;
}

bool OllamaProbe::isCloudModel(const platform::Json& entry) {
  // Remote fields win. Otherwise the lower-cased name's suffix decides: "Name-CLOUD" matches, and
  // "name:cloudy" does not.
  if (isNonEmptyText(entry, "remote_host") || isNonEmptyText(entry, "remote_model")) return true;
  auto name = entry.find("name");
  std::string lower = name != entry.end() && name->is_string() ? platform::lowercased(name->get<std::string>()) : "";
  return lower.ends_with(":cloud") || lower.ends_with("-cloud");
}

std::optional<std::set<std::string>> OllamaProbe::fetchCapabilities(const std::string& model,
                                                                    const platform::SendFunction& session,
                                                                    std::uint16_t port) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = OllamaLoopback::url(port, "/api/show");
  request.headers = {{"content-type", "application/json"}};
  request.timeout = timeoutMilliseconds(showTimeout);
  request.maxResponseBytes = maxAnswerBytes;
  try {
    request.body = platform::writeJson({{"model", model}});
  } catch (const std::exception&) {
    request.body.clear();  // a name that is not UTF-8: the request goes without a body
  }
  try {
    auto response = session(request);
    if (response.status != 200) return std::nullopt;
    return parseShowCapabilities(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OllamaProbeResult OllamaProbe::probe(const platform::SendFunction& session, std::uint16_t port) {
  std::vector<OllamaModel> models;
  try {
    platform::HttpRequest request;
    request.url = OllamaLoopback::url(port, "/api/tags");
    request.timeout = timeoutMilliseconds(timeout);
    request.maxResponseBytes = maxAnswerBytes;
    auto response = session(request);
    // A non-200 status or any exception, including a decoding error from parseTagsResponse, marks
    // the whole server unavailable with no models.
    if (response.status != 200) return OllamaProbeResult::unavailable();
    models = parseTagsResponse(response.body);
  } catch (const std::exception&) {
    return OllamaProbeResult::unavailable();
  }

  // Workers take the next position until none is left, or until the task that asked is
  // cancelled; each answer goes to its own slot, so the list keeps its order whatever order the
  // answers come in.
  std::vector<std::optional<std::set<std::string>>> answers(models.size());
  std::atomic<std::size_t> next{0};
  // Every worker checks the caller's stop token, read once here; the token each spawned task
  // receives is ignored.
  auto asked = platform::currentStopToken();
  auto work = [&](std::stop_token) {
    for (std::size_t i = next++; i < models.size() && !asked.stop_requested(); i = next++)
      answers[i] = fetchCapabilities(models[i].name, session, port);
  };
  // Example: with 10 models, if maxParallelShows were 4, three pooled tasks start and the calling
  // thread works as the fourth. With no models, nothing runs.
  std::size_t workers = std::min(maxParallelShows, models.size());
  std::vector<platform::Task> tasks;
  for (std::size_t i = 1; i < workers; ++i) tasks.push_back(platform::TaskPool::shared().spawn(work));
  if (workers > 0) work(platform::currentStopToken());
  // Every task is awaited before the answers are read, which keeps the captured locals alive while
  // the workers use them.
  for (auto& task : tasks) task.wait();

  for (std::size_t i = 0; i < models.size(); ++i)
    if (answers[i]) models[i].capabilities = std::move(*answers[i]);
  // Once the list is read, the result is available even when a cancellation left some shows
  // unasked; those models keep their listed capabilities.
  return {true, std::move(models)};
}

}  // namespace quorlin::localai
