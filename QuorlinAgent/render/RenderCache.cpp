/*
 * Keeps rendered clips as files in one folder, named from a sanitized content hash and camera id,
 * and holds the folder to a byte cap. store writes the clip atomically and then calls
 * evictIfNeeded, which lists the folder through entries, sorts it oldest first by modification
 * time and removes entries until the total fits, sparing the clip just written. Every query reads
 * the folder afresh, and all removal goes through the injected remove_.
 */
#include "QuorlinAgent/render/RenderCache.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kClipMode = 0644;

bool survives(UChar32 scalar) {
  if (scalar == '.' || scalar == '_' || scalar == '-') return true;
  // ICU general category mask: any letter, mark or number category passes; punctuation, symbols,
  // separators and controls do not.
  return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

fs::file_time_type modificationTime(const struct stat& info) {
  using namespace std::chrono;
  // Built from st_mtim so that nanoseconds are kept, then carried onto the file clock through
  // system_clock's epoch.
  auto sinceEpoch = seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec);
  auto system = system_clock::time_point(duration_cast<system_clock::duration>(sinceEpoch));
  return fs::file_time_type::clock::from_sys(system);
}

platform::Error filesystemError(const std::string& what, const std::error_code& error) {
  return platform::systemError(what, error.value());
}

}  // namespace

RenderCache::RenderCache(fs::path directory, std::int64_t maxBytes, std::function<bool()> isEnabled, Remove remove)
    : directory_(std::move(directory)),
      maxBytes_(maxBytes),
      isEnabled_(std::move(isEnabled)),
      remove_(std::move(remove)) {}

std::error_code RenderCache::removeEntry(const fs::path& entry) {
  std::error_code error;
  fs::remove_all(entry, error);
  return error;
}

fs::path RenderCache::defaultDirectory() { return platform::Paths::cacheHome() / "com.quorlin.agent" / "renders"; }

std::string RenderCache::sanitizedKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  auto length = static_cast<int32_t>(key.size());
  for (int32_t offset = 0; offset < length;) {
    int32_t start = offset;
    UChar32 scalar;
    // U8_NEXT steps offset past one scalar, or past an ill-formed sequence while setting scalar
    // negative; kept scalars are copied as their original bytes, so "a/b" becomes "a_b".
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar >= 0 && survives(scalar))
      out.append(key.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    else out += '_';
  }
  // Without this an empty hash would give a name starting with "-".
  if (out.empty()) out = "_";
  return out;
}

fs::path RenderCache::fileURL(std::string_view contentHash, std::string_view camId) const {
  std::string name = sanitizedKey(contentHash) + "-" + sanitizedKey(camId) + ".mp4";
  // A leading "." would make a hidden clip that is never counted, evicted or cleared.
  if (name.front() == '.') name.front() = '_';
  return directory_ / name;
}

std::optional<fs::path> RenderCache::lookup(std::string_view contentHash, std::string_view camId) const {
  if (!isEnabled_()) return std::nullopt;
  fs::path file = fileURL(contentHash, camId);
  struct stat info {};
  // lstat rather than stat: a symlink at the path counts as present even when its target is gone.
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  return file;
}

std::optional<fs::path> RenderCache::store(std::string_view bytes, std::string_view contentHash,
                                           std::string_view camId) const {
  if (!isEnabled_()) return std::nullopt;
  std::error_code error;
  fs::create_directories(directory_, error);
  if (error) throw filesystemError("cannot create the render cache folder", error);
  fs::path file = fileURL(contentHash, camId);
  if (auto failure = platform::writeFileAtomically(file, bytes, kClipMode))
    throw platform::systemError("cannot write the clip " + file.filename().string(), failure->errnoValue);
  // Eviction runs after the write so the new clip's size counts toward the cap while the clip
  // itself is spared.
  evictIfNeeded(file);
  return file;
}

std::vector<RenderCache::Entry> RenderCache::entries() const {
  std::vector<Entry> listing;
  std::error_code error;
  fs::directory_iterator children(directory_, error);
  if (error) return listing;
  for (const auto& child : children) {
    const fs::path& path = child.path();
    if (path.filename().string().starts_with('.')) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    // A folder counts as zero bytes, its contents not summed, yet it is still sorted and may be
    // removed whole.
    Entry entry{path, S_ISDIR(info.st_mode) ? 0 : static_cast<std::int64_t>(info.st_size), modificationTime(info)};
    listing.push_back(std::move(entry));
  }
  return listing;
}

void RenderCache::evictIfNeeded(const fs::path& keeping) const {
  fs::path spared = keeping.lexically_normal();
  auto listing = entries();
  std::stable_sort(listing.begin(), listing.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::int64_t total = 0;
  for (const auto& entry : listing) total += entry.size;
  for (const auto& entry : listing) {
    if (total <= maxBytes_) break;
    if (entry.url.lexically_normal() == spared) continue;
    (void)remove_(entry.url);  // a failure, or an entry that vanished under us, changes nothing
    // The size is taken off whether or not removal worked, so a failed removal does not make newer
    // clips go in its place. With a cap of 100 and entries of 60, 50 and 40 oldest first, 150 less
    // 60 leaves 90 and the loop stops.
    total -= entry.size;
  }
}

std::int64_t RenderCache::totalSizeBytes() const {
  std::int64_t total = 0;
  for (const auto& entry : entries()) total += entry.size;
  return total;
}

void RenderCache::clear() const {
  for (const auto& entry : entries()) {
    // Unlike eviction, the first removal error stops clearing and is thrown; entries already
    // removed stay removed.
    if (std::error_code error = remove_(entry.url))
      throw filesystemError("cannot remove " + entry.url.filename().string(), error);
  }
}

}  // namespace quorlin::render
