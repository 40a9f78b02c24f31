// What the tests that hold a prompt read through the reader to one through decode windows read of
// the drafters: the MTP draft layer's live 16-bit keys and values, and the comparison of two
// reads' keys and values head row by head row.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../support/device_vector.h"
#include "models/qwen4exp/draft/mtp_drafter.h"

namespace trevik::test::draft_cells {

// The draft layer's 16-bit keys then values at positions [0, count), in logical order (position
// c, head h at row (ring_table[c / 4] x heads + h) x 4 + c % 4), as floats; empty when its K/V is
// not of the 16-bit form or cannot be read.
inline std::vector<float> draft_cells(const models::qwen4exp::MtpDrafter& d, int64_t count) {
  std::vector<float> out;
  const models::qwen4exp::QsaLayerState& l = d.kv_state;
  if (l.k_half == nullptr || l.v_half == nullptr || l.ring_table == nullptr || l.blocks * 4 < count) return out;
  const int64_t heads = d.g.kv_heads, width = d.g.head_dim;
  std::vector<int32_t> table(static_cast<size_t>(l.blocks));
  std::vector<uint16_t> k(static_cast<size_t>(l.blocks * heads * 4 * width)), v(k.size());
  if (cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(table.data(), l.ring_table, table.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(k.data(), l.k_half, k.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(v.data(), l.v_half, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess)
    return out;
  for (const std::vector<uint16_t>* plane : {&k, &v})
    for (int64_t c = 0; c < count; ++c)
      for (int64_t h = 0; h < heads; ++h) {
        const int64_t row = (table[static_cast<size_t>(c / 4)] * heads + h) * 4 + c % 4;
        for (int64_t j = 0; j < width; ++j)
          out.push_back(testing_support::half_value((*plane)[static_cast<size_t>(row * width + j)]));
      }
  return out;
}

// Zeroes the draft layer's live 16-bit keys and values.
inline bool clear_cells(const models::qwen4exp::MtpDrafter& d) {
  const models::qwen4exp::QsaLayerState& l = d.kv_state;
  const size_t bytes = static_cast<size_t>(l.blocks * d.g.kv_heads * 4 * d.g.head_dim) * 2;
  return cudaDeviceSynchronize() == cudaSuccess && cudaMemset(l.k_half, 0, bytes) == cudaSuccess &&
         cudaMemset(l.v_half, 0, bytes) == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess;
}

// The largest difference of a key or value of `got` from `want`'s, against the largest value of
// its `width`-wide row of `want` (one head); a row `want` left at 0 fails the test.
inline double cell_error_of(const std::vector<float>& got, const std::vector<float>& want, size_t width) {
  double error = 0;
  for (size_t row = 0; row < want.size() / width; ++row) {
    double top = 0, e = 0;
    for (size_t j = 0; j < width; ++j) {
      const double w = want[row * width + j];
      top = std::max(top, std::fabs(w));
      e = std::max(e, std::fabs(got[row * width + j] - w));
    }
    EXPECT_GT(top, 0.0) << "row " << row << " was never written by the windows";
    if (top > 0) error = std::max(error, e / top);
  }
  return error;
}

}  // namespace trevik::test::draft_cells
