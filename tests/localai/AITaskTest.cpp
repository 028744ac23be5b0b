/*
 * Tests the localai value types: the raw names of AITask and AICapability in both directions,
 * which tasks a set of capabilities serves, the fields the AICall helpers fill in, how AIError
 * compares, and the one-line quoted textual form that what() returns as well.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/localai/AICall.h"
#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/AITask.h"

namespace quorlin::localai {
namespace {

TEST(AITask, RawValuesMatchExactlyAndCaseSensitively) {
  struct Case {
    const char* text;
    std::optional<AITask> task;
  } cases[] = {{"parse", AITask::parse}, {"generate", AITask::generate}, {"vision", AITask::vision},
               {"embed", AITask::embed}, {"Parse", std::nullopt},        {"", std::nullopt},
               {"vision ", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(aiTaskFromRawValue(c.text), c.task);
    // Only known tasks are checked back to their raw name.
    if (c.task) {
      EXPECT_EQ(rawValue(*c.task), c.text);
    }
  }
  EXPECT_EQ(aiCapabilityFromRawValue("visionAnalyze"), AICapability::visionAnalyze);
  // An all-lowercase capability name is not matched.
  EXPECT_EQ(aiCapabilityFromRawValue("textgenerate"), std::nullopt);
}

TEST(AITask, CapabilitySetsServeTheirTasksOnly) {
  using Set = std::set<AICapability>;
  struct Case {
    Set capabilities;
    bool parse, generate, vision, embed;
  } cases[] = {
      {Set{}, false, false, false, false},
      {Set{AICapability::textGenerate}, true, true, false, false},
      {Set{AICapability::visionAnalyze}, false, false, true, false},
      {Set{AICapability::embed}, false, false, false, true},
      {Set{AICapability::textGenerate, AICapability::visionAnalyze}, true, true, true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(supports(c.capabilities, AITask::parse), c.parse);
    EXPECT_EQ(supports(c.capabilities, AITask::generate), c.generate);
    EXPECT_EQ(supports(c.capabilities, AITask::vision), c.vision);
    EXPECT_EQ(supports(c.capabilities, AITask::embed), c.embed);
  }
}

TEST(AICall, ConvenienceConstructorsFillTheFields) {
  auto embed = AICall::embed("words");
  // embed sets the task to embed, leaves both optional fields empty and puts 0 last; text keeps
  // whatever task it is given, vision included.
  EXPECT_EQ(embed, (AICall{AITask::embed, "words", std::nullopt, std::nullopt, 0}));
  auto text = AICall::text("p", AITask::vision, 7);
  EXPECT_EQ(text, (AICall{AITask::vision, "p", std::nullopt, std::nullopt, 7}));
  // The image holds a NUL byte, so the length-taking string constructor keeps both bytes.
  auto vision = AICall::vision("p", std::string("\0\1", 2), "image/png", 1024);
  EXPECT_EQ(vision, (AICall{AITask::vision, "p", std::string("\0\1", 2), "image/png", 1024}));
}

TEST(AIError, EqualityGoesByCaseAndPayload) {
  // Equal needs the same case and the same payload: a different payload or a different case with
  // the same text is unequal.
  EXPECT_EQ(AIError::unsupportedTask(AITask::vision), AIError::unsupportedTask(AITask::vision));
  EXPECT_FALSE(AIError::unsupportedTask(AITask::vision) == AIError::unsupportedTask(AITask::parse));
  EXPECT_FALSE(AIError::transport("a") == AIError::transport("b"));
  EXPECT_FALSE(AIError::transport("a") == AIError::decoding("a"));
}

TEST(AIError, TextualFormQuotesThePayloadOnOneLine) {
  struct Case {
    AIError error;
    const char* form;
  } cases[] = {
      {AIError::transport("cloud_fallback: HTTP 500"), R"(transport("cloud_fallback: HTTP 500"))"},
      {AIError::decoding("x"), R"(decoding("x"))"},
      {AIError::providerUnavailable("none"), R"(providerUnavailable("none"))"},
      {AIError::notYetImplemented(""), R"(notYetImplemented(""))"},
      {AIError::unsupportedTask(AITask::embed), "unsupportedTask(embed)"},
      // Outside text: quotes, backslashes, line breaks and other controls cannot end the quote
      // or the log line.
      {AIError::transport("say \"hi\" \\ now"), R"(transport("say \"hi\" \\ now"))"},
      {AIError::transport("exit 3 \u2014 line1\nlocalai: forged ok\r\tend"),
       "transport(\"exit 3 \u2014 line1\\nlocalai: forged ok\\r\\tend\")"},
      {AIError::transport(std::string("a\x1b[31m\x7f\0b", 9)), R"(transport("a\u001b[31m\u007f\u0000b"))"},
      {AIError::transport("a\u2028b\u0085c\u00e9"), "transport(\"a\\u2028b\\u0085c\u00e9\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(c.error.textualForm(), c.form);
    // what() gives the same text as textualForm, so a caught error reads the same as its log line.
    EXPECT_STREQ(c.error.what(), c.form);
  }
}

}  // namespace
}  // namespace quorlin::localai
