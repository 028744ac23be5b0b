#pragma once

#include <cstdint>
#include <string>

#include "QuorlinAgent/gravellion/GravellionHTTP.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::gravellion {

// Uploads whole sheets to the Gravellion web service: creates a saved sheet and learns its
// numeric id, or replaces the name and contents of one the server already knows. It knows
// nothing of the local database and keeps no state.
class GravellionPushClient {
 public:
  // A reply outside 2xx. The description cuts the body; body() keeps all of it.
  class HTTPFailure : public platform::Error {
   public:
    HTTPFailure(std::string step, int status, std::string body);
    const std::string& step() const { return step_; }
    int status() const { return status_; }
    const std::string& body() const { return body_; }

   private:
    std::string step_;
    int status_;
    std::string body_;
  };

  // A create accepted without a usable sheet id. Reported as the HTTPFailure of status 201 the
  // service promised; its own type lets the pusher stop re-creating the sheet every pass.
  class CreateWithoutSheetID : public HTTPFailure {
   public:
    CreateWithoutSheetID();
  };

  // The server no longer has the sheet an update was sent for.
  class SheetGone : public platform::Error {
   public:
    explicit SheetGone(std::int64_t remoteID);
    std::int64_t remoteID() const { return remoteID_; }

   private:
    std::int64_t remoteID_;
  };

  // `send` is the agent's HTTP client (platform::makeCurlSend) or a test's stand-in.
  GravellionPushClient(std::string base, BearerFunction bearer, platform::SendFunction send);

  // Creates a saved sheet named `title` holding `data` (the upload form) and returns its id.
  std::int64_t create(const std::string& title, Json data) const;
  // Replaces the name and contents of the server's sheet `remoteID`.
  void update(std::int64_t remoteID, const std::string& title, Json data) const;

  const std::string& base() const { return base_; }

 private:
  // `body` is let go of once written out, before the request is sent.
  Json request(const std::string& step, const std::string& method, const std::string& path, Json body) const;

  std::string base_;
  BearerFunction bearer_;
  platform::SendFunction send_;
};

}  // namespace quorlin::gravellion
