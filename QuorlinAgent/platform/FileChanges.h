#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::platform {

// Tells whether a file may have changed since it was last asked about, without walking its
// path: one inotify instance watches the folders asked about, and every question first drains
// its queue (one non-blocking read) and then answers. The kernel queues an event before the
// writing call returns, so a change another process has finished is seen by the next question.
//
// The answer is a stamp that moves whenever the file is created, written, renamed over or away,
// removed or has its mode or owner changed, and whenever the watch of its folder is lost or the
// queue overflows. Stamps never repeat within one watcher, so a caller keeps the stamp it read
// before reading the file and reads again when the stamp differs. Nothing when the folder
// cannot be watched (it does not exist yet, or the user's watch limit is reached): the caller
// then looks at the file itself. A folder is watched as the inode its path named when first
// asked about; renaming one of its parents is not followed. Safe from any thread.
//
// The agent's composition root makes one and hands it to the defaults and the file secret store
// it builds: one inotify instance serves them all, as the user's instances are few. Those holding
// it share its ownership, since their questions may come from threads still running while the
// process exits.
class FileChanges {
 public:
  FileChanges();
  ~FileChanges();
  FileChanges(const FileChanges&) = delete;
  FileChanges& operator=(const FileChanges&) = delete;

  // `file` is an absolute path below a folder other than the root, as text: asked many times
  // per request, it is not parsed as a path object.
  std::optional<std::uint64_t> stamp(const std::string& file);

 private:
  struct Watch {
    std::uint64_t folderStamp = 0;
    std::unordered_map<std::string, std::uint64_t> names;  // the files asked about, by name
  };
  struct Asked {
    int descriptor;
    std::string name;
  };

  void drain();
  void forget(int descriptor);

  std::mutex mutex_;
  FileDescriptor inotify_;
  std::uint64_t sequence_ = 0;
  std::unordered_map<int, Watch> watches_;         // by watch descriptor
  std::unordered_map<std::string, Asked> byFile_;  // by the path asked about
};

}  // namespace quorlin::platform
