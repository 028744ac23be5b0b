#pragma once

#include <filesystem>
#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// A file-system call of the kit that failed: reading a bundle file, creating the movie's folders.
// The description is the operation, the path and the system's text for errno:
//   could not read /renders/shot.zip: No such file or directory
class FileError : public KitError {
 public:
  FileError(const std::string& operation, std::filesystem::path path, int errorNumber);

  const std::filesystem::path& path() const { return path_; }
  int errorNumber() const { return errorNumber_; }

  bool operator==(const FileError& other) const {
    return description() == other.description() && errorNumber_ == other.errorNumber_;
  }

 private:
  std::filesystem::path path_;
  int errorNumber_;
};

}  // namespace quorlin::renderkit
