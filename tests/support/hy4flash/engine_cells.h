// A hy4flash session's latent cache cells read back for the CPU reference of reference.h, which
// takes the engine's side of the F16 half-way ties it meets in them.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "models/hy4flash/session.h"
#include "tests/support/device_vector.h"
#include "tests/support/hy4flash/reference.h"

namespace trevik::test {

// The values of a latent cache cell of `bytes` bytes (F32, F16, or FP8: E4M3 groups of 128 with
// their scales, BF16 rotary keys).
inline std::vector<double> hy4_cell_values(const uint8_t* c, size_t bytes) {
  std::vector<double> v(576);
  for (int i = 0; i < 576; ++i) {
    if (bytes == 2304) {
      float f;
      std::memcpy(&f, c + 4 * i, 4);
      v[size_t(i)] = f;
    } else if (bytes == 1152) {
      uint16_t h;
      std::memcpy(&h, c + 2 * i, 2);
      v[size_t(i)] = testing_support::half_value(h);
    } else if (i < 512) {
      float scale;
      std::memcpy(&scale, c + 512 + 4 * (i / 128), 4);
      v[size_t(i)] = double(testing_support::e4m3_value(c[i])) * scale;
    } else {
      uint16_t h;
      std::memcpy(&h, c + 528 + 2 * (i - 512), 2);
      v[size_t(i)] = testing_support::bf16_value(h);
    }
  }
  return v;
}

// Hands the session's F16 cells of the first `positions` positions to `ref` (layers whose cells
// are F16 under `kv`: all of them by default, the window layers under "fp8", none under "f32").
inline void hy4_follow_cells(Hy4Reference& ref, const models::hy4flash::Session& s, const std::string& kv,
                             size_t positions) {
  if (kv == "f32") return;
  for (size_t l = 0; l < s.kv_rows.size(); ++l) {
    if (kv == "fp8" && !s.hp.window_layers.at(l)) continue;
    std::vector<uint8_t> bytes(positions * 1152);
    ASSERT_EQ(cudaMemcpy(bytes.data(), s.kv_rows[l], bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<std::vector<double>> cells;
    for (size_t p = 0; p < positions; ++p) cells.push_back(hy4_cell_values(bytes.data() + p * 1152, 1152));
    ref.follow_cells(int(l), std::move(cells));
  }
}

}  // namespace trevik::test
