// Shared helpers of the QSA kernel tests: the test geometry and CPU models of the pool formats
// written straight from their byte rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../kernels_attention/attn_test_util.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels::testing {

// A small layer: 2 KV heads of 256 values, blocks of 4 cells.
inline QsaShapes small_shapes() {
  QsaShapes s;
  s.n_head = 8;
  s.n_head_kv = 2;
  s.head_dim = 256;
  s.n_rot = 64;
  s.idx_n_head = 4;
  s.idx_dim = 128;
  s.cells_per_block = 4;
  s.top_k_cells = 2048;
  s.kv_block = 4;
  return s;
}

// q4_0 group of 32 values into 18 bytes.
inline void ref_q4_0(const float* x, uint8_t* out) {
  float m = x[0];
  for (int i = 1; i < 32; ++i) {
    const float a = std::fabs(x[i]), am = std::fabs(m);
    if (a > am || (a == am && x[i] > m)) m = x[i];
  }
  const float d = m * -0.125f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  int c[32];
  for (int i = 0; i < 32; ++i) {
    const int q = static_cast<int>(std::trunc(std::fma(x[i], id, 8.5f)));
    c[i] = q < 0 ? 0 : q > 15 ? 15 : q;
  }
  const uint16_t h = f2h(d);
  std::memcpy(out, &h, 2);
  for (int j = 0; j < 16; ++j) out[2 + j] = static_cast<uint8_t>(c[j] | c[j + 16] << 4);
}

// The E2M1 code of q (already divided by its scale), the sign from the sign bit.
inline unsigned ref_e2m1_signed(float q) {
  const float a = std::fabs(q);
  const unsigned m = a <= 0.25f   ? 0
                     : a < 0.75f  ? 1
                     : a <= 1.25f ? 2
                     : a < 1.75f  ? 3
                     : a <= 2.5f  ? 4
                     : a < 3.5f   ? 5
                     : a <= 5.0f  ? 6
                                  : 7;
  return m | (std::signbit(q) ? 8u : 0u);
}

// nvfp4 group of 32 values into 18 bytes (two E4M3 scales, then element j | element j+16 << 4).
inline void ref_nvfp4_q4(const float* x, uint8_t* out) {
  unsigned c[32];
  for (int half = 0; half < 2; ++half) {
    float amax = 0;
    for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(x[16 * half + i]));
    const uint8_t s = f2e4m3(std::max(amax, 0.01171875f) / 6.0f);
    out[half] = s;
    const float d = e4m3f(s);
    for (int i = 0; i < 16; ++i) {
      const float q = std::min(std::max(x[16 * half + i] / d, -6.0f), 6.0f);
      c[16 * half + i] = ref_e2m1_signed(q);
    }
  }
  for (int j = 0; j < 16; ++j) out[2 + j] = static_cast<uint8_t>(c[j] | c[j + 16] << 4);
}

// The pool row of (position, head): VRAM through the block table (-1: absent), host by block.
inline int64_t vram_row(const std::vector<int32_t>& table, int64_t p, int64_t h, const QsaShapes& s) {
  const int32_t slot = table[p / s.kv_block];
  return slot < 0 ? -1 : (slot * s.n_head_kv + h) * s.kv_block + p % s.kv_block;
}
inline int64_t host_row(int64_t p, int64_t h, const QsaShapes& s) {
  return (p / s.kv_block * s.n_head_kv + h) * s.kv_block + p % s.kv_block;
}

// One layer's indexer state in device memory, for kCap cells.
inline constexpr int64_t kCap = 64;

struct Indexer {
  explicit Indexer(int d_, int64_t stride_ = 0)
      : d(d_),
        stride(stride_ ? stride_ : d_),
        ring(3 * d_),
        open(d_),
        pool(kCap / 4 * stride + d_),
        committed(1) {
    ring.fill_bytes(0x7f);  // a sentinel: untouched ring rows show
    committed.upload({-9});
  }
  QsaIndexerState state() { return {ring.get(), open.get(), pool.get(), stride, committed.get()}; }
  int d;
  int64_t stride;
  Dev<float> ring, open, pool;
  Dev<int32_t> committed;
};

inline void expect_same(const Indexer& a, const Indexer& b) {
  EXPECT_EQ(a.ring.download(), b.ring.download());
  EXPECT_EQ(a.open.download(), b.open.download());
  EXPECT_EQ(a.pool.download(), b.pool.download());
  EXPECT_EQ(a.committed.download(), b.committed.download());
}

}  // namespace trevik::kernels::testing
