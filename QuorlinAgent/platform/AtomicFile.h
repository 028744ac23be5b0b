#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorlin::platform {

// Where replacing a file stopped, and the errno of the call that failed there.
struct FileReplaceFailure {
  enum class Step { create, write, sync, close, rename };
  Step step;
  int errnoValue;
  std::filesystem::path tempPath;  // already removed again
};

// Puts `bytes` in the place of `path` so that readers, and the disk after a crash, find the old
// content or the new, never a part of it. The new content goes to a temp file in the same folder
// ("." + the file's name + ".tmp-" + a random UUID), created exclusively without following links
// and given exactly `mode`; it is synced, renamed over `path`, and the folder synced. On failure
// the temp file is removed and `path` is left as it was. Nothing on success. The folder must
// exist; a failing random source throws Error (domain "Random").
std::optional<FileReplaceFailure> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode);

}  // namespace quorlin::platform
