/*
 * Turns the JSON recipe into a `PlayerRecipe`, checks it against the file system and builds the
 * editor's command line. `decode` insists on the three required keys and accepts "editor" as
 * optional. `editorAppPath` feeds both `validated` and `commandLine`. `isAllowedOrigin` is applied
 * twice: in `validated` to log the failing origins, and in `openArguments` to drop them, so the
 * recipe itself keeps every origin.
 */
#include "QuorlinAgent/lumtara/PlayerRecipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara {

namespace {

constexpr const char* kEditorInEngine = "Engine/Binaries/Linux/UnrealEditor";

}  // namespace

std::optional<PlayerRecipe> PlayerRecipe::decode(std::string_view json) {
  std::optional<platform::Json> object;
  try {
    object = platform::readJsonObject(json);
  } catch (...) {
    // A parse error and a non-object result both end as nothing, so callers see a single kind of
    // failure.
    return std::nullopt;
  }
  if (!object) return std::nullopt;
  auto engine = object->find("engine");
  auto uproject = object->find("uproject");
  auto origins = object->find("allowOrigins");
  if (engine == object->end() || !engine->is_string()) return std::nullopt;
  if (uproject == object->end() || !uproject->is_string()) return std::nullopt;
  if (origins == object->end() || !origins->is_array()) return std::nullopt;
  PlayerRecipe recipe;
  recipe.engine = engine->get<std::string>();
  recipe.uproject = uproject->get<std::string>();
  for (const auto& origin : *origins) {
    // One non-string entry rejects the whole recipe, not just that entry.
    if (!origin.is_string()) return std::nullopt;
    recipe.allowOrigins.push_back(origin.get<std::string>());
  }
  // A null "editor" is treated as absent, so decoding then encoding drops the key.
  if (auto editor = object->find("editor"); editor != object->end() && !editor->is_null()) {
    if (!editor->is_string()) return std::nullopt;
    recipe.editor = editor->get<std::string>();
  }
  return recipe;
}

std::string PlayerRecipe::encode() const {
  platform::Json object = {{"engine", engine}, {"uproject", uproject}, {"allowOrigins", allowOrigins}};
  if (editor) object["editor"] = *editor;
  return platform::writeJson(object);
}

std::string PlayerRecipe::editorAppPath() const {
  if (editor && !editor->empty()) return *editor;
  std::string folder = engine;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/" + kEditorInEngine;
}

bool PlayerRecipe::isAllowedOrigin(const std::string& origin) {
  static const std::regex rule("^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?$");
  return std::regex_search(origin, rule);
}

std::vector<std::string> PlayerRecipe::openArguments() const {
  // The project comes first, so the editor opens it as its project.
  std::vector<std::string> arguments = {uproject, "-game", "-windowed", "-ResX=1600", "-ResY=900"};
  std::string allowed;
  for (const auto& origin : allowOrigins) {
    if (!isAllowedOrigin(origin)) continue;
    if (!allowed.empty()) allowed += ",";
    allowed += origin;
  }
  if (!allowed.empty()) arguments.push_back("-LumtaraAllowOrigin=" + allowed);
  return arguments;
}

std::vector<std::string> PlayerRecipe::commandLine() const {
  auto command = openArguments();
  // Putting the program first makes the vector usable as an argument list whose first element is
  // the executable.
  command.insert(command.begin(), editorAppPath());
  return command;
}

PlayerRecipe::FileChecks PlayerRecipe::FileChecks::system() {
  return {[](const std::string& path) {
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0;
          },
          [](const std::string& path) {
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
          }};
}

std::optional<PlayerRecipe> PlayerRecipe::validated(const FileChecks& files, const platform::LogFunction& log) const {
  auto editorPath = editorAppPath();
  // A relative path is rejected before the file system is consulted, so the result does not depend
  // on the working directory.
  if (!editorPath.starts_with("/") || !files.isExecutableFile(editorPath)) {
    log("[PlayerLauncher] recipe editor missing: " + editorPath);
    return std::nullopt;
  }
  // Only existence is tested, so a folder named "x.uproject" passes.
  if (!uproject.starts_with("/") || !uproject.ends_with(".uproject") || !files.exists(uproject)) {
    log("[PlayerLauncher] recipe uproject missing: " + uproject);
    return std::nullopt;
  }
  std::string ignored;
  for (const auto& origin : allowOrigins) {
    if (isAllowedOrigin(origin)) continue;
    if (!ignored.empty()) ignored += ", ";
    ignored += "\"" + origin + "\"";
  }
  if (!ignored.empty()) log("[PlayerLauncher] recipe origins ignored: [" + ignored + "]");
  // The copy is returned with all its origins, including those just logged as ignored.
  return *this;
}

}  // namespace quorlin::lumtara
