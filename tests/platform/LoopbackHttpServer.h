#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::platform::testing {

// A small HTTP/1.1 server on an ephemeral loopback port for the HTTP client's tests: one thread
// per connection, one request per connection, every reply closes it. (The test programs do not
// link the cpp-httplib library.)
class LoopbackHttpServer {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
    // Returns an empty string when the header is absent, so an empty header and a missing one read
    // the same. Keys are stored lowered, so `name` must be given in lower case.
    std::string header(const std::string& name) const {
      auto found = headers.find(name);
      return found == headers.end() ? std::string() : found->second;
    }
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;                     // sent in 100-byte chunks without a Content-Length
    std::chrono::milliseconds chunkPause{0};  // a wait before each chunk: a slow link
  };
  using Handler = std::function<Response(const Request&)>;

  // The zeroed address leaves the port at 0, so bind lets the kernel choose one, and getsockname
  // then reads back which port it chose.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot bind a loopback socket");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 64);
    // The acceptor starts last, so listener_ and port_ are already set when its thread first reads
    // them.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Stops accepting and waits for the connections in hand (their handlers must be able to end).
  void stop() {
    // exchange makes a second call, such as the destructor's after an explicit stop(), return at
    // once.
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor polls with a 100 ms timeout and rechecks stopping_, so this join returns within
    // about that long.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      // The acceptor has already been joined, so no thread can be added after the swap. Joining
      // outside the lock keeps the mutex free while handlers finish.
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The body is empty, so the reply carries `Content-Length: 0`.
  static Response redirect(const std::string& location, int status = 302) {
    return Response{status, {{"Location", location}}, "", false};
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd pending{listener_, POLLIN, 0};
      if (::poll(&pending, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped, and the loop polls again.
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // The connection thread owns fd and closes it once serve() returns, whether or not a request
      // was read.
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  // Reads until the blank line that ends the head, then until Content-Length bytes of body have
  // arrived. It returns false if the peer closes or fails first. For example, "POST /
  // HTTP/1.1\r\nContent-Length: 3\r\n\r\nab" keeps reading until a third body byte arrives, and
  // any bytes past the length are dropped.
  static bool readRequest(int fd, Request& request) {
    std::string data;
    char buffer[8192];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    std::string head = data.substr(0, headEnd);
    std::string body = data.substr(headEnd + 4);
    auto lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
      auto end = head.find("\r\n", position);
      if (end == std::string::npos) end = head.size();
      auto line = head.substr(position, end - position);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        // Only leading spaces and tabs are stripped. When a name repeats, the last value wins.
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      position = end + 2;
    }
    std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (body.size() < length) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      body.append(buffer, static_cast<std::size_t>(got));
    }
    request.body = body.substr(0, length);
    return true;
  }

  static void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a peer that has gone away return an error instead of raising SIGPIPE.
      // On any error the rest is silently dropped.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve(int fd) {
    Request request;
    if (!readRequest(fd, request)) return;
    Response response = handler_(request);
    // Every status gets the same fixed reason phrase.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.chunked) head += "Transfer-Encoding: chunked\r\n";
    else head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(fd, head);
    // A HEAD reply keeps the Content-Length of the body it leaves out.
    if (request.method == "HEAD") return;
    if (!response.chunked) {
      sendAll(fd, response.body);
      return;
    }
    // A 250-byte body goes out as chunks of "64" (hex for 100), "64" and "32" (hex for 50) bytes,
    // then the "0" terminator. An empty body sends only the terminator.
    for (std::size_t offset = 0; offset < response.body.size(); offset += 100) {
      // The pause comes before every chunk, the first included.
      if (response.chunkPause.count() > 0) std::this_thread::sleep_for(response.chunkPause);
      auto chunk = response.body.substr(offset, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      sendAll(fd, size + chunk + "\r\n");
    }
    sendAll(fd, "0\r\n\r\n");
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Guarded by mutex_. It is filled by the acceptor and emptied by stop().
  std::vector<std::thread> connections_;
};

}  // namespace quorlin::platform::testing
