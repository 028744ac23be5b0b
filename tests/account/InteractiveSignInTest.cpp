#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/account/WebAuthenticationSlot.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Random.h"
#include "TestSupport.h"
#include "support/Patience.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;

namespace {

InteractiveSignIn::Configuration configuration() {
  return {"https://id.example", "CLIENT0123456789CLIENT0123456789", "https://api.example"};
}

// The value of query item `name` in `url`, as sent (still percent-encoded).
std::string rawItem(const std::string& url, const std::string& name) {
  // The leading ? or & and the trailing = keep one name from matching inside another, such as code
  // within code_challenge.
  auto at = url.find("?" + name + "=");
  if (at == std::string::npos) at = url.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  auto start = at + name.size() + 2;
  // With no later &, find gives npos, and the length npos - start takes the rest of the address.
  return url.substr(start, url.find('&', start) - start);
}

// A stand-in for the browser: records the page it was asked to open and answers the
// callback that `reply` makes of it, from another thread as the URL routing would.
struct Browser {
  // Where the sign-in's page waits, as the agent's URL routing finds it.
  std::shared_ptr<WebAuthenticationSlot> slot = std::make_shared<WebAuthenticationSlot>();
  std::vector<std::string> opened;
  // For a test whose sign-in runs on a thread of its own: `opened` is read there only once this
  // says a page was opened.
  std::atomic<int> openings = 0;
  // Maps the opened address to a callback; if unset or returning nothing, the page is left
  // waiting.
  std::function<std::optional<std::string>(const std::string& url)> reply;

  WebAuthenticationSession::Opener opener() {
    return [this](const std::string& url) {
      opened.push_back(url);
      ++openings;
      auto callback = reply ? reply(url) : std::nullopt;
      // The callback is delivered off the opener's thread, as routing would from elsewhere, and
      // the slot must accept it.
      if (callback) std::thread([slot = slot, c = *callback] { EXPECT_TRUE(slot->deliverCallback(c)); }).detach();
    };
  }
};

struct SignInFixture : ::testing::Test {
  Browser browser;
  std::vector<HttpRequest> sent;
  // The transport returns this member at call time, so a test may change it between sign-ins.
  HttpResponse tokenReply{200, {}, R"({"access_token":"A","id_token":"I","refresh_token":"R","expires_in":60})"};

  InteractiveSignIn make(InteractiveSignIn::Configuration config = configuration(),
                         InteractiveSignIn::RandomSource random = {}) {
    // kPatience bounds how long the page waits for its callback.
    return InteractiveSignIn(
        std::move(config),
        [this](const HttpRequest& request) {
          sent.push_back(request);
          return tokenReply;
        },
        browser.slot, browser.opener(), quorlin::testing::kPatience, std::move(random));
  }

  // A callback that returns the page's own state and `code`.
  void answerWithCode(const std::string& code) {
    browser.reply = [code](const std::string& url) {
      // Echoing the page's own state, still percent-encoded, makes the callback pass the state
      // check.
      return "quorlin://callback?code=" + code + "&state=" + rawItem(url, "state");
    };
  }
};

TEST_F(SignInFixture, AuthorizeURLCarriesTheEightItemsInOrderAndPromptWhenForced) {
  auto signIn = make();
  std::string url = signIn.authorizeURL("CHAL", "STATE", false);
  // The items come in a fixed order. The scope's blanks are sent as %20, while the redirect and
  // audience addresses are left unencoded.
  EXPECT_EQ(url,
            "https://id.example/authorize?response_type=code&client_id=CLIENT0123456789CLIENT0123456789"
            "&redirect_uri=quorlin://callback&scope=openid%20profile%20email%20offline_access"
            "&audience=https://api.example&code_challenge=CHAL&code_challenge_method=S256&state=STATE");
  // Forcing appends prompt=login as a ninth item.
  EXPECT_EQ(signIn.authorizeURL("CHAL", "STATE", true), url + "&prompt=login");
}

TEST_F(SignInFixture, SignInExchangesTheCodeWithTheVerifierOfTheChallenge) {
  answerWithCode("the-code");
  auto signIn = make();
  AuthTokens tokens = signIn.signIn(false);
  EXPECT_EQ(tokens.accessToken, "A");
  EXPECT_EQ(tokens.refreshToken, "R");

  ASSERT_EQ(browser.opened.size(), 1u);
  std::string page = browser.opened[0];
  std::string challenge = rawItem(page, "code_challenge");
  std::string state = rawItem(page, "state");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(rawItem(page, "prompt"), "<absent>");

  ASSERT_EQ(sent.size(), 1u);
  const auto& exchange = sent[0];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.url, "https://id.example/oauth/token");
  // The exchange is a form POST to /oauth/token on the identity base, with a 60-second timeout.
  EXPECT_EQ(exchange.timeout, std::chrono::seconds(60));
  EXPECT_EQ(exchange.headers, (decltype(exchange.headers){{"Content-Type", "application/x-www-form-urlencoded"}}));
  std::string body = exchange.body;
  auto verifierAt = body.find("code_verifier=");
  ASSERT_NE(verifierAt, std::string::npos);
  // 14 is the length of code_verifier=, and the verifier is the next 43 characters.
  std::string verifier = body.substr(verifierAt + 14, 43);
  // The verifier sent must give, through codeChallenge, the challenge the page carried, which ties
  // the exchange to this page.
  EXPECT_EQ(InteractiveSignIn::codeChallenge(verifier), challenge);
  for (const char* pair : {"grant_type=authorization_code", "client_id=CLIENT0123456789CLIENT0123456789",
                           "code=the-code", "redirect_uri=quorlin%3A%2F%2Fcallback"})
    EXPECT_NE(body.find(pair), std::string::npos) << pair << " in " << body;
  // Four ampersands mean exactly five pairs: the four above plus code_verifier. In the body the
  // redirect address is form-encoded, unlike in the authorize URL.
  EXPECT_EQ(std::count(body.begin(), body.end(), '&'), 4);
}

TEST_F(SignInFixture, PKCEValuesHaveTheirLengthsAndAlphabet) {
  auto signIn = make();
  for (int i = 0; i < 20; ++i) {
    std::string verifier = signIn.randomURLSafeString(32);
    std::string state = signIn.randomURLSafeString(16);
    std::string challenge = InteractiveSignIn::codeChallenge(verifier);
    // Unpadded base64 needs ceil(n × 4 / 3) characters: 32 bytes give ceil(42.67) = 43, and 16
    // bytes give ceil(21.33) = 22. The challenge, also 43, encodes a 32-byte value.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(challenge.size(), 43u);
    // No standard-only character or padding may appear, since all three values travel in URLs.
    for (const auto& text : {verifier, state, challenge}) EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  }
}

// A random source that fails must end the sign-in: never a predictable verifier or state.
TEST_F(SignInFixture, AFailingRandomSourceFailsTheSignInBeforeAnythingIsOpened) {
  auto failing = make(configuration(), [](std::size_t) -> std::string {
    throw quorlin::platform::Error(quorlin::platform::kRandomErrorDomain, 5, "getrandom failed");
  });
  EXPECT_THROW(failing.signIn(false), quorlin::platform::Error);
  // A source that returns fewer bytes than asked for also fails the sign-in.
  auto shortReads = make(configuration(), [](std::size_t count) { return std::string(count / 2, 'x'); });
  EXPECT_THROW(shortReads.signIn(false), quorlin::platform::Error);
  // Both failures end the sign-in before the page opens or any request is sent.
  EXPECT_TRUE(browser.opened.empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(SignInFixture, PlaceholdersAndUnsafeBasesAreRefused) {
  auto expectCase = [&](const InteractiveSignIn::Configuration& config, AuthError::Case expected) {
    try {
      make(config).signIn(false);
      ADD_FAILURE() << "signed in";
    } catch (const AuthError& error) {
      EXPECT_EQ(error.kind(), expected) << config.identityBase;
    }
  };
  auto config = configuration();
  config.identityBase = "https://REPLACE_WITH_AUTH_DOMAIN";
  // Any of the three settings left as its REPLACE_WITH placeholder reports notConfigured.
  expectCase(config, AuthError::Case::notConfigured);
  config = configuration();
  config.clientID = "REPLACE_WITH_CLIENT_ID";
  expectCase(config, AuthError::Case::notConfigured);
  config = configuration();
  config.audience = "REPLACE_WITH_AUDIENCE";
  expectCase(config, AuthError::Case::notConfigured);
  config = configuration();
  config.identityBase = "http://id.example";  // codes and verifiers never travel in clear text
  // A plain-http identity base is reported as badRequest rather than notConfigured.
  expectCase(config, AuthError::Case::badRequest);
  EXPECT_TRUE(browser.opened.empty());
}

TEST(CallbackTest, TheStateIsCheckedBeforeAnythingElse) {
  struct Case {
    const char* url;
    std::optional<std::string> code;
    std::optional<AuthError::Case> error;
    const char* description;
  } cases[] = {
      {"quorlin://callback?code=abc&state=S", "abc", {}, ""},
      {"quorlin://callback?state=S&code=first&code=second", "first", {}, ""},
      {"quorlin://callback?state=S&code=", "", {}, ""},
      {"quorlin://callback?state=S&code=a%2Bb+c", "a+b+c", {}, ""},
      {"quorlin://callback", {}, AuthError::Case::badCallback, ""},
      {"quorlin://callback?code=abc&state=S%zz", {}, AuthError::Case::badCallback, ""},
      {"quorlin://callback?error=access_denied&error_description=no", {}, AuthError::Case::stateMismatch, ""},
      {"quorlin://callback?code=abc&state", {}, AuthError::Case::stateMismatch, ""},
      {"quorlin://callback?code=abc&state=s", {}, AuthError::Case::stateMismatch, ""},
      {"quorlin://callback?state=T&state=S&code=abc", {}, AuthError::Case::stateMismatch, ""},
      {"quorlin://callback?state=S&error=access_denied&error_description=User%20did%20not%20consent",
       {},
       AuthError::Case::authorizeFailed,
       "User did not consent"},
      {"quorlin://callback?state=S&error=access_denied", {}, AuthError::Case::authorizeFailed, "unknown"},
      {"quorlin://callback?state=S&code", {}, AuthError::Case::authorizeFailed, "unknown"},
  };
  // The state must be present, well formed and equal to S, taken from its first occurrence, before
  // code or error is looked at. So a callback with an error but no state is a mismatch. An absent
  // query or a bad percent escape is badCallback. With the right state, an error item gives
  // authorizeFailed with its description or unknown, as does a code item without =. The first code
  // wins, an empty code is accepted, and + is kept rather than read as a blank.
  for (const auto& c : cases) {
    try {
      std::string code = InteractiveSignIn::codeFromCallback(c.url, "S");
      EXPECT_EQ(std::optional<std::string>(code), c.code) << c.url;
    } catch (const AuthError& error) {
      ASSERT_TRUE(c.error) << c.url << " failed with " << error.what();
      EXPECT_EQ(error.kind(), *c.error) << c.url;
      // In these cases text() is empty for every kind but authorizeFailed.
      EXPECT_EQ(error.text(), c.description) << c.url;
    }
  }
}

TEST_F(SignInFixture, ExchangeFailuresCarryTheReply) {
  answerWithCode("c");
  struct Case {
    HttpResponse reply;
    std::string text;
  } cases[] = {
      {{201, {}, R"({"access_token":"A"})"}, R"({"access_token":"A"})"},
      {{400, {}, ""}, ""},
      {{500, {}, std::string("\xff", 1)}, "non-200"},
  };
  for (const auto& c : cases) {
    // Any status but 200, 201 included, is tokenExchangeFailed carrying the reply body as text.
    // The 500 reply's one-byte body gives the text non-200 instead.
    tokenReply = c.reply;
    try {
      make().signIn(false);
      ADD_FAILURE() << c.reply.status;
    } catch (const AuthError& error) {
      EXPECT_EQ(error.kind(), AuthError::Case::tokenExchangeFailed);
      EXPECT_EQ(error.text(), c.text);
    }
  }
  // A 200 reply without access_token fails in the token parser, with its Error domain rather than
  // as an AuthError.
  tokenReply = {200, {}, R"({"token_type":"Bearer"})"};
  try {
    make().signIn(false);
    ADD_FAILURE() << "parsed";
  } catch (const quorlin::platform::Error& error) {
    EXPECT_EQ(error.domain(), kAuthTokensErrorDomain);
  }
}

TEST_F(SignInFixture, ClosingThePageEndsWithTheCancelledError) {
  auto signIn = make();
  std::atomic<bool> failedAsCancelled{false};
  std::thread waiting([&] {
    try {
      signIn.signIn(false);
    } catch (const std::exception& error) {
      failedAsCancelled = WebAuthenticationSession::isCanceledLogin(error);
    }
  });
  // Waiting until the page is open makes sure cancel() finds a sign-in waiting on the slot.
  ASSERT_TRUE(eventually([&] { return browser.openings.load() > 0; }));
  signIn.cancel();
  waiting.join();
  EXPECT_TRUE(failedAsCancelled.load());
  // The sign-in was cancelled before any callback, so no code exchange was sent.
  EXPECT_TRUE(sent.empty());
}

TEST(WebAuthenticationSessionTest, EndsAfterItsTimeoutAndTakesOnlyItsScheme) {
  auto slot = std::make_shared<WebAuthenticationSlot>();
  std::vector<std::string> opened;
  WebAuthenticationSession session(
      slot, "https://id.example/authorize", "quorlin", [&](const std::string& url) { opened.push_back(url); },
      std::chrono::milliseconds(50));
  try {
    // No callback comes, so after 50 ms start() ends with the cancelled error.
    session.start();
    FAIL() << "returned";
  } catch (const std::exception& error) {
    EXPECT_TRUE(WebAuthenticationSession::isCanceledLogin(error));
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://id.example/authorize"});
  // Once the session has ended the slot refuses callbacks, so a late one is dropped.
  EXPECT_FALSE(slot->deliverCallback("quorlin://callback?code=late"));

  // Only callbacks with the session's scheme are taken, compared regardless of letter case.
  // start() returns the callback as it was delivered.
  WebAuthenticationSession second(slot, "https://id.example/authorize", "quorlin", [&](const std::string&) {
    EXPECT_FALSE(slot->deliverCallback("lumtara-player://launch"));
    EXPECT_TRUE(slot->deliverCallback("QUORLIN://callback?code=x"));
  });
  EXPECT_EQ(second.start(), "QUORLIN://callback?code=x");
}

// Two agents' roots in one process (the tests' own) each find only their own waiting page: a
// sign-in of one neither ends the other's page nor takes its callback.
TEST(WebAuthenticationSessionTest, EachSlotReachesOnlyItsOwnWaitingPage) {
  auto first = std::make_shared<WebAuthenticationSlot>();
  auto second = std::make_shared<WebAuthenticationSlot>();
  std::atomic<bool> firstOpened{false};
  std::string firstCallback;
  std::thread waiting([&] {
    WebAuthenticationSession session(first, "https://id.example/authorize", "quorlin",
                                     [&](const std::string&) { firstOpened = true; });
    try {
      firstCallback = session.start();
    } catch (const std::exception& error) {
      firstCallback = error.what();
    }
  });
  ASSERT_TRUE(eventually([&] { return firstOpened.load(); }));

  WebAuthenticationSession other(second, "https://id.example/authorize", "quorlin", [&](const std::string&) {
    EXPECT_TRUE(second->deliverCallback("quorlin://callback?code=second"));
  });
  EXPECT_EQ(other.start(), "quorlin://callback?code=second");

  // The second slot's sign-in ending must leave the first page waiting, so this delivery is still
  // accepted.
  EXPECT_TRUE(first->deliverCallback("quorlin://callback?code=first")) << "the other root's sign-in ended this page";
  waiting.join();
  EXPECT_EQ(firstCallback, "quorlin://callback?code=first");
}

TEST(WebAuthenticationSessionTest, APageThatCannotOpenFailsAtOnce) {
  auto slot = std::make_shared<WebAuthenticationSlot>();
  WebAuthenticationSession session(slot, "https://id.example/authorize", "quorlin", [](const std::string&) {
    throw quorlin::platform::Error(quorlin::platform::kProcessErrorDomain, 2, "no browser");
  });
  // The opener's Error ends start() at once, and the slot takes no callback afterwards.
  EXPECT_THROW(session.start(), quorlin::platform::Error);
  EXPECT_FALSE(slot->deliverCallback("quorlin://callback?code=x"));
}

TEST(WebAuthenticationSessionTest, ABrowserThatCannotStartOrGivesUpEndsTheSignInWithWhy) {
  struct Case {
    const char* browser;
    std::chrono::steady_clock::duration timeout;
    std::string message;  // the start of the error's description
    bool cancelled;
  } cases[] = {
      {"/nonexistent/quorlin-browser", quorlin::testing::kPatience,
       "cannot start /nonexistent/quorlin-browser: No such file or directory", false},
      // xdg-open without a browser to hand the page to fails the same way.
      {"/bin/false", quorlin::testing::kPatience, "/bin/false could not open the sign-in page (exit status 1)", false},
      // A browser launcher that hands the page on and exits is no failure: the page still waits.
      {"/bin/true", std::chrono::seconds(2), "The sign-in was cancelled.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    auto slot = std::make_shared<WebAuthenticationSlot>();
    // browserOpener runs the given program with the page. A failure to start or a non-zero exit
    // ends start() with that reason, while a zero exit leaves the page waiting until the timeout
    // cancels it.
    WebAuthenticationSession session(slot, "https://id.example/authorize", "quorlin",
                                     WebAuthenticationSession::browserOpener(slot, c.browser), c.timeout);
    try {
      session.start();
      ADD_FAILURE() << "returned";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(WebAuthenticationSession::isCanceledLogin(error), c.cancelled);
    }
    // After each outcome the slot takes no callback.
    EXPECT_FALSE(slot->deliverCallback("quorlin://callback?code=late"));
  }
}

TEST(WebAuthenticationSessionTest, AStoppedTaskEndsItsSession) {
  WebAuthenticationSession session(std::make_shared<WebAuthenticationSlot>(), "https://id.example/authorize", "quorlin",
                                   [](const std::string&) {});
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // A stop requested on the token from another thread ends start() with an Error.
  EXPECT_THROW(session.start(stop.get_token()), quorlin::platform::Error);
  stopper.join();
}

}  // namespace
