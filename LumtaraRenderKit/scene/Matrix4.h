#pragma once

#include <array>

namespace quorlin::renderkit {

// A 4×4 single-precision matrix held as four columns. Points are column vectors, so a matrix maps
// (x, y, z, 1) to M × (x, y, z, 1) and a translation lies in the fourth column.
struct Matrix4 {
  std::array<std::array<float, 4>, 4> columns{};

  static constexpr Matrix4 identity() {
    Matrix4 m;
    for (int i = 0; i < 4; ++i) m.columns[i][i] = 1;
    return m;
  }

  // Column j of the product is this × (column j of other).
  Matrix4 operator*(const Matrix4& other) const {
    Matrix4 product;
    for (int j = 0; j < 4; ++j) {
      for (int row = 0; row < 4; ++row) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += columns[k][row] * other.columns[j][k];
        product.columns[j][row] = sum;
      }
    }
    return product;
  }

  bool operator==(const Matrix4&) const = default;
};

}  // namespace quorlin::renderkit
