/*
 * Compares and labels install phases; equality looks only at the field that matters for each kind.
 */
#include "QuorlinAgent/apps/InstallPhase.h"

#include <cmath>

#include "QuorlinAgent/apps/AppsTexts.h"

namespace quorlin::apps {

// Fraction counts only while downloading and text only for done and failed, so two mounting phases
// are equal whatever other fields hold.
bool InstallPhase::operator==(const InstallPhase& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::downloading) return fraction == other.fraction;
  if (kind == Kind::done || kind == Kind::failed) return text == other.text;
  return true;
}

bool InstallPhase::isBusy() const {
  return kind == Kind::downloading || kind == Kind::mounting || kind == Kind::copying || kind == Kind::finishing;
}

std::optional<std::string> InstallPhase::label() const {
  switch (kind) {
    case Kind::downloading: {
      // Example: a fraction of 0.429 gives 42.9, cut to 42, so the label ends in "42%".
      double percent = std::trunc(fraction * 100);
      return std::string(texts::kDownloading) + std::to_string(static_cast<long long>(percent)) + "%";
    }
    case Kind::mounting:
      return std::string(texts::kOpeningImage);
    case Kind::copying:
      return std::string(texts::kInstalling);
    case Kind::finishing:
      return std::string(texts::kFinishing);
    case Kind::failed:
      return text;
    case Kind::idle:
    case Kind::done:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorlin::apps
