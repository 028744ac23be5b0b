#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

using Json = nlohmann::json;

// Who signs in at the authorize page.
struct User {
  std::string sub = "auth0|fake-user-1";
  std::optional<std::string> email = "user@example.com";
  std::optional<std::string> name = "Fake User";
  std::optional<std::string> picture;
  bool isAdmin = false;
};

struct PendingCode {
  std::string challenge;
  std::string method;
  std::string clientID;
  std::string redirectURI;
  User user;
};

// A scripted failure of the next `count` requests to a path (count < 0: all of them).
struct Failure {
  int status = 503;
  std::string body;
  int count = 1;
};

struct Delay {
  int milliseconds = 0;
  int count = -1;
};

// Everything the fake knows; one mutex guards it all. Handlers copy what they need and never
// hold the lock while they sleep.
struct State {
  std::mutex mutex;
  std::string base;    // "http://127.0.0.1:<port>"
  int ollamaPort = 0;  // the Ollama stand-in's own listener
  std::string clientID = "FAKECLIENTID0000000000000000000X";
  std::string audience = "https://api.fake.example";
  std::string adminClaimNamespace = "https://lumtara.fake.example";

  User nextUser;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, User> accessTokens;
  std::map<std::string, User> refreshTokens;

  // Token replies.
  double expiresIn = 3600;
  bool refreshReplyCarriesRefreshToken = false;
  bool refreshReplyCarriesIDToken = true;

  // Scripted behaviour.
  std::optional<Json> authorizeError;  // {"error","error_description"} for the next authorize
  std::optional<Json> refusal;         // {"status","error","count"} for the next refreshes
  std::map<std::string, Failure> failures;
  std::map<std::string, Delay> delays;
  std::map<std::string, bool> mcpAccess;  // per subject; "*" for everyone else
  std::optional<Json> adminReply;         // {"status","body"}

  // What happened.
  std::map<std::string, int> counts;
  Json lastAuthorizeQuery = Json::object();
  Json lastTokenForm = Json::object();
  Json syncBodies = Json::array();
  std::vector<std::string> profileAuthorizations;
};

// Tokens, digests and encodings.
std::string randomToken(std::size_t bytes);
std::string base64URL(const std::string& bytes);
std::string sha256(const std::string& bytes);
std::string makeJWT(const Json& payload);
std::map<std::string, std::string> parseForm(const std::string& body);
std::string percentEncode(const std::string& text);
std::string rfc3339(std::chrono::system_clock::time_point time);

// Routes.
void installIdentityRoutes(httplib::Server& server, State& state);
void installWebRoutes(httplib::Server& server, State& state);
void installControlRoutes(httplib::Server& server, State& state);

// Applies a scripted delay and failure of `path`; true when the request was answered here.
bool scriptedFailure(State& state, const std::string& path, httplib::Response& response);

void replyJSON(httplib::Response& response, int status, const Json& body);

}  // namespace fake
