#include "QuorlinAgent/platform/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::platform {

std::string formatLogTime(Date now) {
  // Whole seconds and the fraction apart, so that a quarter second stays exactly .25.
  auto sinceEpoch = now.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  double seconds = static_cast<double>(whole.count()) + std::chrono::duration<double>(sinceEpoch - whole).count();
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The path sits in a folder every user can write to: never follow a link planted there and
// never append to a file that another user owns.
FileDescriptor openOwnLog(const std::string& path, struct stat& info) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  return fd;
}

// Renames the full log that `fd` holds open to "<log>.1". Writers in other processes may find
// it full at the same moment: each takes the lock of that file, and only one that still finds it
// at the path renames it; the others then open the new log. A writer that opened the full log
// just before the rename writes its line there, which is "<log>.1" by then: nothing is lost.
void rotate(const std::string& path, const FileDescriptor& fd, const struct stat& info) {
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return;
  struct stat current {};
  if (::lstat(path.c_str(), &current) != 0 || current.st_dev != info.st_dev || current.st_ino != info.st_ino) return;
  // rename replaces the older "<log>.1" and never follows a link planted at that name.
  (void)::rename(path.c_str(), (path + ".1").c_str());
  // The lock ends when the caller closes the file.
}

}  // namespace

std::string cutLogLine(std::string line, std::size_t maxBytes) {
  if (line.size() + 1 <= maxBytes) return line;
  std::size_t keep = maxBytes > kEllipsis.size() + 1 ? maxBytes - kEllipsis.size() - 1 : 0;
  // Back over continuation bytes (10xxxxxx) so that no sequence loses its tail.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line += kEllipsis;
  return line;
}

void appendLogLine(const std::string& path, std::string_view message, Date now, const LogLimits& limits) {
  std::string line = formatLogTime(now);
  line += " [";
  line += program_invocation_short_name;
  line += "] ";
  // One message, one line: a message may carry outside text (a server's error body, a
  // program's standard error) whose line breaks would split the record or forge another.
  line += escapedControlCharacters(message);
  line = cutLogLine(std::move(line), limits.maxLineBytes);
  line += '\n';

  // A log found full is rotated and opened again; a rotation that keeps failing (a "<log>.1"
  // that may not be replaced) costs the size limit, never the line.
  constexpr int kOpenings = 3;
  for (int opening = 1;; ++opening) {
    struct stat info {};
    FileDescriptor fd = openOwnLog(path, info);
    if (!fd) return;
    if (static_cast<std::uint64_t>(info.st_size) >= limits.rotateAtBytes && opening < kOpenings) {
      rotate(path, fd, info);
      continue;
    }
    // One write per line, so lines of concurrent writers never interleave.
    ssize_t written;
    do {
      written = ::write(fd.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return;
  }
}

namespace {

// The path is swapped whole, so a writer reads one path or the other and never holds the lock
// while it writes. Never destroyed: threads still running while the process exits may log.
struct LogFile {
  std::mutex mutex;
  std::shared_ptr<const std::string> path = std::make_shared<const std::string>("/tmp/quorlin-shell.log");
};

LogFile& logFile() {
  static LogFile* file = new LogFile;
  return *file;
}

std::shared_ptr<const std::string> currentLogFile() {
  auto& file = logFile();
  std::lock_guard lock(file.mutex);
  return file.path;
}

}  // namespace

void setShellLogFile(std::string path) {
  auto replacement = std::make_shared<const std::string>(std::move(path));
  auto& file = logFile();
  std::lock_guard lock(file.mutex);
  file.path = std::move(replacement);
}

std::string shellLogFile() { return *currentLogFile(); }

std::string standardErrorLine(std::string_view message) {
  std::string line = escapedControlCharacters(message);
  line += '\n';
  return line;
}

void writeStandardError(std::string_view message) {
  auto line = standardErrorLine(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeStandardOutput(std::string_view message) {
  auto line = standardErrorLine(message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void shellLog(std::string_view message) { appendLogLine(*currentLogFile(), message, systemNow()); }

LogFunction shellLogFunction() {
  return [](const std::string& message) { shellLog(message); };
}

}  // namespace quorlin::platform
