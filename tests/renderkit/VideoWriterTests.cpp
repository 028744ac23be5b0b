#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "LumtaraRenderKit/video/EncodeError.h"
#include "LumtaraRenderKit/video/H265VideoWriter.h"
#include "LumtaraRenderKit/video/PixelBufferFactory.h"
#include "renderkit/fixtures/AddressSanitizer.h"
#include "renderkit/fixtures/MovieProbe.h"
#include "renderkit/fixtures/StandInAssetWriter.h"
#include "renderkit/fixtures/TestBundle.h"
#include "support/TemporaryFolder.h"

namespace quorlin::renderkit {
namespace {

using testing::errorText;
using testing::StandInEncoder;

#if QUORLIN_ADDRESS_SANITIZER
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's allocator holds for its callers, on every thread.
std::size_t heapInUse() {
#if QUORLIN_ADDRESS_SANITIZER
  // Under the address sanitizer its allocator replaces malloc, so mallinfo2 would not see the
  // process's allocations; its own counter is asked instead.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes handed out from the arenas and hblkhd the bytes in blocks mapped on
  // their own, so large allocations are counted too.
  return info.uordblks + info.hblkhd;
#endif
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// A pause that never waits, counting its calls; it may request stop on its source.
struct CountingPause {
  // Counts every call since the last reset; the test sets it back to 0 between phases.
  int calls = 0;
  std::chrono::nanoseconds lastDuration{};
  // When set, the pause requests stop on this source at call number stopAtCall, which simulates a
  // stop arriving during a wait.
  std::stop_source* stopOnCall = nullptr;
  int stopAtCall = 0;
  // The returned callable captures this object, so the CountingPause must outlive the writer that
  // holds the callable.
  H265VideoWriter::Pause function() {
    return [this](std::stop_token, std::chrono::nanoseconds duration) {
      ++calls;
      lastDuration = duration;
      if (stopOnCall && calls == stopAtCall) stopOnCall->request_stop();
    };
  }
};

TEST(EncodeError, DescriptionsAreExact) {
  const std::pair<EncodeError, const char*> rows[] = {
      {EncodeError::pixelBufferPoolCreateFailed(-6661), "[encode] CVPixelBufferPool create failed (-6661)"},
      {EncodeError::pixelBufferCreateFailed(-6660), "[encode] CVPixelBuffer create failed (-6660)"},
      {EncodeError::writerSetupFailed("fps must be positive, got 0.0"),
       "[encode] AVAssetWriter setup failed: fps must be positive, got 0.0"},
      {EncodeError::appendFailed(12, "unknown"), "[encode] append failed at frame 12: unknown"},
      {EncodeError::writerFailed("disk full"), "[encode] AVAssetWriter failed: disk full"},
      {EncodeError::unsafeOutputFolderPath("a/../b"),
       "[encode] manifest outputFolderPath escapes the render root: a/../b"},
  };
  for (const auto& [error, description] : rows) {
    SCOPED_TRACE(description);
    EXPECT_EQ(error.description(), description);
  }
}

// Each refused setting must throw before the writer touches the encoder or the file at the output
// path.
TEST(H265VideoWriter, RefusedNumbersLeaveAnOlderFileAlone) {
  quorlin::testing::TemporaryFolder folder;
  struct Row {
    std::int64_t width, height;
    double fps;
    std::string description;
  };
  // NaN, infinity and values that are not positive fail one check. 0.0004 gives 0.4 thousandths,
  // which rounds to a time scale of 0, and 2147483.7 gives 2147483700, past the 32-bit limit.
  // Sides must lie in 16 to 8192, and 2^62 squared would overflow a 64-bit area.
  const Row rows[] = {
      {64, 36, 0, "[encode] AVAssetWriter setup failed: fps must be positive, got 0.0"},
      {64, 36, -1, "[encode] AVAssetWriter setup failed: fps must be positive, got -1.0"},
      {64, 36, kNaN, "[encode] AVAssetWriter setup failed: fps must be positive, got nan"},
      {64, 36, kInfinity, "[encode] AVAssetWriter setup failed: fps must be positive, got inf"},
      {64, 36, 0.0004, "[encode] AVAssetWriter setup failed: fps gives no usable time base, got 0.0004"},
      {64, 36, 2147483.7, "[encode] AVAssetWriter setup failed: fps gives no usable time base, got 2147483.7"},
      {64, 36, 1e300, "[encode] AVAssetWriter setup failed: fps gives no usable time base, got 1e+300"},
      {8, 8, 24, "[encode] AVAssetWriter setup failed: frame size 8x8 is not supported"},
      {64, 15, 24, "[encode] AVAssetWriter setup failed: frame size 64x15 is not supported"},
      {8193, 36, 24, "[encode] AVAssetWriter setup failed: frame size 8193x36 is not supported"},
      {0, 36, 24, "[encode] AVAssetWriter setup failed: frame size 0x36 is not supported"},
      {-64, -36, 24, "[encode] AVAssetWriter setup failed: frame size -64x-36 is not supported"},
      {4611686018427387904, 4611686018427387904, 24,
       "[encode] AVAssetWriter setup failed: frame size 4611686018427387904x4611686018427387904 is not supported"},
  };
  const auto movie = folder / "old.mp4";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    // The file is rewritten on each pass, so a row that deleted it cannot hide behind an earlier
    // row.
    testing::writeFile(movie, testing::bytesOf("older movie"));
    auto encoder = std::make_shared<StandInEncoder>();
    EXPECT_EQ(
        errorText([&] { H265VideoWriter(movie, row.width, row.height, row.fps, testing::standInFactory(encoder)); }),
        row.description);
    EXPECT_EQ(testing::textOf(testing::readFile(movie)), "older movie");
    // No events means the refusal came before the factory's encoder was used at all.
    EXPECT_TRUE(encoder->events.empty());
  }
}

TEST(H265VideoWriter, TimeScaleIsThousandthsOfAFrameRoundedHalfAway) {
  quorlin::testing::TemporaryFolder folder;
  const std::pair<double, std::int32_t> rows[] = {
      {24, 24000}, {25, 25000}, {29.97, 29970}, {23.976, 23976}, {59.94, 59940}, {0.0005, 1}, {2147483.647, 2147483647},
  };
  for (const auto& [fps, timescale] : rows) {
    SCOPED_TRACE(fps);
    auto encoder = std::make_shared<StandInEncoder>();
    H265VideoWriter writer(folder / "m.mp4", 64, 36, fps, testing::standInFactory(encoder));
    EXPECT_EQ(writer.timescale(), timescale);
    PixelBufferFactory buffers(64, 36);
    writer.append(*buffers.makeBuffer(), 3, {});
    // Frame n is presented at n × 1000 ticks, so frame 3 at 24 fps is 3000/24000, which is 0.125
    // s.
    EXPECT_EQ(encoder->events.back(), "append 3000/" + std::to_string(timescale));
  }
  // fpsText prints the shortest form that reads back the same value, keeps a ".0" on whole numbers
  // and keeps the sign of negative zero and infinity.
  EXPECT_EQ(H265VideoWriter::fpsText(23.976), "23.976");
  EXPECT_EQ(H265VideoWriter::fpsText(-0.0), "-0.0");
  EXPECT_EQ(H265VideoWriter::fpsText(-kInfinity), "-inf");
}

// The file or folder at the output path is removed before the encoder is set up, so a failure at
// input or start still leaves nothing there.
TEST(H265VideoWriter, ConstructionRemovesTheOlderFileEvenWhenALaterStepFails) {
  quorlin::testing::TemporaryFolder folder;
  struct Row {
    const char* what;
    bool canAddInput, startWriting;
    std::optional<std::string> error;
    std::string description;
  };
  const Row rows[] = {
      {"input refused", false, true, std::nullopt, "[encode] AVAssetWriter setup failed: cannot add video input"},
      {"writing refused", true, false, std::nullopt, "[encode] AVAssetWriter setup failed: startWriting failed"},
      {"writing refused with a reason", true, false, "Permission denied",
       "[encode] AVAssetWriter setup failed: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto movie = folder / "m.mp4";
    std::filesystem::remove_all(movie);
    std::filesystem::create_directories(movie / "inside");  // a folder in the way goes too
    auto encoder = std::make_shared<StandInEncoder>();
    encoder->canAddInput = row.canAddInput;
    encoder->startWriting = row.startWriting;
    encoder->error = row.error;
    EXPECT_EQ(errorText([&] { H265VideoWriter(movie, 64, 36, 24, testing::standInFactory(encoder)); }),
              row.description);
    EXPECT_FALSE(std::filesystem::is_directory(movie));
  }
}

// The writer polls the encoder's readiness and pauses between polls, checking the stop token only
// before each pause and not before a frame the encoder takes at once.
TEST(H265VideoWriter, AppendWaitsForTheEncoderAndNoticesStopOnlyWhileWaiting) {
  quorlin::testing::TemporaryFolder folder;
  PixelBufferFactory buffers(16, 16);
  const auto buffer = buffers.makeBuffer();

  auto encoder = std::make_shared<StandInEncoder>();
  // Readiness turns true only after more than three checks, so three pauses come before the frame
  // goes in.
  encoder->ready = [&](int) { return encoder->readinessChecks > 3; };
  CountingPause pause;
  H265VideoWriter writer(folder / "m.mp4", 16, 16, 25, testing::standInFactory(encoder), pause.function());
  writer.append(*buffer, 7, {});
  EXPECT_EQ(pause.calls, 3);
  // Each pause asks for 2 ms.
  EXPECT_EQ(pause.lastDuration, std::chrono::nanoseconds(2'000'000));
  EXPECT_EQ(encoder->events.back(), "append 7000/25000");

  // A stop already requested does not stop an append the encoder takes at once.
  std::stop_source stopped;
  stopped.request_stop();
  encoder->ready = [](int) { return true; };
  writer.append(*buffer, 8, stopped.get_token());
  EXPECT_EQ(encoder->events.back(), "append 8000/25000");

  // Stop while waiting: before the pause, or during it.
  encoder->ready = [](int) { return false; };
  pause.calls = 0;
  EXPECT_THROW(writer.append(*buffer, 9, stopped.get_token()), RenderCancelled);
  // With stop already requested and the encoder not ready, the cancel comes before any pause.
  EXPECT_EQ(pause.calls, 0);
  std::stop_source source;
  pause.stopOnCall = &source;
  // Here stop arrives inside the fifth pause, so the cancel is noticed right after it.
  pause.stopAtCall = 5;
  EXPECT_THROW(writer.append(*buffer, 9, source.get_token()), RenderCancelled);
  EXPECT_EQ(pause.calls, 5);
  // Cancelled appends add no event; the last append is still frame 8.
  EXPECT_EQ(encoder->events.back(), "append 8000/25000");
}

// A refused frame or a failed finish reports the encoder's own error text, or "unknown" when it
// gives none.
TEST(H265VideoWriter, RefusedFramesAndFailedFinishesCarryTheEncodersAccount) {
  quorlin::testing::TemporaryFolder folder;
  PixelBufferFactory buffers(16, 16);
  const auto buffer = buffers.makeBuffer();
  auto encoder = std::make_shared<StandInEncoder>();
  H265VideoWriter writer(folder / "m.mp4", 16, 16, 24, testing::standInFactory(encoder));
  encoder->accept = [](std::int64_t) { return false; };
  EXPECT_EQ(errorText([&] { writer.append(*buffer, 4, {}); }), "[encode] append failed at frame 4: unknown");
  encoder->error = "encoder said no";
  EXPECT_EQ(errorText([&] { writer.append(*buffer, 5, {}); }), "[encode] append failed at frame 5: encoder said no");
  // INT64_MAX / 1000 is 9223372036854775, so one more gives 9223372036854776. Multiplied by 1000
  // this no longer fits in 64 bits, and the append refuses before reaching the encoder.
  const std::int64_t tooLate = std::numeric_limits<std::int64_t>::max() / 1000 + 1;
  EXPECT_EQ(errorText([&] { writer.append(*buffer, tooLate, {}); }),
            "[encode] append failed at frame 9223372036854776: presentation time 9223372036854776 × 1000 does not fit "
            "in 64 bits");

  struct Row {
    AssetWriter::Status status;
    std::optional<std::string> error;
    std::string description;
  };
  // A failed status reports the encoder's text or "unknown". Cancelled and completed finishes are
  // expected not to throw, and the text set on a cancelled one is ignored.
  const Row rows[] = {
      {AssetWriter::Status::failed, std::nullopt, "[encode] AVAssetWriter failed: unknown"},
      {AssetWriter::Status::failed, "No space left on device",
       "[encode] AVAssetWriter failed: No space left on device"},
      {AssetWriter::Status::cancelled, "ignored", "no error"},
      {AssetWriter::Status::completed, std::nullopt, "no error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    auto finishing = std::make_shared<StandInEncoder>();
    H265VideoWriter finisher(folder / "f.mp4", 16, 16, 24, testing::standInFactory(finishing));
    finishing->statusAfterFinish = row.status;
    finishing->error = row.error;
    EXPECT_EQ(errorText([&] { finisher.finish(); }), row.description);
  }
}

// safeFolderComponents splits a manifest path on "/" and refuses any that could leave the base
// folder or name something odd. That means an absolute path, a component starting with "~", "." or
// "..", a component of blanks only (ASCII or Unicode), or an embedded NUL.
TEST(H265VideoWriter, FolderPathsStayUnderTheBase) {
  // Built with an explicit length, because a NUL would end a literal read as a C string.
  const std::string nul("a\0b", 3);
  for (const std::string& path :
       {std::string("/x"), std::string("~/x"), std::string("x/~y"), std::string("./x"), std::string("x/.."),
        std::string("x/./y"), std::string("a/../b"), std::string("a/ \t/b"), std::string("a/\u00A0\u2003"), nul}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(errorText([&] { H265VideoWriter::safeFolderComponents(path); }),
              "[encode] manifest outputFolderPath escapes the render root: " + path);
  }
  using Pieces = std::vector<std::string>;
  // Empty components from doubled or trailing slashes are dropped. "..." is an ordinary name,
  // inner and outer spaces are kept, and backslash and colon are not separators here.
  EXPECT_EQ(H265VideoWriter::safeFolderComponents("a//b/"), (Pieces{"a", "b"}));
  EXPECT_EQ(H265VideoWriter::safeFolderComponents("..."), (Pieces{"..."}));
  EXPECT_EQ(H265VideoWriter::safeFolderComponents(" a /b\\c:d"), (Pieces{" a ", "b\\c:d"}));
  EXPECT_EQ(H265VideoWriter::safeFolderComponents("\n"), (Pieces{"\n"}));
  // An empty path gives no components, which prepareOutputURL treats as the base itself.
  EXPECT_EQ(H265VideoWriter::safeFolderComponents(""), Pieces{});

  quorlin::testing::TemporaryFolder folder;
  // With no folder the movie is named render.<extension> in the base.
  EXPECT_EQ(H265VideoWriter::prepareOutputURL(folder.path(), "", "mp4"), folder / "render.mp4");
  // The folders are created, and the file name joins the components with " - ".
  EXPECT_EQ(H265VideoWriter::prepareOutputURL(folder.path(), "A/B/C", "mp4"), folder / "A/B/C/A - B - C.mp4");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "A/B/C"));
  EXPECT_EQ(H265VideoWriter::prepareOutputURL(folder.path(), " a /b", "mp4"), folder / " a /b/ a  - b.mp4");
  testing::writeFile(folder / "file", {});
  // When the base is a file the folders cannot be made. Only the start of the message is checked,
  // since the rest carries the path and the system's reason.
  EXPECT_EQ(errorText([&] {
              H265VideoWriter::prepareOutputURL(folder / "file", "x", "mp4");
            }).rfind("could not create the folder ", 0),
            0u);
}

// componentByte scales a component by 255, truncates it and clamps it to 0 to 255, with NaN giving
// 255. For example 0.07 × 255 = 17.85 gives 17, and 0.999 gives 254.
TEST(PixelBufferFactory, SolidFillWritesEveryPixelOfEveryRow) {
  const std::pair<double, int> bytes[] = {{0.07, 17}, {0.08, 20}, {0.5, 127},  {1.0, 255},
                                          {1.3, 255}, {-0.2, 0},  {kNaN, 255}, {0.999, 254}};
  for (const auto& [component, byte] : bytes) {
    SCOPED_TRACE(component);
    EXPECT_EQ(PixelBufferFactory::componentByte(component), byte);
  }
  // 17 pixels of 4 bytes need 68 bytes, but the pool may pad rows, so rows are reached through
  // bytesPerRow and not 68.
  PixelBufferFactory factory(17, 19);  // 68 bytes a row, padded
  const auto buffer = factory.makeSolidBuffer(0.07, 0.07, 0.08);
  ASSERT_GE(buffer->bytesPerRow(), 68u);
  for (int y = 0; y < 19; ++y) {
    for (int x = 0; x < 17; ++x) {
      const std::uint8_t* pixel = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
      // By componentByte, the 0.08 component (20) comes first, then the two 0.07 components (17
      // each), then an opaque 255. Every column of every row is checked, so padding mistakes would
      // show.
      ASSERT_EQ(std::memcmp(pixel, "\x14\x11\x11\xFF", 4), 0) << x << "," << y;
    }
  }
  // A buffer let go returns to the pool.
  const std::uint8_t* memory = buffer->baseAddress();
  std::shared_ptr<PixelBuffer> released = buffer;
  // The test holds the buffer as a const shared_ptr, so it is reset through a cast; with both
  // owners gone the buffer can return to the pool.
  const_cast<std::shared_ptr<PixelBuffer>&>(buffer).reset();
  released.reset();
  // The next buffer reusing the same memory shows that a released buffer goes back to the pool and
  // is not freed.
  EXPECT_EQ(factory.makeBuffer()->baseAddress(), memory);

  // The pool takes the same 16 to 8192 range of sides as the writer, so 15, 8193, zero and
  // negative sides are refused.
  for (const std::pair<int, int>& size : {std::pair{15, 16}, {16, 8193}, {0, 0}, {-16, 16}}) {
    EXPECT_EQ(errorText([&] { PixelBufferFactory(size.first, size.second); }),
              "[encode] CVPixelBufferPool create failed (-6661)");
  }
}

TEST(H265VideoWriter, MoviesDecodeBackFrameForFrame) {
  quorlin::testing::TemporaryFolder folder;
  struct Row {
    int width, height;
    double fps;
    int frames;
    int timescale;
  };
  // These rows cover odd sides (65x37), fractional rates and the widest allowed side (8192).
  const Row rows[] = {{64, 36, 24, 3, 24000},
                      {65, 37, 25, 3, 25000},
                      {64, 36, 23.976, 3, 23976},
                      {16, 16, 59.94, 4, 59940},
                      {8192, 16, 24, 3, 24000}};
  // Pure red, green and blue in turn, so a channel written in another's place shows in every frame.
  const double components[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<testing::PixelColour> colours = {{.red = 255}, {.green = 255}, {.blue = 255}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " @" << row.fps);
    const auto movie = folder / "movie.mp4";
    // No factory is given, so this is the real encoder, and the file must decode with the probe
    // tool.
    H265VideoWriter writer(movie, row.width, row.height, row.fps);
    PixelBufferFactory buffers(row.width, row.height);
    for (int i = 0; i < row.frames; ++i) {
      const double* rgb = components[i % 3];
      writer.append(*buffers.makeSolidBuffer(rgb[0], rgb[1], rgb[2]), i, {});
    }
    // finish must come before probing, or the movie's index may not be written yet.
    writer.finish();
    const testing::MovieProbe probe = testing::probeMovie(movie, colours);
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.streams, 1);
    EXPECT_EQ(probe.codec, "hevc");
    EXPECT_EQ(probe.codecTag, "hvc1");
    EXPECT_EQ(probe.width, row.width);
    EXPECT_EQ(probe.height, row.height);
    // 4:2:0 halves both sides, so only an even pair can use it.
    EXPECT_EQ(probe.pixelFormat, row.width % 2 == 0 && row.height % 2 == 0 ? "yuv420p" : "yuv444p");
    EXPECT_EQ(probe.timeBaseNumerator, 1);
    EXPECT_EQ(probe.timeBaseDenominator, row.timescale);
    std::vector<std::int64_t> times;
    times.reserve(row.frames);
    // Presentation times in the 1/timescale base are the frame number times 1000, as in the
    // time-scale test.
    for (int i = 0; i < row.frames; ++i) times.push_back(i * 1000);
    EXPECT_EQ(probe.presentationTimes, times);
    // The round trip through limited-range YUV moves a byte by a few; a channel written in
    // another's place moves it by 255.
    EXPECT_LE(probe.largestDeviation, 6);
  }
}

TEST(H265VideoWriter, MemoryStaysFlatHoweverManyFramesAreWritten) {
  quorlin::testing::TemporaryFolder folder;
  H265VideoWriter writer(folder / "long.mp4", 16, 16, 24);
  PixelBufferFactory buffers(16, 16);
  // The heap's highest over an early and a late stretch of equal length, once the encoder's own
  // buffers are all made. A movie that kept something of every frame would hold 2,000 frames'
  // worth more in the late one.
  constexpr int kFrames = 4000;
  // early is the highest heap use seen over frames 1000 to 1999, and late the highest over frames
  // 3000 to 3999.
  std::size_t early = 0, late = 0;
  for (int i = 0; i < kFrames; ++i) {
    writer.append(*buffers.makeSolidBuffer(0.07, 0.07, 0.08), i, {});
    const std::size_t now = heapInUse();
    if (i >= kFrames / 4 && i < kFrames / 2) early = std::max(early, now);
    if (i >= 3 * kFrames / 4) late = std::max(late, now);
  }
  writer.finish();
  // Growth of under 48 KiB across 2,000 frames allows for allocator noise but not for memory kept
  // per frame.
  EXPECT_LT(late, early + 48 * 1024) << "early " << early << ", late " << late;
  // Every one of the 4,000 frames must be in the finished movie, so memory was not kept flat by
  // dropping frames.
  EXPECT_EQ(testing::probeMovie(folder / "long.mp4", {{20, 17, 17}}).presentationTimes.size(), std::size_t{kFrames});
}

}  // namespace
}  // namespace quorlin::renderkit
