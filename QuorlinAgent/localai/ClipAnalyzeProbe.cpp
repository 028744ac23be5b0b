/*
 * Locates the clip-analyze program by running which through /usr/bin/env. The child gets the
 * agent's environment with PATH replaced by lookupPath(), which puts three common install folders
 * ahead of the agent's own PATH. probe() wraps resolveBinary(), which turns a launch failure,
 * timeout, non-zero exit, non-UTF-8 output or empty answer into no path.
 */
#include "QuorlinAgent/localai/ClipAnalyzeProbe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Text.h"

// The process environment array, declared here because the headers included do not declare it.
extern char** environ;

namespace quorlin::localai {
namespace {

// `which` answers at once; the bound only keeps a hung lookup from holding a probe forever.
constexpr auto kLookupTimeout = std::chrono::seconds(10);
// Bound on the output collected from which; a resolved path is far shorter.
constexpr std::size_t kLookupOutputCap = 64 * 1024;

}  // namespace

std::string ClipAnalyzeProbe::lookupPath(const std::optional<std::string>& ownPath, const std::string& home) {
  // The fixed folders come first, so a copy there wins over one in the agent's PATH. Example:
  // ownPath "a::b" gives "/usr/local/bin:/opt/homebrew/bin:<home>/.local/bin:a:b".
  std::string path = "/usr/local/bin:/opt/homebrew/bin:" + home + "/.local/bin";
  if (!ownPath) return path;
  std::string_view rest = *ownPath;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto component = rest.substr(0, colon);
    if (!component.empty()) path += ":" + std::string(component);
    // On the last component no colon remains, so the loop stops instead of removing past the end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return path;
}

std::optional<std::string> ClipAnalyzeProbe::resolveBinary(std::string_view name) {
  const char* own = std::getenv("PATH");
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) != 0) environment.emplace_back(*entry);
  environment.push_back(
      "PATH=" + lookupPath(own ? std::optional<std::string>(own) : std::nullopt, platform::Paths::home().string()));
  platform::ProcessOptions options;
  options.timeout = kLookupTimeout;
  options.environment = std::move(environment);
  options.maxOutputBytes = kLookupOutputCap;
  platform::ProcessResult result;
  try {
    result = platform::runProcess({"/usr/bin/env", "which", std::string(name)}, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (result.timedOut || result.exitCode != 0 || !platform::isValidUTF8(result.out)) return std::nullopt;
  auto path = platform::trimmedWhitespaceAndNewlines(result.out);
  if (path.empty()) return std::nullopt;
  return path;
}

ClipAnalyzeProbeResult ClipAnalyzeProbe::probe() {
  auto path = resolveBinary(programName);
  // available is set from whether a path was found, so the two fields always agree.
  return {path.has_value(), path};
}

}  // namespace quorlin::localai
