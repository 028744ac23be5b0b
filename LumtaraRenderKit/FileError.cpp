#include "LumtaraRenderKit/FileError.h"

#include <cstring>

namespace quorlin::renderkit {

FileError::FileError(std::string operation, std::filesystem::path path, int errorNumber)
    : KitError(operation + " " + path.string() + ": " + std::strerror(errorNumber)),
      path_(std::move(path)),
      errorNumber_(errorNumber) {}

}  // namespace quorlin::renderkit
