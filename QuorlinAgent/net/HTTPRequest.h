#pragma once

#include <map>
#include <string>

namespace quorlin::net {

// One HTTP/1.1 request as the server received it; while only its head is judged, without a body.
struct HTTPRequest {
  std::string method;                          // as sent, case unchanged
  std::string path;                            // the request target as sent, a query included
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string body;
};

}  // namespace quorlin::net
