/*
 * Turns a sheet JSON document into the shape the web service takes on upload, and checks whether a
 * document's structure would lose data in that turn. webData takes the categories out of the
 * document, and uploadCategory and uploadItem rebuild each one, filling ids, names, flags, prices,
 * notes and positions and moving qty, vendor and location to the service's keys. Members are taken
 * out with takeMember, so large parts are moved rather than copied. uploadRefusal reads the same
 * structure without changing it. webData alone replaces a malformed categories or items array with
 * an empty one.
 */
#include "QuorlinAgent/gravellion/GravellionUploadForm.h"

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

namespace quorlin::gravellion::GravellionSheetPayload {
namespace {

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  // The pointer points into `object` and is valid only until `object` is next changed.
  return found == object.end() ? nullptr : &*found;
}

// The value of `key`, taken out of `object`. A sheet's parts are moved into the upload form rather
// than copied: a decoded sheet is some six times its text, and the push holds it while it sends.
std::optional<Json> takeMember(Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // The value is moved out before the erase, so the key leaves the object and its contents go to
  // the caller.
  std::optional<Json> value(std::move(*found));
  object.erase(found);
  return value;
}

// Both quantity keys set to one number, as the service expects for an item's quantity.
void setQuantity(Json& item, double quantity) {
  item["quantity"] = quantity;
  item["baseQuantity"] = quantity;
}

void applyQuantityRule(Json& item, const std::optional<Json>& qty) {
  // A numeric qty wins: qty 3 sets both keys to 3.0 whatever they held. Otherwise an existing
  // baseQuantity leaves both keys untouched, and a lone numeric quantity 2 is copied into
  // baseQuantity. A qty that is not a number is ignored.
  if (qty && qty->is_number()) return setQuantity(item, qty->get<double>());
  if (member(item, "baseQuantity")) return;  // left exactly as the input has them
  const Json* quantity = member(item, "quantity");
  if (quantity && quantity->is_number()) setQuantity(item, quantity->get<double>());
}

// A non-empty text field of the item moved into one of the service's field sets.
void moveIntoFieldSet(Json& item, std::optional<Json> text, const char* key, const char* fieldSet) {
  // A missing, non-text or empty value leaves the item alone. Because the value was already taken
  // out of the item, a non-text vendor or location is simply dropped.
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return;
  std::optional<Json> existing = takeMember(item, fieldSet);
  // A field set that is already an object keeps its other keys, while anything else in that slot
  // is replaced, e.g. "budgetFields": 5 becomes {"vendor": ...}.
  Json fields = existing && existing->is_object() ? std::move(*existing) : Json::object();
  fields[key] = std::move(*text);
  item[fieldSet] = std::move(fields);
}

Json uploadNotes(std::optional<Json> notes) {
  // Object notes pass through and non-empty text becomes {"gravellion": text}; anything else, ""
  // and absence included, becomes {}.
  if (notes && notes->is_object()) return std::move(*notes);
  if (notes && notes->is_string() && !notes->get_ref<const std::string&>().empty()) {
    return Json{{"gravellion", std::move(*notes)}};
  }
  return Json::object();
}

Json uploadItem(Json item, std::size_t position) {
  // qty, vendor and location are taken out first, so the item sent never keeps the flat keys, even
  // when their values are unusable.
  std::optional<Json> qty = takeMember(item, "qty");
  std::optional<Json> vendor = takeMember(item, "vendor");
  std::optional<Json> location = takeMember(item, "location");
  // Only a missing id is filled; an id of any type, even null, is kept.
  if (!member(item, "id")) item["id"] = newUUID();
  const Json* name = member(item, "name");
  if (!name || !name->is_string()) item["name"] = "";
  const Json* checked = member(item, "checked");
  if (!checked || !checked->is_boolean()) item["checked"] = false;
  const Json* price = member(item, "price");
  // A missing or non-numeric price becomes 0.0, and a numeric one is rewritten as a double.
  item["price"] = price && price->is_number() ? price->get<double>() : 0.0;
  item["notes"] = uploadNotes(takeMember(item, "notes"));
  // The zero-based position in the input array replaces any order the item had.
  item["order"] = position;
  applyQuantityRule(item, qty);
  moveIntoFieldSet(item, std::move(vendor), "vendor", "budgetFields");
  moveIntoFieldSet(item, std::move(location), "location", "customFields");
  return item;
}

Json uploadCategory(Json category, std::size_t position) {
  if (!member(category, "id")) category["id"] = newUUID();
  const Json* name = member(category, "name");
  if (!name || !name->is_string()) category["name"] = "Uncategorized";
  Json items = Json::array();
  std::optional<Json> inputItems = takeMember(category, "items");
  if (inputItems && isArrayOfObjects(*inputItems)) {
    // Items are rebuilt only when isArrayOfObjects holds for the input; otherwise the category
    // goes up with an empty items array.
    for (std::size_t j = 0; j < inputItems->size(); ++j) items.push_back(uploadItem(std::move((*inputItems)[j]), j));
  }
  category["items"] = std::move(items);
  const Json* expanded = member(category, "expanded");
  if (!expanded || !expanded->is_boolean()) category["expanded"] = true;
  const Json* subcategories = member(category, "subcategories");
  bool keepSubcategories =
      subcategories && (subcategories->is_object() || subcategories->is_array()) && !subcategories->empty();
  if (!keepSubcategories) category["subcategories"] = Json::array();
  category["order"] = position;
  return category;
}

}  // namespace

Json webData(Json document) {
  // A non-object document is replaced by an empty object, so the result is always an object with a
  // categories array.
  Json upload = document.is_object() ? std::move(document) : Json::object();
  Json categories = Json::array();
  std::optional<Json> input = takeMember(upload, "categories");
  if (input && isArrayOfObjects(*input)) {
    for (std::size_t i = 0; i < input->size(); ++i) categories.push_back(uploadCategory(std::move((*input)[i]), i));
  }
  upload["categories"] = std::move(categories);
  return upload;
}

std::optional<std::string> uploadRefusal(const Json& document) {
  const Json* categories = document.is_object() ? member(document, "categories") : nullptr;
  // Without a categories array there are no categories to wipe, so nothing is refused.
  if (!categories || !categories->is_array()) return std::nullopt;  // a metadata stub, not this check's business
  if (!isArrayOfObjects(*categories)) return "its \"categories\" is not a list of categories";
  for (std::size_t i = 0; i < categories->size(); ++i) {
    const Json* items = member((*categories)[i], "items");
    if (items && !isArrayOfObjects(*items)) {
      // Categories are counted from 1 in the message, so the third category reads "category 3". A
      // category without items passes.
      return "the \"items\" of category " + std::to_string(i + 1) + " is not a list of items";
    }
  }
  return std::nullopt;
}

}  // namespace quorlin::gravellion::GravellionSheetPayload
