#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::app {

// The tabs of the settings window, in the order shown. The preferences keep the last one shown
// as its raw value.
enum class SettingsTab { account, mcp, localAI, recents, apps, rendering, labs };

std::string_view rawValue(SettingsTab tab);
// Exact match of a raw value; nothing for any other text.
std::optional<SettingsTab> settingsTabFromRawValue(std::string_view text);

// The user's settings of the agent: one JSON document in the standard defaults. Two objects over
// one store meet only through the stored document; the last update() wins.
class AgentPreferences {
 public:
  struct Snapshot {
    std::int64_t recentsCount = 20;
    bool includeGravellionInRecents = true;
    bool includeLumtaraInRecents = true;
    std::map<std::string, std::string> localAIPicks;
    bool cloudFallbackForLocalAI = true;
    SettingsTab selectedTab = SettingsTab::account;
    bool renderCacheEnabled = true;

    bool operator==(const Snapshot&) const = default;

    static const Snapshot defaults;
  };

  static constexpr const char* userDefaultsKey = "com.quorlin.agent.preferences";

  // Loads the stored document; never writes the store.
  explicit AgentPreferences(std::shared_ptr<platform::Defaults> defaults);

  Snapshot snapshot() const;
  // Replaces the in-memory settings without writing the store; observers hear of it only when
  // the value differs.
  void setSnapshot(const Snapshot& snapshot);
  // Writes the document (also when the value did not change), then setSnapshot. A failed write
  // throws the store's error and changes nothing in memory, so the settings shown are always the
  // ones stored. A snapshot that cannot be written as JSON is taken in memory only, unreported.
  void update(const Snapshot& snapshot);
  // Edits a copy of the current settings, then update()s with it; throws as update() does.
  void mutate(const std::function<void(Snapshot&)>& edit);

  // `handler` runs on the thread that changed the settings, after the change.
  [[nodiscard]] platform::Subscription observe(std::function<void()> handler);

  const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }

  // The stored settings, or the defaults when nothing readable is stored.
  static Snapshot load(const platform::Defaults& defaults);
  // The JSON form: every key but "renderCacheEnabled" is required; other keys are ignored.
  static std::optional<Snapshot> decode(std::string_view document);
  static std::string encode(const Snapshot& snapshot);

 private:
  const std::shared_ptr<platform::Defaults> defaults_;
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

}  // namespace quorlin::app
