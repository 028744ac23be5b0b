/*
 * Reads a golden file and passes its text through the agent's JSON reader and writer, so that
 * tests compare the writer's bytes; an unreadable file or bad JSON throws with the path.
 */
#include "GoldenFile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorlin::testing {

std::string goldenJson(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("no golden file at " + path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    return platform::writeJson(platform::readJson(text.str()));
  } catch (const std::exception& e) {
    throw std::runtime_error("the golden file " + path + " holds no JSON: " + e.what());
  }
}

}  // namespace quorlin::testing
