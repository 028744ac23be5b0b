#include "QuorlinAgent/gravellion/GravellionPushClient.h"

#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

namespace quorlin::gravellion {
namespace {

constexpr const char* kCreateStep = "POST /api/user/sheets";
constexpr const char* kNoSheetID = "response carried no numeric sheet.id";
// The update reply is not read, but a service that echoes the sheet back must not fail a push
// the server has already taken.
constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;

}  // namespace

GravellionPushClient::HTTPFailure::HTTPFailure(std::string step, int status, std::string body)
    : platform::Error(kErrorDomain, status, httpFailureText(step, status, body)),
      step_(std::move(step)),
      status_(status),
      body_(std::move(body)) {}

GravellionPushClient::CreateWithoutSheetID::CreateWithoutSheetID() : HTTPFailure(kCreateStep, 201, kNoSheetID) {}

GravellionPushClient::SheetGone::SheetGone(std::int64_t remoteID)
    : platform::Error(kErrorDomain, 404, "sheet " + std::to_string(remoteID) + " is gone server-side"),
      remoteID_(remoteID) {}

GravellionPushClient::GravellionPushClient(std::string base, BearerFunction bearer, platform::SendFunction send)
    : base_(std::move(base)), bearer_(std::move(bearer)), send_(std::move(send)) {}

Json GravellionPushClient::request(const std::string& step, const std::string& method, const std::string& path,
                                   Json body) const {
  JsonRequestOptions options;
  options.method = method;
  options.url = endpointURL(base_, path);
  // Without a token the request still goes out; the server's answer decides.
  auto token = bearer_ ? bearer_() : std::nullopt;
  if (token && !token->empty()) options.token = std::move(token);
  options.body = &body;
  options.maxReplyBytes = kMaxReplyBytes;
  platform::HttpRequest written = makeJsonRequest(options);
  body = nullptr;
  platform::HttpResponse response = send_(written);
  if (!isSuccessStatus(response.status)) throw HTTPFailure(step, response.status, replyText(response.body));
  // A successful status is never turned into a failure by what its body holds.
  return platform::readJsonObject(response.body).value_or(Json::object());
}

std::int64_t GravellionPushClient::create(const std::string& title, Json data) const {
  Json body = {{"name", title}, {"type", "saved"}, {"sourceName", title}, {"metadata", {{"source", "quorlin-agent"}}}};
  // Moved, not copied: a large sheet's form is tens of megabytes.
  body["data"] = std::move(data);
  Json reply = request(kCreateStep, "POST", "/api/user/sheets", std::move(body));
  auto sheet = reply.find("sheet");
  if (sheet != reply.end() && sheet->is_object()) {
    auto id = sheet->find("id");
    if (id != sheet->end()) {
      if (auto value = platform::jsonWholeNumber(*id)) return *value;
    }
  }
  throw CreateWithoutSheetID();
}

void GravellionPushClient::update(std::int64_t remoteID, const std::string& title, Json data) const {
  Json body = {{"name", title}};
  body["data"] = std::move(data);
  std::string path = "/api/user/sheets/" + std::to_string(remoteID);
  try {
    request("PUT " + path, "PUT", path, std::move(body));
  } catch (const HTTPFailure& failure) {
    if (failure.status() == 404) throw SheetGone(remoteID);
    throw;
  }
}

}  // namespace quorlin::gravellion
