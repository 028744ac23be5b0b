/*
 * Checks ToolRegistry, which gathers ToolDefinitions from registered ToolModules. It serves them
 * by exact name, as a name-sorted list, and as a sorted list of namespaces. ListModule supplies
 * tools that differ only by name and description tag, so a test can tell which registration
 * supplied each tool.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"

using namespace quorlin::mcp;
using quorlin::platform::Json;

namespace {

class ListModule : public ToolModule {
 public:
  ListModule(std::string ns, std::vector<std::string> names, std::string tag)
      : ns_(std::move(ns)), names_(std::move(names)), tag_(std::move(tag)) {}
  std::string namespaceName() const override { return ns_; }
  std::vector<ToolDefinition> tools() const override {
    std::vector<ToolDefinition> tools;
    for (const auto& name : names_)
      tools.push_back(
          declareTool<NoArguments>(name, tag_, [](const NoArguments&, const Identity&) { return Json::object(); }));
    return tools;
  }

 private:
  std::string ns_;
  std::vector<std::string> names_;
  std::string tag_;
};

// Keeps the order allTools returns, so tests can check the sorting.
std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

TEST(ToolRegistry, EmptyRegistryHasNothing) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.allTools().empty());
  EXPECT_TRUE(registry.namespaces().empty());
  EXPECT_FALSE(registry.tool("x"));
}

TEST(ToolRegistry, ListsSortedWhateverTheRegistrationOrder) {
  ToolRegistry registry;
  registry.registerModule(
      std::make_shared<ListModule>("lumtara", std::vector<std::string>{"lumtara_z", "lumtara_a"}, "l"));
  registry.registerModule(std::make_shared<ListModule>("gravellion", std::vector<std::string>{"gravellion_m"}, "g"));
  registry.registerModule(std::make_shared<ListModule>("quorlin", std::vector<std::string>{"quorlin_b"}, "q"));
  EXPECT_EQ(registry.namespaces(), (std::vector<std::string>{"gravellion", "lumtara", "quorlin"}));
  EXPECT_EQ(names(registry.allTools()),
            (std::vector<std::string>{"gravellion_m", "lumtara_a", "lumtara_z", "quorlin_b"}));
  EXPECT_TRUE(registry.tool("lumtara_a"));
  // Lookup by name is case-sensitive.
  EXPECT_FALSE(registry.tool("Lumtara_a"));
}

TEST(ToolRegistry, LaterRegistrationsReplaceByNameAndKeepTheRest) {
  ToolRegistry registry;
  registry.registerModule(std::make_shared<ListModule>("a", std::vector<std::string>{"a_one", "a_two"}, "first"));
  // A later module of the same namespace replaces a_two, while a_one from the first module stays.
  // A module of another namespace also replaces a tool by its name, as b's a_one does.
  registry.registerModule(std::make_shared<ListModule>("a", std::vector<std::string>{"a_two"}, "second"));
  registry.registerModule(std::make_shared<ListModule>("b", std::vector<std::string>{"a_one"}, "third"));
  EXPECT_EQ(names(registry.allTools()), (std::vector<std::string>{"a_one", "a_two"}));
  EXPECT_EQ(registry.tool("a_one")->description, "third");
  EXPECT_EQ(registry.tool("a_two")->description, "second");
  // Namespace b is listed, though its only tool replaced one that already existed.
  EXPECT_EQ(registry.namespaces(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
