/*
 * Tests how OllamaModel decides what a model can do. With no reported capabilities the name
 * decides, case-insensitively. Names with embed, BGE or MiniLM are embedding-only, and names with
 * llava, bakllava, moondream or -vision can see images; embed-llava sees images without
 * completing. Reported capabilities override the name: completion alone rules out images, thinks
 * needs thinking, and a list without completion or vision, such as embedding or tools, makes the
 * model embedding-only.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/localai/OllamaModel.h"

namespace quorlin::localai {
namespace {

TEST(OllamaModel, ReportedCapabilitiesWinOverTheName) {
  using Words = std::set<std::string>;
  struct Case {
    const char* name;
    Words capabilities;
    bool canComplete, thinks, canSeeImages, embeddingOnly;
  } cases[] = {
      {"llama3", {}, true, false, false, false},
      {"nomic-embed-text", {}, false, false, false, true},
      {"BGE-large", {}, false, false, false, true},
      {"all-MiniLM", {}, false, false, false, true},
      {"embed-llava", {}, false, false, true, false},
      {"LLaVA:13b", {}, true, false, true, false},
      {"bakllava", {}, true, false, true, false},
      {"Moondream2", {}, true, false, true, false},
      {"llama3.2-vision", {}, true, false, true, false},
      {"llama3.2-vision", {"completion"}, true, false, false, false},
      {"qwen3", {"completion", "thinking"}, true, true, false, false},
      {"embed-vision", {"vision"}, false, false, true, false},
      {"llama3", {"embedding"}, false, false, false, true},
      {"gemma3", {"tools"}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third field is false in every case, so it plays no part in these flags.
    OllamaModel model{c.name, c.capabilities, false};
    EXPECT_EQ(model.canComplete(), c.canComplete);
    EXPECT_EQ(model.thinks(), c.thinks);
    EXPECT_EQ(model.canSeeImages(), c.canSeeImages);
    EXPECT_EQ(model.isEmbeddingOnly(), c.embeddingOnly);
  }
}

}  // namespace
}  // namespace quorlin::localai
