// What a window of an inkling2 session left on its card for the reference to follow (FP16
// caches): each visit's attention output projection and experts' sum (the rings of its cache's
// convolutions, 19 positions), its FFN input (one- and two-row windows keep one a visit), every
// state row and each visit cache's key and value rows of the row's position.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "models/inkling2/session.h"
#include "tests/support/inkling2/reference.h"

namespace trevik::models::inkling2::testing_rows {

constexpr int kWidth = 2304;

// Row `row` of a window of `rows` rows at positions from `first`; `logits` the window's last
// row's logits (empty for the other rows).
inline test::Inkling2Reference::Seen seen_rows(const Session& s, const test::Inkling2Reference& ref, int rows,
                                               int row, int64_t first, const std::vector<float>& logits) {
  const int visits = ref.visit_count();
  cudaDeviceSynchronize();
  test::Inkling2Reference::Seen seen;
  const auto copy = [](const void* from, uint64_t values) {
    std::vector<float> v(values);
    cudaMemcpy(v.data(), from, values * 4, cudaMemcpyDeviceToHost);
    return v;
  };
  const Scratch& scratch = s.scratch();
  if (rows <= 2)
    for (int v = 0; v < visits; ++v)
      seen.ffn_inputs.push_back(copy(static_cast<const float*>(scratch.entry[40]) + (2 * v + row) * kWidth, kWidth));
  for (int id = 0; id < 8; ++id)
    seen.states.push_back(copy(static_cast<const float*>(scratch.entry[id]) + static_cast<int64_t>(row) * kWidth, kWidth));
  const int64_t p = first + row;
  for (int v = 0; v < visits; ++v) {
    const KvCache& c = s.caches().at(static_cast<size_t>(ref.cache_of(v)));
    seen.projected.push_back(copy(static_cast<const float*>(c.width[0]) + (p % 19) * kWidth, kWidth));
    seen.moe.push_back(copy(static_cast<const float*>(c.width[1]) + (p % 19) * kWidth, kWidth));
  }
  for (const KvCache& c : s.caches()) {
    std::vector<uint16_t> k(1024), v(1024);
    if (p < c.rows) {
      cudaMemcpy(k.data(), static_cast<const uint8_t*>(c.k) + p * 2048, 2048, cudaMemcpyDeviceToHost);
      cudaMemcpy(v.data(), static_cast<const uint8_t*>(c.v) + p * 2048, 2048, cudaMemcpyDeviceToHost);
    } else {
      k.clear();
      v.clear();
    }
    seen.keys.push_back(std::move(k));
    seen.values.push_back(std::move(v));
  }
  if (row == rows - 1) seen.logits = logits;
  return seen;
}

}  // namespace trevik::models::inkling2::testing_rows
