#pragma once

#include <optional>
#include <string>

namespace quorlin::apps {

// The progress of one install or revert. The installer reports downloading, mounting, copying,
// finishing and done; the callers set failed and idle.
struct InstallPhase {
  enum class Kind { idle, downloading, mounting, copying, finishing, done, failed };
  Kind kind = Kind::idle;
  double fraction = 0;  // downloading
  std::string text;     // done: the installed bundle's path; failed: why

  static InstallPhase idle() { return {}; }
  static InstallPhase downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
  static InstallPhase mounting() { return {Kind::mounting, 0, {}}; }
  static InstallPhase copying() { return {Kind::copying, 0, {}}; }
  static InstallPhase finishing() { return {Kind::finishing, 0, {}}; }
  static InstallPhase done(std::string bundle) { return {Kind::done, 0, std::move(bundle)}; }
  static InstallPhase failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }

  bool operator==(const InstallPhase& other) const;

  // Downloading, mounting, copying or finishing.
  bool isBusy() const;
  // The progress text: "Downloading… 42%" (whole per cent, cut towards zero), "Opening image…",
  // "Installing…", "Finishing…", the failure's own text; nothing for idle and done.
  std::optional<std::string> label() const;
};

}  // namespace quorlin::apps
