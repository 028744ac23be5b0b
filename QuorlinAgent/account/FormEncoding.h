#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorlin::account {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The pieces "name=value" of a token-endpoint body, one per field in the given order: the name
// as it is, the value percent-encoded except for letters, marks and digits of any script and
// "-", ".", "_", "~". The caller joins them with "&".
std::vector<std::string> formEncode(const FormFields& fields);

// The pieces joined with "&".
std::string formBody(const FormFields& fields);

// Percent-encoding of one value with the allowed set above.
std::string formEncodeValue(const std::string& value);

}  // namespace quorlin::account
