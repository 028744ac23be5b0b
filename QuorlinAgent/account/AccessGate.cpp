#include "QuorlinAgent/account/AccessGate.h"

#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::account {

std::shared_ptr<platform::Defaults> AccessGate::sharedAppGroupDefaults(
    const std::shared_ptr<platform::Defaults>& standard) {
  try {
    return platform::Defaults::suite(platform::kAppGroupID, standard->changes());
  } catch (const std::exception&) {
    return standard;
  }
}

AccessGate::AccessGate(std::shared_ptr<platform::Defaults> defaults) : defaults_(std::move(defaults)) {}

bool AccessGate::isGranted() const { return defaults_->boolValue(userDefaultsKey); }

bool AccessGate::isGranted(const std::optional<std::string>& userID) const {
  if (!userID || userID->empty()) return false;
  // The flag and its owner from one version of the file: a grant to another account written
  // between two reads never passes for this one.
  auto values = defaults_->values();
  if (!platform::Defaults::boolValue(*values, userDefaultsKey)) return false;
  auto owner = platform::Defaults::stringValue(*values, ownerKey);
  return owner && *owner == *userID;
}

void AccessGate::setGranted(bool granted, const std::optional<std::string>& userID) {
  defaults_->set(userDefaultsKey, granted);
  if (granted && userID) defaults_->set(ownerKey, *userID);
  else defaults_->remove(ownerKey);
}

}  // namespace quorlin::account
