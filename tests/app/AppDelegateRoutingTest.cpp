#include <gtest/gtest.h>

#include "QuorlinAgent/app/AppDelegate.h"

using namespace quorlin::app;

namespace {

TEST(URLRoutingTest, CallbacksGoToTheWaitingSessionOthersAreLoggedWithoutPathOrQuery) {
  struct Case {
    std::string url;
    bool sessionWaits;
    bool delivered;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"quorlin://callback?code=abc&state=s", true, true, nullptr},
      {"QUORLIN://Callback?code=abc", true, true, nullptr},
      {"quorlin://callback?code=abc&state=s", false, false, "[AppDelegate] ignored URL quorlin://callback"},
      {"quorlin://other?code=abc", true, false, "[AppDelegate] ignored URL quorlin://other"},
      {"lumtara-player://launch", true, false, "[AppDelegate] ignored URL lumtara-player://launch"},
      {"https://user:pw@Example.com:8443/secret/path?token=t#f", true, false, "[AppDelegate] ignored URL https://Example.com"},
      {"http://[::1]:80/x", true, false, "[AppDelegate] ignored URL http://[::1]"},
      {"mailto:someone@example.com", true, false, "[AppDelegate] ignored URL mailto://"},
      {"no-scheme-here", true, false, "[AppDelegate] ignored URL ?://"},
      {"", true, false, "[AppDelegate] ignored URL ?://"},
      {"1abc://host", true, false, "[AppDelegate] ignored URL ?://"},
      // A URL cannot hold a line break: nothing of it reaches the log to forge a line.
      {"quorlin://callback\n123.0 [QuorlinAgent] forged", true, false, "[AppDelegate] ignored URL ?://"},
      {"quorlin://call back", true, false, "[AppDelegate] ignored URL ?://"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> delivered;
    std::vector<std::string> logged;
    AppDelegate::routeURL(
        c.url,
        [&](const std::string& url) {
          delivered.push_back(url);
          return c.sessionWaits;
        },
        [&](const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(c.delivered, !delivered.empty() && c.sessionWaits) << c.url;
    if (c.logged) EXPECT_EQ(logged, std::vector<std::string>{c.logged}) << c.url;
    else EXPECT_TRUE(logged.empty()) << c.url;
  }
}

}  // namespace
