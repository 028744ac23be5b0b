#include "QuorlinAgent/render/RenderHTTPRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/render/OriginAllowlist.h"
#include "QuorlinAgent/render/RenderTexts.h"
#include "QuorlinAgent/render/RenderWire.h"

namespace quorlin::render {
namespace {

constexpr const char* kContentType = "Content-Type";
constexpr const char* kJSON = "application/json";

net::HTTPResponse json(int status, std::string body) {
  net::HTTPResponse response;
  response.status = status;
  response.headers.emplace_back(kContentType, kJSON);
  response.body = std::move(body);
  return response;
}

net::HTTPResponse notFound() { return json(404, RenderWire::error(RenderTexts::notFound)); }

// The CORS headers joined to the reply's own; every reply's headers go out in ascending order.
net::HTTPResponse withCORS(net::HTTPResponse response, const std::map<std::string, std::string>& cors) {
  for (const auto& [name, value] : cors) response.headers.emplace_back(name, value);
  std::sort(response.headers.begin(), response.headers.end());
  return response;
}

std::optional<std::string> header(const std::map<std::string, std::string>& headers, const char* name) {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// The path before any query, cut at every "/", empty pieces dropped.
std::vector<std::string_view> pieces(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

enum class Endpoint { preflight, ping, submit, status, file, none };

// What a request asks for, from its method and path alone; methods are case-sensitive.
Endpoint endpointOf(const net::HTTPRequest& request, std::string& jobId) {
  const std::string& method = request.method;
  // Every path under "/render" answers the preflight alike.
  if (method == "OPTIONS") return Endpoint::preflight;
  auto parts = pieces(request.path);
  if (method == "GET" && parts.size() == 2 && parts[1] == "ping") return Endpoint::ping;
  if (method == "POST" && parts.size() == 2 && parts[1] == "jobs") return Endpoint::submit;
  if (method == "GET" && parts.size() == 3 && parts[1] == "jobs") {
    jobId = parts[2];
    return Endpoint::status;
  }
  if (method == "GET" && parts.size() == 4 && parts[1] == "jobs" && parts[3] == "file") {
    jobId = parts[2];
    return Endpoint::file;
  }
  return Endpoint::none;
}

// The clip's file opened for its body, or nothing when it cannot be read. Once open, the clip
// goes out whole even if the cache removes the file meanwhile.
std::optional<net::HTTPFileBody> openClip(const std::filesystem::path& path) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return net::HTTPFileBody{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

RenderHTTPRoutes::RenderHTTPRoutes(std::shared_ptr<AgentRenderJobs> jobs, std::function<bool()> cacheEnabled)
    : jobs_(std::move(jobs)), cacheEnabled_(std::move(cacheEnabled)) {}

std::optional<net::HTTPResponse> RenderHTTPRoutes::refusalOfHead(const net::HTTPRequest& head) const {
  auto origin = header(head.headers, "origin");
  std::string jobId;
  Endpoint endpoint = endpointOf(head, jobId);
  if (endpoint == Endpoint::none) return withCORS(notFound(), OriginAllowlist::corsHeaders(origin, false));
  // A page of another site may post a plain form without any preflight: it must not queue work,
  // nor have the agent read what it posts.
  if (endpoint == Endpoint::submit && !OriginAllowlist::isAllowed(origin))
    return withCORS(json(403, RenderWire::error(RenderTexts::originNotAllowed)),
                    OriginAllowlist::corsHeaders(origin, false));
  return std::nullopt;
}

net::HTTPResponse RenderHTTPRoutes::answer(const net::HTTPRequest& request) {
  auto origin = header(request.headers, "origin");
  std::string jobId;
  Endpoint endpoint = endpointOf(request, jobId);
  if (endpoint == Endpoint::preflight) return withCORS({204, {}, {}, {}}, OriginAllowlist::corsHeaders(origin, true));
  net::HTTPResponse response;
  try {
    switch (endpoint) {
      case Endpoint::ping:
        response = json(200, RenderWire::ping(cacheEnabled_()));
        break;
      case Endpoint::submit:
        response = submit(request.body);
        break;
      case Endpoint::status:
        response = status(jobId);
        break;
      case Endpoint::file:
        response = file(jobId);
        break;
      case Endpoint::preflight:
      case Endpoint::none:
        response = notFound();
        break;
    }
  } catch (...) {
    response = json(500, RenderWire::error(platform::describe(std::current_exception())));
  }
  return withCORS(std::move(response), OriginAllowlist::corsHeaders(origin, false));
}

net::HTTPResponse RenderHTTPRoutes::refusal(net::HTTPRefusal reason, const net::HTTPRequest& head) const {
  int status = 503;
  std::string_view text = RenderTexts::busy;
  switch (reason) {
    case net::HTTPRefusal::hostNotAllowed:
      status = 403;
      text = RenderTexts::hostNotAllowed;
      break;
    case net::HTTPRefusal::bodyTooLarge:
      status = 413;
      text = RenderTexts::payloadTooLarge;
      break;
    case net::HTTPRefusal::busy:
      break;
  }
  return withCORS(json(status, RenderWire::error(text)),
                  OriginAllowlist::corsHeaders(header(head.headers, "origin"), false));
}

net::HTTPResponse RenderHTTPRoutes::submit(const std::string& body) {
  RenderJobSubmission submission;
  try {
    submission = RenderJobSubmission::decode(body);
  } catch (const RenderJobSubmission::DecodeError& error) {
    return json(400, RenderWire::error(error.what()));
  }
  AgentRenderJobs::Submitted submitted;
  try {
    submitted = jobs_->submit(submission);
  } catch (const platform::Error& error) {
    if (error.domain() == kAgentRenderJobsDomain && error.code() == AgentRenderJobsErrorCode::queueFull)
      return json(503, RenderWire::error(RenderTexts::queueFull));
    throw;
  }
  if (submitted.cached) return json(200, RenderWire::cachedDone(submitted.record.id));
  return json(202, RenderWire::submitted(submitted.record.id));
}

net::HTTPResponse RenderHTTPRoutes::status(const std::string& jobId) {
  auto record = jobs_->status(jobId);
  return record ? json(200, RenderWire::status(*record)) : notFound();
}

// The clip is streamed from its file a piece at a time as the client takes it: parallel
// downloads of a large clip never hold it in memory.
net::HTTPResponse RenderHTTPRoutes::file(const std::string& jobId) {
  auto payload = jobs_->filePayload(jobId);
  if (!payload) return notFound();
  auto clip = openClip(payload->url);
  if (!clip) return notFound();
  net::HTTPResponse response;
  response.headers.emplace_back(kContentType, payload->mime);
  response.file = std::move(clip);
  return response;
}

}  // namespace quorlin::render
