#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::launcher {

// Blocks until standard input has at least one byte and returns how many were read into
// `buffer`; 0 means the input has ended (a read error counts as the end: nothing more can come).
std::size_t readStandardInput(std::span<char> buffer);

// Appends to `into` what standard input has ready now, at most `most` bytes, without waiting for
// more. False when the input was found ended (or failed) meanwhile; what came before the end is
// appended all the same.
bool appendReadyStandardInput(std::string& into, std::size_t most);

// Blocks until `wake` has bytes, which it reads and drops (true), or, when `input` is set, until
// standard input has bytes or has ended (false).
bool waitForWakeOrInput(int wake, bool input);

// Blocks until the client has closed its end of standard input (a pipe's writer gone, a socket
// shut for writing, a terminal hung up), whether or not bytes are still unread. Input that can
// report no such thing (a file, /dev/null) keeps it blocked for good.
void waitForInputHangUp();

// Writes every byte to `fd`, waiting while a non-blocking descriptor is full; false when the
// descriptor fails (a reader that went away included), in which case the rest is lost.
bool writeAll(int fd, std::string_view bytes);

// One "launcher: …" line and its line feed on standard error; a failure is ignored.
void writeStandardErrorLine(std::string_view line);

// Gives standard input and output, where they are pipes, room for `bytes` at least, so that a
// large message crosses between the client and the launcher in few hand-overs rather than one
// per 64 KiB. A pipe that is not one, is larger already, or may not grow stays as it is.
void enlargeStandardPipes(int bytes);

// Opens /dev/null on any of descriptors 0, 1 and 2 that the parent left closed, so that no
// socket can be given one of those numbers and receive bytes meant for a standard stream.
void occupyClosedStandardDescriptors();

}  // namespace quorlin::launcher
