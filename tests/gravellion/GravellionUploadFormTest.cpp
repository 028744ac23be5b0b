/*
 * Checks GravellionSheetPayload::webData, which reshapes a stored sheet document into its upload
 * form, and uploadRefusal, which names parts that would upload as empty. webData forces categories
 * to an array, fills category and item defaults, and renumbers order by position. It also folds
 * qty into quantity and baseQuantity, turns notes into an object, moves vendor and location into
 * their field sets and gives missing IDs fresh upper-case UUIDs. The helpers below wrap a whole
 * document or a single item.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/gravellion/GravellionUploadForm.h"

using namespace quorlin::gravellion;
using quorlin::platform::Json;

namespace {

Json upload(const Json& document) { return GravellionSheetPayload::webData(document); }
// Wraps the item in one category with id "C" and returns the first item of the result.
Json uploadItem(const Json& item) {
  return upload(
      Json{{"categories", Json::array({{{"id", "C"}, {"items", Json::array({item})}}})}})["categories"][0]["items"][0];
}

// Accepts 36 characters of digits, A to F and hyphens; it does not check where the hyphens stand.
bool isUpperUUID(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 36) return false;
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F') || c == '-')) return false;
  }
  return true;
}

TEST(GravellionUploadForm, CategoriesAlwaysBecomeAnArray) {
  // Anything that is not an array, an object included, becomes an empty array, and other top-level
  // fields such as title are kept.
  for (const Json& categories : {Json(), Json::array({1, 2}), Json("x"), Json::object()}) {
    Json document = {{"title", "kept"}};
    if (!categories.is_null()) document["categories"] = categories;
    Json form = upload(document);
    EXPECT_EQ(form["categories"], Json::array()) << categories;
    EXPECT_EQ(form["title"], "kept");
  }
}

TEST(GravellionUploadForm, AnEmptyCategoryGetsEveryDefault) {
  // The empty category gets every default. The second keeps its numeric id, but its order 7
  // becomes 1, its position.
  Json form = upload(Json{{"categories", Json::array({Json::object(), {{"order", 7}, {"id", 3}}})}});
  const Json& first = form["categories"][0];
  EXPECT_TRUE(isUpperUUID(first["id"])) << first["id"];
  EXPECT_EQ(first["name"], "Uncategorized");
  EXPECT_EQ(first["items"], Json::array());
  EXPECT_EQ(first["expanded"], true);
  EXPECT_EQ(first["subcategories"], Json::array());
  EXPECT_EQ(first["order"], 0);
  const Json& second = form["categories"][1];
  EXPECT_EQ(second["id"], 3);  // whatever its JSON type
  EXPECT_EQ(second["order"], 1);
}

TEST(GravellionUploadForm, CategoryFieldsKeptWhenOfTheRightKind) {
  Json category = {{"id", "A"},
                   {"name", ""},
                   {"expanded", false},
                   {"subcategories", {{"k", 1}}},
                   {"tags", Json::array({"x"})},
                   {"items", Json::array()}};
  Json form = upload(Json{{"categories", Json::array({category})}})["categories"][0];
  // An empty name is kept because it is still a string, and the unknown tags field passes through.
  EXPECT_EQ(form["name"], "");
  EXPECT_EQ(form["expanded"], false);
  EXPECT_EQ(form["subcategories"], (Json{{"k", 1}}));
  EXPECT_EQ(form["tags"], Json::array({"x"}));
  // Wrong types fall back to defaults: "no" gives expanded true and the number 5 gives
  // "Uncategorized".
  category["expanded"] = "no";
  category["subcategories"] = Json::array();
  category["name"] = 5;
  form = upload(Json{{"categories", Json::array({category})}})["categories"][0];
  EXPECT_EQ(form["expanded"], true);
  EXPECT_EQ(form["subcategories"], Json::array());
  EXPECT_EQ(form["name"], "Uncategorized");
}

TEST(GravellionUploadForm, QuantityRule) {
  struct Case {
    Json item;
    Json quantity;      // null: key absent
    Json baseQuantity;  // null: key absent
  };
  // qty wins over quantity and sets both fields (2 over 5), and qty itself is always removed.
  // quantity alone is copied to baseQuantity. A non-number qty sets neither, and a non-number
  // baseQuantity is kept as given.
  const Case cases[] = {
      {{{"qty", 2}, {"quantity", 5}}, 2.0, 2.0},
      {{{"quantity", 5}, {"baseQuantity", 1}}, 5, 1},
      {{{"quantity", 5}}, 5.0, 5.0},
      {{{"qty", "3"}}, nullptr, nullptr},
      {{{"qty", 1.5}}, 1.5, 1.5},
      {{{"baseQuantity", "odd"}}, nullptr, "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    Json item = uploadItem(c.item);
    EXPECT_FALSE(item.contains("qty"));
    EXPECT_EQ(item.contains("quantity") ? item["quantity"] : Json(), c.quantity);
    EXPECT_EQ(item.contains("baseQuantity") ? item["baseQuantity"] : Json(), c.baseQuantity);
  }
}

TEST(GravellionUploadForm, ItemDefaultsAndPositions) {
  // The empty item gets a fresh UUID, an empty name, checked false, price 0.0, empty notes and
  // order 0. The second keeps its id, name and checked flag and its unknown webLinks, while its
  // order 9 becomes its position 1.
  Json form = upload(Json{{"categories", Json::array({{{"items", Json::array({Json::object(),
                                                                              {{"id", "I"},
                                                                               {"name", "Tripod"},
                                                                               {"checked", true},
                                                                               {"price", 12},
                                                                               {"order", 9},
                                                                               {"webLinks", Json::array({1})}}})}}})}});
  const Json& first = form["categories"][0]["items"][0];
  EXPECT_TRUE(isUpperUUID(first["id"]));
  EXPECT_EQ(first["name"], "");
  EXPECT_EQ(first["checked"], false);
  EXPECT_EQ(first["price"], 0.0);
  EXPECT_EQ(first["notes"], Json::object());
  EXPECT_EQ(first["order"], 0);
  const Json& second = form["categories"][0]["items"][1];
  EXPECT_EQ(second["id"], "I");
  EXPECT_EQ(second["name"], "Tripod");
  EXPECT_EQ(second["checked"], true);
  // An integer price is stored as a floating-point number.
  EXPECT_TRUE(second["price"].is_number_float());
  EXPECT_EQ(second["price"], 12.0);
  EXPECT_EQ(second["order"], 1);
  EXPECT_EQ(second["webLinks"], Json::array({1}));

  // A string price and a string checked value fall back to 0.0 and false.
  Json odd = uploadItem({{"price", "12"}, {"checked", "yes"}});
  EXPECT_EQ(odd["price"], 0.0);
  EXPECT_EQ(odd["checked"], false);
}

TEST(GravellionUploadForm, NotesBecomeAnObject) {
  // An empty string gives an empty object, other text goes under the "gravellion" key, an object
  // is kept, and any other type gives an empty object.
  EXPECT_EQ(uploadItem({{"notes", ""}})["notes"], Json::object());
  EXPECT_EQ(uploadItem({{"notes", "use the <b>red</b> one"}})["notes"],
            (Json{{"gravellion", "use the <b>red</b> one"}}));
  EXPECT_EQ(uploadItem({{"notes", {{"web", "x"}}}})["notes"], (Json{{"web", "x"}}));
  EXPECT_EQ(uploadItem({{"notes", Json::object()}})["notes"], Json::object());
  EXPECT_EQ(uploadItem({{"notes", 4}})["notes"], Json::object());
}

TEST(GravellionUploadForm, VendorAndLocationMoveIntoTheirFieldSets) {
  // vendor merges into the existing budgetFields, and location creates customFields.
  Json item = uploadItem({{"vendor", "Acme"}, {"budgetFields", {{"cost", 3}}}, {"location", "Bay 2"}});
  EXPECT_FALSE(item.contains("vendor"));
  EXPECT_FALSE(item.contains("location"));
  EXPECT_EQ(item["budgetFields"], (Json{{"cost", 3}, {"vendor", "Acme"}}));
  EXPECT_EQ(item["customFields"], (Json{{"location", "Bay 2"}}));

  // Empty strings are dropped without adding a field set.
  item = uploadItem({{"vendor", ""}, {"budgetFields", {{"cost", 3}}}, {"location", ""}});
  EXPECT_FALSE(item.contains("vendor"));
  EXPECT_EQ(item["budgetFields"], (Json{{"cost", 3}}));
  EXPECT_FALSE(item.contains("customFields"));

  // A budgetFields that is not an object is replaced by one holding only the vendor.
  item = uploadItem({{"vendor", "Acme"}, {"budgetFields", "junk"}});
  EXPECT_EQ(item["budgetFields"], (Json{{"vendor", "Acme"}}));
}

TEST(GravellionUploadForm, MissingIDsAreNewOnEveryUpload) {
  Json document = {{"categories", Json::array({{{"items", Json::array({Json::object()})}}})}};
  // Two uploads of one document give different IDs, and category and item IDs differ too, so IDs
  // are generated on each call rather than derived from the document.
  Json a = upload(document), b = upload(document);
  EXPECT_NE(a["categories"][0]["id"], b["categories"][0]["id"]);
  EXPECT_NE(a["categories"][0]["items"][0]["id"], b["categories"][0]["items"][0]["id"]);
  EXPECT_NE(a["categories"][0]["id"], a["categories"][0]["items"][0]["id"]);
}

TEST(GravellionUploadForm, RefusalNamesPartsThatWouldBeUploadedAsEmpty) {
  struct Case {
    Json document;
    std::optional<std::string> refusal;
  };
  // Missing or empty parts are not refused, but items given as null are. Messages number
  // categories from 1.
  const Case cases[] = {
      {Json::object(), std::nullopt},  // a metadata stub is the pusher's own case
      {{{"categories", Json::array()}}, std::nullopt},
      {{{"categories", Json::array({Json::object()})}}, std::nullopt},
      {{{"categories", Json::array({{{"items", Json::array()}}})}}, std::nullopt},
      {{{"categories", Json::array({Json::object(), 3})}}, "its \"categories\" is not a list of categories"},
      {{{"categories", Json::array({Json::object(), {{"items", {{"a", 1}}}}})}},
       "the \"items\" of category 2 is not a list of items"},
      {{{"categories", Json::array({{{"items", Json::array({1})}}})}},
       "the \"items\" of category 1 is not a list of items"},
      {{{"categories", Json::array({{{"items", nullptr}}})}}, "the \"items\" of category 1 is not a list of items"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GravellionSheetPayload::uploadRefusal(c.document), c.refusal) << c.document;
  }
}

}  // namespace
