/*
 * Checks sheet data against the web service's upload form and serves sheet creation (POST) and
 * update (PUT). Both handlers apply scriptedFailure and resolve the caller from State first, then
 * log and validate the request under GravellionFake's mutex. uploadFormProblem walks the
 * categories and, through itemProblem, their items. It stops at the first problem and returns it
 * as text, which becomes the 422 error.
 */
#include "GravellionRoutes.h"

namespace fake {
namespace {

// Returns nullptr when the key is absent, so callers test presence and type separately.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> itemProblem(const Json& item, std::size_t position) {
  const std::string at = "item " + std::to_string(position);
  if (!item.is_object()) return at + " is not an object";
  // Flat fields are checked before anything else, so an item with qty is reported for that even if
  // it also lacks an id.
  for (const char* flat : {"qty", "vendor", "location"}) {
    if (member(item, flat)) return at + " still has \"" + flat + "\"";
  }
  const Json* order = member(item, "order");
  if (!member(item, "id")) return at + " has no id";
  if (!member(item, "name") || !item["name"].is_string()) return at + " has no text name";
  if (!member(item, "checked") || !item["checked"].is_boolean()) return at + " has no boolean checked";
  if (!member(item, "price") || !item["price"].is_number()) return at + " has no numeric price";
  if (!member(item, "notes") || !item["notes"].is_object()) return at + " has no notes object";
  // order must equal the item's index in its category: the third item needs order 2.
  if (!order || !order->is_number_integer() || order->get<std::int64_t>() != static_cast<std::int64_t>(position)) {
    return at + " has the wrong order";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> uploadFormProblem(const Json& data) {
  if (!data.is_object()) return "data is not an object";
  const Json* categories = member(data, "categories");
  if (!categories || !categories->is_array()) return "data has no categories array";
  for (std::size_t i = 0; i < categories->size(); ++i) {
    const Json& category = (*categories)[i];
    const std::string at = "category " + std::to_string(i);
    if (!category.is_object()) return at + " is not an object";
    if (!member(category, "id")) return at + " has no id";
    if (!member(category, "name") || !category["name"].is_string()) return at + " has no text name";
    if (!member(category, "expanded") || !category["expanded"].is_boolean()) return at + " has no boolean expanded";
    const Json* subcategories = member(category, "subcategories");
    // subcategories may be either an array or an object.
    if (!subcategories || !(subcategories->is_array() || subcategories->is_object()))
      return at + " has no subcategories";
    const Json* order = member(category, "order");
    if (!order || !order->is_number_integer() || order->get<std::int64_t>() != static_cast<std::int64_t>(i)) {
      return at + " has the wrong order";
    }
    const Json* items = member(category, "items");
    if (!items || !items->is_array()) return at + " has no items array";
    for (std::size_t j = 0; j < items->size(); ++j) {
      // Errors name the category before the item, e.g. "category 1: item 0 has the wrong order".
      if (auto problem = itemProblem((*items)[j], j)) return at + ": " + *problem;
    }
  }
  return std::nullopt;
}

void registerGravellionSheetRoutes(httplib::Server& server, State& state, const std::shared_ptr<GravellionFake>& fake) {
  server.Post("/api/user/sheets", [&state, fake](const httplib::Request& request, httplib::Response& response) {
    // Scripted failures for creation are keyed by this fixed path.
    const std::string path = "/api/user/sheets";
    if (scriptedFailure(state, path, response)) return;
    auto caller = gravellionCaller(state, request);
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard guard(fake->mutex);
    fake->requests.push_back({{"method", "POST"}, {"path", path}, {"authorized", caller.has_value()}, {"body", body}});
    if (!caller) return replyJSON(response, 401, {{"success", false}, {"error", "unauthorized"}});
    // The body needs a string name and type "saved". A missing data member then fails the form
    // check as "data is not an object".
    if (!body.is_object() || !body.value("name", Json()).is_string() || body.value("type", "") != "saved") {
      return replyJSON(response, 400, {{"success", false}, {"error", "a saved sheet needs a name"}});
    }
    if (auto problem = uploadFormProblem(body.value("data", Json()))) {
      return replyJSON(response, 422, {{"success", false}, {"error", *problem}});
    }
    GravellionFake::Sheet sheet;
    // Ids come from nextSheetID, which starts at 1001 after reset, and metadata defaults to an
    // empty object.
    sheet.id = fake->nextSheetID++;
    sheet.owner = caller->sub;
    sheet.name = body["name"].get<std::string>();
    sheet.data = body["data"];
    sheet.metadata = body.value("metadata", Json::object());
    fake->sheets[sheet.id] = sheet;
    replyJSON(response, 201, {{"success", true}, {"sheet", {{"id", sheet.id}, {"name", sheet.name}}}});
  });

  server.Put(R"(/api/user/sheets/(\d+))", [&state, fake](const httplib::Request& request, httplib::Response& response) {
    // The concrete request path is used, so failures can be scripted for a single sheet, e.g.
    // /api/user/sheets/1001.
    const std::string path = request.path;
    if (scriptedFailure(state, path, response)) return;
    auto caller = gravellionCaller(state, request);
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard guard(fake->mutex);
    fake->requests.push_back({{"method", "PUT"}, {"path", path}, {"authorized", caller.has_value()}, {"body", body}});
    if (!caller) return replyJSON(response, 401, {{"success", false}, {"error", "unauthorized"}});
    auto found = fake->sheets.find(std::stoll(request.matches[1].str()));
    // Unknown, deleted and foreign sheets all get 404, before the body is checked.
    if (found == fake->sheets.end() || found->second.deleted || found->second.owner != caller->sub) {
      return replyJSON(response, 404, {{"success", false}, {"error", "Sheet not found"}});
    }
    // Unlike creation, an update needs no type.
    if (!body.is_object() || !body.value("name", Json()).is_string()) {
      return replyJSON(response, 400, {{"success", false}, {"error", "a sheet needs a name"}});
    }
    if (auto problem = uploadFormProblem(body.value("data", Json()))) {
      return replyJSON(response, 422, {{"success", false}, {"error", *problem}});
    }
    // Only name and data change; metadata, owner and id stay as they were.
    found->second.name = body["name"].get<std::string>();
    found->second.data = body["data"];
    replyJSON(response, 200, {{"success", true}, {"sheet", {{"id", found->second.id}, {"name", found->second.name}}}});
  });
}

}  // namespace fake
