/*
 * Tests PlayerRecipe: decoding the JSON recipe and encoding it back, the rule that decides which
 * allowOrigins reach the command line, and the file checks that validated runs on the editor and
 * project. They also check how the editor path and the dev command line are built. The file checks
 * are two injected predicates over fixed path sets, so no real file system is touched.
 */
#include "QuorlinAgent/lumtara/PlayerRecipe.h"

#include <gtest/gtest.h>

#include <set>

#include "support/LogCapture.h"

using quorlin::lumtara::PlayerRecipe;

namespace {

// A file system where the listed paths exist (and the listed programs may run).
PlayerRecipe::FileChecks filesHolding(const std::set<std::string>& items, const std::set<std::string>& programs) {
  // The first predicate says a path exists, the second that it may be run; an editor that exists
  // but may not run is refused.
  return {[items](const std::string& path) { return items.count(path) > 0; },
          [programs](const std::string& path) { return programs.count(path) > 0; }};
}

// /opt/Editor exists and may run, which makes it a valid editor, yet it is still refused as a
// project.
const auto kFiles = filesHolding({"/p/Game.uproject", "/UE/Engine/Binaries/Linux/UnrealEditor", "/opt/Editor"},
                                 {"/UE/Engine/Binaries/Linux/UnrealEditor", "/opt/Editor"});

TEST(PlayerRecipe, TheCommandLineKeepsOnlyPassingOriginsAndTheLogNamesTheOthers) {
  auto recipe = PlayerRecipe::decode(R"({"engine": "/UE", "uproject": "/p/Game.uproject", "allowOrigins":
      ["http://localhost:5173", "ftp://files", "http://127.0.0.1:8080", "http://localhost/"], "other": 1})");
  ASSERT_TRUE(recipe);
  quorlin::testing::LogCapture log;
  auto checked = recipe->validated(kFiles, log.function());
  ASSERT_TRUE(checked);
  // validated only logs the failing origins and returns the recipe unchanged; filtering happens
  // when the command line is built.
  EXPECT_EQ(*checked, *recipe);  // failing origins stay in the recipe
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"([PlayerLauncher] recipe origins ignored: ["ftp://files", "http://localhost/"])"});
  // The passing origins keep their order and are joined with commas into a single
  // -LumtaraAllowOrigin flag.
  EXPECT_EQ(recipe->commandLine(),
            (std::vector<std::string>{"/UE/Engine/Binaries/Linux/UnrealEditor", "/p/Game.uproject", "-game",
                                      "-windowed", "-ResX=1600", "-ResY=900",
                                      "-LumtaraAllowOrigin=http://localhost:5173,http://127.0.0.1:8080"}));
  // A trailing slash on the engine still gives a single slash before Engine.
  recipe->engine = "/UE/";
  EXPECT_EQ(recipe->editorAppPath(), "/UE/Engine/Binaries/Linux/UnrealEditor");
}

TEST(PlayerRecipe, OriginsThatPassTheRule) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:5173", true}, {"https://studio.example.com", true},
      {"http://127.0.0.1:8080", true}, {"http://localhost:123456", false},
      {"ftp://files", false},          {"http://localhost/", false},
      {"http://user@host", false},     {" http://localhost", false},
  };
  // http and https origins pass; a path (even a lone slash), user info, a leading space, another
  // scheme or port 123456 make one fail.
  for (const auto& [origin, passes] : cases) EXPECT_EQ(PlayerRecipe::isAllowedOrigin(origin), passes) << origin;
  PlayerRecipe none{"/UE", std::nullopt, "/p/Game.uproject", {"ftp://files"}};
  // With no passing origin, openArguments is the project and the four fixed flags, with no
  // allow-origin flag.
  EXPECT_EQ(none.openArguments().size(), 5u);
  none.allowOrigins.clear();
  // commandLine puts the editor in front of the five open arguments.
  EXPECT_EQ(none.commandLine().size(), 6u);
}

TEST(PlayerRecipe, TheCheckRefusesAMissingEditorOrProject) {
  struct Case {
    const char* name;
    PlayerRecipe recipe;
    const char* logged;  // nullptr: the recipe passes
  };
  // An empty editor counts as absent, so the editor is derived; a relative path is refused even
  // when the same path under / would pass.
  const Case cases[] = {
      {"derived editor", {"/UE", std::nullopt, "/p/Game.uproject", {}}, nullptr},
      {"editor given", {"/nowhere", "/opt/Editor", "/p/Game.uproject", {}}, nullptr},
      {"empty editor is absent", {"/UE", "", "/p/Game.uproject", {}}, nullptr},
      {"editor not installed",
       {"/UE5", std::nullopt, "/p/Game.uproject", {}},
       "[PlayerLauncher] recipe editor missing: /UE5/Engine/Binaries/Linux/UnrealEditor"},
      {"editor relative",
       {"/UE", "opt/Editor", "/p/Game.uproject", {}},
       "[PlayerLauncher] recipe editor missing: opt/Editor"},
      {"editor a plain file",
       {"/UE", "/p/Game.uproject", "/p/Game.uproject", {}},
       "[PlayerLauncher] recipe editor missing: /p/Game.uproject"},
      {"project relative",
       {"/UE", std::nullopt, "p/Game.uproject", {}},
       "[PlayerLauncher] recipe uproject missing: p/Game.uproject"},
      {"project of another kind",
       {"/UE", std::nullopt, "/opt/Editor", {}},
       "[PlayerLauncher] recipe uproject missing: /opt/Editor"},
      {"project missing",
       {"/UE", std::nullopt, "/p/Other.uproject", {}},
       "[PlayerLauncher] recipe uproject missing: /p/Other.uproject"},
  };
  for (const auto& c : cases) {
    quorlin::testing::LogCapture log;
    auto checked = c.recipe.validated(kFiles, log.function());
    EXPECT_EQ(checked.has_value(), c.logged == nullptr) << c.name;
    if (c.logged) {
      // Each refusal logs exactly one line, naming the path that failed the check.
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
    }
  }
}

TEST(PlayerRecipe, DecodingFollowsTheShapeAndWritesBackTheSameKeys) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"engine":"/UE","uproject":"/p/G.uproject","allowOrigins":[]})", true},
      {R"({"engine":"/UE","editor":null,"uproject":"/p/G.uproject","allowOrigins":[]})", true},
      {R"({"engine":"/UE","editor":"/e","uproject":"/p/G.uproject","allowOrigins":["x"]})", true},
      {R"({"engine":"/UE","uproject":"/p/G.uproject"})", false},
      {R"({"engine":5,"uproject":"/p/G.uproject","allowOrigins":[]})", false},
      {R"({"engine":"/UE","editor":3,"uproject":"/p/G.uproject","allowOrigins":[]})", false},
      {R"({"engine":"/UE","uproject":"/p/G.uproject","allowOrigins":[1]})", false},
      {R"([])", false},
      {R"(not json)", false},
  };
  // engine and uproject must be strings and allowOrigins an array of strings; editor may be
  // missing, null or a string. Origins are not checked at decode, so "x" passes.
  for (const auto& [text, decodes] : cases) EXPECT_EQ(PlayerRecipe::decode(text).has_value(), decodes) << text;
  PlayerRecipe recipe{"/UE", std::nullopt, "/p/G.uproject", {"http://localhost:1"}};
  EXPECT_EQ(PlayerRecipe::decode(recipe.encode()), recipe);
  // An absent editor writes no editor key, so decode reads the encoded recipe back as equal.
  EXPECT_EQ(recipe.encode().find("editor"), std::string::npos);
  recipe.editor = "/e";
  EXPECT_EQ(PlayerRecipe::decode(recipe.encode()), recipe);
}

}  // namespace
