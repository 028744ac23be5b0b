/*
 * Checks that the launcher's JsonGrammar accepts exactly the texts that the agent's tryReadJson
 * accepts. Texts are grouped by grammar rule and judged at kJsonRPCMaximumDepth. Then one nested
 * array is judged at depths 1 to 3. No text has a written expectation. Each check compares the two
 * verdicts, so the test pins agreement between the readers, not which texts read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlinAgent/platform/JsonRPCCancel.h"
#include "QuorlinAgent/platform/JsonTextCheck.h"
#include "quorlin-mcp-launcher/JsonGrammar.h"

namespace quorlin::launcher_test {
namespace {

using launcher::JsonGrammar;

// The launcher's verdict on a text is the agent's reader's, at every rule of the grammar: texts
// that read and texts broken at one place each, deep inside a message where its top level shows
// nothing amiss.
TEST(JsonGrammar, ReadsWhatTheAgentsReaderReads) {
  // The texts of the second rule place this three-byte prefix at the start, after a blank, twice,
  // and cut short.
  const std::string mark = "\xEF\xBB\xBF";
  // Places a value as the second array element two objects deep, so a flaw there leaves the
  // top-level shape intact. For example, inside("01") gives {"id":7,"params":{"a":[1,01]}}.
  auto inside = [](const std::string& value) { return R"({"id":7,"params":{"a":[1,)" + value + "]}}"; };
  struct Rule {
    std::string name;
    std::vector<std::string> texts;
  };
  // Each rule mixes texts that are well formed with texts broken at one place. The number texts
  // sit at the edges of double and 64-bit integer range, and the nesting texts at 256 and 257
  // levels, so any difference in limits shows up.
  const Rule rules[] = {
      {"structure",
       {"{}",
        "[]",
        " \t\r\n{ \"a\" : [ 1 , {} , [ ] ] } \r\n",
        R"({"a":1,"a":2})",
        "{,}",
        R"({"a" 1})",
        R"({"a":})",
        R"({"a":1,})",
        "[1,]",
        "[1 2]",
        "{1:2}",
        "[}",
        "{]",
        "{} {}",
        "[]x",
        "{",
        "",
        "\"text\"",
        "7",
        "true",
        inside("{\"b\":[1,,2]}"),
        inside("[1,]")}},
      {"the four blanks, one mark at the start only",
       {"[\f]", "[\v]", mark + "{}", mark + " {}", " " + mark + "{}", mark + mark + "{}", "\xEF\xBB{}"}},
      {"literals and numbers",
       {inside("true"),
        inside("false"),
        inside("null"),
        inside("tru"),
        inside("nul"),
        inside("True"),
        inside("0"),
        inside("-0"),
        inside("-0.5e+10"),
        inside("1E-3"),
        inside("01"),
        inside("1."),
        inside(".5"),
        inside("+1"),
        inside("-"),
        inside("1e"),
        inside("1e+"),
        inside("0x10"),
        inside("1e308"),
        inside("1e309"),
        inside("-1e999"),
        inside("1e-999"),
        inside("18446744073709551616"),
        inside("-9223372036854775809"),
        inside(std::string(308, '9')),
        inside(std::string(309, '9')),
        inside("0." + std::string(400, '0') + "1e400")}},
      {"escapes",
       {inside(R"("\"\\\/\b\f\n\r\t\u00e9\u0000")"), inside(R"("\x")"), inside(R"("\u12")"), inside(R"("\uZZZZ")"),
        inside(R"("\ud800")"), inside(R"("\udc00x")"), inside(R"("\ud800\udc00")"), inside(R"("\ud800\u0041")"),
        inside(R"("\ud800\uZZZZ")")}},
      {"UTF-8, control characters, NUL bytes",
       {inside("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\""), inside("\"\xC0\x80\""), inside("\"\xC1\xBF\""),
        inside("\"\xE0\x9F\xBF\""), inside("\"\xED\xA0\x80\""), inside("\"\xF0\x8F\xBF\xBF\""),
        inside("\"\xF4\x90\x80\x80\""), inside("\"\xF5\x80\x80\x80\""), inside("\"\xC3\""), inside("\"\x80\""),
        inside("\"\xFF\""), inside("\"a\x1F\""), inside("\"a\tb\""), inside(std::string("\"a\0b\"", 5)),
        std::string("{}\0", 3), inside("\"unended"), "{\"a\":1}\xC3\xA9"}},
      {"nesting, the message counting as 1",
       {std::string(256, '[') + std::string(256, ']'), std::string(257, '[') + std::string(257, ']'),
        std::string(255, '[') + "{\"a\":1}" + std::string(255, ']'),
        std::string(256, '[') + "{}" + std::string(256, ']')}},
  };
  for (const Rule& rule : rules)
    for (const std::string& text : rule.texts) {
      // Only the first 80 characters are printed, escaped, so long nesting texts stay short and
      // control bytes stay visible.
      SCOPED_TRACE(rule.name + ": " + ::testing::PrintToString(text.substr(0, 80)));
      bool agentReads = platform::tryReadJson(text, platform::kJsonRPCMaximumDepth).has_value();
      EXPECT_EQ(JsonGrammar(text).reads(platform::kJsonRPCMaximumDepth), agentReads);
    }
  // Each bound, as the reader keeps it.
  for (std::size_t depth = 1; depth <= 3; ++depth) {
    // "[[[1]]]" nests three arrays. Depths 1 and 2 compare the readers on a text deeper than the
    // bound, and depth 3 at exactly its nesting.
    const std::string nested = "[[[1]]]";
    EXPECT_EQ(JsonGrammar(nested).reads(depth), platform::tryReadJson(nested, depth).has_value()) << depth;
  }
}

}  // namespace
}  // namespace quorlin::launcher_test
