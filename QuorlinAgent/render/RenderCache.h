#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorlin::render {

// Rendered clips on disk, one file per (content hash, camera id), under a size cap enforced by
// removing the oldest clips after every store, never the one just stored. The folder is the
// cache: nothing is kept in memory. Listing, size, eviction and clearing consider every
// immediate child that is not hidden, folders included. A value; copies may be used from any
// thread at once (they do not coordinate: a clear may remove a clip just stored).
class RenderCache {
 public:
  static constexpr std::int64_t defaultMaxBytes = 2'147'483'648;  // 2 GiB

  // Removes one entry of the folder (a folder with its contents); the error when it could not.
  using Remove = std::function<std::error_code(const std::filesystem::path&)>;
  static std::error_code removeEntry(const std::filesystem::path& entry);

  // `isEnabled` is asked afresh at every lookup and store, from any thread.
  RenderCache(std::filesystem::path directory, std::int64_t maxBytes, std::function<bool()> isEnabled,
              Remove remove = removeEntry);

  // $XDG_CACHE_HOME/com.quorlin.agent/renders; creates nothing.
  static std::filesystem::path defaultDirectory();

  const std::filesystem::path& directory() const { return directory_; }
  std::int64_t maxBytes() const { return maxBytes_; }

  // The clip's file when the cache is on and something exists there; never fails.
  std::optional<std::filesystem::path> lookup(std::string_view contentHash, std::string_view camId) const;
  // Writes the clip atomically (creating the folder), evicts older entries and returns the file;
  // nothing, writing nothing, while the cache is off. Throws platform::Error when the folder
  // cannot be made or the file written.
  std::optional<std::filesystem::path> store(std::string_view bytes, std::string_view contentHash,
                                             std::string_view camId) const;
  // directory + sanitized content hash + "-" + sanitized camera id + ".mp4".
  std::filesystem::path fileURL(std::string_view contentHash, std::string_view camId) const;
  // The sum of the entries' sizes; 0 for a missing folder.
  std::int64_t totalSizeBytes() const;
  // Removes every entry in listing order; the first failure ends it and is thrown
  // (platform::Error); the folder itself stays.
  void clear() const;

  struct Entry {
    std::filesystem::path url;
    std::int64_t size = 0;
    std::filesystem::file_time_type modified;
  };
  std::vector<Entry> entries() const;
  void evictIfNeeded(const std::filesystem::path& keeping) const;
  // Letters, marks and numbers of any script, ".", "_" and "-" stay; every other scalar (and each
  // byte that is not UTF-8) becomes "_"; an empty key becomes "_".
  static std::string sanitizedKey(std::string_view key);

 private:
  std::filesystem::path directory_;
  std::int64_t maxBytes_;
  std::function<bool()> isEnabled_;
  Remove remove_;
};

}  // namespace quorlin::render
