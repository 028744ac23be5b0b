#include "QuorlinAgent/platform/FileChanges.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quorlin::platform {
namespace {

// What changes a file's content or whether it may be believed, seen from its folder; and what
// ends the folder's watch.
constexpr std::uint32_t kFileEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

FileChanges::FileChanges() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileChanges::~FileChanges() = default;

std::optional<std::uint64_t> FileChanges::stamp(const std::string& file) {
  auto slash = file.rfind('/');
  if (!inotify_ || slash == std::string::npos || slash == 0 || slash + 1 == file.size()) return std::nullopt;
  // Events name entries as they are; "." and ".." name none, so they are looked at directly.
  std::string_view name(file.data() + slash + 1, file.size() - slash - 1);
  if (name == "." || name == "..") return std::nullopt;
  std::lock_guard lock(mutex_);
  drain();
  auto known = byFile_.find(file);
  if (known == byFile_.end()) {
    std::string folder = file.substr(0, slash);
    int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFileEvents | IN_ONLYDIR);
    if (descriptor < 0) return std::nullopt;
    // The same folder asked about under another spelling shares the kernel's descriptor.
    auto& watch = watches_[descriptor];
    if (watch.names.empty()) watch.folderStamp = ++sequence_;
    auto [entry, added] = watch.names.try_emplace(std::string(name), 0);
    if (added) entry->second = ++sequence_;
    known = byFile_.emplace(file, Asked{descriptor, std::string(name)}).first;
  }
  const auto& watch = watches_.at(known->second.descriptor);
  return std::max(watch.folderStamp, watch.names.at(known->second.name));
}

void FileChanges::drain() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: everything may have changed.
        for (auto& [descriptor, watch] : watches_) watch.folderStamp = ++sequence_;
        continue;
      }
      auto found = watches_.find(event->wd);
      if (found == watches_.end()) continue;
      if (event->mask & kFolderEvents) {
        found->second.folderStamp = ++sequence_;
        if (event->mask & IN_IGNORED) forget(event->wd);
        continue;
      }
      if (event->len == 0) continue;
      auto name = found->second.names.find(event->name);
      if (name != found->second.names.end()) name->second = ++sequence_;
    }
  }
}

void FileChanges::forget(int descriptor) {
  // The kernel has dropped the watch (its folder went away); the next question places a new one.
  std::erase_if(byFile_, [descriptor](const auto& entry) { return entry.second.descriptor == descriptor; });
  watches_.erase(descriptor);
}

}  // namespace quorlin::platform
