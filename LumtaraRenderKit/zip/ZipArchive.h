#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LumtaraRenderKit/Bytes.h"

namespace quorlin::renderkit {

// A ZIP archive held wholly in memory: its central directory read once into a table of entries,
// single entries extracted by name. Knows STORE (0) and DEFLATE (8), refuses every ZIP64 archive
// and never writes. Entry names are matched exactly as stored (no case folding, no path
// normalisation); a directory record such as "textures/" is an entry like any other.
//
// Immutable once built; copies share the bytes, and any number of threads may extract at once.
class ZipArchive {
 public:
  struct Entry {
    std::uint16_t method = 0;
    std::int64_t compressedSize = 0;
    std::int64_t uncompressedSize = 0;
    std::int64_t localHeaderOffset = 0;
    bool operator==(const Entry&) const = default;
  };

  // Reads the end-of-central-directory record and the directory. Throws ZipError on the first
  // fault met (notAZipArchive, zip64Unsupported, truncated). Reads no entry data.
  explicit ZipArchive(Bytes data);

  // The entry's uncompressed bytes. Throws ZipError (entryNotFound, truncated,
  // unsupportedCompressionMethod, inflateFailed). A DEFLATE entry's memory grows with the bytes
  // really produced, up to its declared size; a declared size its stored bytes cannot reach, a
  // stream that ends short of it and an allocation that fails are all inflateFailed. No CRC-32 is
  // compared.
  Bytes data(const std::string& entryName) const;

  // Every entry name, in no defined order.
  std::vector<std::string> entryNames() const;
  bool contains(const std::string& entryName) const { return entries_.count(entryName) != 0; }

  const std::map<std::string, Entry>& entries() const { return entries_; }
  const Bytes& bytes() const { return *data_; }

 private:
  std::shared_ptr<const Bytes> data_;
  std::map<std::string, Entry> entries_;
};

}  // namespace quorlin::renderkit
