#include "QuorlinAgent/platform/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::platform {

std::string formatLogTime(Date now) {
  // Whole seconds and the fraction apart, so that a quarter second stays exactly .25.
  auto sinceEpoch = now.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  double seconds = static_cast<double>(whole.count()) +
                   std::chrono::duration<double>(sinceEpoch - whole).count();
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void appendLogLine(const std::string& path, std::string_view message, Date now) {
  std::string line = formatLogTime(now);
  line += " [";
  line += program_invocation_short_name;
  line += "] ";
  line += message;
  line += '\n';

  // The path sits in a folder every user can write to: never follow a link planted there and
  // never append to a file that another user owns.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
  // One write per line, so lines of concurrent writers never interleave.
  ssize_t written;
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

void shellLog(std::string_view message) { appendLogLine(Config::logFile(), message, systemNow()); }

LogFunction shellLogFunction() {
  return [](const std::string& message) { shellLog(message); };
}

}  // namespace quorlin::platform
