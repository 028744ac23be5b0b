/*
 * Sends each archive call as a POST through the shared agent-endpoint helper. The base address,
 * the token source and the transport are passed on unchanged, together with a fixed 60-second
 * timeout and a 16 MiB limit on the reply's size.
 */
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"

namespace quorlin::gravellion {
namespace {

constexpr std::chrono::milliseconds kTimeout{60000};
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

}  // namespace

GravellionAIListClient::GravellionAIListClient(std::string base, BearerFunction bearer, platform::SendFunction send)
    : base_(std::move(base)), bearer_(std::move(bearer)), send_(std::move(send)) {}

Json GravellionAIListClient::search(const Json& request) const { return post("/api/agent/ai-lists/search", request); }
Json GravellionAIListClient::get(const Json& request) const { return post("/api/agent/ai-lists/get", request); }
Json GravellionAIListClient::record(const Json& request) const { return post("/api/agent/ai-lists/record", request); }

Json GravellionAIListClient::post(std::string_view path, const Json& body) const {
  return postToAgentEndpoint({base_, bearer_, send_, path, body, kTimeout, kMaxReplyBytes});
}

}  // namespace quorlin::gravellion
