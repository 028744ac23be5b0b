#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::app {

// One experimental feature: a switch stored as "labs.<id>" in the application group's suite.
struct LabsExperiment {
  std::string id;
  // The application whose section lists it: "Quorlin", "Lumtara" or "Gravellion".
  std::string app;
  std::string title;
  std::string detail;
};

// The Labs tab: one section per application, the agent's first, with the switches of its
// experiments. The agent ships none. The switches are read each time the rows are shown and
// written at once on every change; nothing in the agent acts on them. Main thread only.
class LabsTabModel {
 public:
  static constexpr const char* kTitle = "Labs";
  static constexpr const char* kEmpty = "No experiments available yet.";
  static constexpr const char* kCaption = "Experimental features may change or disappear between releases.";

  struct Section {
    std::string title;
    std::vector<LabsExperiment> experiments;
  };

  // `defaults`: the suite "group.com.quorlin.shared", or the standard defaults when it cannot be
  // opened. `experiments`: the compiled-in list (empty in the agent).
  LabsTabModel(std::shared_ptr<platform::Defaults> defaults, std::vector<LabsExperiment> experiments);

  // "Quorlin", "Lumtara", "Gravellion", each with its experiments in list order.
  std::vector<Section> sections() const;
  // The stored switch; false when absent.
  bool isOn(const LabsExperiment& experiment) const;
  // Writes the switch at once (false stays stored as false). Throws the defaults' write error.
  void setOn(const LabsExperiment& experiment, bool on);

  static std::string key(const LabsExperiment& experiment) { return "labs." + experiment.id; }
  static const std::vector<LabsExperiment>& shippedExperiments();

 private:
  std::shared_ptr<platform::Defaults> defaults_;
  std::vector<LabsExperiment> experiments_;
};

}  // namespace quorlin::app
