/*
 * Runs browser sign-in with an authorization code and a proof key. signIn refuses placeholder
 * settings, draws a verifier and a state, and opens a web authentication session on the authorize
 * URL carrying the S256 challenge. It checks the callback's state, then posts the code and
 * verifier to the token endpoint and reads the reply into AuthTokens. The running session is kept
 * under mutex_, so cancel can reach it from another thread.
 */
#include "QuorlinAgent/account/InteractiveSignIn.h"

#include <optional>
#include <utility>
#include <vector>

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::account {
namespace {

// A setting that begins with this mark counts as not configured.
constexpr const char* kPlaceholderPrefix = "REPLACE_WITH_";

// The host of a base address ("https://host[:port][/...]"), or the text itself without one.
std::string hostOf(const std::string& base) { return platform::urlParts(base).host.value_or(base); }

// Query components as URLs carry them: unreserved characters, sub-delimiters but the ones
// that split a query ("&", "=", "+"), ":", "@", "/" and "?" stay; everything else is escaped.
std::string encodeQueryComponent(const std::string& text) { return platform::percentEncoded(text, "!$'()*,;:@/?"); }

// Percent-decoding; "+" stays "+". Nothing for a broken escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  // For example, "a%2Bb" gives "a+b", while "%ZZ" or an escape that yields invalid UTF-8 gives
  // nothing.
  auto decoded = platform::percentDecoded(text);
  if (!decoded || !platform::isValidUTF8(*decoded)) return std::nullopt;
  return decoded;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// The items of the URL's query; nothing when it has no query or one that cannot be read.
std::optional<std::vector<QueryItem>> queryItems(const std::string& url) {
  // For example, "cb:/x?code=c&state=s#f" gives code=c and state=s; the fragment is dropped.
  auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query(url);
  query = query.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::vector<QueryItem> items;
  std::size_t start = 0;
  // The <= lets an empty query or a trailing "&" yield an item with an empty name. A piece without
  // "=" has no value, which differs from an empty value.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto equals = piece.find('=');
    auto name = percentDecoded(piece.substr(0, equals));
    if (!name) return std::nullopt;
    QueryItem item{*name, std::nullopt};
    if (equals != std::string_view::npos) {
      auto value = percentDecoded(piece.substr(equals + 1));
      if (!value) return std::nullopt;
      item.value = *value;
    }
    items.push_back(std::move(item));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

// For a repeated name, the first occurrence wins.
const QueryItem* firstItem(const std::vector<QueryItem>& items, const char* name) {
  for (const auto& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace

InteractiveSignIn::InteractiveSignIn(Configuration configuration, platform::SendFunction send,
                                     std::shared_ptr<WebAuthenticationSlot> slot,
                                     WebAuthenticationSession::Opener opener,
                                     std::chrono::steady_clock::duration sessionTimeout, RandomSource random,
                                     platform::Now now)
    : configuration_(std::move(configuration)),
      send_(std::move(send)),
      slot_(std::move(slot)),
      opener_(std::move(opener)),
      sessionTimeout_(sessionTimeout),
      random_(random ? std::move(random) : RandomSource(platform::randomBytes)),
      now_(std::move(now)) {}

AuthTokens InteractiveSignIn::signIn(bool forceChooser) {
  // Checked before any random draw, browser or request.
  if (hostOf(configuration_.identityBase).starts_with(kPlaceholderPrefix) ||
      configuration_.clientID.starts_with(kPlaceholderPrefix) ||
      configuration_.audience.starts_with(kPlaceholderPrefix))
    throw AuthError::notConfigured();

  // A random source that fails ends the sign-in here, before anything is opened or sent.
  std::string verifier = randomURLSafeString(32);
  // 32 bytes encode to 43 URL-safe characters, and 16 to 22.
  std::string state = randomURLSafeString(16);
  // Only the SHA-256 of the verifier goes out now; the verifier itself is sent only in the code
  // exchange.
  std::string challenge = codeChallenge(verifier);

  std::string code = authorize(challenge, state, forceChooser);
  return exchangeCode({{"grant_type", "authorization_code"},
                       {"client_id", configuration_.clientID},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", kRedirectURI}});
}

void InteractiveSignIn::cancel() {
  // The pointer is copied under the lock and cancelled outside it. Before any sign-in there is no
  // session, and the call does nothing.
  std::shared_ptr<WebAuthenticationSession> session;
  {
    std::lock_guard guard(mutex_);
    session = webAuthSession_;
  }
  if (session) session->cancel();
}

std::string InteractiveSignIn::authorizeURL(const std::string& challenge, const std::string& state,
                                            bool forceChooser) const {
  std::vector<std::pair<std::string, std::string>> items = {
      {"response_type", "code"},
      {"client_id", configuration_.clientID},
      {"redirect_uri", kRedirectURI},
      {"scope", kSignInScope},
      {"audience", configuration_.audience},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", state},
  };
  // The prompt item is added only when forceChooser is set.
  if (forceChooser) items.emplace_back("prompt", "login");
  std::string url = platform::joinedURL(configuration_.identityBase, "/authorize") + "?";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) url += '&';
    // Names and values are escaped separately, so "&", "=" and "+" inside a value cannot split it;
    // e.g. "a&b=c" gives "a%26b%3Dc".
    url += encodeQueryComponent(items[i].first) + "=" + encodeQueryComponent(items[i].second);
  }
  return url;
}

std::string InteractiveSignIn::authorize(const std::string& challenge, const std::string& state, bool forceChooser) {
  // The base is checked here and again before the token request, so a disallowed base is refused
  // before the browser opens.
  if (!platform::Config::isAllowedBase(configuration_.identityBase)) throw AuthError::badRequest();
  auto session = std::make_shared<WebAuthenticationSession>(slot_, authorizeURL(challenge, state, forceChooser),
                                                            kCallbackScheme, opener_, sessionTimeout_);
  {
    std::lock_guard guard(mutex_);
    // Published before start, so that cancel can reach the session while start waits.
    webAuthSession_ = session;
  }
  std::string callback = session->start(platform::currentStopToken());
  return codeFromCallback(callback, state);
}

std::string InteractiveSignIn::codeFromCallback(const std::string& callbackURL, const std::string& state) {
  auto items = queryItems(callbackURL);
  if (!items) throw AuthError::badCallback();
  // The state is tested before anything else of the reply is believed.
  const QueryItem* returnedState = firstItem(*items, "state");
  if (!returnedState || !returnedState->value || *returnedState->value != state) throw AuthError::stateMismatch();
  // Read only after the state matched; a "code" with no value falls through to the error.
  if (const QueryItem* code = firstItem(*items, "code"); code && code->value) return *code->value;
  const QueryItem* description = firstItem(*items, "error_description");
  // The error carries the callback's description, or "unknown" when there is none.
  throw AuthError::authorizeFailed(description && description->value ? *description->value : "unknown");
}

AuthTokens InteractiveSignIn::exchangeCode(const FormFields& form) {
  if (!platform::Config::isAllowedBase(configuration_.identityBase)) throw AuthError::badRequest();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = platform::joinedURL(configuration_.identityBase, "/oauth/token");
  request.timeout = std::chrono::seconds(60);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formBody(form);
  platform::HttpResponse response = send_(request);
  if (response.status != 200)
    throw AuthError::tokenExchangeFailed(platform::isValidUTF8(response.body) ? response.body : "non-200");
  // The expiry counts from the clock at the time the reply is read.
  return AuthTokens::fromTokenResponse(response.body, now_());
}

std::string InteractiveSignIn::randomURLSafeString(std::size_t byteCount) {
  std::string bytes = random_(byteCount);
  // A short draw throws, so a short verifier or state is never used.
  if (bytes.size() != byteCount)
    throw platform::Error(platform::kRandomErrorDomain, 0, "the random source gave too few bytes");
  return platform::base64URLEncode(bytes);
}

std::string InteractiveSignIn::codeChallenge(const std::string& verifier) {
  return platform::base64URLEncode(platform::sha256(verifier));
}

}  // namespace quorlin::account
