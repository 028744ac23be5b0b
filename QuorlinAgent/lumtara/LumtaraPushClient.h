#pragma once

#include <functional>
#include <string>

#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::lumtara {

// Uploads one queued checkpoint to the Lumtara web service: asks for the user record behind the
// access token, checks that it is the checkpoint's owner and may write projects to the cloud,
// then puts the payload into the project's checkpoints and returns the checked receipt. Nothing
// is retried and nothing is written to the database here: the pusher decides what each error
// means for the queued save.
//
// An immutable value; any thread. Every request carries "Authorization: Bearer <token>",
// "X-Lumtara-Source: mac" and the three device headers; only the upload adds
// "Content-Type: application/json". The token is fetched once per upload and goes only to the
// base's origin (the HTTP client keeps it off redirects elsewhere). The 60-second limit of each
// request is an idle limit: a 64 MiB upload over a slow link takes what it takes.
//
//   LumtaraPushClient client(config.lumtaraBase, account.bearer(), platform::makeCurlSend());
//   std::string receipt = client.publish(request, [&] { return sameAccount(); });
class LumtaraPushClient {
 public:
  static constexpr const char* kDomain = "lumtara.cloudsave";

  // A reply outside 200...299 to either request. Its text is "Cloud Save returned HTTP <status>".
  class HTTPFailure : public platform::Error {
   public:
    explicit HTTPFailure(int status);
    int status() const noexcept { return status_; }

   private:
    int status_;
  };

  // Why an upload was not tried or its result not kept. Equal by case.
  class Failure : public platform::Error {
   public:
    enum class Case { signedOut = 1, ownerChanged, cloudWriteUnavailable };
    explicit Failure(Case which);
    Case which() const noexcept { return which_; }
    friend bool operator==(const Failure& a, const Failure& b) noexcept { return a.which_ == b.which_; }

   private:
    Case which_;
  };

  static constexpr const char* sourceHeader = "X-Lumtara-Source";
  static constexpr const char* sourceValue = "mac";
  // The cross-process notice of a queued checkpoint, which wakes the agent's push triggers.
  static constexpr const char* pendingNotice = "com.quorlin.lumtara.checkpoint-pending";

  // Adds the device headers to a request: account::DeviceIdentity::apply unless a test gives
  // another.
  using DeviceHeaders = std::function<void(platform::HttpRequest&)>;
  // Whether the upload is still wanted (same account, same owner, project not cancelled); called
  // synchronously on the calling thread, only during publish.
  using StillCurrent = std::function<bool()>;

  // `send` is the agent's HTTP client (platform::makeCurlSend) or a test's stand-in.
  LumtaraPushClient(std::string base, platform::BearerFunction bearer, platform::SendFunction send,
                    DeviceHeaders deviceHeaders = {});

  // Uploads the checkpoint and returns the receipt bytes unchanged. Throws:
  // - Failure::signedOut: `stillCurrent` false before the token is fetched, or no (or an
  //   empty) token; nothing is sent.
  // - Failure::ownerChanged: `stillCurrent` false after the token, after the user record, or
  //   after the upload (the receipt of a committed upload is then dropped).
  // - Failure::cloudWriteUnavailable: the user record is not the owner's ("subject" compared
  //   exactly) or does not allow cloud project writes; no upload is sent.
  // - HTTPFailure for a reply outside 200...299; the send function's error unchanged; the JSON
  //   reader's error for a user record that is not JSON; the receipt check's errors.
  std::string publish(const LumtaraCheckpointRequest& request, const StillCurrent& stillCurrent) const;

  // Posts pendingNotice to every process of this user. For code that fills the queue; the
  // agent itself never calls it.
  static void announcePending(platform::CrossProcessNotifications& center);

  // A request to `path` under the base with the token, the source header and the device
  // headers. Fails with Error(kDomain, kUnsafeBase, ...) when the base is not an origin the
  // token may go to (https, or loopback http for tests).
  platform::HttpRequest authorizedRequest(const std::string& path, const std::string& token) const;

  const std::string& base() const { return base_; }

  static constexpr long long kUnsafeBase = 495;

 private:
  platform::HttpResponse sendChecked(const platform::HttpRequest& request) const;

  std::string base_;
  platform::BearerFunction bearer_;
  platform::SendFunction send_;
  DeviceHeaders deviceHeaders_;
};

}  // namespace quorlin::lumtara
