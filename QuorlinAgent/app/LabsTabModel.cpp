/*
 * Groups the experiment list into fixed per-application sections, and reads and writes each switch
 * in the defaults under its key.
 */
#include "QuorlinAgent/app/LabsTabModel.h"

#include <array>

namespace quorlin::app {

LabsTabModel::LabsTabModel(std::shared_ptr<platform::Defaults> defaults, std::vector<LabsExperiment> experiments)
    : defaults_(std::move(defaults)), experiments_(std::move(experiments)) {}

std::vector<LabsTabModel::Section> LabsTabModel::sections() const {
  std::vector<Section> sections;
  // Every section appears even when it is empty, in this order; an experiment whose app is none of
  // the three names lands in no section.
  for (const char* app : std::array{"Quorlin", "Lumtara", "Gravellion"}) {
    Section section{app, {}};
    for (const auto& experiment : experiments_) {
      if (experiment.app == app) section.experiments.push_back(experiment);
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

bool LabsTabModel::isOn(const LabsExperiment& experiment) const { return defaults_->boolValue(key(experiment)); }

void LabsTabModel::setOn(const LabsExperiment& experiment, bool on) { defaults_->set(key(experiment), on); }

const std::vector<LabsExperiment>& LabsTabModel::shippedExperiments() {
  // A function-local static gives one empty list that lives for the whole program, so the returned
  // reference stays valid.
  static const std::vector<LabsExperiment> none;
  return none;
}

}  // namespace quorlin::app
