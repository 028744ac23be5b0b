// The render kit's costs next to their floors, in one run:
//  - frames encoded per second by the video writer (solid buffer, BGRA conversion, libx265,
//    MPEG-4) at 480×270 and 1920×1080, next to libx265 encoding the same frame handed straight
//    to it as 4:2:0 planes with the same settings;
//  - the heap the video writer holds as a movie grows, per 1,000 frames;
//  - extracting a deflated 64 MiB mesh buffer from an archive, next to zlib inflating the same
//    stream into a buffer of the right size;
//  - decoding a large bundle (2,000 meshes, 200 tracks of 2,000 frames) next to a bare JSON
//    parse of its four documents.
//
//   bench_renderkit                      every benchmark
//   bench_renderkit --benchmark_filter=Frames

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <x265.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/video/H265VideoWriter.h"
#include "LumtaraRenderKit/video/PixelBufferFactory.h"
#include "LumtaraRenderKit/zip/ZipArchive.h"
#include "renderkit/fixtures/TestBundle.h"
#include "renderkit/fixtures/ZipWriter.h"

namespace {

using namespace quorlin::renderkit;
using nlohmann::json;

std::filesystem::path scratchFile(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("bench-renderkit-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  return folder / name;
}

// --- frames -------------------------------------------------------------------------------

void BM_WriterFrames(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const auto movie = scratchFile("frames.mp4");
  H265VideoWriter writer(movie, width, height, 24);
  PixelBufferFactory buffers(width, height);
  std::int64_t frame = 0;
  for (auto _ : state) {
    writer.append(*buffers.makeSolidBuffer(0.07, 0.07, 0.08), frame++, {});
  }
  writer.finish();  // the frames still in the encoder's lookahead
  state.SetItemsProcessed(frame);
  std::filesystem::remove(movie);
}

void BM_X265FramesFloor(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  x265_param* param = x265_param_alloc();
  x265_param_default_preset(param, "ultrafast", nullptr);
  param->sourceWidth = width;
  param->sourceHeight = height;
  param->fpsNum = 24000;
  param->fpsDenom = 1000;
  param->internalCsp = X265_CSP_I420;
  x265_param_parse(param, "log-level", "error");
  x265_param_parse(param, "bframes", "0");
  x265_param_parse(param, "cutree", "0");
  x265_param_parse(param, "pools", "none");
  x265_param_parse(param, "keyint", "250");
  x265_param_parse(param, "repeat-headers", "0");
  x265_encoder* encoder = x265_encoder_open(param);
  x265_picture* picture = x265_picture_alloc();
  x265_picture_init(param, picture);
  // The solid colour as limited-range BT.601 planes, made once.
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height, 30), u(y.size() / 4, 130), v(y.size() / 4, 127);
  picture->planes[0] = y.data();
  picture->planes[1] = u.data();
  picture->planes[2] = v.data();
  picture->stride[0] = width;
  picture->stride[1] = picture->stride[2] = width / 2;
  x265_nal* nals = nullptr;
  std::uint32_t nalCount = 0;
  std::int64_t frame = 0;
  for (auto _ : state) {
    picture->pts = frame++ * 1000;
    x265_encoder_encode(encoder, &nals, &nalCount, picture, nullptr);
  }
  while (x265_encoder_encode(encoder, &nals, &nalCount, nullptr, nullptr) > 0) {
  }
  state.SetItemsProcessed(frame);
  x265_picture_free(picture);
  x265_encoder_close(encoder);
  x265_param_free(param);
}

// The allocator's bytes in use, on every thread.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A 20,000-frame movie: the heap in use after frame 2,000 and after frame 20,000, per 1,000 frames
// between. A writer that kept something of every frame shows it here.
void BM_WriterHeldMemory(benchmark::State& state) {
  constexpr int kFrames = 20'000, kSettled = 2'000;
  for (auto _ : state) {
    const auto movie = scratchFile("held.mp4");
    H265VideoWriter writer(movie, 64, 36, 24);
    PixelBufferFactory buffers(64, 36);
    std::size_t settled = 0;
    for (int i = 0; i < kFrames; ++i) {
      writer.append(*buffers.makeSolidBuffer(0.07, 0.07, 0.08), i, {});
      if (i == kSettled - 1) settled = heapInUse();
    }
    const std::size_t last = heapInUse();
    writer.finish();
    state.counters["held_bytes_per_1000_frames"] =
        (static_cast<double>(last) - static_cast<double>(settled)) * 1000 / (kFrames - kSettled);
    std::filesystem::remove(movie);
  }
}

BENCHMARK(BM_WriterFrames)->Args({480, 270})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterHeldMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X265FramesFloor)->Args({480, 270})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// --- DEFLATE ------------------------------------------------------------------------------

constexpr std::size_t kMeshBufferSize = 64u << 20;

// Mesh-like data: floats of a smooth surface, which compress about as real geometry does.
Bytes meshBuffer() {
  std::vector<float> values(kMeshBufferSize / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t row = i / 3000;
    values[i] = static_cast<float>(static_cast<double>(i % 3000) * 0.001 + static_cast<double>(row) * 0.5);
  }
  Bytes bytes(kMeshBufferSize);
  std::memcpy(bytes.data(), values.data(), kMeshBufferSize);
  return bytes;
}

// A one-entry archive "meshes.bin" of the deflated bytes.
Bytes archiveOf(const Bytes& deflatedStream, std::uint32_t uncompressed) {
  return testing::writeZip(
      {{.name = "meshes.bin", .method = 8, .declaredUncompressedSize = uncompressed, .payload = deflatedStream}});
}

const Bytes& meshStream() {
  static const Bytes stream = testing::deflateRaw(meshBuffer());
  return stream;
}

void BM_ExtractDeflatedMeshBuffer(benchmark::State& state) {
  const ZipArchive archive(archiveOf(meshStream(), kMeshBufferSize));
  for (auto _ : state) benchmark::DoNotOptimize(archive.data("meshes.bin"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMeshBufferSize));
}

void BM_ZlibInflateFloor(benchmark::State& state) {
  const Bytes& stream = meshStream();
  for (auto _ : state) {
    Bytes out(kMeshBufferSize);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMeshBufferSize));
}

BENCHMARK(BM_ExtractDeflatedMeshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateFloor)->Unit(benchmark::kMillisecond);

// --- a large bundle -----------------------------------------------------------------------

struct LargeBundle {
  std::vector<std::pair<std::string, std::string>> documents;
  Bytes archive;
};

// The kit tests' valid bundle, grown: 2,000 meshes, 200 tracks of 2,000 frames.
const LargeBundle& largeBundle() {
  static const LargeBundle bundle = [] {
    testing::TestBundle source;
    source.manifest["width"] = 1920;
    source.manifest["height"] = 1080;
    source.manifest["frameCount"] = 2000;
    json records = json::array();
    for (int i = 0; i < 2000; ++i) {
      json record = testing::triangleRecord("mesh-" + std::to_string(i), "shape-" + std::to_string(i % 200));
      record["localMatrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, i * 0.1, 0.5, -2.25, 1};
      record["normal"] = {{"byteOffset", 0}, {"count", 9}};
      records.push_back(std::move(record));
    }
    source.meshes["records"] = std::move(records);
    json tracks = json::array();
    for (int t = 0; t < 200; ++t) {
      json samples = json::array();
      for (int f = 0; f < 2000; ++f) samples.push_back({f * 0.01, t * 0.1, 1.5, 0, 0.382683, 0, 0.92388});
      tracks.push_back({{"targetId", "shape-" + std::to_string(t)}, {"perFrame", samples}});
    }
    json times = json::array();
    for (int f = 0; f < 2000; ++f) times.push_back(f / 24.0);
    source.animation["frameCount"] = 2000;
    source.animation["frameTimesS"] = std::move(times);
    source.animation["tracks"] = std::move(tracks);
    LargeBundle b;
    b.documents = {{"manifest.json", source.manifest.dump()},
                   {"meshes.json", source.meshes.dump()},
                   {"animation.json", source.animation.dump()},
                   {"photometry.json", source.photometry.dump()}};
    // A stored archive: the comparison is of decoding, not of inflating.
    for (const auto& [name, text] : b.documents) source.methods[name] = 0;
    source.methods["meshes.bin"] = 0;
    b.archive = source.zip();
    return b;
  }();
  return bundle;
}

void BM_DecodeLargeBundle(benchmark::State& state) {
  const LargeBundle& bundle = largeBundle();
  for (auto _ : state) benchmark::DoNotOptimize(BakeBundleDecoder::decode(bundle.archive));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bundle.archive.size()));
}

void BM_ParseLargeBundleJSONFloor(benchmark::State& state) {
  const LargeBundle& bundle = largeBundle();
  std::int64_t bytes = 0;
  for (const auto& [name, text] : bundle.documents) bytes += static_cast<std::int64_t>(text.size());
  for (auto _ : state) {
    for (const auto& [name, text] : bundle.documents) benchmark::DoNotOptimize(json::parse(text));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_DecodeLargeBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLargeBundleJSONFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
