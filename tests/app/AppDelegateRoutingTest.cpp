/*
 * Checks AppDelegate::routeURL against a table of URLs and then a short launch sequence, with
 * every route replaced by a lambda that records what it receives. A callback URL is offered to
 * deliverCallback and counts as delivered only when that lambda reports a waiting session. Any URL
 * that is neither delivered nor a launch goes to the log function as one line that keeps only the
 * scheme and host, never the user info, port, path, query or fragment. Launch URLs go to
 * launchPlayer, which receives the opposite of what isAdmin returns at routing time.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/AppDelegate.h"

using namespace quorlin::app;

namespace {

TEST(URLRoutingTest, CallbacksGoToTheWaitingSessionOthersAreLoggedWithoutPathOrQuery) {
  // Each case gives the URL, whether the session lambda says it is waiting, whether the URL must
  // end up delivered, and the single log line expected.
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
      {"lumtara-player://launch/more", true, false, "[AppDelegate] ignored URL lumtara-player://launch"},
      {"https://user:pw@Example.com:8443/secret/path?token=t#f", true, false,
       "[AppDelegate] ignored URL https://Example.com"},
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
    AppDelegate::URLRoutes routes;
    // Records every URL it is offered, then answers with the case's flag, so a callback with no
    // waiting session is still offered, yet logged as ignored.
    routes.deliverCallback = [&](const std::string& url) {
      delivered.push_back(url);
      return c.sessionWaits;
    };
    routes.isAdmin = [] { return true; };
    routes.launchPlayer = [&](bool) { ADD_FAILURE() << "launched for " << c.url; };
    AppDelegate::routeURL(c.url, routes, [&](const std::string& line) { logged.push_back(line); });
    // Delivered means both offered and accepted, so an offered callback that the session declines
    // counts as not delivered.
    EXPECT_EQ(c.delivered, !delivered.empty() && c.sessionWaits) << c.url;
    if (c.logged) EXPECT_EQ(logged, std::vector<std::string>{c.logged}) << c.url;
    else EXPECT_TRUE(logged.empty()) << c.url;
  }
}

// A launch URL reaches the Player launcher with the administrator claim as it is when the URL
// is routed; the other URL of the same event is logged once.
TEST(URLRoutingTest, LaunchURLsStartThePlayerWithTheClaimReadAtRoutingTime) {
  bool admin = false;
  std::vector<bool> launches;
  std::vector<std::string> logged;
  AppDelegate::URLRoutes routes;
  routes.deliverCallback = [](const std::string&) { return false; };
  routes.isAdmin = [&] { return admin; };
  // Records the flag as given: it arrives as true while admin is false, so it carries the opposite
  // of the claim.
  routes.launchPlayer = [&](bool notAdmin) { launches.push_back(notAdmin); };
  auto log = [&](const std::string& line) { logged.push_back(line); };
  // Both URLs are routed with admin false: the launch records true and the https URL is logged
  // with its path dropped.
  for (const char* url : {"lumtara-player://launch", "https://example.com/x"}) AppDelegate::routeURL(url, routes, log);
  admin = true;
  // An upper-case scheme and host with a trailing slash still count as a launch; the claim now
  // reads true, so false is recorded.
  AppDelegate::routeURL("LUMTARA-PLAYER://LAUNCH/", routes, log);
  EXPECT_EQ(launches, (std::vector<bool>{true, false}));
  EXPECT_EQ(logged, std::vector<std::string>{"[AppDelegate] ignored URL https://example.com"});
}

}  // namespace
