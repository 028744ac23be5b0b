/*
 * Renders a shot by building the bundle's scene, replaying its animation frame by frame and
 * handing one solid-colour pixel buffer per frame to an H.265 writer. The output path is prepared
 * and the size and rate are checked before a RemoveUnlessFinished guard is armed. From then on any
 * throw, cancellation included, unwinds through the guard and deletes the started movie. The guard
 * is dismissed only after the writer has finished, and then the path is returned.
 */
#include "LumtaraRenderKit/render/RealityKitShotRenderer.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"
#include "LumtaraRenderKit/scene/SceneReplay.h"
#include "LumtaraRenderKit/video/PixelBufferFactory.h"

namespace quorlin::renderkit {
namespace {

// Removes the movie unless dismissed: a render that does not finish leaves no half-written file.
class RemoveUnlessFinished {
 public:
  explicit RemoveUnlessFinished(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveUnlessFinished() {
    if (!finished_) {
      // The error_code overload keeps the destructor from throwing while an exception is already
      // unwinding the stack, which would end the program.
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  void dismiss() { finished_ = true; }

 private:
  std::filesystem::path path_;
  bool finished_ = false;
};

}  // namespace

RealityKitShotRenderer::RealityKitShotRenderer(AssetWriterFactory makeAssetWriter, H265VideoWriter::Pause pause)
    : makeAssetWriter_(std::move(makeAssetWriter)), pause_(std::move(pause)) {}

std::filesystem::path RealityKitShotRenderer::render(const BakeBundle& bundle, const RenderOptions& options,
                                                     const ProgressFunction& onProgress, std::stop_token stopToken) {
  const BakeBundleManifest& manifest = bundle.manifest();
  const BuiltScene scene = BundleSceneBuilder::build(bundle);
  const SceneReplay replay(scene, bundle.animation());
  const std::filesystem::path outputURL =
      H265VideoWriter::prepareOutputURL(options.outputBaseDirectory, manifest.outputFolderPath, "mp4");
  // Refused numbers keep an older movie of the same name; past this check it is replaced.
  H265VideoWriter::checkedTimescale(manifest.width, manifest.height, manifest.fps);
  // Armed before the writer is constructed, so a throw from the writer's own setup also deletes
  // the file.
  RemoveUnlessFinished removal(outputURL);
  H265VideoWriter writer(outputURL, manifest.width, manifest.height, manifest.fps, makeAssetWriter_, pause_);
  PixelBufferFactory buffers(manifest.width, manifest.height);

  // A frameCount of 0 or below still writes one frame: frameCount 0 gives total 1 and a single
  // report (0, 1).
  const std::int64_t total = std::max<std::int64_t>(manifest.frameCount, 1);
  for (std::int64_t frame = 0; frame < total; ++frame) {
    if (stopToken.stop_requested()) throw RenderCancelled();
    replay.pose(frame);
    std::shared_ptr<PixelBuffer> buffer = buffers.makeSolidBuffer(kFrameRed, kFrameGreen, kFrameBlue);
    writer.append(*buffer, frame, stopToken);
    if (onProgress) onProgress(RenderProgress{frame, total});
  }
  // Finish comes before dismiss, so a failing finish still removes the movie.
  writer.finish();
  removal.dismiss();
  return writer.outputURL();
}

}  // namespace quorlin::renderkit
