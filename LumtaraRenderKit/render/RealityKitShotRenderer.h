#pragma once

#include "LumtaraRenderKit/render/ShotRenderer.h"
#include "LumtaraRenderKit/video/AssetWriter.h"
#include "LumtaraRenderKit/video/H265VideoWriter.h"

namespace quorlin::renderkit {

// The working renderer. It builds the bundle's scene, which checks its geometry, replays the
// animation on the mesh entities frame by frame, and writes max(frameCount, 1) frames of one
// solid, nearly black colour (bytes blue 20, green 17, red 17, alpha 255) as an H.265 movie of the
// manifest's size and rate. The scene is not drawn into the frames.
//
// The movie goes to <outputBaseDirectory>/<outputFolderPath>/<folders joined with " - ">.mp4
// (render.mp4 directly in the base for an empty folder path). Keeps nothing between calls; any
// number of renders may run at once on different threads.
class RealityKitShotRenderer final : public ShotRenderer {
 public:
  // The colour of every frame.
  static constexpr double kFrameRed = 0.07, kFrameGreen = 0.07, kFrameBlue = 0.08;

  explicit RealityKitShotRenderer(AssetWriterFactory makeAssetWriter = makeLibavAssetWriter,
                                  H265VideoWriter::Pause pause = H265VideoWriter::waitOnStopToken);

  // Reports (f, total) after frame f was appended, on the calling thread, the last one before the
  // movie is finished. Stop is noticed before each frame and while an append waits. Throws, in the
  // order met: the scene build's RenderError and BakeBundleError (before anything is written),
  // EncodeError::unsafeOutputFolderPath, FileError for a folder, the writer's EncodeError,
  // RenderCancelled, and whatever onProgress throws. A render that fails or is cancelled once the
  // writer's checks passed removes the movie it had started; an older movie is removed only once
  // the frame rate and size were found usable.
  std::filesystem::path render(const BakeBundle& bundle, const RenderOptions& options,
                               const ProgressFunction& onProgress, std::stop_token stopToken) override;

 private:
  AssetWriterFactory makeAssetWriter_;
  H265VideoWriter::Pause pause_;
};

}  // namespace quorlin::renderkit
