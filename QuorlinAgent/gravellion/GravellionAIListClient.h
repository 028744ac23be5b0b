#pragma once

#include <string>

#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"

namespace quorlin::gravellion {

// The agent's client of the web service's archive of AI-generated lists. Each call is one JSON
// POST with the signed-in user's token; the answer object comes back unchanged. Failures are
// GravellionAttachmentClient::Failure values and the MCP request context's errors.
class GravellionAIListClient {
 public:
  // `send` is the agent's HTTP client (platform::makeCurlSend) or a test's stand-in.
  GravellionAIListClient(std::string base, BearerFunction bearer, platform::SendFunction send);

  Json search(const Json& request) const;  // POST /api/agent/ai-lists/search
  Json get(const Json& request) const;     // POST /api/agent/ai-lists/get
  Json record(const Json& request) const;  // POST /api/agent/ai-lists/record

  const std::string& base() const { return base_; }

 private:
  Json post(std::string_view path, const Json& body) const;

  std::string base_;
  BearerFunction bearer_;
  platform::SendFunction send_;
};

}  // namespace quorlin::gravellion
