#pragma once

namespace quorlin::renderkit {

// A colour in the sRGB colour space, each component from 0 to 1.
struct SRGBColor {
  double red = 1, green = 1, blue = 1, alpha = 1;
  bool operator==(const SRGBColor&) const = default;
};

// A plain material of one colour.
struct SimpleMaterial {
  SRGBColor color;
  float roughness = 0;
  bool isMetallic = false;
  bool operator==(const SimpleMaterial&) const = default;
};

}  // namespace quorlin::renderkit
