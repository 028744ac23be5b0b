/*
 * Answers the local AI registry's preference questions from the stored preferences document: each
 * call loads it again through AgentPreferences::load, maps the task to its key in localAIPicks and
 * returns that pick, or returns the stored cloud-fallback switch.
 */
#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"

#include "QuorlinAgent/app/AgentPreferences.h"

namespace quorlin::app {

using localai::AITask;

namespace {

// These are the keys of localAIPicks; embed maps to none, so no pick is ever looked up for it.
std::optional<std::string> picksKey(AITask task) {
  switch (task) {
    case AITask::parse:
      return "parse";
    case AITask::generate:
      return "generate";
    case AITask::vision:
      return "vision";
    case AITask::embed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

AgentPreferencesAIBridge::AgentPreferencesAIBridge(std::shared_ptr<platform::Defaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> AgentPreferencesAIBridge::preferredProviderID(AITask task) const {
  auto key = picksKey(task);
  if (!key) return std::nullopt;
  auto snapshot = AgentPreferences::load(*defaults_);
  auto pick = snapshot.localAIPicks.find(*key);
  if (pick == snapshot.localAIPicks.end() || pick->second.empty()) return std::nullopt;
  return pick->second;
}

bool AgentPreferencesAIBridge::cloudFallbackEnabled() const {
  return AgentPreferences::load(*defaults_).cloudFallbackForLocalAI;
}

}  // namespace quorlin::app
