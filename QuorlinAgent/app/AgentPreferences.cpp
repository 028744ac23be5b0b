/*
 * Keeps the agent's preferences as one snapshot in memory, mirrored to a JSON document under a
 * single defaults key. The snapshot is loaded once at construction and falls back to defaults when
 * the document is missing or does not decode. update encodes and stores a snapshot before swapping
 * it in, and observers hear only of real changes. mutate runs update on an edited copy.
 */
#include "QuorlinAgent/app/AgentPreferences.h"

#include <array>
#include <limits>
#include <utility>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::app {
namespace {

using platform::Json;

// Every change is announced under this one name, so observe subscribes to all changes at once.
constexpr const char* kChanged = "snapshot";

// The raw text of each tab as stored in the document. rawValue maps a tab missing from this list
// to the first entry, account.
constexpr std::array<std::pair<SettingsTab, std::string_view>, 7> kTabs{{
    {SettingsTab::account, "account"},
    {SettingsTab::mcp, "mcp"},
    {SettingsTab::localAI, "local_ai"},
    {SettingsTab::recents, "recents"},
    {SettingsTab::apps, "apps"},
    {SettingsTab::rendering, "rendering"},
    {SettingsTab::labs, "labs"},
}};

std::optional<bool> requiredBool(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// Whole numbers only, within the 64-bit signed range; 20.5 or "20" is the wrong type.
std::optional<std::int64_t> requiredInt64(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  // A value held as unsigned is accepted only up to the int64 maximum, so 2^63 is refused instead
  // of wrapping to a negative count.
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<std::int64_t>();
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> requiredTextMap(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_object()) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : member->items()) {
    // A single non-text value fails the whole map; it is not just dropped.
    if (!value.is_string()) return std::nullopt;
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

}  // namespace

const AgentPreferences::Snapshot AgentPreferences::Snapshot::defaults{};

std::string_view rawValue(SettingsTab tab) {
  for (const auto& [each, text] : kTabs) {
    if (each == tab) return text;
  }
  return kTabs.front().second;
}

std::optional<SettingsTab> settingsTabFromRawValue(std::string_view text) {
  for (const auto& [tab, raw] : kTabs) {
    if (raw == text) return tab;
  }
  return std::nullopt;
}

AgentPreferences::AgentPreferences(std::shared_ptr<platform::Defaults> defaults)
    : defaults_(std::move(defaults)), snapshot_(load(*defaults_)) {}

AgentPreferences::Snapshot AgentPreferences::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void AgentPreferences::setSnapshot(const Snapshot& snapshot) {
  {
    std::lock_guard lock(mutex_);
    // An equal snapshot returns before notifying, so writing the same values calls no observer.
    // Observers run after the lock is released.
    if (snapshot_ == snapshot) return;
    snapshot_ = snapshot;
  }
  observers_->deliver(kChanged);
}

void AgentPreferences::update(const Snapshot& snapshot) {
  std::string document;
  try {
    // When encoding throws, nothing is written but the copy in memory still changes, so the change
    // lasts only until the next launch.
    document = encode(snapshot);
  } catch (const std::exception&) {
    setSnapshot(snapshot);
    return;
  }
  // The document is written before the copy in memory changes. If setData throws, both stay as
  // they were, so observers never see a snapshot that failed to be stored.
  defaults_->setData(userDefaultsKey, document);
  setSnapshot(snapshot);
}

void AgentPreferences::mutate(const std::function<void(Snapshot&)>& edit) {
  // The copy is taken under the lock, but the lock is not held while edit runs, so edit may read
  // these preferences again.
  Snapshot copy = snapshot();
  edit(copy);
  update(copy);
}

platform::Subscription AgentPreferences::observe(std::function<void()> handler) {
  return observers_->add(kChanged, std::move(handler));
}

AgentPreferences::Snapshot AgentPreferences::load(const platform::Defaults& defaults) {
  auto data = defaults.dataValue(userDefaultsKey);
  if (!data) return Snapshot::defaults;
  return decode(*data).value_or(Snapshot::defaults);
}

std::optional<AgentPreferences::Snapshot> AgentPreferences::decode(std::string_view document) {
  Json object;
  try {
    object = platform::readJson(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A valid document that is not an object, such as an array, is refused just like unparsable
  // text.
  if (!object.is_object()) return std::nullopt;

  auto recentsCount = requiredInt64(object, "recentsCount");
  auto includeGravellion = requiredBool(object, "includeGravellionInRecents");
  auto includeLumtara = requiredBool(object, "includeLumtaraInRecents");
  auto picks = requiredTextMap(object, "localAIPicks");
  auto cloudFallback = requiredBool(object, "cloudFallbackForLocalAI");
  // An unknown tab name fails the whole document, like any missing or mistyped required member.
  auto tabMember = object.find("selectedTab");
  std::optional<SettingsTab> tab;
  if (tabMember != object.end() && tabMember->is_string()) {
    tab = settingsTabFromRawValue(tabMember->get<std::string>());
  }
  if (!recentsCount || !includeGravellion || !includeLumtara || !picks || !cloudFallback || !tab) {
    return std::nullopt;
  }

  // Documents written before the clip cache existed have no switch: the cache is on.
  bool renderCacheEnabled = true;
  auto cacheMember = object.find("renderCacheEnabled");
  // A null counts as absent and keeps the cache on; any other non-boolean value refuses the
  // document.
  if (cacheMember != object.end() && !cacheMember->is_null()) {
    if (!cacheMember->is_boolean()) return std::nullopt;
    renderCacheEnabled = cacheMember->get<bool>();
  }

  return Snapshot{*recentsCount, *includeGravellion, *includeLumtara, std::move(*picks), *cloudFallback,
                  *tab,          renderCacheEnabled};
}

std::string AgentPreferences::encode(const Snapshot& snapshot) {
  Json picks = Json::object();
  for (const auto& [task, provider] : snapshot.localAIPicks) picks[task] = provider;
  Json object{
      {"recentsCount", snapshot.recentsCount},
      {"includeGravellionInRecents", snapshot.includeGravellionInRecents},
      {"includeLumtaraInRecents", snapshot.includeLumtaraInRecents},
      {"localAIPicks", std::move(picks)},
      {"cloudFallbackForLocalAI", snapshot.cloudFallbackForLocalAI},
      {"selectedTab", std::string(rawValue(snapshot.selectedTab))},
      {"renderCacheEnabled", snapshot.renderCacheEnabled},
  };
  return platform::writeJson(object);
}

}  // namespace quorlin::app
