// The unit dots of the block formats against a scalar model of their integer steps (bit for
// bit) and against the CPU reference dequantizers (within float rounding).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "support.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

using test::bits;

constexpr int kCols = 3;

// Every unit of a row of `blocks` weight blocks, dotted with kCols activation columns of
// `col_blocks` q8_1 blocks each, from a starting sum of start(k): once as one multi-column call
// and once per column. The lattice table is read from the device copy or from a staged one.
template <int T>
__global__ void unit_dots_kernel(const uint8_t* row, int blocks, const block_q8_1* acts, int col_blocks,
                                 int staged, float* multi, float* single) {
  __shared__ __align__(16) uint8_t s_grid_buf[8192];
  stage_lattice<T>(s_grid_buf, threadIdx.x, blockDim.x);
  __syncthreads();
  const void* grid = staged ? static_cast<const void*>(s_grid_buf) : lattice<T>();
  constexpr int units = block_units(T);
  for (int k = threadIdx.x; k < blocks * units; k += blockDim.x) {
    const int b = k / units, u = k % units;
    const block_q8_1* cols[kCols];
    for (int c = 0; c < kCols; ++c) cols[c] = acts + c * col_blocks + b * (block_values(T) / 32);
    const float start = 0.25f * static_cast<float>(k % 3);
    float acc[kCols] = {start, start, start};
    unit_dot<T, kCols>(row + b * block_bytes_of(T), u, cols, acc, grid);
    for (int c = 0; c < kCols; ++c) {
      multi[k * kCols + c] = acc[c];
      float one = start;
      unit_dot<T, 1>(row + b * block_bytes_of(T), u, &cols[c], &one, grid);
      single[k * kCols + c] = one;
    }
  }
}

// ---- scalar model of the unit dots --------------------------------------------------------

float h16(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return cpu::half_to_float(h);
}
uint32_t u16(const uint8_t* p) {
  return p[0] | (p[1] << 8);
}
uint32_t u32(const uint8_t* p) {
  return u16(p) | (u16(p + 2) << 16);
}

// The activation values of one column, counted from the weight block's first element.
struct Col {
  const block_q8_1* b;
  int q(int e) const { return b[e / 32].qs[e % 32]; }
  float d8(int k) const { return cpu::half_to_float(b[k].d); }
};

// 6-bit scales of Q3_K by the GGUF unpacking of the 12 bytes into four words.
int q3k_scale_model(const uint8_t* sc, int k) {
  uint32_t aux[4];
  std::memcpy(aux, sc, 12);
  const uint32_t tmp = aux[2];
  aux[2] = ((aux[0] >> 4) & 0x0f0f0f0f) | (((tmp >> 4) & 0x03030303) << 4);
  aux[3] = ((aux[1] >> 4) & 0x0f0f0f0f) | (((tmp >> 6) & 0x03030303) << 4);
  aux[0] = (aux[0] & 0x0f0f0f0f) | ((tmp & 0x03030303) << 4);
  aux[1] = (aux[1] & 0x0f0f0f0f) | (((tmp >> 2) & 0x03030303) << 4);
  int8_t s[16];
  std::memcpy(s, aux, 16);
  return s[k];
}
void k4_model(const uint8_t* q, int j, int& d, int& m) {
  if (j < 4) {
    d = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    d = (q[j + 4] & 0xf) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}
int grid_byte(uint64_t g, int j) {
  return static_cast<int>((g >> (8 * j)) & 255);
}
int sign_of(uint32_t sign_byte, int j) {
  return (sign_byte >> j) & 1 ? -1 : 1;
}

float model_unit(int t, const uint8_t* blk, int u, Col a, float acc) {
  namespace tb = cpu;
  switch (t) {
    case 6:
    case 7: {
      const uint8_t* qs = blk + (t == 6 ? 6 : 8);
      const uint32_t qh = u32(blk + (t == 6 ? 2 : 4));
      int dot = 0, s = 0;
      for (int half = 0; half < 2; ++half)
        for (int k = 0; k < 8; ++k) {
          const int e = 16 * half + 8 * u + k;
          const int code = (half ? qs[e - 16] >> 4 : qs[e] & 15) | (((qh >> e) & 1) << 4);
          dot += code * a.q(e);
          s += a.q(e);
        }
      const float d = h16(blk), d8 = a.d8(0);
      if (t == 6) return std::fmaf(d * d8, static_cast<float>(dot - 16 * s), acc);
      return acc + std::fmaf(d * d8, static_cast<float>(dot), (h16(blk + 2) * d8) * static_cast<float>(s));
    }
    case 8: {
      int dot = 0;
      for (int e = 8 * u; e < 8 * u + 8; ++e) dot += static_cast<int8_t>(blk[2 + e]) * a.q(e);
      return std::fmaf(h16(blk) * a.d8(0), static_cast<float>(dot), acc);
    }
    case 10: {
      const int h = u / 8, r = u % 8;
      float sumd = 0, summ = 0;
      for (int i = 0; i < 4; ++i) {
        int dot = 0, s = 0;
        for (int l = 4 * r; l < 4 * r + 4; ++l) {
          const int e = 128 * h + 32 * i + l;
          dot += ((blk[16 + 32 * h + l] >> (2 * i)) & 3) * a.q(e);
          s += a.q(e);
        }
        const int sc = blk[8 * h + 2 * i + r / 4];
        sumd = std::fmaf(a.d8(4 * h + i), static_cast<float>(dot * (sc & 15)), sumd);
        summ = std::fmaf(a.d8(4 * h + i), static_cast<float>((sc >> 4) * s), summ);
      }
      return acc + ((h16(blk + 80) * sumd) - (h16(blk + 82) * summ));
    }
    case 11: {
      const int h = u / 8, r = u % 8;
      float sumf = 0;
      for (int i = 0; i < 4; ++i) {
        int dot = 0;
        for (int l = 4 * r; l < 4 * r + 4; ++l) {
          const int e = 128 * h + 32 * i + l;
          const int low = (blk[32 + 32 * h + l] >> (2 * i)) & 3;
          const int v = low - (((blk[l] >> (4 * h + i)) & 1) ? 0 : 4);
          dot += v * a.q(e);
        }
        const int sc = q3k_scale_model(blk + 96, 8 * h + 2 * i + r / 4) - 32;
        sumf = std::fmaf(a.d8(4 * h + i), static_cast<float>(dot * sc), sumf);
      }
      return std::fmaf(h16(blk + 108), sumf, acc);
    }
    case 12:
    case 13: {
      const int j = u / 4, r = u % 4;
      const uint8_t* qs = blk + (t == 12 ? 16 : 48);
      float sumd = 0, summ = 0;
      for (int i = 0; i < 2; ++i) {
        int dot = 0, s = 0;
        for (int l :
             {4 * r, 4 * r + 1, 4 * r + 2, 4 * r + 3, 16 + 4 * r, 17 + 4 * r, 18 + 4 * r, 19 + 4 * r}) {
          const int e = 64 * j + 32 * i + l;
          int code = i ? qs[32 * j + l] >> 4 : qs[32 * j + l] & 15;
          if (t == 13) code |= ((blk[16 + l] >> (2 * j + i)) & 1) << 4;
          dot += code * a.q(e);
          s += a.q(e);
        }
        int sc, m;
        k4_model(blk + 4, 2 * j + i, sc, m);
        sumd = std::fmaf(a.d8(2 * j + i), static_cast<float>(dot * sc), sumd);
        summ = std::fmaf(a.d8(2 * j + i), static_cast<float>(s * m), summ);
      }
      return acc + ((h16(blk) * sumd) - (h16(blk + 2) * summ));
    }
    case 14: {
      const int h = u / 16, r = u % 16, half = r / 8;
      float sumf = 0;
      for (int i = 0; i < 2; ++i) {
        int dot = 0, sc = 0;
        for (int l = 4 * (u % 8); l < 4 * (u % 8) + 4; ++l) {
          const int which = half + 2 * i;  // q1, q2, q3, q4 of the GGUF decoding
          const uint8_t ql = blk[64 * h + 32 * half + l];
          const int low = i ? ql >> 4 : ql & 15;
          const int high = (blk[128 + 32 * h + l] >> (2 * which)) & 3;
          const int e = 128 * h + 32 * which + l;
          dot += ((low | (high << 4)) - 32) * a.q(e);
          sc = static_cast<int8_t>(blk[192 + 8 * h + l / 16 + 2 * which]);
        }
        sumf = std::fmaf(a.d8(4 * h + half + 2 * i), static_cast<float>(dot * sc), sumf);
      }
      return std::fmaf(sumf, h16(blk + 208), acc);
    }
    case 16: {
      const uint32_t a0 = u32(blk + 2 + 8 * u), a1 = u32(blk + 6 + 8 * u);
      int dot = 0;
      for (int l = 0; l < 4; ++l) {
        const uint64_t g = tb::iq2xxs_grid[(a0 >> (8 * l)) & 255];
        const uint32_t sb = tb::ksigns_iq2xs[(a1 >> (7 * l)) & 127];
        for (int j = 0; j < 8; ++j) dot += grid_byte(g, j) * sign_of(sb, j) * a.q(32 * u + 8 * l + j);
      }
      const int ls = static_cast<int>(a1 >> 28);
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>((dot * (2 * ls + 1)) / 8), acc);
    }
    case 17:
    case 22: {
      int dots[2] = {0, 0};
      for (int l = 0; l < 4; ++l) {
        uint64_t g;
        uint32_t sb;
        if (t == 17) {
          const uint32_t e = u16(blk + 2 + 2 * (4 * u + l));
          g = tb::iq2xs_grid[e & 511];
          sb = tb::ksigns_iq2xs[e >> 9];
        } else {
          g = tb::iq2s_grid[blk[2 + 4 * u + l] | (((blk[66 + u] >> (2 * l)) & 3) << 8)];
          sb = blk[34 + 4 * u + l];
        }
        for (int j = 0; j < 8; ++j) dots[l / 2] += grid_byte(g, j) * sign_of(sb, j) * a.q(32 * u + 8 * l + j);
      }
      const int sc = blk[(t == 17 ? 66 : 74) + u];
      const int sum = (dots[0] * (sc & 15) + dots[1] * (sc >> 4) + (dots[0] + dots[1]) / 2) / 4;
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>(sum), acc);
    }
    case 18: {
      const uint32_t sw = u32(blk + 66 + 4 * u);
      int dot = 0;
      for (int l = 0; l < 4; ++l) {
        const uint32_t sb = tb::ksigns_iq2xs[(sw >> (7 * l)) & 127];
        for (int half = 0; half < 2; ++half) {
          const uint32_t g = tb::iq3xxs_grid[blk[2 + 8 * u + 2 * l + half]];
          for (int j = 0; j < 4; ++j)
            dot += grid_byte(g, j) * sign_of(sb, 4 * half + j) * a.q(32 * u + 8 * l + 4 * half + j);
        }
      }
      const int ls = static_cast<int>(sw >> 28);
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>((dot * ls + dot / 2) / 2), acc);
    }
    case 19: {
      const uint32_t qh = u16(blk + 34 + 2 * u);
      int dot = 0, s = 0;
      for (int l = 0; l < 4; ++l) {
        const uint64_t g = tb::iq1s_grid[blk[2 + 4 * u + l] | (((qh >> (3 * l)) & 7) << 8)];
        for (int j = 0; j < 8; ++j) {
          const int e = 32 * u + 8 * l + j;
          dot += (static_cast<int8_t>(grid_byte(g, j)) + 1) * a.q(e);
          s += a.q(e);
        }
      }
      const float dl = h16(blk) * static_cast<float>(2 * ((qh >> 12) & 7) + 1);
      const float delta = (qh & 0x8000) ? -1.125f : -0.875f;
      return std::fmaf(std::fmaf(delta, static_cast<float>(s), static_cast<float>(dot)), dl * a.d8(u), acc);
    }
    case 20:
    case 39: {
      const uint8_t* qs = blk + (t == 20 ? 2 : 1);
      const int8_t* values = t == 20 ? tb::kvalues_iq4nl : tb::kvalues_fp4;
      int dot = 0;
      for (int k = 0; k < 8; ++k) {
        dot += values[qs[8 * u + k] & 15] * a.q(8 * u + k);
        dot += values[qs[8 * u + k] >> 4] * a.q(16 + 8 * u + k);
      }
      const float scale = t == 20 ? h16(blk) : std::ldexp(1.0f, blk[0] - 128);
      return std::fmaf(scale * a.d8(0), static_cast<float>(dot), acc);
    }
    case 21: {
      int dot = 0;
      for (int l = 0; l < 8; ++l) {
        const uint32_t g = tb::iq3s_grid[blk[2 + 8 * u + l] | (((blk[66 + u] >> l) & 1) << 8)];
        for (int j = 0; j < 4; ++j) {
          const int k = 4 * l + j;
          dot += grid_byte(g, j) * sign_of(blk[74 + 4 * u + k / 8], k % 8) * a.q(32 * u + k);
        }
      }
      const int ls = (blk[106 + u / 2] >> (4 * (u % 2))) & 15;
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>(dot * (2 * ls + 1)), acc);
    }
    case 23: {
      int dot = 0;
      for (int j = 0; j < 16; ++j) {
        const uint8_t q = blk[8 + 16 * u + j];
        dot += tb::kvalues_iq4nl[q & 15] * a.q(32 * u + j) + tb::kvalues_iq4nl[q >> 4] * a.q(32 * u + 16 + j);
      }
      const int ls = ((blk[4 + u / 2] >> (4 * (u % 2))) & 15) | (((u16(blk + 2) >> (2 * u)) & 3) << 4);
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>((ls - 32) * dot), acc);
    }
    case 29: {
      const uint32_t sc[4] = {u16(blk + 48), u16(blk + 50), u16(blk + 52), u16(blk + 54)};
      const uint16_t dh = static_cast<uint16_t>((sc[0] >> 12) | ((sc[1] >> 8) & 0xf0) |
                                                ((sc[2] >> 4) & 0xf00) | (sc[3] & 0xf000));
      int dot[4] = {}, s[4] = {};
      float delta[4];
      for (int l = 0; l < 4; ++l) {
        const int f = (blk[32 + 2 * u + l / 2] >> (4 * (l % 2))) & 15;
        const uint64_t g = tb::iq1s_grid[blk[4 * u + l] | ((f & 7) << 8)];
        delta[l] = (f & 8) ? -1.125f : -0.875f;
        for (int j = 0; j < 8; ++j) {
          dot[l] += (static_cast<int8_t>(grid_byte(g, j)) + 1) * a.q(32 * u + 8 * l + j);
          s[l] += a.q(32 * u + 8 * l + j);
        }
      }
      const uint32_t w = sc[u / 2] >> (6 * (u % 2));
      const float ls0 = static_cast<float>(2 * (w & 7) + 1), ls1 = static_cast<float>(2 * ((w >> 3) & 7) + 1);
      const float f0 =
          std::fmaf(delta[1], static_cast<float>(s[1]), std::fmaf(delta[0], static_cast<float>(s[0]), 0.0f));
      const float f1 =
          std::fmaf(delta[3], static_cast<float>(s[3]), std::fmaf(delta[2], static_cast<float>(s[2]), 0.0f));
      const float t0 = f0 + static_cast<float>(dot[0] + dot[1]),
                  t1 = f1 + static_cast<float>(dot[2] + dot[3]);
      return std::fmaf(cpu::half_to_float(dh) * a.d8(u), std::fmaf(t0, ls0, t1 * ls1), acc);
    }
    case 40: {
      int dot = 0;
      for (int j = 0; j < 8; ++j) {
        const uint8_t q = blk[4 + 8 * u + j];
        dot += tb::kvalues_fp4[q & 15] * a.q(16 * u + j) + tb::kvalues_fp4[q >> 4] * a.q(16 * u + 8 + j);
      }
      const int b = blk[u], m = b & 0x7f;
      float hs;
      if (m == 0x7f)
        hs = 0;
      else if (m < 8)
        hs = std::ldexp(static_cast<float>(m), -10);
      else
        hs = std::ldexp(1.0f + static_cast<float>(b & 7) / 8.0f, ((b >> 3) & 15) - 8);
      return std::fmaf(a.d8(u / 2) * hs, static_cast<float>(dot), acc);
    }
    case 42: {
      int dot = 0;
      for (int e = 32 * u; e < 32 * u + 32; ++e)
        dot += (((blk[2 + e / 4] >> (2 * (e % 4))) & 3) - 1) * a.q(e);
      return std::fmaf(h16(blk) * a.d8(u), static_cast<float>(dot), acc);
    }
    case 46: {
      float tsum = 0;
      for (int e = 8 * u; e < 8 * u + 8; ++e)
        tsum = std::fmaf(cpu::e4m3_to_float(blk[4 + e]), static_cast<float>(a.q(e)), tsum);
      const int e8 = blk[u / 4];
      const float scale = e8 == 255 ? 0.0f : std::ldexp(1.0f, e8 - 127);
      return std::fmaf(tsum, a.d8(u / 4) * scale, acc);
    }
    default:
      ADD_FAILURE() << "no model for type " << t;
      return 0;
  }
}

// ---- running the kernel ---------------------------------------------------------------------

struct Run {
  std::vector<float> multi, single;
};

template <int T>
Run run_units(const std::vector<uint8_t>& row, int blocks, const std::vector<block_q8_1>& acts,
              int col_blocks, bool staged) {
  Run r;
  uint8_t* d_row = test::to_device(row);
  block_q8_1* d_acts = test::to_device(acts);
  const size_t n = static_cast<size_t>(blocks) * block_units(T) * kCols;
  float *d_multi = nullptr, *d_single = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&d_multi, n * 4));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&d_single, n * 4));
  LaunchShape shape;
  shape.block = dim3(64);
  EXPECT_EQ(cudaSuccess, launch(shape, unit_dots_kernel<T>, d_row, blocks, d_acts, col_blocks, staged ? 1 : 0,
                                d_multi, d_single));
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  r.multi = test::from_device(d_multi, n);
  r.single = test::from_device(d_single, n);
  cudaFree(d_row);
  cudaFree(d_acts);
  cudaFree(d_multi);
  cudaFree(d_single);
  return r;
}

template <int T>
void check_type() {
  SCOPED_TRACE(T);
  std::mt19937 rng(1000 + T);
  const int V = block_values(T), blocks = V == 256 ? 2 : (V == 128 ? 3 : 8);
  const int units = block_units(T), col_blocks = blocks * V / 32;
  const std::vector<uint8_t> row = test::weights(T, static_cast<size_t>(blocks), rng);
  const std::vector<block_q8_1> acts = test::random_q8_1(static_cast<size_t>(col_blocks) * kCols, rng);
  const Run r = run_units<T>(row, blocks, acts, col_blocks, lattice_bytes(T) > 0);

  // Bit for bit against the scalar model, and the multi-column form against the single one.
  for (int k = 0; k < blocks * units; ++k) {
    const int b = k / units, u = k % units;
    for (int c = 0; c < kCols; ++c) {
      const Col col{acts.data() + c * col_blocks + b * V / 32};
      const float want =
          model_unit(T, row.data() + b * block_bytes_of(T), u, col, 0.25f * static_cast<float>(k % 3));
      ASSERT_EQ(bits(want), bits(r.single[k * kCols + c])) << "unit " << k << " column " << c;
      ASSERT_EQ(bits(r.single[k * kCols + c]), bits(r.multi[k * kCols + c]))
          << "unit " << k << " column " << c;
    }
  }

  // The sum field is never read: the true sums give the same bits.
  std::vector<block_q8_1> summed = acts;
  for (auto& b : summed) {
    float sum = 0;
    for (int8_t q : b.qs) sum += cpu::half_to_float(b.d) * q;
    b.s = cpu::float_to_half(sum);
  }
  const Run again = run_units<T>(row, blocks, summed, col_blocks, false);
  for (size_t i = 0; i < r.single.size(); ++i) ASSERT_EQ(bits(r.single[i]), bits(again.single[i])) << i;

  // The row's sum against the reference dequantizer's weights in double.
  std::vector<float> w(static_cast<size_t>(blocks * V));
  cpu::block_formats[T].to_float(row.data(), w.data(), blocks * V);
  for (int c = 0; c < kCols; ++c) {
    double ref = 0, mag = 0, slack = 0, got = 0;
    for (int i = 0; i < blocks * V; ++i) {
      const block_q8_1& a = acts[static_cast<size_t>(c * col_blocks + i / 32)];
      const double y = static_cast<double>(cpu::half_to_float(a.d)) * a.qs[i % 32];
      ref += static_cast<double>(w[static_cast<size_t>(i)]) * y;
      mag += std::fabs(static_cast<double>(w[static_cast<size_t>(i)]) * y);
    }
    for (int k = 0; k < blocks * units; ++k) {
      got += static_cast<double>(r.single[k * kCols + c]) - 0.25 * (k % 3);
      if (T == 16 || T == 17 || T == 18 || T == 22) {  // the truncating divisions
        const block_q8_1& a = acts[static_cast<size_t>(c * col_blocks + (k / units) * V / 32 + k % units)];
        slack += 2.0 * std::fabs(static_cast<double>(h16(row.data() + (k / units) * block_bytes_of(T))) *
                                 cpu::half_to_float(a.d));
      }
    }
    EXPECT_NEAR(ref, got, 2e-6 * mag + slack + 1e-30) << "column " << c;
  }
}

TEST(BlockDots, EveryTypeMatchesItsModelAndTheReferenceDecoder) {
  check_type<6>();
  check_type<7>();
  check_type<8>();
  check_type<10>();
  check_type<11>();
  check_type<12>();
  check_type<13>();
  check_type<14>();
  check_type<16>();
  check_type<17>();
  check_type<18>();
  check_type<19>();
  check_type<20>();
  check_type<21>();
  check_type<22>();
  check_type<23>();
  check_type<29>();
  check_type<39>();
  check_type<40>();
  check_type<42>();
  check_type<46>();
}

// Unit 0 of one weight block against one activation column given block by block.
template <int T>
float unit0(const std::vector<uint8_t>& blk, std::vector<block_q8_1> col) {
  const size_t n = col.size();
  for (int c = 1; c < kCols; ++c)
    for (size_t i = 0; i < n; ++i) col.push_back(col[i]);
  const Run r = run_units<T>(blk, 1, col, static_cast<int>(n), false);
  return r.single.empty() ? NAN : r.single[0];
}

std::vector<block_q8_1> constant_q8(size_t blocks, int q, float d) {
  std::vector<block_q8_1> a(blocks);
  for (auto& b : a) {
    b.d = cpu::float_to_half(d);
    b.s = 0;
    for (auto& v : b.qs) v = static_cast<int8_t>(q);
  }
  return a;
}

TEST(BlockDots, Mxfp4ScalesTakeEveryExponentLiterally) {
  std::vector<uint8_t> blk(17, 0x22);  // every code 2: the doubled value of 1.0
  const auto act = constant_q8(1, 1, std::ldexp(1.0f, -14));
  for (int e : {0, 1, 2, 255}) {
    blk[0] = static_cast<uint8_t>(e);
    EXPECT_EQ(std::ldexp(1.0f, e - 137), unit0<39>(blk, act)) << e;  // 32 x 2^(e - 128) x 2^-14
  }
}

TEST(BlockDots, Nvfp4ScaleBytes) {
  std::vector<uint8_t> blk(36, 0x22);
  const auto act = constant_q8(2, 1, 1.0f);
  auto with = [&](uint8_t b) {
    blk[0] = b;
    return unit0<40>(blk, act);
  };
  EXPECT_EQ(0.0f, with(0x7f));
  EXPECT_EQ(0.0f, with(0xff));
  EXPECT_EQ(std::ldexp(1.0f, -5), with(0x01));  // 32 x 2^-10
  for (uint8_t b : {0x01, 0x07, 0x08, 0x3c, 0x7e})
    EXPECT_EQ(bits(with(b)), bits(with(static_cast<uint8_t>(0x80 | b)))) << int(b);
  EXPECT_EQ(32.0f * 224.0f, with(0x7e));  // half of E4M3's 448
}

TEST(BlockDots, Mxfp8Scales) {
  std::vector<uint8_t> blk(132, 0x38);  // E4M3 1.0
  const auto act = constant_q8(4, 1, 1.0f);
  auto with = [&](uint8_t e) {
    blk[0] = e;
    return unit0<46>(blk, act);
  };
  EXPECT_EQ(0.0f, with(255));
  EXPECT_EQ(std::ldexp(1.0f, -124), with(0));  // 8 x 2^-127
  EXPECT_EQ(8.0f, with(127));
}

TEST(BlockDots, Q2_0CodesZeroAreMinusOne) {
  std::vector<uint8_t> blk(18, 0);
  test::put_half_bits(blk.data(), cpu::float_to_half(1.0f));
  std::mt19937 rng(5);
  auto act = test::random_q8_1(2, rng);
  act[0].d = cpu::float_to_half(1.0f);
  int sum = 0;
  for (int8_t q : act[0].qs) sum += q;
  EXPECT_EQ(static_cast<float>(-sum), unit0<42>(blk, act));
  blk[2] = 0x03;  // element 0 takes code 3, the value 2
  EXPECT_EQ(static_cast<float>(-sum + 3 * act[0].qs[0]), unit0<42>(blk, act));
}

// An IQ2 lattice index whose entry holds the magnitudes `a` at element 0 and `b` at element 1.
template <size_t N>
int grid_index(const uint64_t (&grid)[N], int a, int b) {
  for (size_t i = 0; i < N; ++i)
    if (grid_byte(grid[i], 0) == a && grid_byte(grid[i], 1) == b) return static_cast<int>(i);
  return -1;
}

TEST(BlockDots, Iq2xxsDivisionTruncatesTowardZero) {
  const int idx = grid_index(cpu::iq2xxs_grid, 8, 25);
  ASSERT_GE(idx, 0);
  std::vector<uint8_t> blk(66, 0);
  test::put_half_bits(blk.data(), cpu::float_to_half(1.0f));
  blk[2] = static_cast<uint8_t>(idx);  // group 0 of unit 0; sign fields and scale 0
  auto act = constant_q8(8, 0, 1.0f);
  act[0].qs[0] = -16;
  act[0].qs[1] = 5;  // dot = -128 + 125 = -3
  EXPECT_EQ(0.0f, unit0<16>(blk, act));
  act[0].qs[0] = 2;
  act[0].qs[1] = -1;  // dot = 16 - 25 = -9
  EXPECT_EQ(-1.0f, unit0<16>(blk, act));
  // Field 1 has one set bit: the parity bit negates element 7 as well as element 0.
  blk[6] = 1;
  act[0].qs[7] = 1;
  const uint64_t g = cpu::iq2xxs_grid[idx];
  const int dot = -8 * 2 + 25 * -1 - grid_byte(g, 7);
  EXPECT_EQ(static_cast<float>(dot / 8), unit0<16>(blk, act));
}

TEST(BlockDots, Iq2xsHalvesBeforeTheQuarter) {
  int idx = -1;
  for (int i = 0; i < 512 && idx < 0; ++i)
    if (grid_byte(cpu::iq2xs_grid[i], 0) == 43 && grid_byte(cpu::iq2xs_grid[i], 1) == 8) idx = i;
  ASSERT_GE(idx, 0);
  std::vector<uint8_t> blk(74, 0);
  test::put_half_bits(blk.data(), cpu::float_to_half(1.0f));
  blk[2] = static_cast<uint8_t>(idx & 255);
  blk[3] = static_cast<uint8_t>(idx >> 8);  // entry 0: index, sign field 0
  blk[66] = 0x01;                           // ls0 = 1, ls1 = 0
  auto act = constant_q8(8, 0, 1.0f);
  act[0].qs[0] = 1;
  act[0].qs[1] = -5;                     // dot0 = 43 - 40 = 3, dot1 = 0
  EXPECT_EQ(1.0f, unit0<17>(blk, act));  // (3 + 0 + 1) / 4
}

}  // namespace
}  // namespace trevik::kernels
