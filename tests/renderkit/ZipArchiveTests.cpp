/*
 * Checks the ZIP reader: exact error texts, refusal of archives that are not plain non-ZIP64 ZIP
 * files, per-entry extraction faults, how the central directory decides what an entry holds,
 * archives made by the Info-ZIP tool, and bounded memory when an entry declares 4 GiB. Most
 * archives come from writeZip, whose options write chosen sizes, offsets, methods, comments and
 * raw payloads into the records, so each fault can be reached directly. zipErrorOf turns a thrown
 * ZipError into a value for comparison. zeroRunStream and extractUnderMemoryLimit build a stream
 * that truly expands and extract it in a child process with limited address space.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "LumtaraRenderKit/zip/ZipArchive.h"
#include "LumtaraRenderKit/zip/ZipError.h"
#include "renderkit/fixtures/AddressSanitizer.h"
#include "renderkit/fixtures/TestZip.h"
#include "support/TemporaryFolder.h"

namespace quorlin::renderkit {
namespace {

using testing::bytesOf;
using testing::TestZipEntry;
using testing::TestZipLayout;
using testing::textOf;
using testing::writeZip;

// The error an action throws, or nothing.
std::optional<ZipError> zipErrorOf(const std::function<void()>& action) {
  // Only ZipError is caught; any other exception escapes and fails the test.
  try {
    action();
  } catch (const ZipError& error) {
    return error;
  }
  return std::nullopt;
}

Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  // The (i / 4096) % 3 term shifts values every 4 KiB, so the data is not one short repeat. The
  // largest value, 250 + 2, still fits in a byte.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) % 251 + (i / 4096) % 3);
  return bytes;
}

TEST(ZipError, DescriptionsAreExact) {
  const std::pair<ZipError, const char*> rows[] = {
      {ZipError::truncated("u32 read @99"), "[zip] truncated archive: u32 read @99"},
      {ZipError::truncated("payload for meshes.bin"), "[zip] truncated archive: payload for meshes.bin"},
      {ZipError::entryNotFound("a.json"), "[zip] entry not found: a.json"},
      {ZipError::unsupportedCompressionMethod(12, "textures/t.png"),
       "[zip] unsupported compression method 12 for entry textures/t.png (STORE + DEFLATE only)"},
      {ZipError::inflateFailed("meshes.bin"), "[zip] DEFLATE inflate failed for entry meshes.bin"},
      {ZipError::notAZipArchive(), "[zip] not a ZIP archive (no end-of-central-directory)"},
      {ZipError::zip64Unsupported(), "[zip] ZIP64 archives are not supported by the bake bundle contract"},
  };
  for (const auto& [error, description] : rows) {
    SCOPED_TRACE(description);
    EXPECT_EQ(error.description(), description);
  }
}

TEST(ZipArchive, OpeningRefusesWhatIsNoPlainZip) {
  const Bytes one = writeZip({{"a", bytesOf("x")}});
  Bytes trailing = one;
  // An end record has a comment of at most 65535 bytes after it, so after 65536 more bytes it is
  // out of the range searched from the end.
  trailing.resize(one.size() + 65536, 0);  // the end record now lies beyond the longest comment
  Bytes longName = one;
  // The directory record's name length (at +28 of the record) now runs past the end.
  const std::size_t directory = one.size() - 22 - 47;
  longName[directory + 28] = 0xFF;
  longName[directory + 29] = 0xFF;

  struct Row {
    const char* what;
    Bytes archive;
    ZipError error;
  };
  // Fewer than 22 bytes cannot hold an end record. Any count, size or offset at its all-ones
  // maximum is taken as a ZIP64 mark and refused. A directory offset 100000 bytes in fails the
  // first read there, offset 1 finds no record signature, and a count of 2 fails at 79, just past
  // the one record written.
  const Row rows[] = {
      {"21 bytes", Bytes(21, 0), ZipError::notAZipArchive()},
      {"no end record", Bytes(4096, 0x50), ZipError::notAZipArchive()},
      {"end record before the window", trailing, ZipError::notAZipArchive()},
      {"ZIP64 locator", writeZip({{"a", bytesOf("x")}}, {.zip64Locator = true}), ZipError::zip64Unsupported()},
      {"0xFFFF records", writeZip({}, {.recordCount = 0xFFFF}), ZipError::zip64Unsupported()},
      {"directory size sentinel", writeZip({}, {.directorySize = 0xFFFFFFFF}), ZipError::zip64Unsupported()},
      {"directory offset sentinel", writeZip({}, {.directoryOffset = 0xFFFFFFFF}), ZipError::zip64Unsupported()},
      {"compressed size sentinel", writeZip({{.name = "a", .declaredCompressedSize = 0xFFFFFFFF}}),
       ZipError::zip64Unsupported()},
      {"uncompressed size sentinel", writeZip({{.name = "a", .declaredUncompressedSize = 0xFFFFFFFF}}),
       ZipError::zip64Unsupported()},
      {"local offset sentinel", writeZip({{.name = "a", .localHeaderOffset = 0xFFFFFFFF}}),
       ZipError::zip64Unsupported()},
      {"directory offset past the end", writeZip({{"a", bytesOf("x")}}, {.directoryOffset = 100000}),
       ZipError::truncated("u32 read @100000")},
      {"directory offset at no record", writeZip({{"a", bytesOf("x")}}, {.directoryOffset = 1}),
       ZipError::truncated("central directory record @1")},
      {"more records than written", writeZip({{"a", bytesOf("x")}}, {.recordCount = 2}),
       ZipError::truncated("central directory record @79")},
      {"name past the end", longName, ZipError::truncated("central directory name @" + std::to_string(directory))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto error = zipErrorOf([&] { ZipArchive archive(row.archive); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, row.error) << error->description();
  }
}

TEST(ZipArchive, ExtractingReportsTheEntrysFault) {
  const Bytes small = bytesOf("hello, bundle");
  struct Row {
    const char* what;
    TestZipEntry entry;
    ZipError error;
  };
  // Stored entries ignore the declared uncompressed size, but an inflated entry must reach it, so
  // 13 bytes of "hello, bundle" declared as 14 fail. Four 0xFF bytes are not a valid stream.
  const Row rows[] = {
      {"method 12",
       {.name = "t.png", .data = small, .method = 12},
       ZipError::unsupportedCompressionMethod(12, "t.png")},
      {"method 93", {.name = "t", .data = small, .method = 93}, ZipError::unsupportedCompressionMethod(93, "t")},
      {"local header elsewhere",
       {.name = "a", .data = small, .localHeaderOffset = 2},
       ZipError::truncated("local header for a")},
      {"local header past the end",
       {.name = "a", .data = small, .localHeaderOffset = 4000000},
       ZipError::truncated("u32 read @4000000")},
      {"payload past the end",
       {.name = "a", .data = small, .declaredCompressedSize = 5000},
       ZipError::truncated("payload for a")},
      {"stream shorter than declared",
       {.name = "d", .data = small, .method = 8, .declaredUncompressedSize = 14},
       ZipError::inflateFailed("d")},
      {"damaged stream",
       {.name = "d", .data = small, .method = 8, .payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
       ZipError::inflateFailed("d")},
      // 200 stored bytes cannot make 4 GiB: refused before any memory is taken.
      {"4 GiB declared",
       {.name = "big", .data = Bytes(), .method = 8, .declaredUncompressedSize = 0xFFFFFFFE, .payload = Bytes(200, 0)},
       ZipError::inflateFailed("big")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ZipArchive archive(writeZip({row.entry}));
    // Each fault is found only on extraction; opening the archive and the directory lookup still
    // succeed.
    EXPECT_TRUE(archive.contains(row.entry.name));
    const auto error = zipErrorOf([&] { archive.data(row.entry.name); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, row.error) << error->description();
  }
  const ZipArchive archive(writeZip({{"a", small}}));
  // Lookup is exact: no "./" is removed and case counts.
  EXPECT_EQ(zipErrorOf([&] { archive.data("./a"); }), ZipError::entryNotFound("./a"));
  EXPECT_EQ(zipErrorOf([&] { archive.data("A"); }), ZipError::entryNotFound("A"));
}

// Entry contents follow the directory: a stored entry keeps its full data even when 999 is
// declared, inflated output is cut at the declared 8 bytes, and a declared size of 0 returns
// nothing without reading the payload. Of two entries with the same name the later one wins. A
// name that is not valid UTF-8 is left out, while a valid multibyte one is kept.
TEST(ZipArchive, ReadsEntriesAsTheDirectorySaysThem) {
  const Bytes large = patterned(3 * 1024 * 1024 + 17);  // several doublings of the output buffer
  const Bytes text = bytesOf("manifest bytes");
  const ZipArchive archive(writeZip({
      {.name = "stored", .data = text},
      {.name = "deflated", .data = large, .method = 8},
      {.name = "textures/"},
      {.name = "short store", .data = text, .declaredUncompressedSize = 999},
      {.name = "longer stream", .data = text, .method = 8, .declaredUncompressedSize = 8},
      {.name = "empty deflate", .data = Bytes(), .method = 8, .declaredUncompressedSize = 0, .payload = Bytes{1, 2, 3}},
      {.name = "twice", .data = bytesOf("first")},
      {.name = "twice", .data = bytesOf("second")},
      {.name = std::string("bad\xC3\x28name"), .data = text},
      {.name = std::string("caf\xC3\xA9"), .data = text},
  }));
  std::vector<std::string> names = archive.entryNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xC3\xA9", "deflated", "empty deflate", "longer stream", "short store",
                                             "stored", "textures/", "twice"}));
  EXPECT_EQ(archive.data("stored"), text);
  EXPECT_EQ(archive.data("deflated"), large);
  EXPECT_EQ(archive.data("textures/"), Bytes());
  EXPECT_EQ(archive.data("short store"), text);
  EXPECT_EQ(textOf(archive.data("longer stream")), "manifest");
  EXPECT_EQ(archive.data("empty deflate"), Bytes());
  EXPECT_EQ(textOf(archive.data("twice")), "second");
  EXPECT_FALSE(archive.contains(std::string("bad\xC3\x28name")));
  EXPECT_EQ(archive.data("caf\xC3\xA9"), text);
}

TEST(ZipArchive, EndRecordNearestTheEndIsTaken) {
  // The comment is itself an end record of an empty directory.
  const Bytes fakeEnd = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The search starts from the end, so the copy inside the comment is found first, and its empty
  // directory hides entry "a".
  const ZipArchive withFake(writeZip({{"a", bytesOf("x")}}, {.comment = std::string(fakeEnd.begin(), fakeEnd.end())}));
  EXPECT_TRUE(withFake.entryNames().empty());
  // A bare end record of 22 bytes: at position 0, below any locator.
  const ZipArchive empty(writeZip({}));
  EXPECT_TRUE(empty.entryNames().empty());
  EXPECT_EQ(zipErrorOf([&] { empty.data("manifest.json"); }), ZipError::entryNotFound("manifest.json"));
  // An ordinary comment is skipped over.
  const ZipArchive commented(writeZip({{"a", bytesOf("x")}}, {.comment = std::string(300, 'c')}));
  EXPECT_EQ(textOf(commented.data("a")), "x");
}

// Real tool output is checked against the reader. -0 stores and -9 deflates; in the two descriptor
// runs the local headers do not carry the sizes, so the reader must take them from the central
// directory.
TEST(ZipArchive, ReadsArchivesOfInfoZip) {
  quorlin::testing::TemporaryFolder folder;
  const Bytes json = bytesOf(std::string(5000, '{') + std::string(5000, '}'));
  const Bytes binary = patterned(200000);
  testing::writeFile(folder / "manifest.json", json);
  testing::writeFile(folder / "meshes.bin", binary);
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
  };
  const Row rows[] = {
      {"stored", {"-q", "-0", "-X", "-", "manifest.json", "meshes.bin"}},
      {"deflated", {"-q", "-9", "-X", "-", "manifest.json", "meshes.bin"}},
      // Written to a pipe, zip cannot go back: sizes follow each entry in a data descriptor.
      {"streamed", {"-q", "-fz-", "-", "manifest.json", "meshes.bin"}},
      {"forced descriptors", {"-q", "-fd", "-", "manifest.json", "meshes.bin"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ZipArchive archive(testing::runInfoZip(folder.path(), row.arguments));
    EXPECT_EQ(archive.data("manifest.json"), json);
    EXPECT_EQ(archive.data("meshes.bin"), binary);
  }
  // -fz has zip write ZIP64 records, which the reader must refuse.
  const Bytes zip64 = testing::runInfoZip(folder.path(), {"-q", "-fz", "-", "manifest.json"});
  EXPECT_EQ(zipErrorOf([&] { ZipArchive archive(zip64); }), ZipError::zip64Unsupported());
}

// A DEFLATE stream of fixed codes: one zero, then `matches` copies of 258 bytes at distance 1.
// 13 bits make 258 bytes, so it truly expands about 159 times.
Bytes zeroRunStream(std::size_t matches) {
  Bytes out;
  std::uint32_t bitBuffer = 0;
  int bitCount = 0;
  // Bits fill the buffer from the bottom, and each full byte is moved to the output. At most 7
  // bits stay behind and a call adds at most 8, so the 32-bit buffer never overflows.
  const auto bits = [&](std::uint32_t value, int count) {  // least significant first
    bitBuffer |= value << bitCount;
    bitCount += count;
    while (bitCount >= 8) {
      out.push_back(static_cast<std::uint8_t>(bitBuffer));
      bitBuffer >>= 8;
      bitCount -= 8;
    }
  };
  const auto code = [&](std::uint32_t value, int count) {  // Huffman codes go most significant first
    std::uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((value >> i) & 1) << (count - 1 - i);
    bits(reversed, count);
  };
  bits(1, 1);     // final block
  bits(1, 2);     // fixed codes
  // In the fixed code table literal 0 is the 8-bit code 0x30, the 258-byte length is 0xC5 and end
  // of block is seven zero bits.
  code(0x30, 8);  // literal 0
  for (std::size_t i = 0; i < matches; ++i) {
    code(0xC5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  code(0, 7);  // end of block
  // The last partial byte goes out with zeros above the used bits.
  if (bitCount > 0) out.push_back(static_cast<std::uint8_t>(bitBuffer));
  return out;
}

// What extracting `name` did in a child process held to 512 MiB of address space: 0 a clean
// inflateFailed, 3 bytes returned, 4 another exception; a signal when it aborted.
int extractUnderMemoryLimit(const Bytes& archiveBytes, const std::string& name) {
  // The child takes a copy of the archive bytes, so the limit and any crash stay out of the test
  // process.
  const pid_t pid = fork();
  if (pid == 0) {
    // RLIMIT_AS caps the child's address space at 512 MiB, so an allocation past it fails instead
    // of growing.
    rlimit limit{512ull << 20, 512ull << 20};
    setrlimit(RLIMIT_AS, &limit);
    try {
      const ZipArchive archive(archiveBytes);
      archive.data(name);
      // _exit ends the child without running the test framework's exit handlers or flushing stdio
      // copied from the parent. Reaching this line means the entry was returned whole.
      _exit(3);
    } catch (const ZipError& error) {
      _exit(error.errorCase() == ZipError::Case::inflateFailed ? 0 : 4);
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal is reported as 100 plus its number, so it cannot be mistaken for codes 0, 3 or 4.
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(ZipArchive, FourGibibyteEntryFailsCleanlyWithinHalfAGibibyte) {
#if QUORLIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  // A 200-byte payload declaring 4 GiB, and a real stream of 4.2 MB that would make 4 GiB
  // reachable and truly expands past the limit before it ends.
  const Bytes declaredOnly =
      writeZip({{.name = "big", .method = 8, .declaredUncompressedSize = 0xFFFFFFFE, .payload = Bytes(200, 0)}});
  // 2,600,000 matches of 13 bits make about 4.23 MB. Their output, 1 + 2,600,000 × 258 bytes or
  // about 671 MB, is more than 512 MiB.
  const Bytes realStream = zeroRunStream(2'600'000);
  // 1032 to 1 is DEFLATE's highest ratio, so the stream's size alone does not rule out the
  // declared 4 GiB. The reader must then limit memory while inflating, not only check the size up
  // front.
  ASSERT_GT(realStream.size() * 1032, 0xFFFFFFFEull);
  const Bytes expanding =
      writeZip({{.name = "big", .method = 8, .declaredUncompressedSize = 0xFFFFFFFE, .payload = realStream}});
  // Both archives must give a clean inflateFailed in the child. An abort, a returned entry or
  // another exception gives a different value.
  EXPECT_EQ(extractUnderMemoryLimit(declaredOnly, "big"), 0);
  EXPECT_EQ(extractUnderMemoryLimit(expanding, "big"), 0);
}

}  // namespace
}  // namespace quorlin::renderkit
