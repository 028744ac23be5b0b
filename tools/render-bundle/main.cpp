// render-bundle BUNDLE OUTPUT-BASE: decodes a bake bundle file and renders it with the working
// renderer under OUTPUT-BASE. Prints "progress F T" for every report, then the movie's path; on
// failure prints the error's description on standard error and exits with status 1.
#include <cstdio>
#include <exception>
#include <iostream>
#include <stop_token>

#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/render/RealityKitShotRenderer.h"

using namespace quorlin::renderkit;

// libx265 3.5 keeps a few of its frame-filter buffers past x265_encoder_close; sanitizer builds'
// leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: render-bundle BUNDLE OUTPUT-BASE\n";
    return 2;
  }
  try {
    const BakeBundle bundle = BakeBundleDecoder::decode(std::filesystem::path(argv[1]));
    RealityKitShotRenderer renderer;
    const RenderOptions options{false, argv[2]};
    const std::filesystem::path movie = renderer.render(
        bundle, options,
        [](const RenderProgress& progress) {
          std::cout << "progress " << progress.frameIndex << " " << progress.frameCount << "\n";
        },
        std::stop_token());
    std::cout << movie.string() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
