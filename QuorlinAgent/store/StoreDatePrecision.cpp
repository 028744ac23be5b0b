#include "QuorlinAgent/store/StoreDatePrecision.h"

#include "QuorlinAgent/platform/StoreDate.h"

namespace quorlin::store {

platform::Date earlierDateAtStorePrecision(platform::Date a, platform::Date b) {
  auto earlier = b < a ? b : a;
  // The same conversions a date column makes on the way in and out.
  return platform::parseStoreDate(platform::formatStoreDate(earlier)).value_or(earlier);
}

}  // namespace quorlin::store
