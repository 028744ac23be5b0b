#include "QuorlinAgent/account/SignInMethod.h"

namespace quorlin::account {

std::string signInMethod(std::string_view subject) {
  // The connection is the first non-empty piece: empty pieces before it are dropped, so a
  // subject that starts with "|" is judged by what follows.
  std::size_t start = subject.find_first_not_of('|');
  if (start == std::string_view::npos) return "other";
  std::string_view rest = subject.substr(start);
  std::string_view connection = rest.substr(0, rest.find('|'));
  if (connection == "google-oauth2") return "google";
  if (connection == "auth0") return "password";
  if (connection == "apple") return "apple";
  return "other";
}

}  // namespace quorlin::account
