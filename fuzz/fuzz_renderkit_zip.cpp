// The ZIP reader on arbitrary bytes: opening and extracting every entry must neither crash, read
// outside the archive nor take memory the entry's stored bytes cannot account for; every failure
// is a ZipError. A STORE entry returns exactly its stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LumtaraRenderKit/zip/ZipArchive.h"
#include "LumtaraRenderKit/zip/ZipError.h"

using namespace quorlin::renderkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ZipArchive archive(Bytes(data, data + size));
    for (const auto& [name, entry] : archive.entries()) {
      try {
        const Bytes bytes = archive.data(name);
        if (entry.method == 0 && static_cast<std::int64_t>(bytes.size()) != entry.compressedSize) std::abort();
        if (entry.method == 8 &&
            static_cast<std::int64_t>(bytes.size()) != std::max<std::int64_t>(entry.uncompressedSize, 0)) {
          std::abort();
        }
      } catch (const ZipError&) {
      }
    }
  } catch (const ZipError&) {
  }
  return 0;
}
