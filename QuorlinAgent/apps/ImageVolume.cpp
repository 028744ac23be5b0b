/*
 * Unpacks an archive image into a folder that must not exist yet, checking every entry before
 * libarchive's disk writer creates it. attachImage reads each header, refuses names and links that
 * leave the folder and entries that are not files, folders or links, and rewrites each path and
 * hard-link target to an absolute one under the volume. It strips special permission bits and
 * ownership before writing. Each refusal throws through refuse; detachImage deletes the folder.
 */
#include "QuorlinAgent/apps/ImageVolume.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "QuorlinAgent/apps/AppInstaller.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;

// Deleters for unique_ptr, so both libarchive handles are freed on every exit, including when
// refuse throws in the middle of the loop.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path split into segments; nothing when it is absolute, empty or steps upward
// through "..". "." segments and doubled slashes are dropped.
std::optional<std::vector<std::string>> insideSegments(std::string_view path) {
  // Example: "A.app/./Contents//x" gives A.app, Contents, x; "A.app/../b", "/etc" and "./" give
  // nothing, the last because no segment is left.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.empty()) return std::nullopt;
  return segments;
}

// Whether a symbolic link at `entry` (segments inside the volume) pointing to `target` stays
// inside the volume. Leading ".." segments climb the link's own folders, which are real folders
// (nothing is written through a link); a ".." after a named segment could climb out of another
// link, so it is refused, as is climbing above the volume.
bool linkStaysInside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // entry is never empty, because insideSegments returns no empty list, so depth is the number of
  // folders the link sits in. Example: for a link at A.app/Contents/MacOS/x the depth is 3.
  // "../../Frameworks/y" climbs to depth 1 and passes, "../../../../y" meets depth 0 on the fourth
  // ".." and fails, and "x/../y" fails because ".." follows a name.
  std::size_t depth = entry.size() - 1;
  bool named = false;
  while (!target.empty()) {
    auto slash = target.find('/');
    auto segment = target.substr(0, slash);
    if (segment == "..") {
      if (named || depth == 0) return false;
      --depth;
    } else if (!segment.empty() && segment != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// The absolute on-disk path of a segment list under the volume, used for both entry paths and
// hard-link targets.
std::string joined(const fs::path& volume, const std::vector<std::string>& segments) {
  fs::path path = volume;
  for (const auto& segment : segments) path /= segment;
  return path.string();
}

[[noreturn]] void refuse(const std::string& reason) { throw AppInstallerError::mountFailed(reason); }

}  // namespace

void attachImage(const fs::path& image, const fs::path& volume) {
  std::error_code error;
  // create_directory returns false for a folder that already exists, so an image is never merged
  // into an existing path.
  if (!fs::create_directory(volume, error) || error) refuse("cannot create " + volume.string());
  fs::permissions(volume, fs::perms::owner_all, error);

  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) refuse("out of memory");
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  // Entries arrive with absolute paths inside the volume (rewritten below), so the absolute-path
  // guard stays off; writing through a link and ".." stay refused by the writer as well.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Reads in 64 KiB blocks; every filter and format enabled above is accepted.
  if (archive_read_open_filename(reader.get(), image.c_str(), 64 * 1024) != ARCHIVE_OK)
    refuse(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable image");

  archive_entry* entry = nullptr;
  int entries = 0;
  while (true) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // OK and warnings go on; only failed or fatal statuses stop the whole image.
    if (status < ARCHIVE_WARN) {
      const char* message = archive_error_string(reader.get());
      refuse(message ? message : "unreadable image");
    }
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    auto segments = insideSegments(name);
    if (!segments) refuse("the entry \"" + name + "\" leads outside the image");

    auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link's target is checked by the same rule as entry names and pointed at its absolute
    // place in the volume.
    if (hardlink) {
      auto target = insideSegments(hardlink);
      if (!target) refuse("the hard link \"" + name + "\" leads outside the image");
      archive_entry_set_hardlink(entry, joined(volume, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(*segments, target)) refuse("the link \"" + name + "\" leads outside the image");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      refuse("the entry \"" + name + "\" is not a file, folder or link");
    }
    archive_entry_set_pathname(entry, joined(volume, *segments).c_str());
    // Keeps only the rwx bits, e.g. 04755 becomes 0755; owner and group become the running
    // process's.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~(S_ISUID | S_ISGID | S_ISVTX) & 0777);
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      const char* message = archive_error_string(writer.get());
      refuse(message ? message : "cannot write \"" + name + "\"");
    }
    // Only regular files and hard links that carry bytes have data; each block is written at the
    // offset the reader reports.
    if (archive_entry_size(entry) > 0 && (type == AE_IFREG || hardlink)) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          const char* message = archive_error_string(writer.get());
          refuse(message ? message : "cannot write \"" + name + "\"");
        }
      }
      // A complete entry ends the loop with EOF; any other status means its data could not be
      // read.
      if (status != ARCHIVE_EOF) {
        const char* message = archive_error_string(reader.get());
        refuse(message ? message : "unreadable image");
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      const char* message = archive_error_string(writer.get());
      refuse(message ? message : "cannot write \"" + name + "\"");
    }
    ++entries;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse("cannot finish the image");
  if (entries == 0) refuse("the image is empty");
}

// Errors are discarded: a missing volume makes this a no-op, and a partly unpacked one is removed
// the same way.
void detachImage(const fs::path& volume) {
  std::error_code error;
  fs::remove_all(volume, error);
}

}  // namespace quorlin::apps
