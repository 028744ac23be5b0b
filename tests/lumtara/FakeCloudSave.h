#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara::testing {

// The cloud-save service in the test's hand, as a send function: the user record of `subject`
// and a receipt that commits each upload's expected revision + 1, unless a status is scripted
// for the next requests of a step. Hooks run inside a request, as another program or a sign-in
// change would meet it. Every request is kept.
class FakeCloudSave {
 public:
  std::string subject;
  std::deque<int> recordStatuses;  // consumed one per user-record request
  std::deque<int> uploadStatuses;  // consumed one per upload
  std::function<void()> duringUpload;

  explicit FakeCloudSave(std::string subject) : subject(std::move(subject)) {}

  platform::SendFunction send() {
    return [this](const platform::HttpRequest& request) {
      std::function<void()> hook;
      int status = 0;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto& statuses = request.method == "GET" ? recordStatuses : uploadStatuses;
        if (!statuses.empty()) {
          status = statuses.front();
          statuses.pop_front();
        }
        if (request.method == "PUT") hook = duringUpload;
      }
      if (request.method == "GET") {
        platform::Json record = {{"subject", subject}, {"persistenceCapabilities", {{"cloudProjectWrite", true}}}};
        return platform::HttpResponse{status ? status : 200, {}, record.dump(), request.url};
      }
      if (hook) hook();
      auto payload = platform::Json::parse(request.body);
      platform::Json receipt = {{"checkpointId", payload["checkpoint"]["id"]},
                                {"contentHash", payload["checkpoint"]["contentHash"]},
                                {"committedManifestRevision", payload["expectedRevision"].get<std::int64_t>() + 1},
                                {"committedAt", "2026-03-01T10:00:00.250Z"}};
      return platform::HttpResponse{status ? status : 201, {}, receipt.dump(), request.url};
    };
  }

  // The operation ids of the uploads, in the order they were sent.
  std::vector<std::string> uploadedOperations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& request : requests_)
      if (request.method == "PUT") ids.push_back(platform::Json::parse(request.body)["operationId"]);
    return ids;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  LumtaraPushClient client(std::function<std::optional<std::string>()> bearer = [] {
    return std::optional<std::string>("token");
  }) {
    return LumtaraPushClient("http://127.0.0.1:9", std::move(bearer), send(), [](platform::HttpRequest&) {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace quorlin::lumtara::testing
