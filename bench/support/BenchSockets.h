#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The few socket calls every benchmark client makes, written once.
namespace quorlin::bench {

// Writes every byte, going on after interruptions; false when the descriptor refused some.
bool writeAll(int fd, const char* bytes, std::size_t size);
// Reads exactly `size` bytes; false at the end of the stream or on an error before that.
bool readExactly(int fd, char* bytes, std::size_t size);
// A connected Unix stream socket to `path`, or -1 when nobody accepts there.
int connectUnix(const std::filesystem::path& path);
// A connected TCP socket to 127.0.0.1:`port`, or -1 when nobody accepts there.
int connectTCP(std::uint16_t port);
// A loopback TCP port free when asked (bound and let go). Throws std::system_error.
std::uint16_t freePort();

// "POST /rpc" of `body` to 127.0.0.1:`port` with the bearer `secret`, as a client of the loopback
// edge sends it.
std::string rpcPost(std::uint16_t port, const std::string& secret, const std::string& body);
// That request on a connection of its own, read to the end of the reply's body: the whole reply,
// head and body, or nothing when none came whole (no byte for `patience`, or the peer closed).
std::optional<std::string> rpcExchange(std::uint16_t port, const std::string& secret, const std::string& body,
                                       std::chrono::milliseconds patience);

}  // namespace quorlin::bench
