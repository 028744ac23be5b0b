#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/FileChanges.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::platform {

// The domain of the defaults store's failures.
inline constexpr const char* kDefaultsErrorDomain = "Defaults";

// The defaults store: one JSON object in one file, a member per key, shared by every process of
// the user. Reads see the writes of other processes (the file is read again whenever the
// file watcher it was given saw it change, or, without one or where its folder cannot be watched,
// whenever its inode, size or modification time changed); each write takes an flock on "<file>.lock", reads the file
// again, changes the one key and replaces the file by rename, so concurrent writers of different
// keys lose nothing. A malformed file reads as empty; the next write replaces it. Data values are
// stored as {"$data": "<base64>"}. Safe from any thread. Write failures throw Error
// (domain "Defaults").
class Defaults {
 public:
  // $XDG_CONFIG_HOME/quorlin/QuorlinAgent.json, the agent's preferences: the composition root
  // opens it once and hands that instance to everything that reads or writes a preference.
  static std::filesystem::path standardFile();
  // The suite of an application group: <container>/<name>.json in Paths::appGroupContainer(name),
  // watched by `changes`. Throws Error (domain "Defaults", code 1) when the container is
  // unavailable or the name is not a plain file name.
  static std::shared_ptr<Defaults> suite(const std::string& name, std::shared_ptr<FileChanges> changes);

  // `changes` is the process's file watcher; without one every lookup looks at the file's status.
  explicit Defaults(std::filesystem::path file, std::shared_ptr<FileChanges> changes = nullptr);

  const std::filesystem::path& file() const { return file_; }
  const std::shared_ptr<FileChanges>& changes() const { return changes_; }

  std::optional<Json> value(const std::string& key) const;
  // False when absent or not a boolean.
  bool boolValue(const std::string& key) const;
  // Nothing when absent or not a string.
  std::optional<std::string> stringValue(const std::string& key) const;
  // Nothing when absent or not a data value.
  std::optional<std::string> dataValue(const std::string& key) const;

  // Every key at one moment, for a caller whose keys must come from the same version of the
  // file; read with the two lookups below, which follow boolValue and stringValue.
  std::shared_ptr<const Json> values() const { return snapshot(); }
  static bool boolValue(const Json& values, const std::string& key);
  static std::optional<std::string> stringValue(const Json& values, const std::string& key);

  void set(const std::string& key, Json value);
  void setData(const std::string& key, std::string_view bytes);
  void remove(const std::string& key);

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    long long modifiedNanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };

  // The document as last read; shared, so that a lookup copies only the value it finds.
  std::shared_ptr<const Json> snapshot() const;
  void change(const std::function<void(Json&)>& edit);
  Json readFile(Stamp& stamp) const;

  std::filesystem::path file_;
  const std::shared_ptr<FileChanges> changes_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Json> cache_ = std::make_shared<const Json>(Json::object());
  mutable std::optional<Stamp> cacheStamp_;
  mutable std::optional<std::uint64_t> cacheWatchStamp_;  // while the folder is watched
};

}  // namespace quorlin::platform
