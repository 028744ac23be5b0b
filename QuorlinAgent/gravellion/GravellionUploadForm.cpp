#include "QuorlinAgent/gravellion/GravellionUploadForm.h"

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

namespace quorlin::gravellion::GravellionSheetPayload {
namespace {

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Both quantity keys set to one number, as the service expects for an item's quantity.
void setQuantity(Json& item, double quantity) {
  item["quantity"] = quantity;
  item["baseQuantity"] = quantity;
}

void applyQuantityRule(Json& upload, const Json& input) {
  const Json* qty = member(input, "qty");
  if (qty && qty->is_number()) return setQuantity(upload, qty->get<double>());
  if (member(input, "baseQuantity")) return;  // left exactly as the input has them
  const Json* quantity = member(input, "quantity");
  if (quantity && quantity->is_number()) setQuantity(upload, quantity->get<double>());
}

// A non-empty text field of the item moved into one of the service's field sets.
void moveIntoFieldSet(Json& upload, const Json& input, const char* key, const char* fieldSet) {
  const Json* text = member(input, key);
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return;
  const Json* existing = member(input, fieldSet);
  Json fields = existing && existing->is_object() ? *existing : Json::object();
  fields[key] = *text;
  upload[fieldSet] = std::move(fields);
}

Json uploadNotes(const Json* notes) {
  if (notes && notes->is_object()) return *notes;
  if (notes && notes->is_string() && !notes->get_ref<const std::string&>().empty()) {
    return Json{{"gravellion", *notes}};
  }
  return Json::object();
}

Json uploadItem(const Json& input, std::size_t position) {
  Json item = input;
  item.erase("qty");
  item.erase("vendor");
  item.erase("location");
  const Json* id = member(input, "id");
  item["id"] = id ? *id : Json(newUUID());
  const Json* name = member(input, "name");
  item["name"] = name && name->is_string() ? *name : Json("");
  const Json* checked = member(input, "checked");
  item["checked"] = checked && checked->is_boolean() ? *checked : Json(false);
  const Json* price = member(input, "price");
  item["price"] = price && price->is_number() ? price->get<double>() : 0.0;
  item["notes"] = uploadNotes(member(input, "notes"));
  item["order"] = position;
  applyQuantityRule(item, input);
  moveIntoFieldSet(item, input, "vendor", "budgetFields");
  moveIntoFieldSet(item, input, "location", "customFields");
  return item;
}

Json uploadCategory(const Json& input, std::size_t position) {
  Json category = input;
  const Json* id = member(input, "id");
  category["id"] = id ? *id : Json(newUUID());
  const Json* name = member(input, "name");
  category["name"] = name && name->is_string() ? *name : Json("Uncategorized");
  Json items = Json::array();
  const Json* inputItems = member(input, "items");
  if (inputItems && isArrayOfObjects(*inputItems)) {
    for (std::size_t j = 0; j < inputItems->size(); ++j) items.push_back(uploadItem((*inputItems)[j], j));
  }
  category["items"] = std::move(items);
  const Json* expanded = member(input, "expanded");
  category["expanded"] = expanded && expanded->is_boolean() ? *expanded : Json(true);
  const Json* subcategories = member(input, "subcategories");
  bool keepSubcategories =
      subcategories && (subcategories->is_object() || subcategories->is_array()) && !subcategories->empty();
  category["subcategories"] = keepSubcategories ? *subcategories : Json::array();
  category["order"] = position;
  return category;
}

}  // namespace

Json webData(const Json& document) {
  Json upload = document.is_object() ? document : Json::object();
  Json categories = Json::array();
  const Json* input = document.is_object() ? member(document, "categories") : nullptr;
  if (input && isArrayOfObjects(*input)) {
    for (std::size_t i = 0; i < input->size(); ++i) categories.push_back(uploadCategory((*input)[i], i));
  }
  upload["categories"] = std::move(categories);
  return upload;
}

std::optional<std::string> uploadRefusal(const Json& document) {
  const Json* categories = document.is_object() ? member(document, "categories") : nullptr;
  if (!categories || !categories->is_array()) return std::nullopt;  // a metadata stub, not this check's business
  if (!isArrayOfObjects(*categories)) return "its \"categories\" is not a list of categories";
  for (std::size_t i = 0; i < categories->size(); ++i) {
    const Json* items = member((*categories)[i], "items");
    if (items && !isArrayOfObjects(*items)) {
      return "the \"items\" of category " + std::to_string(i + 1) + " is not a list of items";
    }
  }
  return std::nullopt;
}

}  // namespace quorlin::gravellion::GravellionSheetPayload
