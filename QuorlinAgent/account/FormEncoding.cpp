/*
 * Builds form bodies: names are kept as given, values are percent-encoded by the platform helper,
 * and the pieces are joined with "&" in field order. For example, a=x and b=y give "a=x&b=y", and
 * no fields give an empty body.
 */
#include "QuorlinAgent/account/FormEncoding.h"

#include "QuorlinAgent/platform/Url.h"

namespace quorlin::account {

std::string formEncodeValue(const std::string& value) { return platform::percentEncodedKeepingAlphanumerics(value); }

std::vector<std::string> formEncode(const FormFields& fields) {
  std::vector<std::string> pieces;
  pieces.reserve(fields.size());
  for (const auto& [name, value] : fields) pieces.push_back(name + "=" + formEncodeValue(value));
  return pieces;
}

std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& piece : formEncode(fields)) {
    if (!body.empty()) body += '&';
    body += piece;
  }
  return body;
}

}  // namespace quorlin::account
