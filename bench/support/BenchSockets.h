#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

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

}  // namespace quorlin::bench
