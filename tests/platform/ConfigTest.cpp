#include "QuorlinAgent/platform/Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "QuorlinAgent/platform/Log.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::EnvironmentScope;

TEST(ConfigTest, DefaultsWithoutEnvironment) {
  EnvironmentScope env;
  for (const char* name :
       {"QUORLIN_HTTP_PORT", "QUORLIN_IDENTITY_BASE", "QUORLIN_OAUTH_CLIENT_ID", "QUORLIN_OAUTH_AUDIENCE",
        "QUORLIN_GRAVELLION_BASE", "QUORLIN_LUMTARA_BASE", "QUORLIN_LOG_FILE", "QUORLIN_SECRET_STORE",
        "QUORLIN_BROWSER", "QUORLIN_ADMIN_CLAIM_NAMESPACE", "QUORLIN_ADMIN_EMAILS", "QUORLIN_CHROMIUM",
        "QUORLIN_APPLICATIONS_DIR", "QUORLIN_UPDATE_PUBLIC_KEY"})
    env.set(name, std::nullopt);
  EXPECT_EQ(Config::httpPort(), 17800);
  EXPECT_EQ(Config::logFile(), "/tmp/quorlin-shell.log");
  EXPECT_EQ(Config::secretStoreMode(), "auto");
  EXPECT_EQ(Config::browser(), "xdg-open");
  EXPECT_EQ(Config::chromium(), "chromium");
  EXPECT_EQ(Config::applicationsDir(), "/opt/quorlin/Applications");
  EXPECT_EQ(Config::updatePublicKey(), "FPHTl/fuUZzbg8DC6n0H7AVm3yzuEU/om+LKhOodgNQ=");
  EXPECT_TRUE(Config::adminEmails().empty());
  for (const auto& base : {Config::identityBase(), Config::gravellionBase(), Config::lumtaraBase(),
                           Config::oauthAudience(), Config::adminClaimNamespace()}) {
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_TRUE(Config::isAllowedBase(base)) << base;
  }
  auto clientID = Config::oauthClientID();
  EXPECT_EQ(clientID.size(), 32u);
  for (char c : clientID) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << clientID;
}

// A port that is not a whole number from 1 to 65535, digits only, is said, naming the variable
// and the value, and its default used; unset or empty, the default is used without a word.
TEST(ConfigTest, APortOutsideItsRangeIsRefusedAndSaid) {
  struct Variable {
    const char* name;
    uint16_t (*read)(std::string*);
    uint16_t Config::Values::*field;
    uint16_t fallback;
  } variables[] = {{"QUORLIN_HTTP_PORT", Config::httpPort, &Config::Values::httpPort, 17800},
                   {"QUORLIN_PLAYER_PORT", Config::playerPort, &Config::Values::playerPort, 17801},
                   {"QUORLIN_OLLAMA_PORT", Config::ollamaPort, &Config::Values::ollamaPort, 11434}};
  struct Case {
    const char* value;
    std::optional<uint16_t> port;  // nothing: the default
    bool said;
  } cases[] = {{"18000", 18000, false},
               {"1", 1, false},
               {"65535", 65535, false},
               {"08080", 8080, false},
               {"", std::nullopt, false},
               {"0", std::nullopt, true},
               {"65536", std::nullopt, true},
               {"-1", std::nullopt, true},
               {"+8080", std::nullopt, true},
               {" 8080", std::nullopt, true},
               {"8080 ", std::nullopt, true},
               {"80x", std::nullopt, true},
               {"abc", std::nullopt, true},
               {"8080.0", std::nullopt, true},
               {"99999999999999999999", std::nullopt, true}};
  EnvironmentScope env;
  for (const auto& variable : variables) env.set(variable.name, std::nullopt);
  env.set("QUORLIN_DRAIN_MILLISECONDS", std::nullopt);
  for (const auto& variable : variables) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(variable.name) + "='" + c.value + "'");
      env.set(variable.name, c.value);
      const uint16_t port = c.port.value_or(variable.fallback);
      std::string refusal;
      EXPECT_EQ(variable.read(&refusal), port);
      const std::string said = std::string(variable.name) + " is \"" + c.value +
                               "\", not a port number from 1 to 65535; the default, " +
                               std::to_string(variable.fallback) + ", is used";
      EXPECT_EQ(refusal, c.said ? said : "");
      auto values = Config::read();
      EXPECT_EQ(values.*variable.field, port);
      EXPECT_EQ(values.refused, c.said ? std::vector<std::string>{said} : std::vector<std::string>{});
    }
    env.set(variable.name, std::nullopt);
  }
}

// A drain bound that is not a whole number of milliseconds within the range is said, naming the
// value, and the default used: 600000 was taken, and the rest ran silently on the default.
TEST(ConfigTest, DrainBoundOutsideItsRangeIsRefusedAndSaid) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    std::optional<milliseconds> bound;
    bool said;
  } cases[] = {
      {"", std::nullopt, false},           {"abc", std::nullopt, true},    {"-1", std::nullopt, true},
      {"30001", std::nullopt, true},       {"600000", std::nullopt, true}, {"12.5", std::nullopt, true},
      {" 5", std::nullopt, true},          {"0", milliseconds(0), false},  {"30000", milliseconds(30'000), false},
      {"2500", milliseconds(2'500), false}};
  EnvironmentScope env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    env.set("QUORLIN_DRAIN_MILLISECONDS", c.value);
    std::string refusal;
    EXPECT_EQ(Config::drainBound(&refusal), c.bound);
    const std::string said = std::string("QUORLIN_DRAIN_MILLISECONDS is \"") + c.value +
                             "\", not a whole number of milliseconds from 0 to 30000; the default, 10000, is used";
    EXPECT_EQ(refusal, c.said ? said : "");
    EXPECT_EQ(Config::read().refused, c.said ? std::vector<std::string>{said} : std::vector<std::string>{});
  }
}

// A refused value is quoted as it was set, and whoever started the agent reads that on standard
// error as the log keeps it: its line breaks and other control characters escaped, so a refusal is
// one line and no part of the value can pass for a line of the agent's own.
TEST(ConfigTest, ARefusedValueIsOneLineOnStandardErrorEscapedAsInTheLog) {
  const char* variables[] = {"QUORLIN_HTTP_PORT", "QUORLIN_PLAYER_PORT", "QUORLIN_OLLAMA_PORT",
                             "QUORLIN_DRAIN_MILLISECONDS"};
  struct Case {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"80\nQuorlinAgent: QUORLIN_HTTP_PORT is used", "80\\nQuorlinAgent: QUORLIN_HTTP_PORT is used"},
      {"80\r\n", "80\\r\\n"},
      {"8\r0", "8\\r0"},
      {"\x1b[2K80\t", "\\u001b[2K80\\t"},
      {"80\x7f\x01", "80\\u007f\\u0001"},
      {"80\xc2\x85", "80\\u0085"},
      {"80\xe2\x80\xa8", "80\\u2028"},
      {"eighty", "eighty"},
  };
  quorlin::testing::TemporaryFolder temp;
  const auto log = temp / "shell.log";
  const std::string logPrefix = "0.0 [" + std::string(program_invocation_short_name) + "] ";
  EnvironmentScope env;
  for (const char* name : variables) env.set(name, std::nullopt);
  for (const char* name : variables) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + "='" + c.escaped + "'");
      env.set(name, c.value);
      const auto refused = Config::read().refused;
      ASSERT_EQ(refused.size(), 1u);
      std::string said = refused.front();
      const auto quoted = said.find('"' + c.value + '"');
      ASSERT_NE(quoted, std::string::npos) << said;
      said.replace(quoted + 1, c.value.size(), c.escaped);

      const std::string line = standardErrorLine("QuorlinAgent: " + refused.front());
      EXPECT_EQ(line, "QuorlinAgent: " + said + "\n");
      EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1);

      std::filesystem::remove(log);
      appendLogLine(log, refused.front(), Date{});
      std::ifstream in(log, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), logPrefix + said + "\n");
    }
    env.set(name, std::nullopt);
  }
}

TEST(ConfigTest, AllowedBases) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://auth.example.com", true},
      {"HTTPS://auth.example.com/path", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.8.9.10", true},
      {"http://localhost:17801/base", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"http://example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://127.0.0.1@evil.com", false},
      {"https://user:secret@example.com", false},
      {"http://[::2]", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"auth.example.com", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Config::isAllowedBase(c.url), c.allowed) << c.url;
}

TEST(ConfigTest, BaseVariablesAreUsedOnlyWhenAllowed) {
  EnvironmentScope env;
  env.set("QUORLIN_IDENTITY_BASE", "http://127.0.0.1:4000");
  env.set("QUORLIN_GRAVELLION_BASE", "http://gravellion.example.com");
  env.set("QUORLIN_LUMTARA_BASE", "https://lumtara.test");
  EXPECT_EQ(Config::identityBase(), "http://127.0.0.1:4000");
  EXPECT_EQ(Config::lumtaraBase(), "https://lumtara.test");
  env.set("QUORLIN_GRAVELLION_BASE", std::nullopt);
  auto fallback = Config::gravellionBase();
  env.set("QUORLIN_GRAVELLION_BASE", "http://gravellion.example.com");
  EXPECT_EQ(Config::gravellionBase(), fallback);
}

TEST(ConfigTest, TextVariablesAndAdminEmails) {
  EnvironmentScope env;
  env.set("QUORLIN_OAUTH_CLIENT_ID", "test-client");
  env.set("QUORLIN_OAUTH_AUDIENCE", "https://api.test");
  env.set("QUORLIN_LOG_FILE", "/tmp/other.log");
  env.set("QUORLIN_BROWSER", "/usr/local/bin/fake-browser");
  env.set("QUORLIN_ADMIN_CLAIM_NAMESPACE", "https://claims.test");
  env.set("QUORLIN_ADMIN_EMAILS", " Admin@Example.com,, second@example.org ,");
  EXPECT_EQ(Config::oauthClientID(), "test-client");
  EXPECT_EQ(Config::oauthAudience(), "https://api.test");
  EXPECT_EQ(Config::logFile(), "/tmp/other.log");
  EXPECT_EQ(Config::browser(), "/usr/local/bin/fake-browser");
  EXPECT_EQ(Config::adminClaimNamespace(), "https://claims.test");
  EXPECT_EQ(Config::adminEmails(), (std::vector<std::string>{"admin@example.com", "second@example.org"}));

  struct Case {
    const char* value;
    const char* mode;
  } modes[] = {{"file", "file"}, {"FILE", "file"}, {"auto", "auto"}, {"keyring", "auto"}, {"", "auto"}};
  for (const auto& c : modes) {
    env.set("QUORLIN_SECRET_STORE", c.value);
    EXPECT_EQ(Config::secretStoreMode(), c.mode) << c.value;
  }
}

// The value read at start is what the process keeps: a variable changed later moves nothing.
TEST(ConfigTest, ReadTakesEveryValueOnceAndKeepsIt) {
  EnvironmentScope env;
  env.set("QUORLIN_HTTP_PORT", "18080");
  env.set("QUORLIN_PLAYER_PORT", "18081");
  env.set("QUORLIN_OLLAMA_PORT", "18082");
  env.set("QUORLIN_IDENTITY_BASE", "http://127.0.0.1:9000");
  env.set("QUORLIN_GRAVELLION_BASE", "http://localhost:9001");
  env.set("QUORLIN_LUMTARA_BASE", "http://plain.example");
  env.set("QUORLIN_SECRET_STORE", "FILE");
  env.set("QUORLIN_ADMIN_EMAILS", "A@b.c");
  env.set("QUORLIN_CHROMIUM", "/opt/chromium/chrome");
  env.set("QUORLIN_APPLICATIONS_DIR", "/srv/apps");
  env.set("QUORLIN_UPDATE_PUBLIC_KEY", "a2V5");
  auto values = Config::read();
  env.set("QUORLIN_CHROMIUM", "other");
  env.set("QUORLIN_HTTP_PORT", "19090");
  env.set("QUORLIN_GRAVELLION_BASE", "http://localhost:9999");

  EXPECT_EQ(values.httpPort, 18080);
  EXPECT_EQ(values.playerPort, 18081);
  EXPECT_EQ(values.ollamaPort, 18082);
  EXPECT_EQ(values.identityBase, "http://127.0.0.1:9000");
  EXPECT_EQ(values.gravellionBase, "http://localhost:9001");
  // Refused in clear text, as each single read refuses it.
  EXPECT_EQ(values.lumtaraBase, Config::lumtaraBase());
  EXPECT_TRUE(values.lumtaraBase.starts_with("https://")) << values.lumtaraBase;
  EXPECT_EQ(values.secretStoreMode, "file");
  EXPECT_EQ(values.adminEmails, (std::vector<std::string>{"a@b.c"}));
  EXPECT_EQ(values.oauthClientID, Config::oauthClientID());
  EXPECT_EQ(values.browser, Config::browser());
  EXPECT_EQ(values.chromium, "/opt/chromium/chrome");
  EXPECT_EQ(values.applicationsDir, "/srv/apps");
  EXPECT_EQ(values.updatePublicKey, "a2V5");
}

}  // namespace
}  // namespace quorlin::platform
