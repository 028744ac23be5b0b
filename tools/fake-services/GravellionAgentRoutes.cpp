/*
 * Serves the checklist service's agent endpoints and its cloud AI endpoints. Each agent POST goes
 * through agentRoute, which runs scriptedFailure and then resolves the bearer token and MCP flag
 * under State's lock. Only after that is GravellionFake's mutex taken, so the two locks are never
 * held together. Under that mutex the request is logged, then refused with 401 or 403, answered
 * from a scripted answer, or passed to a handler that works on the fake's sheets and list archive.
 * The AI endpoints skip the token lookup and accept any non-empty bearer value.
 */
#include "GravellionRoutes.h"

#include <algorithm>
#include <cctype>

namespace fake {
namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An agent endpoint: scripted failures and answers first, then the token and the MCP access
// flag, then `handle` under the fake's lock.
using Handler = std::function<void(const User&, const Json& body, httplib::Response&)>;
// The route's lambda copies the shared_ptr, so the fake lives as long as the server keeps the
// route, while state is captured by reference and must outlive the server. Each request is logged,
// even one refused with 401. The checks run in this order: 401, 403, a scripted answer, then 400
// for a body that is not a JSON object. A scripted answer is therefore served even for a malformed
// body.
void agentRoute(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake,
                const std::string& path, const Handler& handle) {
  server.Post(path, [&state, fake, path, handle](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, path, response)) return;
    auto caller = gravellionCaller(state, request);
    bool access = caller && gravellionMCPAccess(state, caller->sub);
    // Parsing without exceptions turns bad or empty input into a discarded value, which then fails
    // the is_object check.
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard guard(fake->mutex);
    fake->requests.push_back({{"method", "POST"}, {"path", path}, {"authorized", caller.has_value()}, {"body", body}});
    if (!caller) return replyJSON(response, 401, {{"error", "unauthorized"}});
    if (!access) return replyJSON(response, 403, {{"code", "MCP_ACCESS_REQUIRED"}, {"error", "MCP access required"}});
    if (auto answer = fake->answers.find(path); answer != fake->answers.end() && answer->second.count != 0) {
      // A negative count never reaches zero, so such an answer repeats until reset; a positive
      // count is spent one per request.
      if (answer->second.count > 0) --answer->second.count;
      return replyJSON(response, answer->second.status, answer->second.body);
    }
    if (!body.is_object()) return replyJSON(response, 400, {{"error", "The request must be a JSON object."}});
    handle(*caller, body, response);
  });
}

// The item with this id, or else the one item with this name.
Json* findItem(Json& data, const std::string& key) {
  // An id match returns at once, while name matches are only counted. If two items share a name,
  // e.g. "milk", nullptr is returned.
  Json* byName = nullptr;
  int named = 0;
  for (auto& category : data["categories"]) {
    for (auto& item : category["items"]) {
      if (item.value("id", Json()) == key) return &item;
      if (item.value("name", Json()) == key) {
        byName = &item;
        ++named;
      }
    }
  }
  return named == 1 ? byName : nullptr;
}

Json& categoryNamed(Json& data, const std::string& name) {
  auto& categories = data["categories"];
  for (auto& category : categories) {
    if (category.value("name", Json()) == name) return category;
  }
  // size() is read before push_back. With two categories, the new one gets id FAKE-C3 and order 2,
  // which is its index, as the upload form requires.
  categories.push_back({{"id", "FAKE-C" + std::to_string(categories.size() + 1)},
                        {"name", name},
                        {"items", Json::array()},
                        {"expanded", true},
                        {"subcategories", Json::array()},
                        {"order", categories.size()}});
  return categories.back();
}

void attach(GravellionFake& fake, const User& caller, const Json& body, httplib::Response& response) {
  auto sheetID = body.value("sheetId", Json());
  auto found = sheetID.is_number_integer() ? fake.sheets.find(sheetID.get<std::int64_t>()) : fake.sheets.end();
  // A sheetId that is not an integer, an unknown or deleted sheet, and another user's sheet all
  // get the same 404.
  if (found == fake.sheets.end() || found->second.deleted || found->second.owner != caller.sub) {
    return replyJSON(response, 404, {{"error", "Sheet not found."}});
  }
  auto& sheet = found->second;
  Json failures = Json::array();
  int attached = 0;
  for (const auto& source : body.value("sources", Json::array())) {
    Json copy = {{"ref", source.value("ref", "")}, {"name", source.value("name", "")}};
    Json* item = nullptr;
    // A missing or unmatched itemId falls through to newItem when the source has one. The new item
    // takes id FAKE-I<n+1> and order n in a category found or created by name, "Uncategorized" by
    // default.
    if (source.contains("itemId")) item = findItem(sheet.data, source["itemId"].get<std::string>());
    if (!item && source.contains("newItem")) {
      Json& category = categoryNamed(sheet.data, source["newItem"].value("category", "Uncategorized"));
      auto& items = category["items"];
      items.push_back({{"id", "FAKE-I" + std::to_string(items.size() + 1)},
                       {"name", source["newItem"].value("name", "")},
                       {"checked", false},
                       {"price", 0.0},
                       {"notes", Json::object()},
                       {"order", items.size()}});
      item = &items.back();
    }
    // A source that neither finds nor creates an item is recorded as a failure, and the remaining
    // sources still run.
    if (!item) {
      failures.push_back({{"name", copy["name"]}, {"error", "No item with that id."}});
      continue;
    }
    (*item)["attachments"].push_back(copy);
    ++attached;
  }
  // The reply is 422 only when nothing was attached. Partial success is a 200 that lists the
  // failures beside the whole updated sheet.
  if (attached == 0) {
    return replyJSON(response, 422, {{"error", "No files were copied."}, {"entries", {{"failures", failures}}}});
  }
  replyJSON(response, 200,
            {{"sheetId", sheet.id},
             {"attached", attached},
             {"entries", {{"failures", failures}}},
             {"sheet", {{"id", sheet.id}, {"name", sheet.name}, {"data", sheet.data}}}});
}

std::size_t itemCount(const Json& list) {
  std::size_t count = 0;
  for (const auto& category : list.value("categories", Json::array()))
    count += category.value("items", Json::array()).size();
  return count;
}

void searchLists(GravellionFake& fake, const Json& body, httplib::Response& response) {
  std::string query = lower(body.value("query", ""));
  // limit defaults to 5 and is clamped to 1..10, so 0 becomes 1 and 50 becomes 10.
  std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(body.value("limit", 5), 1, 10));
  Json lists = Json::array();
  // Walks the archive from newest to oldest. The query matches a case-insensitive substring of the
  // name, and an empty query matches every list.
  for (auto it = fake.archive.rbegin(); it != fake.archive.rend() && lists.size() < limit; ++it) {
    if (!query.empty() && lower(it->value("name", "")).find(query) == std::string::npos) continue;
    Json top = Json::array();
    for (const auto& category : it->value("categories", Json::array())) {
      // Only the first three category names are kept.
      if (top.size() < 3) top.push_back(category.value("name", ""));
    }
    lists.push_back(
        {{"id", (*it)["id"]}, {"name", it->value("name", "")}, {"itemCount", itemCount(*it)}, {"topCategories", top}});
  }
  replyJSON(response, 200, {{"lists", lists}});
}

void getList(GravellionFake& fake, const Json& body, httplib::Response& response) {
  auto id = body.value("id", Json());
  for (const auto& list : fake.archive) {
    // Ids compare as JSON values, so "1" does not find the list whose id is 1.
    if (list["id"] != id) continue;
    // maxItems is one budget shared by the categories in order, applied to a copy so the archived
    // list stays whole. For example, with 5 and categories of 3 and 4 items, the first keeps 3,
    // the second is cut to 2, and any later category is emptied but kept.
    std::size_t budget = static_cast<std::size_t>(std::clamp<std::int64_t>(body.value("maxItems", 60), 1, 150));
    Json shown = list;
    for (auto& category : shown["categories"]) {
      auto& items = category["items"];
      if (items.size() > budget) items.erase(items.begin() + static_cast<std::ptrdiff_t>(budget), items.end());
      budget -= items.size();
    }
    return replyJSON(response, 200, {{"list", shown}});
  }
  replyJSON(response, 404, {{"error", "List not found."}});
}

// The cloud AI endpoints: any bearer token is taken (the agent's token handling is tested
// against the identity routes); scripted answers first, then a canned answer that echoes what
// the request carried, so a test sees the prompt and the image arrive.
void aiRoute(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake,
             const std::string& path) {
  server.Post(path, [&state, fake, path](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, path, response)) return;
    Json body = Json::parse(request.body, nullptr, false);
    auto authorization = request.get_header_value("Authorization");
    std::lock_guard guard(fake->mutex);
    // A request counts as authorized when the header starts with "Bearer " and has at least one
    // more character. The header and content type are logged so a test can check what arrived.
    fake->requests.push_back({{"method", "POST"},
                              {"path", path},
                              {"authorized", authorization.rfind("Bearer ", 0) == 0 && authorization.size() > 7},
                              {"authorization", authorization},
                              {"contentType", request.get_header_value("Content-Type")},
                              {"body", body}});
    if (authorization.rfind("Bearer ", 0) != 0 || authorization.size() <= 7)
      return replyJSON(response, 401, {{"success", false}, {"error", "unauthorized"}});
    if (auto answer = fake->answers.find(path); answer != fake->answers.end() && answer->second.count != 0) {
      if (answer->second.count > 0) --answer->second.count;
      // A string body is sent verbatim, still labelled application/json.
      if (answer->second.body.is_string()) {  // raw text, for answers that are not JSON
        response.status = answer->second.status;
        response.set_content(answer->second.body.get<std::string>(), "application/json");
        return;
      }
      return replyJSON(response, answer->second.status, answer->second.body);
    }
    // Without a scripted answer the body must be an object. The reply puts "cloud: " before the
    // prompt. When imageBase64 is present it appends the MIME type and the Base64 length, e.g.
    // "cloud: hi [image/png, 8 Base64 characters]".
    if (!body.is_object()) return replyJSON(response, 400, {{"success", false}, {"error", "bad request"}});
    std::string text = "cloud: " + body.value("prompt", std::string());
    if (body.contains("imageBase64"))
      text += " [" + body.value("mimeType", std::string()) + ", " +
              std::to_string(body.value("imageBase64", std::string()).size()) + " Base64 characters]";
    replyJSON(response, 200,
              {{"success", true},
               {"text", text},
               {"model", "fake-cloud-model"},
               {"usage", {{"input_tokens", 11}, {"output_tokens", 22}}}});
  });
}

}  // namespace

void registerGravellionAgentRoutes(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake) {
  agentRoute(server, state, fake, "/api/agent/attachments/find",
             [](const User&, const Json&, httplib::Response& response) {
               replyJSON(response, 200, {{"hits", Json::array()}});
             });
  agentRoute(server, state, fake, "/api/agent/attachments/read",
             [](const User&, const Json& body, httplib::Response& response) {
               replyJSON(response, 200, {{"ref", body.value("ref", "")}, {"mode", body.value("mode", "")}});
             });
  agentRoute(server, state, fake, "/api/agent/attachments/search",
             [](const User&, const Json&, httplib::Response& response) {
               replyJSON(response, 200, {{"passages", Json::array()}});
             });
  // A raw pointer is enough here, because agentRoute's lambda holds the shared_ptr and calls each
  // handler under fake->mutex.
  GravellionFake* raw = fake.get();
  agentRoute(server, state, fake, "/api/agent/attachments/attach",
             [raw](const User& caller, const Json& body, httplib::Response& response) {
               attach(*raw, caller, body, response);
             });
  agentRoute(server, state, fake, "/api/agent/ai-lists/record",
             [raw](const User&, const Json& body, httplib::Response& response) {
               Json list = body;
               // The id always comes from nextListID and replaces any id in the body; after reset
               // the first recorded list gets 1.
               list["id"] = raw->nextListID++;
               raw->archive.push_back(list);
               replyJSON(response, 200, {{"success", true}, {"id", list["id"]}});
             });
  agentRoute(server, state, fake, "/api/agent/ai-lists/search",
             [raw](const User&, const Json& body, httplib::Response& response) { searchLists(*raw, body, response); });
  agentRoute(server, state, fake, "/api/agent/ai-lists/get",
             [raw](const User&, const Json& body, httplib::Response& response) { getList(*raw, body, response); });
  aiRoute(server, state, fake, "/api/agent/ai/generate");
  aiRoute(server, state, fake, "/api/agent/ai/vision");
}

}  // namespace fake
