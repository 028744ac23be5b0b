#include "LumtaraRenderKit/FileError.h"

#include <climits>
#include <system_error>

#include "LumtaraRenderKit/BoundedText.h"

namespace quorlin::renderkit {
namespace {

// A path the system can open is at most PATH_MAX bytes long. A longer one (a bundle's folder path
// can make one) is quoted no further.
constexpr std::size_t kQuotedPathLength = PATH_MAX;

}  // namespace

FileError::FileError(const std::string& operation, std::filesystem::path path, int errorNumber)
    : KitError(operation + " " + boundedText(path.string(), kQuotedPathLength) + ": " +
               std::generic_category().message(errorNumber)),
      path_(std::move(path)),
      errorNumber_(errorNumber) {}

}  // namespace quorlin::renderkit
