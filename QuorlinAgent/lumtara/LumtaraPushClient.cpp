#include "QuorlinAgent/lumtara/LumtaraPushClient.h"

#include <chrono>

#include "QuorlinAgent/account/DeviceIdentity.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::lumtara {

namespace {

// An idle limit, not a cap on the exchange (see the class comment).
constexpr std::chrono::milliseconds kRequestIdleLimit{60000};
// The user record and the receipt are small documents; anything bigger is not one.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

const char* describeFailure(LumtaraPushClient::Failure::Case which) {
  switch (which) {
    case LumtaraPushClient::Failure::Case::signedOut:
      return "Lumtara Cloud Save needs a signed-in account";
    case LumtaraPushClient::Failure::Case::ownerChanged:
      return "the signed-in account changed during a Lumtara Cloud Save";
    case LumtaraPushClient::Failure::Case::cloudWriteUnavailable:
      return "this account may not write Lumtara projects to the cloud";
  }
  return "Lumtara Cloud Save failed";
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// "subject" equals the owner exactly and "persistenceCapabilities"."cloudProjectWrite" is true.
bool allowsCloudWrite(const platform::Json& record, const std::string& ownerID) {
  if (!record.is_object()) return false;
  auto subject = record.find("subject");
  if (subject == record.end() || !subject->is_string() || subject->get<std::string>() != ownerID) return false;
  auto capabilities = record.find("persistenceCapabilities");
  if (capabilities == record.end() || !capabilities->is_object()) return false;
  auto write = capabilities->find("cloudProjectWrite");
  return write != capabilities->end() && write->is_boolean() && write->get<bool>();
}

// The user record as JSON; a lone scalar is JSON too, only not a record.
platform::Json readRecord(const std::string& body) {
  try {
    return platform::readJson(body);
  } catch (const platform::Error& error) {
    if (error.domain() == platform::kJsonErrorDomain && error.code() == platform::JsonErrorCode::notObjectOrArray)
      return nullptr;
    throw;
  }
}

}  // namespace

LumtaraPushClient::HTTPFailure::HTTPFailure(int status)
    : platform::Error(kDomain, status, "Cloud Save returned HTTP " + std::to_string(status)), status_(status) {}

LumtaraPushClient::Failure::Failure(Case which)
    : platform::Error(kDomain, static_cast<long long>(which), describeFailure(which)), which_(which) {}

LumtaraPushClient::LumtaraPushClient(std::string base, platform::BearerFunction bearer, platform::SendFunction send,
                                     DeviceHeaders deviceHeaders)
    : base_(std::move(base)),
      bearer_(std::move(bearer)),
      send_(std::move(send)),
      deviceHeaders_(deviceHeaders ? std::move(deviceHeaders) : DeviceHeaders(account::DeviceIdentity::apply)) {}

void LumtaraPushClient::announcePending(platform::CrossProcessNotifications& center) { center.post(pendingNotice); }

platform::HttpRequest LumtaraPushClient::authorizedRequest(const std::string& path, const std::string& token) const {
  // Checked on every request, so that a client built over a stray address sends no token.
  if (!platform::Config::isAllowedBase(base_))
    throw platform::Error(kDomain, kUnsafeBase, "the Lumtara address " + base_ + " may not carry an access token");
  platform::HttpRequest request;
  request.method = "GET";
  request.url = platform::joinedURL(base_, path);
  request.timeout = kRequestIdleLimit;
  request.timeoutIsIdle = true;
  request.maxResponseBytes = kMaxReplyBytes;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back(sourceHeader, sourceValue);
  deviceHeaders_(request);
  return request;
}

platform::HttpResponse LumtaraPushClient::sendChecked(const platform::HttpRequest& request) const {
  auto response = send_(request);
  if (!isSuccess(response.status)) throw HTTPFailure(response.status);
  return response;
}

std::string LumtaraPushClient::publish(const LumtaraCheckpointRequest& request,
                                       const StillCurrent& stillCurrent) const {
  if (!stillCurrent()) throw Failure(Failure::Case::signedOut);
  auto token = bearer_ ? bearer_() : std::nullopt;
  if (!token || token->empty()) throw Failure(Failure::Case::signedOut);
  if (!stillCurrent()) throw Failure(Failure::Case::ownerChanged);

  auto record = sendChecked(authorizedRequest("/api/v1/user/me", *token));
  if (!allowsCloudWrite(readRecord(record.body), request.ownerID()))
    throw Failure(Failure::Case::cloudWriteUnavailable);
  if (!stillCurrent()) throw Failure(Failure::Case::ownerChanged);

  // The project id is the request's lower-case UUID: nothing in it needs escaping.
  auto upload = authorizedRequest("/api/v1/projects/" + request.projectID() + "/checkpoints", *token);
  upload.method = "PUT";
  upload.headers.emplace_back("Content-Type", "application/json");
  upload.body = request.payload();
  auto reply = sendChecked(upload);
  // The service committed; the receipt is dropped all the same when the account moved on.
  if (!stillCurrent()) throw Failure(Failure::Case::ownerChanged);
  request.validateReceipt(reply.body);
  return std::move(reply.body);
}

}  // namespace quorlin::lumtara
