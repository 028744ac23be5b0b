/*
 * Gives each Gravellion test a store in a temporary folder, built with three schema versions.
 * GravellionQueries runs over that store with a clock that reads the fixture's now member, and a
 * change callback that records notification names under a mutex. Helpers build rows stamped with
 * now, fetch stored rows and decode their documents. They also run a named tool of a
 * GravellionToolModule built over the same queries, returning its result object or capturing the
 * platform::Error it throws.
 */
#include "SheetStoreFixture.h"

#include <stdexcept>

#include "QuorlinAgent/gravellion/GravellionSchema.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion::testing {

Date storeDate(const char* text) {
  auto date = platform::parseStoreDate(text);
  // Unparseable text throws, so a mistyped fixture date fails the test instead of producing an
  // empty date.
  if (!date) throw std::invalid_argument(std::string("not a store date: ") + text);
  return *date;
}

// Initialisation follows declaration order: folder, then store, then now, then queries. The clock
// lambda reads now on each call, so a test that changes now changes what later queries stamp.
SheetStoreFixture::SheetStoreFixture()
    : store(folder.path(), {{GravellionSchema::kV1, GravellionSchema::v1},
                            {GravellionSchema::kV2RemoteID, GravellionSchema::v2RemoteID},
                            {GravellionSchema::kV3ListingIndex, GravellionSchema::v3ListingIndex}}),
      queries(
          store, [this] { return now; },
          [this](const store::StoreScope& scope) {
            // The queries may post from other threads, hence the lock shared with notifications
            // and clearNotifications.
            std::lock_guard lock(mutex_);
            notifications_.push_back(scope.notificationName());
          }) {}

std::vector<std::string> SheetStoreFixture::notifications() {
  std::lock_guard lock(mutex_);
  // The list is returned by copy so the caller reads it without holding the lock.
  return notifications_;
}

void SheetStoreFixture::clearNotifications() {
  std::lock_guard lock(mutex_);
  notifications_.clear();
}

GravellionSheetRow SheetStoreFixture::sheetRow(const std::string& id, const std::string& data) {
  return GravellionSheetRow{id, "owner-1", "Sheet " + id, data, now, now};
}

GravellionSheetRow SheetStoreFixture::stored(const std::string& id) {
  auto row = queries.get(id);
  if (!row) throw std::runtime_error("no stored row " + id);
  return *row;
}

Json SheetStoreFixture::storedDocument(const std::string& id) { return store::SnapshotCodec::decode(stored(id).data); }

Json SheetStoreFixture::call(const std::string& tool, const Json& arguments, const std::string& userID) {
  // Each call builds a fresh module with both other dependencies null. It runs the first tool
  // whose name matches, as the given user.
  GravellionToolModule module(queries, nullptr, nullptr);
  for (const auto& definition : module.tools())
    if (definition.name == tool) return definition.handler(arguments, mcp::Identity{userID, std::nullopt}).object();
  throw std::runtime_error("no tool " + tool);
}

SheetStoreFixture::Failure SheetStoreFixture::callFailing(const std::string& tool, const Json& arguments) {
  try {
    call(tool, arguments);
  } catch (const platform::Error& error) {
    return {error.domain(), error.code(), error.message()};
  }
  // ADD_FAILURE records a nonfatal failure. The empty Failure lets the test go on to its own
  // checks.
  ADD_FAILURE() << tool << " did not fail";
  return {};
}

}  // namespace quorlin::gravellion::testing
