// The AVX-512 BF16 product over a portable model of its instructions, so
// that processors without them check the path's split, masks and sums. The
// model follows the instructions' arithmetic: bf16 inputs below the normal
// range count as zero, each lane adds its odd product and then its even one
// (each product exact in float, each sum rounded to nearest even), results
// below the normal range become zero.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vision/cpu_matmul.h"
#include "vision/cpu_parts.h"

namespace trevik::vision {

namespace {

float bf16_value(uint16_t b) {
  if ((b & 0x7F80u) == 0) b &= 0x8000u;  // denormals as zero
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float flush(float f) {
  return std::fpclassify(f) == FP_SUBNORMAL ? std::copysign(0.0f, f) : f;
}

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0)
    return static_cast<uint16_t>((bits >> 16) | 0x40u);
  if ((bits & 0x7F800000u) == 0) bits &= 0x80000000u;  // denormals flushed
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

struct ModelOps {
  struct Vec {
    uint16_t v[32];
  };
  struct Acc {
    float l[16];
  };
  static Acc zero() { return Acc{}; }
  static Vec load(const uint16_t* p) {
    Vec v;
    std::memcpy(v.v, p, 64);
    return v;
  }
  static Vec load_masked(const uint16_t* p, int n) {
    Vec v{};
    std::memcpy(v.v, p, static_cast<size_t>(n) * 2);
    return v;
  }
  static Acc dot(Acc acc, const Vec& a, const Vec& b) {
    for (int j = 0; j < 16; ++j) {
      acc.l[j] = flush(acc.l[j] + bf16_value(a.v[2 * j + 1]) * bf16_value(b.v[2 * j + 1]));
      acc.l[j] = flush(acc.l[j] + bf16_value(a.v[2 * j]) * bf16_value(b.v[2 * j]));
    }
    return acc;
  }
  static float reduce(const Acc& a) {
    float h[8], q[4];
    for (int i = 0; i < 8; ++i) h[i] = a.l[i] + a.l[i + 8];
    for (int i = 0; i < 4; ++i) q[i] = h[i] + h[i + 4];
    const float e0 = q[0] + q[2], e1 = q[1] + q[3];
    return e0 + e1;
  }
  static void convert(const float* src, uint16_t* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = to_bf16(src[i]);
  }
};

#include "vision/cpu_bf16_path.inc.h"

}  // namespace

void matmul_bf16_avx512_model(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K,
                              int threads) {
  bf16_path<ModelOps>(A, W, C, M, N, K, threads);
}

}  // namespace trevik::vision
