/*
 * Reads a ZIP archive held in memory. The constructor scans back from the end for the
 * end-of-central-directory record and refuses any ZIP64 marker. It then walks each central
 * directory record into a name-to-Entry table. data() goes from an entry's local header to its
 * payload, then copies stored bytes or inflates raw DEFLATE through zlib. Every header field is
 * read little-endian through Reader, which throws truncated on any read past the buffer, so a bad
 * offset becomes a ZipError instead of an out-of-range read.
 */
#include "LumtaraRenderKit/zip/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "LumtaraRenderKit/zip/ZipError.h"

namespace quorlin::renderkit {
namespace {

// Record signatures, each compared against a u32 read at the first byte of its record.
constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
// The fixed part of the end record; its last two bytes hold a 16-bit comment length, hence the
// 65535 bound below on how far back the record can sit.
constexpr std::int64_t kEndOfCentralDirectorySize = 22;
constexpr std::int64_t kLongestComment = 65535;
constexpr std::int64_t kZip64LocatorSize = 20;
constexpr std::int64_t kCentralDirectoryHeaderSize = 46;
constexpr std::int64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// A size or offset at its all-ones maximum means the real value lives in a ZIP64 field, which this
// reader does not parse, so it refuses the archive.
constexpr std::uint32_t kZip64Sentinel32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Sentinel16 = 0xFFFF;
// DEFLATE's best case is a 1-bit length code and a 1-bit distance code per 258-byte match, so a
// stream never yields more than 1032 bytes per stored byte. A declared size beyond that is a lie.
constexpr std::int64_t kLargestDeflateRatio = 1032;
// The first output buffer of an inflate; it doubles as output arrives, up to the declared size.
constexpr std::int64_t kFirstInflateCapacity = 64 * 1024;

// Bounds-checked little-endian reads over a borrowed buffer; it must not outlive the bytes it
// refers to.
class Reader {
 public:
  explicit Reader(const Bytes& data) : data_(data) {}

  std::uint16_t u16(std::int64_t offset) const {
    if (!fits(offset, 2)) throw ZipError::truncated("u16 read @" + std::to_string(offset));
    const std::uint8_t* p = data_.data() + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }

  std::uint32_t u32(std::int64_t offset) const {
    if (!fits(offset, 4)) throw ZipError::truncated("u32 read @" + std::to_string(offset));
    const std::uint8_t* p = data_.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }

  std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }

 private:
  // The whole field must lie inside: in a 10-byte buffer a u32 at offset 6 fits (6 + 4 = 10), one
  // at 7 throws.
  bool fits(std::int64_t offset, std::int64_t width) const { return offset >= 0 && offset + width <= size(); }

  const Bytes& data_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range narrows per lead byte: E0 needs A0 or more (no overlong three-byte
    // forms), ED stops at 9F (no surrogates), F0 needs 90 or more, F4 stops at 8F (nothing past
    // U+10FFFF). Leads C0, C1 and F5 up fall to the false branch.
    std::size_t length;
    std::uint32_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the name fails; i < n here, so the subtraction cannot wrap.
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Scans back from the last offset where a 22-byte record fits, at most one longest comment
// further, and returns the match nearest the end. For a 100-byte file it tries 78 down to 0.
std::int64_t findEndOfCentralDirectory(const Reader& reader) {
  if (reader.size() < kEndOfCentralDirectorySize) throw ZipError::notAZipArchive();
  const std::int64_t first = reader.size() - kEndOfCentralDirectorySize;
  const std::int64_t last = std::max<std::int64_t>(0, first - kLongestComment);
  for (std::int64_t p = first; p >= last; --p) {
    if (reader.u32(p) == kEndOfCentralDirectorySignature) return p;
  }
  throw ZipError::notAZipArchive();
}

// Inflates a raw DEFLATE stream into exactly `declared` bytes: a stream that yields more is cut
// at `declared`, one that yields fewer (or cannot be decoded) fails. The buffer grows with the
// output, so a declared size no stream here produces costs no memory.
Bytes inflateRaw(const std::uint8_t* source, std::int64_t sourceSize, std::int64_t declared, const std::string& name) {
  // Rejects a declared size the ratio cannot reach before allocating anything: 10 stored bytes
  // allow at most 10320.
  if (declared > sourceSize * kLargestDeflateRatio) throw ZipError::inflateFailed(name);
  z_stream stream{};
  // Negative window bits select a raw DEFLATE stream with no zlib header or trailer.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ZipError::inflateFailed(name);
  // Runs inflateEnd on every way out, including the throws below.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  Bytes output;
  std::int64_t produced = 0;
  std::int64_t remainingInput = sourceSize;
  stream.next_in = const_cast<Bytef*>(source);
  try {
    // A first guess from the stored bytes (mesh data inflates to about two to four times its
    // stream), never more than the declared size; then doubling.
    output.resize(static_cast<std::size_t>(std::min(declared, std::max(kFirstInflateCapacity, sourceSize * 4))));
    while (true) {
      if (produced == static_cast<std::int64_t>(output.size())) {
        // A full buffer at the declared size ends the loop even if the stream has more, which is
        // how longer output is cut.
        if (produced == declared) break;
        output.resize(static_cast<std::size_t>(std::min(declared, produced * 2)));
      }
      const std::int64_t room = static_cast<std::int64_t>(output.size()) - produced;
      // zlib's counters are uInt, so a larger buffer or input is handed over in pieces of at most
      // its maximum.
      const uInt outChunk = static_cast<uInt>(std::min<std::int64_t>(room, std::numeric_limits<uInt>::max()));
      const uInt inChunk = static_cast<uInt>(std::min<std::int64_t>(remainingInput, std::numeric_limits<uInt>::max()));
      stream.next_out = output.data() + produced;
      stream.avail_out = outChunk;
      stream.avail_in = inChunk;
      const int status = inflate(&stream, Z_NO_FLUSH);
      // Counts only what this call actually wrote and consumed.
      produced += outChunk - stream.avail_out;
      remainingInput -= inChunk - stream.avail_in;
      if (status == Z_OK) continue;
      // A buffer error with no output room left means only that the buffer is full; the next pass
      // grows it.
      if (status == Z_BUF_ERROR && stream.avail_out == 0) continue;
      break;  // the end of the stream, a damaged stream or input spent
    }
  } catch (const std::bad_alloc&) {
    throw ZipError::inflateFailed(name);
  }
  // The stream's end, a decode error or spent input all land here; only exactly the declared size
  // succeeds.
  if (produced != declared) throw ZipError::inflateFailed(name);
  return output;
}

}  // namespace

// The bytes move into a shared buffer, so copies of the archive share them.
ZipArchive::ZipArchive(Bytes data) : data_(std::make_shared<const Bytes>(std::move(data))) {
  const Reader reader(*data_);
  const std::int64_t p = findEndOfCentralDirectory(reader);
  // A ZIP64 locator sits right before the end record; finding its signature there refuses the
  // archive.
  if (p >= kZip64LocatorSize && reader.u32(p - kZip64LocatorSize) == kZip64LocatorSignature) {
    throw ZipError::zip64Unsupported();
  }
  // End-record fields: total records at +10, directory size at +12, directory offset at +16.
  const std::uint16_t records = reader.u16(p + 10);
  const std::uint32_t directorySize = reader.u32(p + 12);
  const std::uint32_t directoryOffset = reader.u32(p + 16);
  if (records == kZip64Sentinel16 || directorySize == kZip64Sentinel32 || directoryOffset == kZip64Sentinel32) {
    throw ZipError::zip64Unsupported();
  }

  // Records are walked back to back from the directory offset; a record's length is 46 plus its
  // name, extra and comment lengths.
  std::int64_t q = directoryOffset;
  for (std::uint32_t record = 0; record < records; ++record) {
    if (reader.u32(q) != kCentralDirectorySignature) {
      // A missing signature, for instance when the record count runs past the records, is reported
      // as truncated.
      throw ZipError::truncated("central directory record @" + std::to_string(q));
    }
    Entry entry;
    entry.method = reader.u16(q + 10);
    const std::uint32_t compressed = reader.u32(q + 20);
    const std::uint32_t uncompressed = reader.u32(q + 24);
    const std::int64_t nameLength = reader.u16(q + 28);
    const std::int64_t extraLength = reader.u16(q + 30);
    const std::int64_t commentLength = reader.u16(q + 32);
    const std::uint32_t localHeaderOffset = reader.u32(q + 42);
    if (compressed == kZip64Sentinel32 || uncompressed == kZip64Sentinel32 || localHeaderOffset == kZip64Sentinel32) {
      throw ZipError::zip64Unsupported();
    }
    entry.compressedSize = compressed;
    entry.uncompressedSize = uncompressed;
    entry.localHeaderOffset = localHeaderOffset;
    const std::int64_t nameStart = q + kCentralDirectoryHeaderSize;
    // The name is read straight from the buffer, not through Reader, so its bound is checked here.
    if (nameStart + nameLength > reader.size()) {
      throw ZipError::truncated("central directory name @" + std::to_string(q));
    }
    const std::uint8_t* name = data_->data() + nameStart;
    // A name that is not strict UTF-8 is left out of the table, so data() cannot reach it; a
    // repeated name replaces the earlier entry.
    if (isValidUTF8(name, static_cast<std::size_t>(nameLength))) {
      entries_[std::string(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nameLength))] = entry;
    }
    // With a 9-byte name, no extra field and no comment, the next record starts at q + 55.
    q += kCentralDirectoryHeaderSize + nameLength + extraLength + commentLength;
  }
}

Bytes ZipArchive::data(const std::string& entryName) const {
  const auto found = entries_.find(entryName);
  if (found == entries_.end()) throw ZipError::entryNotFound(entryName);
  const Entry& entry = found->second;
  const Reader reader(*data_);
  const std::int64_t h = entry.localHeaderOffset;
  if (reader.u32(h) != kLocalHeaderSignature) throw ZipError::truncated("local header for " + entryName);
  // The payload starts after the local header's own name and extra fields, whose lengths may
  // differ from the directory's: offset 0 with a 9-byte name and 4 extra bytes starts at 43.
  const std::int64_t nameLength = reader.u16(h + 26);
  const std::int64_t extraLength = reader.u16(h + 28);
  const std::int64_t start = h + kLocalHeaderSize + nameLength + extraLength;
  const std::int64_t end = start + entry.compressedSize;
  // The payload's bound is checked before any pointer into it is formed.
  if (end > reader.size()) throw ZipError::truncated("payload for " + entryName);
  const std::uint8_t* payload = data_->data() + start;

  switch (entry.method) {
    case kMethodStore:
      return Bytes(payload, payload + entry.compressedSize);
    case kMethodDeflate:
      // Sizes come from 32-bit fields, so this is the zero case: an empty result without calling
      // zlib.
      if (entry.uncompressedSize <= 0) return {};
      return inflateRaw(payload, entry.compressedSize, entry.uncompressedSize, entryName);
    default:
      throw ZipError::unsupportedCompressionMethod(entry.method, entryName);
  }
}

// Copies every key of the table, in the map's key order.
std::vector<std::string> ZipArchive::entryNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace quorlin::renderkit
