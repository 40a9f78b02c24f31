// The stand-in's tensor-core products against a plain model of the tile computed here, for every
// shape and type, over random fragments, in full warps and in warps some of whose lanes have
// exited (their places count as zero codes and they receive nothing). The model builds A, B and
// C from the lanes' registers with the fragment layouts of mma.h and adds c and then the products
// in ascending k, each product and each addition rounded to f32 (the f16 accumulator widened to
// f32 and rounded to f16 once at the end); integer sums wrap modulo 2^32. Every bit must match.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include "hostcuda/testing.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {
namespace model {

enum Kind : int { kF16F32, kBf16F32, kF16F16, kTf32, kS8S8, kU8S8, kU8U8, kS8K16, kE4m3, kKinds };
const char* const kNames[kKinds] = {"f16_f32", "bf16_f32", "f16_f16", "tf32", "s8s8_k32",
                                    "u8s8_k32", "u8u8_k32", "s8s8_k16", "e4m3"};

// A lane's registers in the input: a0-a3, b0-b1, c0-c3.
constexpr int kRegs = 10;

__global__ void products(int kind, const unsigned* in, const unsigned* exits, unsigned* out) {
  const unsigned lane = threadIdx.x, warp = blockIdx.x;
  if ((exits[warp] >> lane) & 1u) return;
  const unsigned* r = in + (warp * 32 + lane) * kRegs;
  const unsigned a[4] = {r[0], r[1], r[2], r[3]}, b[2] = {r[4], r[5]};
  unsigned d[4] = {};
  if (kind == kF16F16) {
    const unsigned c[2] = {r[6], r[7]};
    unsigned h[2];
    trevik::kernels::mma_m16n8k16_f16_f16(h, a, b, c);
    d[0] = h[0];
    d[1] = h[1];
  } else if (kind <= kTf32 || kind == kE4m3) {
    float c[4], f[4];
    std::memcpy(c, r + 6, sizeof c);
    if (kind == kF16F32) trevik::kernels::mma_m16n8k16_f16_f32(f, a, b, c);
    if (kind == kBf16F32) trevik::kernels::mma_m16n8k16_bf16_f32(f, a, b, c);
    if (kind == kTf32) trevik::kernels::mma_m16n8k8_tf32_f32(f, a, b, c);
    if (kind == kE4m3) trevik::kernels::mma_m16n8k32_e4m3_f32(f, a, b, c);
    std::memcpy(d, f, sizeof d);
  } else {
    int c[4], s[4];
    std::memcpy(c, r + 6, sizeof c);
    if (kind == kS8S8) trevik::kernels::mma_m16n8k32_s8s8_s32(s, a, b, c);
    if (kind == kU8S8) trevik::kernels::mma_m16n8k32_u8s8_s32(s, a, b, c);
    if (kind == kU8U8) trevik::kernels::mma_m16n8k32_u8u8_s32(s, a, b, c);
    if (kind == kS8K16) {
      const unsigned a2[2] = {a[0], a[1]}, b1[1] = {b[0]};
      trevik::kernels::mma_m16n8k16_s8s8_s32(s, a2, b1, c);
    }
    std::memcpy(d, s, sizeof d);
  }
  for (unsigned i = 0; i < 4; ++i) out[(warp * 32 + lane) * 4 + i] = d[i];
}

int k_of(int kind) {
  return kind == kTf32 ? 8 : kind == kF16F32 || kind == kBf16F32 || kind == kF16F16 || kind == kS8K16 ? 16 : 32;
}
int bits_of(int kind) {
  return kind == kTf32 ? 32 : kind <= kF16F16 ? 16 : 8;
}
bool integer(int kind) {
  return kind >= kS8S8 && kind <= kS8K16;
}

float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float e4m3_value(std::uint32_t v) {
  const int e = (v >> 3) & 15, m = v & 7;
  const float mag = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(static_cast<float>(8 + m), e - 10);
  return (v & 0x80u) ? -mag : mag;
}

// The value of an element code: floats as f32, integers as themselves.
double value_of(int kind, std::uint32_t v, bool is_a) {
  switch (kind) {
    case kF16F32:
    case kF16F16: return __half2float(__ushort_as_half(static_cast<unsigned short>(v)));
    case kBf16F32: return bits_float(v << 16);
    case kTf32: return bits_float(v & 0xffffe000u);
    case kE4m3: return e4m3_value(v);
    case kU8S8: return is_a ? static_cast<double>(v) : static_cast<double>(static_cast<std::int8_t>(v));
    case kU8U8: return static_cast<double>(v);
    default: return static_cast<double>(static_cast<std::int8_t>(v));
  }
}

// A random register of the kind's operand format. Odd rounds spread the float exponents over
// the format's whole finite range (so tf32 and bf16 products leave f32's range); even rounds keep
// them near 1, where the sums' roundings decide the bits.
std::uint32_t operand(int kind, bool wide, std::mt19937& rng) {
  std::uint32_t r = rng();
  switch (kind) {
    case kF16F32:
    case kF16F16: {
      std::uint32_t out = 0;
      for (int h = 0; h < 2; ++h) {
        std::uint32_t v = (r >> (16 * h)) & 0xffffu;
        const std::uint32_t e = wide ? ((v >> 10) & 31) % 31 : 12 + ((v >> 10) & 7);
        out |= ((v & 0x83ffu) | e << 10) << (16 * h);
      }
      return out;
    }
    case kBf16F32: {
      std::uint32_t out = 0;
      for (int h = 0; h < 2; ++h) {
        std::uint32_t v = (r >> (16 * h)) & 0xffffu;
        const std::uint32_t e = wide ? ((v >> 7) & 255) % 255 : 120 + ((v >> 7) & 15);
        out |= ((v & 0x807fu) | e << 7) << (16 * h);
      }
      return out;
    }
    case kTf32: {
      const std::uint32_t e = wide ? ((r >> 23) & 255) % 255 : 120 + ((r >> 23) & 15);
      return (r & 0x807fffffu) | e << 23;  // the low 13 bits set too: they must not take part
    }
    case kE4m3: {
      std::uint32_t out = 0;
      for (int j = 0; j < 4; ++j) {
        std::uint32_t v = (r >> (8 * j)) & 0xffu;
        if ((v & 0x7fu) == 0x7fu) v ^= 1u;  // not NaN
        out |= v << (8 * j);
      }
      return out;
    }
    default: return r;
  }
}
std::uint32_t accumulator(int kind, bool wide, std::mt19937& rng) {
  if (integer(kind)) return rng();
  if (kind == kF16F16) return operand(kF16F16, wide, rng);
  const std::uint32_t r = rng();
  const std::uint32_t e = wide ? ((r >> 23) & 255) % 255 : 124 + ((r >> 23) & 7);
  return (r & 0x807fffffu) | e << 23;
}

// Where element j of register `reg` of lane (g, t) sits: A's (row, column) or B's (k, column).
void place_a(int kind, int g, int t, int reg, int j, int* row, int* col) {
  const int bits = bits_of(kind);
  *row = g + 8 * (reg & 1);
  if (bits == 32)
    *col = t + 4 * (reg >> 1);
  else if (bits == 16)
    *col = 2 * t + j + 8 * (reg >> 1);
  else
    *col = 4 * t + j + 16 * (reg >> 1);
}
int place_b(int kind, int t, int reg, int j) {
  const int bits = bits_of(kind);
  return bits == 32 ? t + 4 * reg : bits == 16 ? 2 * t + j + 8 * reg : 4 * t + j + 16 * reg;
}

// The model's D registers of every lane of one warp.
void model_warp(int kind, const std::uint32_t* in, unsigned exits, std::uint32_t* d) {
  const int K = k_of(kind), bits = bits_of(kind), per = 32 / bits;
  const int na = kind == kS8K16 ? 2 : 4, nb = kind == kS8K16 ? 1 : 2;
  const std::uint32_t mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1u;
  std::uint32_t A[16][32] = {}, B[32][8] = {}, C[16][8] = {};
  for (int l = 0; l < 32; ++l) {
    if ((exits >> l) & 1u) continue;
    const std::uint32_t* r = in + l * kRegs;
    const int g = l / 4, t = l % 4;
    for (int reg = 0; reg < na; ++reg)
      for (int j = 0; j < per; ++j) {
        int row, col;
        place_a(kind, g, t, reg, j, &row, &col);
        A[row][col] = (r[reg] >> (bits * j)) & mask;
      }
    for (int reg = 0; reg < nb; ++reg)
      for (int j = 0; j < per; ++j) B[place_b(kind, t, reg, j)][g] = (r[4 + reg] >> (bits * j)) & mask;
    for (int i = 0; i < 4; ++i)
      C[g + 8 * (i / 2)][2 * t + i % 2] =
          kind == kF16F16 ? (r[6 + i / 2] >> (16 * (i % 2))) & 0xffffu : r[6 + i];
  }
  auto D = [&](int m, int n) -> std::uint32_t {
    if (integer(kind)) {
      std::uint32_t acc = C[m][n];
      for (int k = 0; k < K; ++k)
        acc += static_cast<std::uint32_t>(static_cast<std::int64_t>(value_of(kind, A[m][k], true)) *
                                          static_cast<std::int64_t>(value_of(kind, B[k][n], false)));
      return acc;
    }
    float acc = kind == kF16F16 ? __half2float(__ushort_as_half(static_cast<unsigned short>(C[m][n])))
                                : bits_float(C[m][n]);
    for (int k = 0; k < K; ++k) {
      const float p = static_cast<float>(value_of(kind, A[m][k], true)) *
                      static_cast<float>(value_of(kind, B[k][n], false));
      acc = acc + p;
    }
    return kind == kF16F16 ? __half_as_ushort(__float2half_rn(acc)) : float_bits(acc);
  };
  for (int l = 0; l < 32; ++l) {
    const int g = l / 4, t = l % 4;
    std::uint32_t* out = d + l * 4;
    if (kind == kF16F16) {
      out[0] = D(g, 2 * t) | D(g, 2 * t + 1) << 16;
      out[1] = D(g + 8, 2 * t) | D(g + 8, 2 * t + 1) << 16;
      out[2] = out[3] = 0;
    } else {
      for (int i = 0; i < 4; ++i) out[i] = D(g + 8 * (i / 2), 2 * t + i % 2);
    }
  }
}

// Runs the products kernel of `kind` over one warp a 32-lane group of `regs` (kRegs words a
// lane) with each warp's exit mask in `exits`; returns the four output words of every lane, an
// exited lane's left at 0xdeadbeef.
std::vector<std::uint32_t> run_products(int kind, const std::vector<std::uint32_t>& regs,
                                        const std::vector<std::uint32_t>& exits_of) {
  const int warps = static_cast<int>(exits_of.size());
  unsigned *in, *exits, *out;
  std::vector<std::uint32_t> got(warps * 32 * 4, 0xdeadbeefu);
  EXPECT_EQ(cudaMalloc(&in, regs.size() * 4), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&exits, exits_of.size() * 4), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&out, got.size() * 4), cudaSuccess);
  LaunchShape shape;
  shape.grid = dim3(warps);
  shape.block = dim3(32);
  EXPECT_EQ(cudaMemcpy(in, regs.data(), regs.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(exits, exits_of.data(), exits_of.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(out, got.data(), got.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(launch(shape, products, kind, in, exits, out), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(in);
  cudaFree(exits);
  cudaFree(out);
  return got;
}

TEST(MmaModel, EveryShapeGivesTheModelsBitsInFullAndPartialWarps) {
  // Warps of a launch: each exit pattern twice (once near 1, once wide), over several seeds.
  const std::vector<unsigned> patterns = {0u, 1u << 31, 1u, 0x00010200u, 0xf000000fu, ~(1u << 5)};
  constexpr int kSeeds = 4;
  const int warps = static_cast<int>(patterns.size()) * 2 * kSeeds;
  // Both paths of the products: the portable one, and the 256-bit one where the processor has it.
  for (int path = 0; path < 2; ++path) {
    const bool wide = path == 1;
    if (trevik::hostcuda::set_wide_products(wide) != wide) continue;
    SCOPED_TRACE(wide ? "256-bit path" : "portable path");
    for (int kind = 0; kind < kKinds; ++kind) {
      std::mt19937 rng(977u + static_cast<unsigned>(kind));
      std::vector<std::uint32_t> regs(warps * 32 * kRegs), ex(warps);
      for (int w = 0; w < warps; ++w) {
        const bool wide = w % 2 == 1;
        ex[w] = patterns[(w / 2) % patterns.size()];
        for (int l = 0; l < 32; ++l) {
          std::uint32_t* r = &regs[(w * 32 + l) * kRegs];
          for (int i = 0; i < 6; ++i) r[i] = operand(kind, wide, rng);
          for (int i = 6; i < kRegs; ++i) r[i] = accumulator(kind, wide, rng);
        }
      }
      const std::vector<std::uint32_t> got = run_products(kind, regs, ex);
      std::vector<std::uint32_t> want(32 * 4);
      for (int w = 0; w < warps; ++w) {
        model_warp(kind, &regs[w * 32 * kRegs], ex[w], want.data());
        for (int l = 0; l < 32; ++l) {
          const bool exited = (ex[w] >> l) & 1u;
          for (int i = 0; i < 4; ++i) {
            const std::uint32_t g = got[(w * 32 + l) * 4 + i];
            if (exited)  // an exited lane's outputs stay as they were
              ASSERT_EQ(0xdeadbeefu, g) << kNames[kind] << " warp " << w << " lane " << l;
            else
              ASSERT_EQ(want[l * 4 + i], g) << kNames[kind] << " warp " << w << " exits " << std::hex << ex[w]
                                            << std::dec << " lane " << l << " d" << i;
          }
        }
      }
    }
  }
  trevik::hostcuda::set_wide_products(true);
}


// Integer products whose A holds zeros in whole k-pairs of every row, as kernels that keep each
// 8-value piece's dot apart run them (a product per piece, the other pieces' A registers zero),
// and in single stray values: the model's bits on both paths. The 256-bit path sums only the
// k-pairs with a nonzero A value, so a pair it takes for zero when a lane holds a value there
// shows. Warp patterns (one warp each): piece s of four (lanes with t / 2 == s keep a0 and a1,
// those with 2 + t / 2 == s keep a2 and a3), A all zero, one nonzero 16-bit half in one lane
// (each of a0..a3's halves in turn), and random registers and halves zeroed.
TEST(MmaModel, IntegerProductsWithZeroKPairsInAGiveTheModelsBits) {
  constexpr int kPieceWarps = 4, kStrayWarps = 8, kRandomWarps = 8;
  constexpr int warps = kPieceWarps + 1 + kStrayWarps + kRandomWarps;
  for (int path = 0; path < 2; ++path) {
    const bool wide = path == 1;
    if (trevik::hostcuda::set_wide_products(wide) != wide) continue;
    SCOPED_TRACE(wide ? "256-bit path" : "portable path");
    for (int kind = 0; kind < kKinds; ++kind) {
      if (!integer(kind)) continue;
      std::mt19937 rng(4099u + static_cast<unsigned>(kind));
      std::vector<std::uint32_t> regs(warps * 32 * kRegs), ex(warps, 0u);
      for (int w = 0; w < warps; ++w)
        for (int l = 0; l < 32; ++l) {
          std::uint32_t* r = &regs[(w * 32 + l) * kRegs];
          for (int i = 0; i < 6; ++i) r[i] = rng() | 0x01010101u;  // no zero byte of its own
          for (int i = 6; i < kRegs; ++i) r[i] = rng();
          const int t = l % 4;
          if (w < kPieceWarps) {
            const int piece = w;
            if (t / 2 != piece) r[0] = r[1] = 0;
            if (2 + t / 2 != piece) r[2] = r[3] = 0;
          } else if (w == kPieceWarps) {
            r[0] = r[1] = r[2] = r[3] = 0;
          } else if (w < kPieceWarps + 1 + kStrayWarps) {
            const int k = w - kPieceWarps - 1;  // register k / 2, half k % 2, in lane 4k + 1
            const std::uint32_t keep = r[k / 2] & (0xffffu << (16 * (k % 2)));
            r[0] = r[1] = r[2] = r[3] = 0;
            if (l == 4 * k + 1) r[k / 2] = keep;
          } else {
            for (int i = 0; i < 4; ++i) {
              const std::uint32_t pick = rng();
              if (pick & 1u) r[i] = 0;
              if (pick & 2u) r[i] &= 0xffff0000u;
              if (pick & 4u) r[i] &= 0x0000ffffu;
            }
          }
        }
      const std::vector<std::uint32_t> got = run_products(kind, regs, ex);
      std::vector<std::uint32_t> want(32 * 4);
      for (int w = 0; w < warps; ++w) {
        model_warp(kind, &regs[w * 32 * kRegs], 0u, want.data());
        for (int l = 0; l < 32; ++l)
          for (int i = 0; i < 4; ++i)
            ASSERT_EQ(want[l * 4 + i], got[(w * 32 + l) * 4 + i])
                << kNames[kind] << " warp " << w << " lane " << l << " d" << i;
      }
    }
  }
  trevik::hostcuda::set_wide_products(true);
}

// Special values one at a time against near-1 operands, on both paths: in B, one element of each
// column (NaNs quiet and signalling, infinities, subnormals, signed zeros, the largest finite
// values), and in C, any accumulator (the same kinds in f32, or in f16 for the f16 accumulators).
// An output meets at most one NaN, so which one it keeps never depends on the order of an
// addition's operands, only on the tile's reading of each code. E4M3's NaN codes are the codes
// test's; the model does not take them.
TEST(MmaModel, SpecialValuesInBAndCGiveTheModelsBits) {
  const std::vector<std::uint32_t> half_specials = {0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfd55, 0x0001,
                                                    0x83ff, 0x03ff, 0x7bff, 0xfbff, 0x8000, 0x0000};
  const std::vector<std::uint32_t> bf16_specials = {0x7f80, 0xff80, 0x7fc0, 0x7f81, 0xffa5, 0x0001,
                                                    0x807f, 0x7f7f, 0xff7f, 0x8000, 0x0000};
  const std::vector<std::uint32_t> e4m3_specials = {0x01, 0x81, 0x07, 0x87, 0x08, 0x7e, 0xfe, 0x80, 0x00};
  const std::vector<std::uint32_t> f32_specials = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u,
                                                   0xffa00005u, 0x00000001u, 0x807fffffu, 0x7f7fffffu,
                                                   0x80000000u, 0x00000000u};
  constexpr int kSeeds = 4, warps = 2 * kSeeds;  // even warps: specials in B; odd: in C
  for (int path = 0; path < 2; ++path) {
    const bool wide = path == 1;
    if (trevik::hostcuda::set_wide_products(wide) != wide) continue;
    SCOPED_TRACE(wide ? "256-bit path" : "portable path");
    for (int kind : {kF16F32, kBf16F32, kF16F16, kE4m3}) {
      const std::vector<std::uint32_t>& element_specials =
          kind == kBf16F32 ? bf16_specials : kind == kE4m3 ? e4m3_specials : half_specials;
      const std::vector<std::uint32_t>& c_specials = kind == kF16F16 ? half_specials : f32_specials;
      const int bits = bits_of(kind), per = 32 / bits;
      const std::uint32_t mask = (1u << bits) - 1u;
      std::mt19937 rng(6007u + static_cast<unsigned>(kind));
      std::vector<std::uint32_t> regs(warps * 32 * kRegs), ex(warps, 0u);
      for (int w = 0; w < warps; ++w) {
        for (int l = 0; l < 32; ++l) {
          std::uint32_t* r = &regs[(w * 32 + l) * kRegs];
          for (int i = 0; i < 6; ++i) r[i] = operand(kind, false, rng);
          for (int i = 6; i < kRegs; ++i) r[i] = accumulator(kind, false, rng);
          if (w % 2 == 1) {  // C: each accumulator element special or not
            if (kind == kF16F16) {
              for (int i = 6; i < 8; ++i)
                for (int h = 0; h < 2; ++h)
                  if (rng() % 2) {
                    r[i] &= ~(0xffffu << (16 * h));
                    r[i] |= element_specials[rng() % element_specials.size()] << (16 * h);
                  }
            } else {
              for (int i = 6; i < kRegs; ++i)
                if (rng() % 2) r[i] = c_specials[rng() % c_specials.size()];
            }
          }
        }
        if (w % 2 == 0)  // B: one element of column g, in lane 4g + t, register reg, place j
          for (int g = 0; g < 8; ++g) {
            const int t = static_cast<int>(rng() % 4), reg = static_cast<int>(rng() % 2), j = static_cast<int>(rng() % per);
            std::uint32_t& b = regs[(w * 32 + 4 * g + t) * kRegs + 4 + reg];
            b = (b & ~(mask << (bits * j))) | element_specials[rng() % element_specials.size()] << (bits * j);
          }
      }
      const std::vector<std::uint32_t> got = run_products(kind, regs, ex);
      std::vector<std::uint32_t> want(32 * 4);
      for (int w = 0; w < warps; ++w) {
        model_warp(kind, &regs[w * 32 * kRegs], 0u, want.data());
        for (int l = 0; l < 32; ++l)
          for (int i = 0; i < 4; ++i)
            ASSERT_EQ(want[l * 4 + i], got[(w * 32 + l) * 4 + i])
                << kNames[kind] << (w % 2 ? " specials in C" : " specials in B") << " warp " << w << " lane " << l
                << " d" << i;
      }
    }
  }
  trevik::hostcuda::set_wide_products(true);
}

// Every f16 code enters a product as its value: row m of A holds a code at k = 15 and +0
// elsewhere, B holds 1 at k = 15 and -0 elsewhere and C is -0, so each D element of row m is
// -0 + the code's value (NaNs come out quiet, as any product makes them).
__global__ void half_codes(unsigned* out) {
  const unsigned lane = threadIdx.x, g = lane / 4, t = lane % 4;
  for (unsigned round = 0; round < 256; ++round) {
    const unsigned base = (blockIdx.x * 256 + round) * 16;  // rows g and g + 8: codes base + g, base + g + 8
    const unsigned a[4] = {0u, 0u, t == 3 ? (base + g) << 16 : 0u, t == 3 ? (base + g + 8) << 16 : 0u};
    const unsigned b[2] = {0x80008000u, t == 3 ? 0x3c008000u : 0x80008000u};
    const float c[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    float d[4];
    trevik::kernels::mma_m16n8k16_f16_f32(d, a, b, c);
    for (unsigned i = 0; i < 4; ++i) {
      unsigned bits;
      std::memcpy(&bits, &d[i], 4);
      out[(base + g + 8 * (i / 2)) * 8 + 2 * t + i % 2] = bits;
    }
  }
}

TEST(MmaModel, EveryHalfCodeEntersTheProductAsItsValue) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 65536 * 8 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(16);
  shape.block = dim3(32);
  CUDA_OK(launch(shape, half_codes, out));
  std::vector<std::uint32_t> got(65536 * 8);
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost));
  for (std::uint32_t code = 0; code < 65536; ++code) {
    const float v = __half2float(__ushort_as_half(static_cast<unsigned short>(code)));
    // -0 + v is v for every v but a NaN, which the product has quietened.
    const std::uint32_t want = float_bits(v) | (std::isnan(v) ? 0x00400000u : 0u);
    for (int n = 0; n < 8; ++n)
      ASSERT_EQ(want, got[code * 8 + n]) << "code " << std::hex << code << std::dec << " col " << n;
  }
  CUDA_OK(cudaFree(out));
}

// Every E4M3 code enters a product as its value, in A and in B: in round r, row m of A holds code
// 16r + m at k = 31 and +0 elsewhere, B holds 1 (0x38) at k = 31 and -0 elsewhere and C is -0,
// so D row m is -0 + the code's value; then the same with the roles swapped, column n of B
// holding code 8r + n against an A of ones. A NaN code enters as the default quiet NaN.
__global__ void e4m3_codes(unsigned* out) {
  const unsigned lane = threadIdx.x, g = lane / 4, t = lane % 4;
  for (unsigned round = 0; round < 16; ++round) {
    // Byte 3 of the upper registers of the lanes with t = 3 is k = 31 (rows g and g + 8).
    const unsigned a[4] = {0u, 0u, t == 3 ? (16 * round + g) << 24 : 0u, t == 3 ? (16 * round + g + 8) << 24 : 0u};
    const unsigned b[2] = {0x80808080u, t == 3 ? 0x38808080u : 0x80808080u};
    const float c[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    float d[4];
    trevik::kernels::mma_m16n8k32_e4m3_f32(d, a, b, c);
    for (unsigned i = 0; i < 4; ++i)
      out[(16 * round + g + 8 * (i / 2)) * 8 + 2 * t + i % 2] = float_bits(d[i]);
  }
  for (unsigned round = 0; round < 32; ++round) {
    const unsigned ones = t == 3 ? 0x38000000u : 0u;  // A: 1 at k = 31 of every row
    const unsigned a[4] = {0u, 0u, ones, ones};
    const unsigned b[2] = {0x80808080u, t == 3 ? ((8 * round + g) << 24 | 0x808080u) : 0x80808080u};
    const float c[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    float d[4];
    trevik::kernels::mma_m16n8k32_e4m3_f32(d, a, b, c);
    for (unsigned i = 0; i < 4; ++i)
      out[256 * 8 + (8 * round + 2 * t + i % 2) * 16 + g + 8 * (i / 2)] = float_bits(d[i]);
  }
}

TEST(MmaModel, EveryE4m3CodeEntersTheProductAsItsValue) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 256 * (8 + 16) * sizeof(unsigned)));  // A codes by 8 columns, B codes by 16 rows
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, e4m3_codes, out));
  std::vector<std::uint32_t> got(256 * (8 + 16));
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost));
  for (std::uint32_t code = 0; code < 256; ++code) {
    // S.EEEE.MMM with bias 7, subnormals at E = 0, NaN at EEEE.MMM all ones; no infinity.
    const std::uint32_t e = (code >> 3) & 15u, m = code & 7u;
    const bool nan = (code & 0x7fu) == 0x7fu;
    const float mag = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + m / 8.0f, static_cast<int>(e) - 7);
    const float v = code & 0x80u ? -mag : mag;
    // -0 + v is v for every v, -0 included.
    const std::uint32_t want = nan ? float_bits(std::numeric_limits<float>::quiet_NaN()) : float_bits(v);
    for (int n = 0; n < 8; ++n)
      ASSERT_EQ(want, got[code * 8 + n]) << "A code " << std::hex << code << std::dec << " col " << n;
    for (int r = 0; r < 16; ++r)
      ASSERT_EQ(want, got[256 * 8 + code * 16 + r]) << "B code " << std::hex << code << std::dec << " row " << r;
  }
  CUDA_OK(cudaFree(out));
}

}  // namespace model
}  // namespace

#undef CUDA_OK
