/*
 * Runs the shot renderers end to end. RealityKitShotRenderer takes a decoded bundle, builds and
 * poses the scene for each frame, appends the frame to an encoder and reports progress after each
 * append. The tests check the event order, the size and timing of the written movie, cancellation,
 * cleanup after failure, and that bad bundles leave the output tree as it was. A StandInEncoder
 * records calls as text and can be made to stall or refuse, while other tests use the real encoder
 * and probe the file. SceneReplay, MetalShotRenderer and the render-bundle tool, run in a child
 * process, are tested as well.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/render/MetalShotRenderer.h"
#include "LumtaraRenderKit/render/RealityKitShotRenderer.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "LumtaraRenderKit/scene/SceneReplay.h"
#include "renderkit/fixtures/MovieProbe.h"
#include "renderkit/fixtures/StandInAssetWriter.h"
#include "renderkit/fixtures/TestBundle.h"
#include "support/TemporaryFolder.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;
using testing::TestBundle;

// Zips the fixture parts and decodes them, as a bundle read from disk would be.
BakeBundle decoded(const TestBundle& parts) { return BakeBundleDecoder::decode(parts.zip()); }

// Every file and folder below root, as paths relative to it.
std::vector<std::string> treeOf(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Sorted so that comparisons do not depend on the order of directory iteration.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(RealityKitShotRenderer, RendersEveryFrameAndReportsEachAfterItsAppend) {
  quorlin::testing::TemporaryFolder base;
  auto encoder = std::make_shared<testing::StandInEncoder>();
  RealityKitShotRenderer renderer(testing::standInFactory(encoder));
  // Progress goes into the encoder's own event list, so one list shows how appends and reports
  // interleave.
  const auto movie = renderer.render(
      decoded(TestBundle()), {false, base.path()},
      [&](const RenderProgress& p) {
        encoder->events.push_back("progress " + std::to_string(p.frameIndex) + "/" + std::to_string(p.frameCount));
      },
      {});
  EXPECT_EQ(movie, base / "Show/Shot 1/Show - Shot 1.mp4");
  // The timescale is fps × 1000, so 24000 at 24 fps, and frame i is appended at i × 1000. Each
  // progress report follows its frame's append, and finish comes last.
  EXPECT_EQ(encoder->events, (std::vector<std::string>{"create Show - Shot 1.mp4 64x36 @24000", "append 0/24000",
                                                       "progress 0/3", "append 1000/24000", "progress 1/3",
                                                       "append 2000/24000", "progress 2/3", "finish"}));

  // A manifest of no frames still gets one.
  TestBundle parts;
  BakeBundleManifest manifest = decoded(parts).manifest();
  manifest.frameCount = 0;
  manifest.outputFolderPath = "";
  const BakeBundle source = decoded(parts);
  // Manifest decoding refuses frameCount 0, so the bundle is rebuilt from the decoded parts around
  // the edited manifest instead.
  const BakeBundle noFrames(manifest, source.meshTable(), source.animation(), source.photometry(), source.meshesBin(),
                            {});
  encoder->events.clear();
  // With no frames and an empty outputFolderPath, the movie is base/render.mp4, and frame 0 is
  // still rendered and reported as 0 of 1.
  EXPECT_EQ(renderer.render(noFrames, {false, base.path()},
                            [&](const RenderProgress& p) {
                              encoder->events.push_back("progress " + std::to_string(p.frameIndex) + "/" +
                                                        std::to_string(p.frameCount));
                            },
                            {}),
            base / "render.mp4");
  EXPECT_EQ(encoder->events,
            (std::vector<std::string>{"create render.mp4 64x36 @24000", "append 0/24000", "progress 0/1", "finish"}));
}

TEST(RealityKitShotRenderer, MoviesDecodeBackAsTheManifestSays) {
  quorlin::testing::TemporaryFolder base;
  struct Row {
    int width, height;
    double fps;
    int frames;
    int timescale;
  };
  // The timescale is fps × 1000, so 23.976 gives 23976 and 59.94 gives 59940, and each frame still
  // lasts 1000 ticks; 33x17 checks odd frame sizes.
  const Row rows[] = {{64, 36, 24, 3, 24000},
                      {64, 36, 25, 3, 25000},
                      {64, 36, 23.976, 3, 23976},
                      {64, 36, 59.94, 3, 59940},
                      {33, 17, 24, 2, 24000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " @" << row.fps);
    TestBundle parts;
    parts.manifest["width"] = row.width;
    parts.manifest["height"] = row.height;
    parts.manifest["fps"] = row.fps;
    parts.manifest["frameCount"] = row.frames;
    std::vector<RenderProgress> reports;
    // Default-constructed, the renderer writes a real movie file.
    const auto movie = RealityKitShotRenderer().render(decoded(parts), {true, base.path()},
                                                       [&](const RenderProgress& p) { reports.push_back(p); }, {});
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(row.frames));
    // The movie must be HEVC tagged hvc1, with the manifest's size, a time base equal to the
    // timescale, presentation times 0, 1000, 2000 ticks, and a largestDeviation of at most 3 for
    // the given triple.
    const testing::MovieProbe probe = testing::probeMovie(movie, {{20, 17, 17}});
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.codec, "hevc");
    EXPECT_EQ(probe.codecTag, "hvc1");
    EXPECT_EQ(probe.width, row.width);
    EXPECT_EQ(probe.height, row.height);
    EXPECT_EQ(probe.timeBaseDenominator, row.timescale);
    std::vector<std::int64_t> times;
    times.reserve(row.frames);
    for (int i = 0; i < row.frames; ++i) times.push_back(i * 1000);
    EXPECT_EQ(probe.presentationTimes, times);
    EXPECT_LE(probe.largestDeviation, 3);
  }
}

TEST(RealityKitShotRenderer, CancellationEndsTheRenderAndLeavesNoMovie) {
  quorlin::testing::TemporaryFolder base;
  TestBundle parts;
  parts.manifest["frameCount"] = 20;
  const BakeBundle bundle = decoded(parts);
  const auto movie = base / "Show/Shot 1/Show - Shot 1.mp4";

  // Stopped while the append of frame 10 waits for the encoder.
  std::stop_source waiting;
  auto encoder = std::make_shared<testing::StandInEncoder>();
  // The StandInEncoder is ready only while fewer than 10 frames are appended, so appending frame
  // 10 waits and goes through pause, and the third pause requests the stop.
  encoder->ready = [](int appended) { return appended < 10; };
  int pauses = 0;
  const auto pause = [&](std::stop_token, std::chrono::nanoseconds) {
    if (++pauses == 3) waiting.request_stop();
  };
  std::vector<std::int64_t> reported;
  EXPECT_THROW(RealityKitShotRenderer(testing::standInFactory(encoder), pause)
                   .render(
                       bundle, {false, base.path()}, [&](const RenderProgress& p) { reported.push_back(p.frameIndex); },
                       waiting.get_token()),
               RenderCancelled);
  // Frames 0 to 9 were appended and reported before the wait, and the cancelled render throws
  // RenderCancelled without leaving the started movie.
  EXPECT_EQ(reported, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(std::filesystem::exists(movie));

  // Stopped between frames, with the real encoder: frame 2 is never posed or written.
  std::stop_source between;
  reported.clear();
  EXPECT_THROW(RealityKitShotRenderer().render(
                   bundle, {false, base.path()},
                   [&](const RenderProgress& p) {
                     reported.push_back(p.frameIndex);
                     // The stop is requested inside the report of frame 1, so it is seen before
                     // frame 2 begins.
                     if (p.frameIndex == 1) between.request_stop();
                   },
                   between.get_token()),
               RenderCancelled);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(std::filesystem::exists(movie));
  EXPECT_EQ(errorText([] { throw RenderCancelled(); }), "[render] render cancelled");
}

TEST(RealityKitShotRenderer, BadBundlesChangeNothingElse) {
  quorlin::testing::TemporaryFolder root;
  const auto base = root / "renders";
  std::filesystem::create_directories(base);
  const auto movie = base / "Show/Shot 1/Show - Shot 1.mp4";
  struct Row {
    const char* what;
    std::function<void(TestBundle&)> change;
    std::string description;
    std::vector<std::string> tree;  // what base holds afterwards
  };
  // The tree that an older movie at the output path makes; rows that expect it also check that the
  // failure left the file's content alone.
  const std::vector<std::string> older = {"Show", "Show/Shot 1", "Show/Shot 1/Show - Shot 1.mp4"};
  // The first three rows fail before any folder is made, so base stays empty. The last two fail at
  // writer setup and must leave the older movie in place.
  const Row rows[] = {
      {"15-entry matrix first",
       [](TestBundle& b) { b.meshes["records"][0]["localMatrix"] = json(std::vector<int>(15, 0)); },
       "[render] mesh build failed: mesh m1: localMatrix must have 16 entries",
       {}},
      {"index past the vertices",
       [](TestBundle& b) {
         b.meshes["records"][0]["vertexCount"] = 2;
         // Two vertices and six position values fit each other, so the failure comes from the
         // fixture's indices, where the one at position 2 is 2.
         b.meshes["records"][0]["position"]["count"] = 6;
       },
       "[render] mesh build failed: mesh m1: index 2 at position 2 is not below the vertex count 2",
       {}},
      {"folder leaving the base",
       [](TestBundle& b) { b.manifest["outputFolderPath"] = "../x"; },
       "[encode] manifest outputFolderPath escapes the render root: ../x",
       {}},
      {"frame rate without a time base", [](TestBundle& b) { b.manifest["fps"] = 0.0001; },
       "[encode] AVAssetWriter setup failed: fps gives no usable time base, got 0.0001", older},
      {"frame too small", [](TestBundle& b) { b.manifest["width"] = 8; },
       "[encode] AVAssetWriter setup failed: frame size 8x36 is not supported", older},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty base, and the older movie is added only where the row's
    // expected tree lists it.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    if (!row.tree.empty()) {
      std::filesystem::create_directories(movie.parent_path());
      testing::writeFile(movie, testing::bytesOf("older movie"));
    }
    TestBundle parts;
    row.change(parts);
    const BakeBundle bundle = decoded(parts);
    bool progressed = false;
    EXPECT_EQ(
        errorText([&] {
          RealityKitShotRenderer().render(bundle, {false, base}, [&](const RenderProgress&) { progressed = true; }, {});
        }),
        row.description);
    // No progress was reported, so every failure comes before the first frame.
    EXPECT_FALSE(progressed);
    EXPECT_EQ(treeOf(base), row.tree);
    // Nothing beside the base either ("../x" would have made root/x).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
    if (!row.tree.empty()) {
      EXPECT_EQ(testing::textOf(testing::readFile(movie)), "older movie");
    }
  }
}

TEST(RealityKitShotRenderer, AFailedAppendRemovesTheStartedMovie) {
  quorlin::testing::TemporaryFolder base;
  auto encoder = std::make_shared<testing::StandInEncoder>();
  // Appends at times 0 and 1000 are accepted, and the one at 2000, frame 2, is refused with the
  // error text set below.
  encoder->accept = [](std::int64_t value) { return value < 2000; };
  encoder->error = "encoder gave up";
  std::vector<std::int64_t> reported;
  EXPECT_EQ(errorText([&] {
              RealityKitShotRenderer(testing::standInFactory(encoder))
                  .render(decoded(TestBundle()), {false, base.path()},
                          [&](const RenderProgress& p) { reported.push_back(p.frameIndex); }, {});
            }),
            "[encode] append failed at frame 2: encoder gave up");
  EXPECT_EQ(reported, (std::vector<std::int64_t>{0, 1}));
  // The partly written movie is removed after the failed append.
  EXPECT_FALSE(std::filesystem::exists(base / "Show/Shot 1/Show - Shot 1.mp4"));
}

TEST(SceneReplay, TracksMoveTheMeshesOfTheirShape) {
  TestBundle parts;
  parts.meshes["records"] = {testing::triangleRecord("a", "car"), testing::triangleRecord("b", "car"),
                             testing::triangleRecord("c", "tree"), testing::triangleRecord("d")};
  // Record b's local matrix translates z by 1, so its world position shows whether the local
  // matrix is kept under the track.
  parts.meshes["records"][1]["localMatrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1};
  json samples = json::array();
  // The first car track moves px from 0 to 4 over five frames.
  for (int i = 0; i < 5; ++i) samples.push_back({i, 0, 0, 0, 0, 0, 1});
  // A second car track and an empty tree track follow; the car meshes follow the first track's
  // samples.
  parts.animation["tracks"] = {{{"targetId", "car"}, {"perFrame", samples}},
                               {{"targetId", "car"}, {"perFrame", {{100, 100, 100, 0, 0, 0, 1}}}},
                               {{"targetId", "tree"}, {"perFrame", json::array()}}};
  const BakeBundle bundle = decoded(parts);
  const BuiltScene scene = BundleSceneBuilder::build(bundle);
  // Meshes c and d get a marker pose so the test can tell whether replay overwrote them.
  Matrix4 marker = Matrix4::identity();
  marker.columns[3] = {9, 9, 9, 1};
  scene.meshes[2].entity->setTransform(marker);
  scene.meshes[3].entity->setTransform(marker);
  const SceneReplay replay(scene, bundle.animation());
  for (std::int64_t frame : {0, 2, 4, 7, 100}) {
    SCOPED_TRACE(frame);
    replay.pose(frame);
    // Frames 7 and 100 clamp to the last sample, px 4, and mesh b keeps z 1 because its local
    // matrix is applied under the anchor.
    const float x = static_cast<float>(std::min<std::int64_t>(frame, 4));
    EXPECT_EQ(scene.meshes[0].entity->transform().columns[3], (std::array<float, 4>{x, 0, 0, 1}));
    EXPECT_EQ(scene.meshes[1].entity->transform().columns[3], (std::array<float, 4>{x, 0, 1, 1}));
    // A track without samples stands the mesh at its local matrix; a mesh without a track keeps its own.
    EXPECT_EQ(scene.meshes[2].entity->transform(), Matrix4::identity());
    EXPECT_EQ(scene.meshes[3].entity->transform(), marker);
  }
}

TEST(MetalShotRenderer, RefusesAtOnce) {
  quorlin::testing::TemporaryFolder base;
  MetalShotRenderer renderer;
  // Called through the ShotRenderer base reference, so the refusal comes through the virtual
  // render.
  ShotRenderer& shotRenderer = renderer;
  bool progressed = false;
  EXPECT_EQ(errorText([&] {
              shotRenderer.render(decoded(TestBundle()), {true, base.path()},
                                  [&](const RenderProgress&) { progressed = true; }, {});
            }),
            "[render] MetalShotRenderer is the RISKGATE escape hatch and is not implemented yet");
  EXPECT_FALSE(progressed);
  // Nothing is written under base.
  EXPECT_TRUE(treeOf(base.path()).empty());
}

struct ToolRun {
  // The child's exit code, or -1 when it did not exit normally or was never started.
  int status = -1;
  std::string out, err;
};

// Runs the tool and waits for it. With a file size limit, writing past it fails with EFBIG (the
// signal it would raise is ignored) in every file the tool writes, its output files included.
ToolRun runRenderBundle(const std::vector<std::string>& arguments, std::optional<rlim_t> fileSizeLimit = {}) {
  quorlin::testing::TemporaryFolder scratch;
  // QUORLIN_BINARY_DIR is a build-time macro that locates the built tool.
  const std::string program = std::string(QUORLIN_BINARY_DIR) + "/tools/render-bundle/render-bundle";
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(strings.size());
  // execv takes non-const char pointers; they point into strings, which outlive the call, and the
  // list ends with a null pointer.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The paths are built before fork, so the child does not have to allocate.
  const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
  ToolRun run;
  // Between fork and exec the child calls only what is safe in a copy of a threaded process.
  const pid_t pid = fork();
  if (pid == 0) {
    // The tool's stdout and stderr go to files in scratch, which are read back after the child
    // ends.
    const int outFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFile = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failure to set up the child and 127 a failed execv, so neither is taken for the
    // tool's own codes 0 and 1.
    if (outFile < 0 || errFile < 0 || dup2(outFile, STDOUT_FILENO) < 0 || dup2(errFile, STDERR_FILENO) < 0) _exit(126);
    if (fileSizeLimit) {
      // The soft and hard limits are equal, so the tool cannot raise its own limit.
      const rlimit limit{*fileSizeLimit, *fileSizeLimit};
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || sigaction(SIGXFSZ, &ignore, nullptr) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.out = testing::textOf(testing::readFile(scratch / "out"));
  run.err = testing::textOf(testing::readFile(scratch / "err"));
  return run;
}

TEST(RenderBundleTool, PrintsProgressThenTheMovieOrTheError) {
  quorlin::testing::TemporaryFolder folder;
  testing::writeFile(folder / "good.zip", TestBundle().zip());

  const ToolRun good = runRenderBundle({(folder / "good.zip").string(), (folder / "out").string()});
  EXPECT_EQ(good.status, 0) << good.err;
  // stdout holds one "progress i n" line per frame, then the movie path.
  EXPECT_EQ(good.out, "progress 0 3\nprogress 1 3\nprogress 2 3\n" +
                          (folder / "out/Show/Shot 1/Show - Shot 1.mp4").string() + "\n");
  EXPECT_EQ(testing::probeMovie(folder / "out/Show/Shot 1/Show - Shot 1.mp4", {{20, 17, 17}}).presentationTimes.size(),
            3u);

  struct Row {
    const char* what;
    std::function<void(TestBundle&)> change;
    std::string err;
  };
  const Row rows[] = {
      {"an entry missing", [](TestBundle& b) { b.omitted = {"animation.json"}; },
       "[bakeBundle] bundle entry missing: animation.json\n"},
      // A few hundred bytes deflated, a version nested 100,000 levels deep.
      {"a version nested past the bound",
       [](TestBundle& b) { b.documentTexts["manifest.json"] = "{\"version\":" + testing::nestedArrays(100'000) + "}"; },
       "manifest.json: not valid JSON: arrays and objects nested deeper than 512 levels\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestBundle bad;
    row.change(bad);
    testing::writeFile(folder / "bad.zip", bad.zip());
    const ToolRun failed = runRenderBundle({(folder / "bad.zip").string(), (folder / "out").string()});
    // A failure exits with status 1, prints nothing on stdout and only the error line on stderr.
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, row.err);
  }
}

// The file stops growing at 2 KiB, as on a full disk: the frame whose write fails ends the render
// with the writer's account, and the started movie is removed.
TEST(RenderBundleTool, AWriteTheDiskRefusesEndsTheRenderWithTheWritersError) {
  quorlin::testing::TemporaryFolder folder;
  TestBundle parts;
  // 600 frames write far more than 2048 bytes, so some append hits the limit.
  parts.manifest["frameCount"] = 600;
  testing::writeFile(folder / "long.zip", parts.zip());
  const ToolRun run = runRenderBundle({(folder / "long.zip").string(), (folder / "out").string()}, 2048);
  EXPECT_EQ(run.status, 1);
  // Its first line; a sanitizer build's leak checker may report below it.
  const std::string error = run.err.substr(0, run.err.find('\n'));
  const std::string prefix = "[encode] append failed at frame ", suffix = ": File too large";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << run.err;
  // Guards the substr arithmetic below against a line shorter than the prefix and suffix together.
  ASSERT_GE(error.size(), prefix.size() + suffix.size());
  EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
  // The frame number is the text between prefix and suffix, and it must be below 599, the last
  // frame, so the write failed in the middle of the render.
  EXPECT_LT(std::stoi(error.substr(prefix.size(), error.size() - prefix.size() - suffix.size())), 599);
  // The started movie is removed after the refused write.
  EXPECT_FALSE(std::filesystem::exists(folder / "out/Show/Shot 1/Show - Shot 1.mp4"));
}

}  // namespace
}  // namespace quorlin::renderkit
