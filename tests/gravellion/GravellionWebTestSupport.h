#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"

namespace gravellion_test {

using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::Json;

// A send function that records every request and answers from a script (the last answer
// repeats), so client tests see exactly what would go on the wire.
class RecordingSend {
 public:
  explicit RecordingSend(HttpResponse answer = {200, {}, "{}"}) { answers_.push_back(std::move(answer)); }

  void answer(int status, std::string body) { answers_ = {HttpResponse{status, {}, std::move(body)}}; }
  void thenAnswer(int status, std::string body) { answers_.push_back(HttpResponse{status, {}, std::move(body)}); }
  // Called instead of answering, e.g. to throw a transport error.
  std::function<void(const HttpRequest&)> before;

  quorlin::platform::SendFunction function() {
    return [this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      if (before) before(request);
      HttpResponse response = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return response;
    };
  }

  std::optional<std::string> header(std::size_t index, const std::string& name) const {
    for (const auto& [key, value] : requests.at(index).headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  Json body(std::size_t index) const { return quorlin::platform::readJson(requests.at(index).body); }

  std::vector<HttpRequest> requests;

 private:
  std::mutex mutex_;
  std::deque<HttpResponse> answers_;
};

// A one-connection-at-a-time HTTP/1.1 server on an ephemeral loopback port, for the few tests
// that go through the agent's real HTTP client. Each request is answered by `handler` and the
// connection closed. (The test programs do not link the cpp-httplib library.)
class LoopbackServer {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  using Handler = std::function<HttpResponse(const Request&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace gravellion_test
