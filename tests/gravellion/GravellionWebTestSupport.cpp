/*
 * Runs a small HTTP/1.1 server on a loopback socket for tests. The constructor binds a port the
 * kernel picks and starts a thread in serve. That thread accepts one connection at a time, parses
 * one request with readRequest, passes it to the handler, writes the response and closes the
 * connection. The destructor sets stopping_ and shuts the listener down, then joins, so the
 * polling loop ends before the descriptor is closed. Header names are folded to lower case so
 * lookups such as content-length match whatever case the client sent.
 */
#include "GravellionWebTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace gravellion_test {
namespace {

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Partial sends resume at the offset already sent. MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE in the test process. On an error or a zero return the loop returns without
    // reporting it.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one request (head and Content-Length body); false when the peer went away first.
bool readRequest(int fd, LoopbackServer::Request& request) {
  // data accumulates every byte received. headEnd stays npos until the blank line closing the head
  // arrives, and then the head is parsed once.
  std::string data;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = data.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        // For "POST /v1/x HTTP/1.1" the spaces at 4 and 10 give method "POST" and target "/v1/x".
        auto firstSpace = line.find(' ');
        auto secondSpace = line.find(' ', firstSpace + 1);
        request.method = line.substr(0, firstSpace);
        request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Header lines start just past the request line's CRLF. Each pass steps past one CRLF.
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
          std::size_t end = head.find("\r\n", at);
          if (end == std::string::npos) end = head.size();
          std::string field = head.substr(at, end - at);
          auto colon = field.find(':');
          if (colon != std::string::npos) {
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated header name keeps its last value.
            request.headers[lower(field.substr(0, colon))] = value;
          }
          at = end + 2;
        }
        auto contentLength = request.headers.find("content-length");
        // Without Content-Length, length stays 0, so the request ends at the head.
        if (contentLength != request.headers.end()) length = std::stoul(contentLength->second);
      }
    }
    // The request is complete once data holds the head, the 4 separator bytes and length body
    // bytes. For example, headEnd 20 with length 5 needs 29 bytes. Any extra bytes are ignored.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) {
      request.body = data.substr(headEnd + 4, length);
      return true;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero or an error before a complete request means the peer left, so serve skips the handler.
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  // With the address zeroed apart from family and host, bind gets port 0 and the kernel picks one.
  // getsockname then reads that port back into address.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("loopback server could not listen");
  }
  port_ = ntohs(address.sin_port);
  // The thread captures this, so the destructor must join it before any member goes away.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // serve checks stopping_ after each poll, at the latest after its 50 ms timeout.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd poller{listener_, POLLIN, 0};
    // Timeouts and poll errors both loop back to recheck stopping_.
    if (::poll(&poller, 1, 50) <= 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Request request;
    if (readRequest(connection, request)) {
      HttpResponse response = handler_(request);
      // The reply always declares Content-Length from the body size and Connection: close, then
      // appends the handler's own headers.
      std::string reply = "HTTP/1.1 " + std::to_string(response.status) +
                          " X\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
      reply += "\r\n" + response.body;
      writeAll(connection, reply);
    }
    ::close(connection);
  }
}

}  // namespace gravellion_test
