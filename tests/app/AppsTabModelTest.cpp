/*
 * Checks the static helpers of AppsTabModel over a ToolRegistry filled with stub modules. rows
 * returns one row per registered namespace, sorted by name whatever the order of registration,
 * with the count of its tools and its last use from an MCPStatusSnapshot. The text helpers turn
 * counts, namespace names, last-use dates and the auto-update state into display text.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/AppsTabModel.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"

using namespace quorlin::app;
using quorlin::mcp::ToolDefinition;

namespace {

// Stub module with a fixed namespace and one tool without arguments per given name, each returning
// an empty JSON object.
class Module : public quorlin::mcp::ToolModule {
 public:
  Module(std::string ns, std::vector<std::string> names) : ns_(std::move(ns)), names_(std::move(names)) {}
  std::string namespaceName() const override { return ns_; }
  std::vector<ToolDefinition> tools() const override {
    std::vector<ToolDefinition> tools;
    for (const auto& name : names_)
      tools.push_back(quorlin::mcp::declareTool<quorlin::mcp::NoArguments>(
          name, "d", [](const quorlin::mcp::NoArguments&, const quorlin::mcp::Identity&) {
            return quorlin::platform::Json::object();
          }));
    return tools;
  }

 private:
  std::string ns_;
  std::vector<std::string> names_;
};

TEST(AppsTabModelTest, RowsCountEachNamespacesToolsAndShowItsLastUse) {
  quorlin::mcp::ToolRegistry registry;
  registry.registerModule(std::make_shared<Module>("quorlin", std::vector<std::string>{"quorlin_get_user"}));
  registry.registerModule(std::make_shared<Module>(
      "lumtara", std::vector<std::string>{"lumtara_list", "lumtara_get", "lumtaraextra_not_counted"}));
  // A module with no tools still gets a row, showing 0.
  registry.registerModule(std::make_shared<Module>("gravellion", std::vector<std::string>{}));
  quorlin::platform::Date now{std::chrono::seconds(1'700'000'000)};
  quorlin::mcp::MCPStatusSnapshot status;
  // Only lumtara has a last use; the other rows get nullopt.
  status.namespaceLastSeen["lumtara"] = now - std::chrono::minutes(2);

  auto rows = AppsTabModel::rows(registry, status);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (AppsTabModel::Row{"gravellion", 0, std::nullopt}));
  EXPECT_EQ(rows[1], (AppsTabModel::Row{"lumtara", 2, now - std::chrono::minutes(2)}));
  EXPECT_EQ(rows[2], (AppsTabModel::Row{"quorlin", 1, std::nullopt}));

  struct Case {
    std::int64_t count;
    const char* text;
  } counts[] = {{0, "0 tools"}, {1, "1 tool"}, {2, "2 tools"}, {18, "18 tools"}};
  for (const auto& c : counts) EXPECT_EQ(AppsTabModel::countText(c.count), c.text);
  EXPECT_EQ(AppsTabModel::title("lumtara"), "Lumtara");
  EXPECT_EQ(AppsTabModel::title("quorlin"), "Quorlin");
  // A namespace without a known title comes back unchanged.
  EXPECT_EQ(AppsTabModel::title("other_ns"), "other_ns");
  EXPECT_EQ(AppsTabModel::lastUseText(std::nullopt, now), "never");
  auto phrase = AppsTabModel::lastUseText(now - std::chrono::minutes(2), now);
  EXPECT_NE(phrase, "never");
  // The exact wording is not fixed here, only that it is not never and mentions the 2 minutes.
  EXPECT_NE(phrase.find('2'), std::string::npos) << phrase;
}

TEST(AppsTabModelTest, TheUpdateCaptionSaysWhatIsStored) {
  struct Case {
    bool on;
    bool canUpdateItself;
    std::string caption;
  } cases[] = {
      {true, true, AppsTabModel::kAutoUpdateCaption},
      {false, true, AppsTabModel::kAutoUpdateOffCaption},
      {true, false, AppsTabModel::kCannotUpdateCaption},
      {false, false, AppsTabModel::kCannotUpdateCaption},
  };
  // When the app cannot update itself, the caption is the same whatever the stored switch says.
  for (const auto& c : cases) EXPECT_EQ(AppsTabModel::autoUpdateCaption(c.on, c.canUpdateItself), c.caption);
  // Off never claims the user accepted automatic updates.
  EXPECT_EQ(std::string(AppsTabModel::kAutoUpdateOffCaption).find("accepted"), std::string::npos);
}

}  // namespace
