/*
 * Sends each attachment request as one JSON POST to the web service and turns failing replies into
 * Failure errors whose text an MCP client reads. find, read, search and attach each name an
 * endpoint path and go through post. post packs the client's base, bearer and send, with a fixed
 * timeout and reply cap, into postToAgentEndpoint. That function runs the account check on both
 * sides of fetching the token and again after the reply, then throws Failure for a non-2xx status
 * or a 2xx body that is not a JSON object. Failure::describe chooses the sentence a client sees.
 */
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"

#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/MCPRequestContext.h"

namespace quorlin::gravellion {
namespace {

// Uploads of whole documents and pictures take their time on the web side.
constexpr std::chrono::milliseconds kAttachmentTimeout{150000};
// A read may carry a picture as base64, an attach the whole sheet.
constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;
// At most this many entries of "failures" are looked at. Entries without error text still count
// toward the limit.
constexpr std::size_t kFailureLinesLooked = 20;

// The lines of "entries"."failures", each "- [name: ]error", below the error text.
std::string failureLines(const Json& reply) {
  auto entries = reply.find("entries");
  // A missing or non-object "entries" gives no lines, so the error text stands alone.
  if (entries == reply.end() || !entries->is_object()) return {};
  auto failures = entries->find("failures");
  if (failures == entries->end() || !failures->is_array()) return {};
  // One non-object element drops every line. This is checked before any line is written, so the
  // list is shown whole or not at all.
  for (const auto& element : *failures) {
    if (!element.is_object()) return {};
  }
  std::string lines;
  std::size_t looked = 0;
  for (const auto& element : *failures) {
    // The count grows before the error check, so skipped entries use up the limit. With 25
    // entries, lines come only from the first 20.
    if (looked++ == kFailureLinesLooked) break;
    auto error = element.find("error");
    if (error == element.end() || !error->is_string()) continue;
    lines += "\n- ";
    auto name = element.find("name");
    // The name is optional; without a text name the line reads "- error".
    if (name != element.end() && name->is_string()) lines += name->get<std::string>() + ": ";
    lines += error->get<std::string>();
  }
  return lines;
}

}  // namespace

GravellionAttachmentClient::Failure::Failure(std::string step, std::int64_t status, std::string body)
    : platform::Error(kErrorDomain, status, describe(step, status, body)),
      step_(std::move(step)),
      status_(status),
      body_(std::move(body)) {}

std::string GravellionAttachmentClient::Failure::describe(std::string_view step, std::int64_t status,
                                                          std::string_view body) {
  auto reply = platform::readJsonObject(body);
  if (reply) {
    auto code = reply->find("code");
    // The access code wins over any status, 401 included.
    if (code != reply->end() && code->is_string() && code->get_ref<const std::string&>() == "MCP_ACCESS_REQUIRED") {
      return "MCP access is not turned on for this account.";
    }
  }
  // The status sentences come before the reply's own error text, so a 401 that carries an "error"
  // still shows the sign-in sentence.
  if (status == 401) return "Gravellion did not accept this sign-in. Sign in again from the Quorlin menu.";
  if (status == 429) return "Too many requests. Try again in a few minutes.";
  if (reply) {
    auto error = reply->find("error");
    // An empty "error" text falls through to the generic HTTP text.
    if (error != reply->end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
      return error->get<std::string>() + failureLines(*reply);
    }
  }
  return httpFailureText(step, status, body);
}

GravellionAttachmentClient::GravellionAttachmentClient(std::string base, BearerFunction bearer,
                                                       platform::SendFunction send)
    : base_(std::move(base)), bearer_(std::move(bearer)), send_(std::move(send)) {}

Json GravellionAttachmentClient::find(const Json& request) const {
  return post("/api/agent/attachments/find", request);
}
Json GravellionAttachmentClient::read(const Json& request) const {
  return post("/api/agent/attachments/read", request);
}
Json GravellionAttachmentClient::search(const Json& request) const {
  return post("/api/agent/attachments/search", request);
}
Json GravellionAttachmentClient::attach(const Json& request) const {
  return post("/api/agent/attachments/attach", request);
}

Json GravellionAttachmentClient::post(std::string_view path, const Json& body) const {
  return postToAgentEndpoint({base_, bearer_, send_, path, body, kAttachmentTimeout, kMaxReplyBytes});
}

Json postToAgentEndpoint(const AgentEndpointRequest& call) {
  // Gives Failure a step such as "POST /api/agent/attachments/find".
  const std::string step = "POST " + std::string(call.path);
  JsonRequestOptions options;
  options.url = endpointURL(call.base, call.path);
  options.timeout = call.timeout;
  options.maxReplyBytes = call.maxReplyBytes;
  options.acceptJSON = true;
  options.body = &call.body;

  // The account check runs on both sides of the bearer call, because the token is read in between.
  mcp::MCPRequestContext::ensureCurrentAccount();
  std::optional<std::string> token = call.bearer ? call.bearer() : std::nullopt;
  // A missing bearer function, no token or an empty token all count as signed out, and nothing is
  // sent.
  if (!token || token->empty()) throw mcp::MCPRequestContext::makeError(mcp::MCPRequestContext::Failure::signedOut);
  mcp::MCPRequestContext::ensureCurrentAccount();
  options.token = std::move(token);

  platform::HttpResponse response = call.send(makeJsonRequest(options));
  // An answer that arrives after the account changed belongs to nobody who asked.
  mcp::MCPRequestContext::ensureCurrentAccount();

  // The body text is taken before the status check so that a Failure can carry it.
  std::string text = replyText(response.body);
  if (!isSuccessStatus(response.status)) throw GravellionAttachmentClient::Failure(step, response.status, text);
  auto reply = platform::readJsonObject(response.body);
  // A 2xx reply that does not read as a JSON object keeps its status, but its body is replaced by
  // a fixed phrase. describe then finds no JSON and falls back to the generic text.
  if (!reply) throw GravellionAttachmentClient::Failure(step, response.status, "the answer was not JSON");
  return std::move(*reply);
}

}  // namespace quorlin::gravellion
