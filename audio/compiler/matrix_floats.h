#pragma once
// Conversions of the compiler's double matrices (rows of weights, output channel first) into
// the row-major float matrices of plan records. Pure functions on the control thread.

#include <cstddef>
#include <vector>

#include "audio/document/routing.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {

// A rows x cols row-major float matrix with entry (r, c) = m[r][c] where m has it, else 0.
inline std::vector<float> toFloats(Matrix const& m, int rows, int cols) {
  std::size_t const r = rows > 0 ? static_cast<std::size_t>(rows) : 0;
  std::size_t const c = cols > 0 ? static_cast<std::size_t>(cols) : 0;
  std::vector<float> out(r * c, 0.0f);
  for (std::size_t i = 0; i < r && i < m.size(); ++i) {
    for (std::size_t j = 0; j < c && j < m[i].size(); ++j) {
      out[i * c + j] = static_cast<float>(m[i][j]);
    }
  }
  return out;
}

}  // namespace tarnel::audio
