#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "QuorlinAgent/gravellion/GravellionHTTP.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::gravellion {

// The agent's client of the web service's attachment endpoints: find, read, search inside and
// copy attachments. Each call is one JSON POST with the signed-in user's token whose reply object
// the calling tool passes on. Immutable; use it from any task.
class GravellionAttachmentClient {
 public:
  // A failure on the web side, also the AI-list client's. Its description is what an MCP client
  // reads, so it turns the service's known answers into sentences (see describe).
  class Failure : public platform::Error {
   public:
    Failure(std::string step, std::int64_t status, std::string body);
    const std::string& step() const { return step_; }
    std::int64_t status() const { return status_; }
    const std::string& body() const { return body_; }

    static std::string describe(std::string_view step, std::int64_t status, std::string_view body);

   private:
    std::string step_;
    std::int64_t status_;
    std::string body_;
  };

  // `send` is the agent's HTTP client (platform::makeCurlSend) or a test's stand-in.
  GravellionAttachmentClient(std::string base, BearerFunction bearer, platform::SendFunction send);

  Json find(const Json& request) const;    // POST /api/agent/attachments/find
  Json read(const Json& request) const;    // POST /api/agent/attachments/read
  Json search(const Json& request) const;  // POST /api/agent/attachments/search
  Json attach(const Json& request) const;  // POST /api/agent/attachments/attach

  const std::string& base() const { return base_; }

 private:
  Json post(std::string_view path, const Json& body) const;

  std::string base_;
  BearerFunction bearer_;
  platform::SendFunction send_;
};

// The one request of the agent endpoints, shared by the attachment and AI-list clients. It runs
// the MCP request's account check before the token, after it and after the reply; refuses to go
// out without a token (signed out); and fails with a Failure outside 2xx or when a 2xx reply is
// not a JSON object.
struct AgentEndpointRequest {
  std::string_view base;
  const BearerFunction& bearer;
  const platform::SendFunction& send;
  std::string_view path;
  const Json& body;
  std::chrono::milliseconds timeout;
  std::size_t maxReplyBytes;
};
Json postToAgentEndpoint(const AgentEndpointRequest& request);

}  // namespace quorlin::gravellion
