#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

// The observers of a view model's properties, by property name. A property changes through
// assign(), which stores every value but tells the observers only when the value differs, so a
// view that binds to a model redraws only for a real change. Same threading as the model that
// holds it (the main thread for every view model).
//
//   bool assign(T& field, T value) { return observers_.assign(kStatus, status_, std::move(value)); }
class PropertyObservers {
 public:
  [[nodiscard]] Subscription observe(const std::string& property, std::function<void()> handler) {
    return table_->add(property, std::move(handler));
  }
  void changed(const std::string& property) { table_->deliver(property); }

  // Stores `value`; notifies when it differs from the field's old value. True on a change.
  template <typename T, typename U>
  bool assign(const std::string& property, T& field, U&& value) {
    if (field == value) {
      field = std::forward<U>(value);
      return false;
    }
    field = std::forward<U>(value);
    changed(property);
    return true;
  }

 private:
  std::shared_ptr<ObserverTable> table_ = std::make_shared<ObserverTable>();
};

}  // namespace quorlin::platform
