// Host bodies of the PTX-level operations: tensor-core products and matrix loads as warp
// collectives, transaction barriers on a packed 64-bit word, bulk and tensor copies that run
// at issue and complete their barrier's transaction count, and tensor-map encoding with the
// driver's validation rules.
#include "hostcuda/ptx.h"

#include <array>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define HOSTCUDA_WIDE_PRODUCTS 1
#define HOSTCUDA_AVX2 __attribute__((target("avx2,f16c")))
#endif

#include "hostcuda/device.h"
#include "hostcuda/fp_bits.h"
#include "hostcuda/testing.h"

namespace trevik::hostcuda {
namespace {

// ---- matrix products ----

// The products' 256-bit path: one vector holds a row's eight columns. It computes every element
// with the same operations in the same order as the portable path (a product rounded to f32,
// then the addition; integer multiply-adds exact in 32 bits), so the bits do not depend on it.
// It takes AVX2 and the half conversions (F16C), which every processor with AVX2 has.
bool processor_has_avx2() {
#if defined(HOSTCUDA_WIDE_PRODUCTS)
  // F16C from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports knows it.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
  return __builtin_cpu_supports("avx2") && f16c;
#else
  return false;
#endif
}

std::atomic<bool>& wide_setting() {
  static std::atomic<bool> on{processor_has_avx2()};
  return on;
}

inline bool wide_products() { return wide_setting().load(std::memory_order_relaxed); }

inline std::uint32_t half_of(std::uint32_t r, int h) {
  return (r >> (16 * h)) & 0xffffu;
}

// Clears the tiles when a lane of the warp has exited, so that its places read as zeros; in a
// full warp every lane writes all of its places, and the clearing is skipped.
template <class... Tiles>
inline void clear_tiles_unless_full(void* const* lanes, Tiles&... tiles) {
  bool full = true;
  for (int l = 0; l < 32 && full; ++l) full = lanes[l] != nullptr;
  if (!full) (std::memset(&tiles, 0, sizeof tiles), ...);
}

// Sets each present lane's four D registers to element(row, column) of the elements it holds.
template <class F>
void store_outputs(void* const* lanes, F element) {
  for (int l = 0; l < 32; ++l) {
    MmaLane* x = static_cast<MmaLane*>(lanes[l]);
    if (!x) continue;
    for (int i = 0; i < 4; ++i) x->d[i] = element((l >> 2) + 8 * (i >> 1), 2 * (l & 3) + (i & 1));
  }
}

// Each present lane's D of an f16 accumulation: as C, two registers of two halves (row g, then
// row g + 8, columns 2t and 2t + 1); its upper two registers are zero.
inline void store_half_outputs(void* const* lanes, const float (&acc)[16][8]) {
  for (int l = 0; l < 32; ++l) {
    MmaLane* x = static_cast<MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    for (int r = 0; r < 2; ++r)
      x->d[r] = static_cast<std::uint32_t>(float_to_half(acc[g + 8 * r][2 * t])) |
                static_cast<std::uint32_t>(float_to_half(acc[g + 8 * r][2 * t + 1])) << 16;
    x->d[2] = x->d[3] = 0;
  }
}

static_assert(std::endian::native == std::endian::little, "operand registers are copied as their bytes");

// sums[m][n] = the sum over k of a[m][k] * bt[n][k], each exact in 32 bits (at most K x 255 x 255).
template <int K>
void int_sums(const std::int16_t (&a)[16][K], const std::int16_t (&bt)[8][K], std::int32_t (&sums)[16][8]) {
#if defined(__SSE2__)
  // Pairs of k at a time: the pair of a row of A, repeated, against the pairs of the eight
  // columns of B (two 32-bit words of k-pairs each), as pairwise multiply-adds.
  alignas(16) std::int32_t pairs[K / 2][8];
  for (int n = 0; n < 8; ++n)
    for (int p = 0; p < K / 2; ++p) std::memcpy(&pairs[p][n], &bt[n][2 * p], 4);
  for (int m = 0; m < 16; ++m) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int p = 0; p < K / 2; ++p) {
      std::int32_t ap;
      std::memcpy(&ap, &a[m][2 * p], 4);
      const __m128i av = _mm_set1_epi32(ap);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(av, _mm_load_si128(reinterpret_cast<const __m128i*>(&pairs[p][0]))));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(av, _mm_load_si128(reinterpret_cast<const __m128i*>(&pairs[p][4]))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&sums[m][0]), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&sums[m][4]), hi);
  }
#else
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 8; ++n) {
      std::int32_t sum = 0;
      for (int k = 0; k < K; ++k) sum += static_cast<std::int32_t>(a[m][k]) * bt[n][k];
      sums[m][n] = sum;
    }
#endif
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// int_sums with the eight columns of a k-pair in one vector, two rows at a time; B comes as
// k-pairs by column (pairs[p][n] holds k = 2p and 2p + 1 of column n). Only the k-pairs whose
// bit is set in `live` are summed: the others hold zeros in every row of A, whose products add
// nothing to an integer sum (kernels that keep each 8-value piece's dot apart run a product per
// piece with the other pieces' A registers zero).
template <int K>
HOSTCUDA_AVX2 void pair_sums(const std::int16_t (&a)[16][K], const std::int32_t (&pairs)[K / 2][8], unsigned live,
                             std::int32_t (&sums)[16][8]) {
  const bool every = live == (1u << (K / 2)) - 1u;  // a dense A takes the plain loop
  for (int m = 0; m < 16; m += 2) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    const auto add_pair = [&](int p) HOSTCUDA_AVX2 {
      std::int32_t a0, a1;
      std::memcpy(&a0, &a[m][2 * p], 4);
      std::memcpy(&a1, &a[m + 1][2 * p], 4);
      const __m256i bp = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pairs[p][0]));
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_set1_epi32(a0), bp));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_set1_epi32(a1), bp));
    };
    if (every)
      for (int p = 0; p < K / 2; ++p) add_pair(p);
    else
      for (unsigned left = live; left != 0; left &= left - 1) add_pair(__builtin_ctz(left));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&sums[m][0]), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&sums[m + 1][0]), s1);
  }
}
#endif

// Integer products straight from the operand bytes: the operand bytes of the warp are laid out
// as the tiles (lane 4g + t holds bytes 4t..4t+3 of rows g and g + 8 of A, and of column g of B,
// in each 16-byte half of K; an exited lane's places are zeros), widened to 16 bits and summed;
// each sum is added to C modulo 2^32 as on a card.
template <int K>
void mma_int_tile(void* const* lanes, bool a_signed, bool b_signed) {
  std::uint8_t a8[16][K], b8[8][K];
  clear_tiles_unless_full(lanes, a8, b8);
  for (int l = 0; l < 32; ++l) {
    const MmaLane* x = static_cast<const MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    std::memcpy(&a8[g][4 * t], &x->a[0], 4);
    std::memcpy(&a8[g + 8][4 * t], &x->a[1], 4);
    std::memcpy(&b8[g][4 * t], &x->b[0], 4);
    if constexpr (K == 32) {
      std::memcpy(&a8[g][16 + 4 * t], &x->a[2], 4);
      std::memcpy(&a8[g + 8][16 + 4 * t], &x->a[3], 4);
      std::memcpy(&b8[g][16 + 4 * t], &x->b[1], 4);
    }
  }
  std::int16_t a[16][K], bt[8][K];
  auto widen = [](const std::uint8_t* in, std::int16_t* out, int n, bool is_signed) {
    if (is_signed) {
      for (int i = 0; i < n; ++i) out[i] = static_cast<std::int8_t>(in[i]);
    } else {
      for (int i = 0; i < n; ++i) out[i] = in[i];
    }
  };
  widen(&a8[0][0], &a[0][0], 16 * K, a_signed);
  widen(&b8[0][0], &bt[0][0], 8 * K, b_signed);
  std::int32_t sums[16][8];
  int_sums<K>(a, bt, sums);
  for (int l = 0; l < 32; ++l) {
    MmaLane* x = static_cast<MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    for (int i = 0; i < 4; ++i)
      x->d[i] = x->c[i] + static_cast<std::uint32_t>(sums[g + 8 * (i >> 1)][2 * t + (i & 1)]);
  }
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// 16 operand bytes widened to 16-bit lanes, signed or not.
HOSTCUDA_AVX2 inline __m256i widen_bytes(__m128i v, bool is_signed) {
  return is_signed ? _mm256_cvtepi8_epi16(v) : _mm256_cvtepu8_epi16(v);
}

// The lanes of a warp with an exited lane's standing in as a lane of zero registers.
inline void present_lanes(void* const* lanes, const MmaLane* (&from)[32]) {
  static const MmaLane zeros{};
  for (int l = 0; l < 32; ++l) from[l] = lanes[l] ? static_cast<const MmaLane*>(lanes[l]) : &zeros;
}

// Register r of the four lanes 4g..4g+3 side by side: for A and B, sixteen consecutive bytes of
// a row of A or a column of B. Gathered in a vector, not through a tile in memory, so that the
// wider loads after never wait on narrower stores.
HOSTCUDA_AVX2 inline __m128i quad_registers(const std::uint32_t* r0, const std::uint32_t* r1, const std::uint32_t* r2,
                                            const std::uint32_t* r3) {
  return _mm_setr_epi32(static_cast<int>(*r0), static_cast<int>(*r1), static_cast<int>(*r2), static_cast<int>(*r3));
}
HOSTCUDA_AVX2 inline __m128i quad_a(const MmaLane* const* quad, int r) {
  return quad_registers(&quad[0]->a[r], &quad[1]->a[r], &quad[2]->a[r], &quad[3]->a[r]);
}
HOSTCUDA_AVX2 inline __m128i quad_b(const MmaLane* const* quad, int r) {
  return quad_registers(&quad[0]->b[r], &quad[1]->b[r], &quad[2]->b[r], &quad[3]->b[r]);
}

// The eight accumulators of row g (from = 0) or g + 8 (from = 2): registers from and from + 1
// of the four lanes 4g..4g+3.
HOSTCUDA_AVX2 inline void quad_accumulators(const MmaLane* const* quad, int from, float* row) {
  const auto pair = [&](int t) HOSTCUDA_AVX2 {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&quad[t]->c[from]));
  };
  const __m128i c01 = _mm_unpacklo_epi64(pair(0), pair(1)), c23 = _mm_unpacklo_epi64(pair(2), pair(3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_set_m128i(c23, c01));
}

// r[n][k] to out[k][n] for an 8 x 8 block of 32-bit elements.
HOSTCUDA_AVX2 inline void transpose8x8(const __m256 (&r)[8], __m256 (&out)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// mma_int_tile's 256-bit path: a row of A's (or a column of B's) sixteen bytes of a k-half are one
// register of four lanes, gathered in a vector and widened to 16 bits; A lands row-major, B's
// columns of k-pairs are turned into k-pairs by column, and the sums are pair_sums'. Integer sums
// are exact, so any order of them gives the same bits. An exited lane's registers read as zeros.
template <int K>
HOSTCUDA_AVX2 void mma_int_tile_wide(void* const* lanes, bool a_signed, bool b_signed) {
  constexpr int kHalves = K / 16;
  alignas(32) std::int16_t a[16][K];
  alignas(32) std::int32_t pairs[K / 2][8];
  const MmaLane* from[32];
  present_lanes(lanes, from);
  __m256 cols[kHalves][8];             // column g's eight k-pairs of each half of K
  __m256i any[kHalves] = {};           // the OR of every row's k-pairs of A, by half
  for (int g = 0; g < 8; ++g) {
    const MmaLane* const* quad = &from[4 * g];
    for (int h = 0; h < kHalves; ++h) {
      // a0 (a2 at k + 16): row g, k = 4t..4t+3 in lane 4g + t; a1 (a3): row g + 8.
      const __m256i r0 = widen_bytes(quad_a(quad, 2 * h), a_signed);
      const __m256i r1 = widen_bytes(quad_a(quad, 2 * h + 1), a_signed);
      _mm256_store_si256(reinterpret_cast<__m256i*>(&a[g][16 * h]), r0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(&a[g + 8][16 * h]), r1);
      any[h] = _mm256_or_si256(any[h], _mm256_or_si256(r0, r1));
      // b0 (b1 at k + 16): column g, k = 4t..4t+3 in lane 4g + t.
      cols[h][g] = _mm256_castsi256_ps(widen_bytes(quad_b(quad, h), b_signed));
    }
  }
  unsigned live = 0;  // the k-pairs with a nonzero A value in some row
  for (int h = 0; h < kHalves; ++h) {
    __m256 by_pair[8];
    transpose8x8(cols[h], by_pair);
    for (int p = 0; p < 8; ++p) _mm256_store_ps(reinterpret_cast<float*>(&pairs[8 * h + p][0]), by_pair[p]);
    const __m256i zero_pair = _mm256_cmpeq_epi32(any[h], _mm256_setzero_si256());
    live |= (~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(zero_pair))) & 0xffu) << (8 * h);
  }
  std::int32_t sums[16][8];
  pair_sums<K>(a, pairs, live, sums);
  for (int l = 0; l < 32; ++l) {
    MmaLane* x = static_cast<MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    // D = C + the sums of (row g, columns 2t and 2t + 1) and (row g + 8, the same columns).
    const __m128i s = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&sums[g][2 * t])),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&sums[g + 8][2 * t])));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x->c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x->d), _mm_add_epi32(c, s));
  }
}
#endif

void mma_compute_int(MmaKind kind, void* const* lanes) {
  const bool a_signed = kind == MmaKind::s32_s8s8_k32 || kind == MmaKind::s32_s8s8_k16;
  const bool b_signed = kind != MmaKind::s32_u8u8_k32;
#if defined(HOSTCUDA_WIDE_PRODUCTS)
  if (wide_products()) {
    if (kind == MmaKind::s32_s8s8_k16)
      mma_int_tile_wide<16>(lanes, a_signed, b_signed);
    else
      mma_int_tile_wide<32>(lanes, a_signed, b_signed);
    return;
  }
#endif
  if (kind == MmaKind::s32_s8s8_k16)
    mma_int_tile<16>(lanes, a_signed, b_signed);
  else
    mma_int_tile<32>(lanes, a_signed, b_signed);
}

// acc(m, n) += a(m, k) * b(k, n) for k ascending, each product rounded to f32 and then added.
// Four lanes of a vector hold four columns; each lane is one float product and one float sum.
template <int K>
void sum_rows_portable(const float (&a)[16][K], const float (&b)[K][8], float (&acc)[16][8]) {
  typedef float Four __attribute__((vector_size(16)));
  Four bk[K][2];
  std::memcpy(bk, b, sizeof bk);
  for (int m = 0; m < 16; ++m) {
    Four lo, hi;
    std::memcpy(&lo, &acc[m][0], sizeof lo);
    std::memcpy(&hi, &acc[m][4], sizeof hi);
    for (int k = 0; k < K; ++k) {
      const float am = a[m][k];
      lo = lo + am * bk[k][0];
      hi = hi + am * bk[k][1];
    }
    std::memcpy(&acc[m][0], &lo, sizeof lo);
    std::memcpy(&acc[m][4], &hi, sizeof hi);
  }
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// sum_rows with a row's eight accumulators in one vector, eight rows at a time: eight chains of
// additions that do not wait on each other, enough to cover an addition's latency on both of the
// processor's adders; each element's operations are those above.
template <int K>
HOSTCUDA_AVX2 void sum_rows_wide(const float (&a)[16][K], const float (&b)[K][8], float (&acc)[16][8]) {
  for (int m = 0; m < 16; m += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(&acc[m + i][0]);
    for (int k = 0; k < K; ++k) {
      const __m256 bk = _mm256_loadu_ps(&b[k][0]);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = _mm256_add_ps(r[i], _mm256_mul_ps(_mm256_set1_ps(a[m + i][k]), bk));
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(&acc[m + i][0], r[i]);
  }
}
#endif

template <int K>
void sum_rows(const float (&a)[16][K], const float (&b)[K][8], float (&acc)[16][8]) {
#if defined(HOSTCUDA_WIDE_PRODUCTS)
  if (wide_products()) return sum_rows_wide<K>(a, b, acc);
#endif
  sum_rows_portable<K>(a, b, acc);
}

// The 16-bit float products (f16 or bf16 into f32, f16 into f16) and the tf32 ones: the operands
// are exact in f32, each product is rounded to f32 (16-bit ones are exact there) and added to
// the accumulator in ascending k. A row's eight accumulators advance together (B is kept k-major
// for that), each in its own order.
//
// The f16 operands' codes are gathered whole (each 16-bit register holds two consecutive k of a
// row of A or of a column of B) and decoded a tile at a time; an exited lane's places hold zero
// codes, which are +0.
enum class Float16Form { f16_f32, f16_f16 };

// half_to_float over a run of codes, four at a time where SSE2 is there: the code's magnitude
// bits moved to f32's places and scaled by 2^112 give every finite half exactly (a subnormal
// half lands on an f32 subnormal, which the product makes normal); exponent 31 keeps its
// mantissa under f32's all-ones exponent.
void halves_to_floats(const std::uint16_t* in, float* out, int n) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), magnitude = _mm_set1_epi32(0x7fff), top = _mm_set1_epi32(0x7c00),
                inf = _mm_set1_epi32(0x7f800000), sign = _mm_set1_epi32(0x8000);
  const __m128 scale = _mm_set1_ps(0x1p112f);
  auto four = [&](__m128i h) {
    const __m128i mag = _mm_slli_epi32(_mm_and_si128(h, magnitude), 13);
    const __m128i scaled = _mm_castps_si128(_mm_mul_ps(_mm_castsi128_ps(mag), scale));
    const __m128i special = _mm_cmpeq_epi32(_mm_and_si128(h, top), top);
    const __m128i bits = _mm_or_si128(_mm_and_si128(special, _mm_or_si128(mag, inf)), _mm_andnot_si128(special, scaled));
    return _mm_castsi128_ps(_mm_or_si128(bits, _mm_slli_epi32(_mm_and_si128(h, sign), 16)));
  };
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_ps(out + i, four(_mm_unpacklo_epi16(h, zero)));
    _mm_storeu_ps(out + i + 4, four(_mm_unpackhi_epi16(h, zero)));
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t h = in[i];
    const std::uint32_t mag = (h & 0x7fffu) << 13;
    const std::uint32_t scaled = f32_bits(f32_from(mag) * 0x1p112f);
    const std::uint32_t bits = (h & 0x7c00u) == 0x7c00u ? mag | 0x7f800000u : scaled;
    out[i] = f32_from(bits | (h & 0x8000u) << 16);
  }
}

// The bf16 products with each operand decoded straight into its place (a bf16 code is the top
// half of its f32); an exited lane's places hold +0, and so do its accumulators.
void mma_bf16(void* const* lanes) {
  float a[16][16], b[16][8], acc[16][8];
  clear_tiles_unless_full(lanes, a, b, acc);
  auto lo = [](std::uint32_t r) { return f32_from(r << 16); };
  auto hi = [](std::uint32_t r) { return f32_from(r & 0xffff0000u); };
  for (int l = 0; l < 32; ++l) {
    const MmaLane* x = static_cast<const MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    a[g][2 * t] = lo(x->a[0]);
    a[g][2 * t + 1] = hi(x->a[0]);
    a[g + 8][2 * t] = lo(x->a[1]);
    a[g + 8][2 * t + 1] = hi(x->a[1]);
    a[g][2 * t + 8] = lo(x->a[2]);
    a[g][2 * t + 9] = hi(x->a[2]);
    a[g + 8][2 * t + 8] = lo(x->a[3]);
    a[g + 8][2 * t + 9] = hi(x->a[3]);
    b[2 * t][g] = lo(x->b[0]);
    b[2 * t + 1][g] = hi(x->b[0]);
    b[2 * t + 8][g] = lo(x->b[1]);
    b[2 * t + 9][g] = hi(x->b[1]);
    for (int i = 0; i < 4; ++i) acc[g + 8 * (i >> 1)][2 * t + (i & 1)] = f32_from(x->c[i]);
  }
  sum_rows(a, b, acc);
  store_outputs(lanes, [&](int m, int n) { return f32_bits(acc[m][n]); });
}

template <Float16Form kForm>
void mma_float16(void* const* lanes) {
  std::uint16_t a16[16][16] = {}, bt16[8][16] = {};  // B transposed: bt16[n][k]
  float a[16][16], b[16][8], acc[16][8] = {};
  for (int l = 0; l < 32; ++l) {
    const MmaLane* x = static_cast<const MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    std::memcpy(&a16[g][2 * t], &x->a[0], 4);
    std::memcpy(&a16[g + 8][2 * t], &x->a[1], 4);
    std::memcpy(&a16[g][2 * t + 8], &x->a[2], 4);
    std::memcpy(&a16[g + 8][2 * t + 8], &x->a[3], 4);
    std::memcpy(&bt16[g][2 * t], &x->b[0], 4);
    std::memcpy(&bt16[g][2 * t + 8], &x->b[1], 4);
    if constexpr (kForm == Float16Form::f16_f16) {
      // C is two registers of two halves: row g, then row g + 8, columns 2t and 2t + 1.
      for (int i = 0; i < 4; ++i)
        acc[g + 8 * (i >> 1)][2 * t + (i & 1)] =
            half_to_float(static_cast<std::uint16_t>(half_of(x->c[i >> 1], i & 1)));
    } else {
      for (int i = 0; i < 4; ++i) acc[g + 8 * (i >> 1)][2 * t + (i & 1)] = f32_from(x->c[i]);
    }
  }
  std::uint16_t b16[16][8];
  for (int k = 0; k < 16; ++k)
    for (int n = 0; n < 8; ++n) b16[k][n] = bt16[n][k];
  halves_to_floats(&a16[0][0], &a[0][0], 16 * 16);
  halves_to_floats(&b16[0][0], &b[0][0], 16 * 8);
  sum_rows(a, b, acc);
  if constexpr (kForm == Float16Form::f16_f16) {
    store_half_outputs(lanes, acc);
  } else {
    store_outputs(lanes, [&](int m, int n) { return f32_bits(acc[m][n]); });
  }
}

// m16n8k8 tf32 products: an operand register holds one element, of which the upper 19 bits
// take part (a code of f32 with the low 13 bits cleared, exact in f32).
void mma_tf32(void* const* lanes) {
  float a[16][8] = {}, b[8][8] = {}, acc[16][8] = {};
  auto tf32 = [](std::uint32_t v) { return f32_from(v & 0xffffe000u); };
  for (int l = 0; l < 32; ++l) {
    const MmaLane* x = static_cast<const MmaLane*>(lanes[l]);
    if (!x) continue;  // an exited lane contributes zeros
    const int g = l >> 2, t = l & 3;
    a[g][t] = tf32(x->a[0]);
    a[g + 8][t] = tf32(x->a[1]);
    a[g][t + 4] = tf32(x->a[2]);
    a[g + 8][t + 4] = tf32(x->a[3]);
    b[t][g] = tf32(x->b[0]);
    b[t + 4][g] = tf32(x->b[1]);
    for (int i = 0; i < 4; ++i) acc[g + 8 * (i >> 1)][2 * t + (i & 1)] = f32_from(x->c[i]);
  }
  sum_rows(a, b, acc);
  store_outputs(lanes, [&](int m, int n) { return f32_bits(acc[m][n]); });
}

// m16n8k32 e4m3 products with f32 accumulation: every code is exact in f32, so the sums are
// those of the general tile, from a table of the 256 codes.
void mma_compute_e4m3(void* const* lanes) {
  static const std::array<float, 256> codes = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(e4m3_to_double(static_cast<std::uint8_t>(v)));
    return t;
  }();
  // The operand bytes are gathered whole in the tiles' places (B k-major, as the sums read it),
  // then decoded through the table; an exited lane's places hold code 0, which is +0, and its
  // accumulators +0, as it receives nothing.
  std::uint8_t a8[16][32], b8[32][8];
  float a[16][32], b[32][8], acc[16][8];
  clear_tiles_unless_full(lanes, a8, b8, acc);
  for (int l = 0; l < 32; ++l) {
    const MmaLane* x = static_cast<const MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    std::memcpy(&a8[g][4 * t], &x->a[0], 4);
    std::memcpy(&a8[g + 8][4 * t], &x->a[1], 4);
    std::memcpy(&a8[g][16 + 4 * t], &x->a[2], 4);
    std::memcpy(&a8[g + 8][16 + 4 * t], &x->a[3], 4);
    for (int j = 0; j < 4; ++j) {
      b8[4 * t + j][g] = static_cast<std::uint8_t>(x->b[0] >> (8 * j));
      b8[16 + 4 * t + j][g] = static_cast<std::uint8_t>(x->b[1] >> (8 * j));
    }
    for (int i = 0; i < 4; ++i) acc[g + 8 * (i >> 1)][2 * t + (i & 1)] = f32_from(x->c[i]);
  }
  for (int i = 0; i < 16 * 32; ++i) (&a[0][0])[i] = codes[(&a8[0][0])[i]];
  for (int i = 0; i < 32 * 8; ++i) (&b[0][0])[i] = codes[(&b8[0][0])[i]];
  sum_rows(a, b, acc);
  store_outputs(lanes, [&](int m, int n) { return f32_bits(acc[m][n]); });
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// b[k][n] = bt[n][k]: B gathered by column turned k-major, as the sums read it, by 8 x 8
// transposes.
template <int K>
HOSTCUDA_AVX2 void k_major(const float (&bt)[8][K], float (&b)[K][8]) {
  for (int k0 = 0; k0 < K; k0 += 8) {
    __m256 r[8], out[8];
    for (int n = 0; n < 8; ++n) r[n] = _mm256_loadu_ps(&bt[n][k0]);
    transpose8x8(r, out);
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(&b[k0 + k][0], out[k]);
  }
}

// Each present lane's D: row g, columns 2t and 2t + 1, then row g + 8.
HOSTCUDA_AVX2 inline void store_tile_outputs(void* const* lanes, const float (&acc)[16][8]) {
  for (int l = 0; l < 32; ++l) {
    MmaLane* x = static_cast<MmaLane*>(lanes[l]);
    if (!x) continue;
    const int g = l >> 2, t = l & 3;
    std::memcpy(&x->d[0], &acc[g][2 * t], 8);
    std::memcpy(&x->d[2], &acc[g + 8][2 * t], 8);
  }
}

// Eight bf16 codes as their f32 values: a bf16 code is the top half of its f32.
HOSTCUDA_AVX2 inline __m256 bf16_floats8(__m128i codes) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(codes), 16));
}

// Eight half codes as their f32 values, every one exactly (a subnormal half is a normal f32). A
// NaN comes out quiet with its payload, as the product it enters would make it: every operand is
// multiplied before it reaches a sum, and a signalling NaN's product is that same quiet NaN.
HOSTCUDA_AVX2 inline __m256 half_floats8(__m128i codes) { return _mm256_cvtph_ps(codes); }

// The m16n8k16 tiles of 16-bit operands on the 256-bit path: a row of A's (or a column of B's)
// eight codes of a k-half are one register of four lanes, gathered in a vector and decoded into
// the f32 tiles; B is then turned k-major and the sums are sum_rows_wide's: the same values in
// the same order, so the portable path's bits. An exited lane's registers read as zeros (+0
// codes and accumulators).
template <bool kBf16>
HOSTCUDA_AVX2 inline void sixteen_bit_tiles(const MmaLane* const* from, float (&a)[16][16], float (&b)[16][8]) {
  const auto decode = [](__m128i codes, float* out) HOSTCUDA_AVX2 {
    _mm256_store_ps(out, kBf16 ? bf16_floats8(codes) : half_floats8(codes));
  };
  alignas(32) float bt[8][16];
  for (int g = 0; g < 8; ++g) {
    const MmaLane* const* quad = &from[4 * g];
    // a0: row g, k = 2t and 2t + 1 in lane 4g + t; a1: row g + 8; a2 and a3: the same rows at k + 8.
    decode(quad_a(quad, 0), &a[g][0]);
    decode(quad_a(quad, 1), &a[g + 8][0]);
    decode(quad_a(quad, 2), &a[g][8]);
    decode(quad_a(quad, 3), &a[g + 8][8]);
    // b0: column g, k = 2t and 2t + 1; b1: k + 8.
    decode(quad_b(quad, 0), &bt[g][0]);
    decode(quad_b(quad, 1), &bt[g][8]);
  }
  k_major<16>(bt, b);
}

// mma_bf16's 256-bit path, with f32 accumulators from the lanes' C registers.
HOSTCUDA_AVX2 void mma_bf16_wide(void* const* lanes) {
  alignas(32) float a[16][16], b[16][8], acc[16][8];
  const MmaLane* from[32];
  present_lanes(lanes, from);
  sixteen_bit_tiles<true>(from, a, b);
  for (int g = 0; g < 8; ++g) {
    // C: row g, columns 2t and 2t + 1 in lane 4g + t, then row g + 8.
    quad_accumulators(&from[4 * g], 0, &acc[g][0]);
    quad_accumulators(&from[4 * g], 2, &acc[g + 8][0]);
  }
  sum_rows_wide<16>(a, b, acc);
  store_tile_outputs(lanes, acc);
}

// mma_float16's 256-bit path. With f16 accumulators, C is two registers of two halves per lane
// (row g, then row g + 8, columns 2t and 2t + 1), widened exactly as the operands are (a NaN's
// quietening is what its first addition does), and D is rounded to f16 as on the portable path.
template <Float16Form kForm>
HOSTCUDA_AVX2 void mma_float16_wide(void* const* lanes) {
  alignas(32) float a[16][16], b[16][8], acc[16][8];
  const MmaLane* from[32];
  present_lanes(lanes, from);
  sixteen_bit_tiles<false>(from, a, b);
  for (int g = 0; g < 8; ++g) {
    const MmaLane* const* quad = &from[4 * g];
    if constexpr (kForm == Float16Form::f16_f16) {
      _mm256_store_ps(&acc[g][0], half_floats8(quad_registers(&quad[0]->c[0], &quad[1]->c[0], &quad[2]->c[0], &quad[3]->c[0])));
      _mm256_store_ps(&acc[g + 8][0], half_floats8(quad_registers(&quad[0]->c[1], &quad[1]->c[1], &quad[2]->c[1], &quad[3]->c[1])));
    } else {
      quad_accumulators(quad, 0, &acc[g][0]);
      quad_accumulators(quad, 2, &acc[g + 8][0]);
    }
  }
  sum_rows_wide<16>(a, b, acc);
  if constexpr (kForm == Float16Form::f16_f16) {
    store_half_outputs(lanes, acc);
  } else {
    store_tile_outputs(lanes, acc);
  }
}
#endif

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// Sixteen E4M3 codes as their f32 values, by way of half codes: a code's exponent and mantissa
// fields are a half's shifted by one place (bias 15 in place of 7), so the half read as f32 and
// scaled by 2^8 is the code's value, exactly: a normal code lands on a normal half, a
// subnormal one (m x 2^-9) on a subnormal half (m x 2^-17), which converts to f32 exactly. The NaN
// codes give the half's default quiet NaN, whose f32 is the default quiet NaN the table gives
// them (the scaling keeps a quiet NaN as it is); the sign is the code's.
HOSTCUDA_AVX2 inline void e4m3_floats16(__m128i codes, float* out) {
  const __m256i code = _mm256_cvtepu8_epi16(codes);
  const __m256i mag = _mm256_and_si256(code, _mm256_set1_epi16(0x7f));
  __m256i half = _mm256_or_si256(_mm256_slli_epi16(mag, 7),
                                 _mm256_slli_epi16(_mm256_and_si256(code, _mm256_set1_epi16(0x80)), 8));
  half = _mm256_blendv_epi8(half, _mm256_set1_epi16(0x7e00), _mm256_cmpeq_epi16(mag, _mm256_set1_epi16(0x7f)));
  const __m256 scale = _mm256_set1_ps(0x1p8f);
  _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(half)), scale));
  _mm256_storeu_ps(out + 8, _mm256_mul_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(half, 1)), scale));
}

// mma_compute_e4m3's 256-bit path: a row of A's (or a column of B's) sixteen codes of a k-half
// are one register of four lanes, gathered and decoded sixteen at a time into the f32 tiles; B is
// then turned k-major, and the sums are sum_rows_wide's: the same values in the same order, so
// the same bits. An exited lane's registers read as zeros: code 0, +0, and accumulators +0.
HOSTCUDA_AVX2 void mma_e4m3_wide(void* const* lanes) {
  alignas(32) float a[16][32], bt[8][32], b[32][8], acc[16][8];
  const MmaLane* from[32];
  present_lanes(lanes, from);
  for (int g = 0; g < 8; ++g) {
    const MmaLane* const* quad = &from[4 * g];
    // a0: row g, k = 4t..4t+3 in lane 4g + t; a1: row g + 8; a2 and a3: the same rows at k + 16.
    e4m3_floats16(quad_a(quad, 0), &a[g][0]);
    e4m3_floats16(quad_a(quad, 1), &a[g + 8][0]);
    e4m3_floats16(quad_a(quad, 2), &a[g][16]);
    e4m3_floats16(quad_a(quad, 3), &a[g + 8][16]);
    // b0: column g, k = 4t..4t+3; b1: k + 16.
    e4m3_floats16(quad_b(quad, 0), &bt[g][0]);
    e4m3_floats16(quad_b(quad, 1), &bt[g][16]);
    // C: row g, columns 2t and 2t + 1 in lane 4g + t, then row g + 8.
    quad_accumulators(quad, 0, &acc[g][0]);
    quad_accumulators(quad, 2, &acc[g + 8][0]);
  }
  k_major<32>(bt, b);
  sum_rows_wide<32>(a, b, acc);
  store_tile_outputs(lanes, acc);
}
#endif

void mma_compute(void* const* lanes, unsigned) {
  MmaLane* first = nullptr;
  for (int l = 0; l < 32 && !first; ++l) first = static_cast<MmaLane*>(lanes[l]);
  if (!first) return;
  switch (const MmaKind kind = first->kind) {
    case MmaKind::f32_f16_k16:
#if defined(HOSTCUDA_WIDE_PRODUCTS)
      if (wide_products()) return mma_float16_wide<Float16Form::f16_f32>(lanes);
#endif
      return mma_float16<Float16Form::f16_f32>(lanes);
    case MmaKind::f32_bf16_k16:
#if defined(HOSTCUDA_WIDE_PRODUCTS)
      if (wide_products()) return mma_bf16_wide(lanes);
#endif
      return mma_bf16(lanes);
    case MmaKind::f16_f16_k16:
#if defined(HOSTCUDA_WIDE_PRODUCTS)
      if (wide_products()) return mma_float16_wide<Float16Form::f16_f16>(lanes);
#endif
      return mma_float16<Float16Form::f16_f16>(lanes);
    case MmaKind::f32_tf32_k8: return mma_tf32(lanes);
    case MmaKind::f32_e4m3_k32:
#if defined(HOSTCUDA_WIDE_PRODUCTS)
      if (wide_products()) return mma_e4m3_wide(lanes);
#endif
      return mma_compute_e4m3(lanes);
    default: return mma_compute_int(kind, lanes);
  }
}

// ---- matrix loads ----

struct LdLane {
  const unsigned char* row;
  std::uint32_t* regs;
  int num;
  bool trans;
};

// Lane l's register j holds elements 2(l%4) and 2(l%4)+1 of row l/4 of matrix j: the four bytes
// at 4(l%4) of that row, which one load gives (little-endian: the lower element in the lower
// half). Transposed, it holds element l/4 of rows 2(l%4) and 2(l%4)+1. A row whose lane has
// exited reads as zeros.
void ldmatrix_compute(void* const* lanes, unsigned) {
  const unsigned char* rows[32];
  for (int l = 0; l < 32; ++l) rows[l] = lanes[l] ? static_cast<const LdLane*>(lanes[l])->row : nullptr;
  auto elem = [&](int row, int q) -> std::uint32_t {
    const unsigned char* r = rows[row];
    if (!r) return 0;
    std::uint16_t v;
    std::memcpy(&v, r + 2 * q, 2);
    return v;
  };
  for (int l = 0; l < 32; ++l) {
    const LdLane* x = static_cast<const LdLane*>(lanes[l]);
    if (!x) continue;
    const int num = x->num;
    std::uint32_t* regs = x->regs;
    if (x->trans) {
      for (int j = 0; j < num; ++j)
        regs[j] = elem(8 * j + 2 * (l & 3), l >> 2) | (elem(8 * j + 2 * (l & 3) + 1, l >> 2) << 16);
    } else {
      for (int j = 0; j < num; ++j) {
        const unsigned char* r = rows[8 * j + (l >> 2)];
        std::uint32_t v = 0;
        if (r) std::memcpy(&v, r + 4 * (l & 3), 4);
        regs[j] = v;
      }
    }
  }
}

// ---- transaction barriers ----

constexpr std::uint64_t kCountMask = (1ull << 20) - 1;
constexpr std::uint64_t kTxMask = (1ull << 21) - 1;
constexpr int kExpectedShift = 20, kTxShift = 40, kPhaseShift = 63;

struct BarState {
  std::uint64_t pending, expected;
  std::int64_t tx;
  unsigned phase;
};
BarState unpack(std::uint64_t w) {
  BarState s;
  s.pending = w & kCountMask;
  s.expected = (w >> kExpectedShift) & kCountMask;
  std::uint64_t tx = (w >> kTxShift) & kTxMask;
  s.tx = (tx & (1ull << 20)) ? static_cast<std::int64_t>(tx) - (1ll << 21) : static_cast<std::int64_t>(tx);
  s.phase = static_cast<unsigned>(w >> kPhaseShift);
  return s;
}
std::uint64_t pack(const BarState& s) {
  return (s.pending & kCountMask) | ((s.expected & kCountMask) << kExpectedShift) |
         ((static_cast<std::uint64_t>(s.tx) & kTxMask) << kTxShift) |
         (static_cast<std::uint64_t>(s.phase & 1) << kPhaseShift);
}

// Applies `f` to the barrier atomically, completes the phase when both counts are zero, and
// returns the state before.
template <class F>
BarState update(std::uint64_t* bar, F f) {
  std::uint64_t old = __atomic_load_n(bar, __ATOMIC_ACQUIRE);
  for (;;) {
    BarState s = unpack(old);
    BarState n = s;
    f(n);
    if (n.pending == 0 && n.tx == 0) {
      n.phase ^= 1u;
      n.pending = n.expected;
    }
    if (__atomic_compare_exchange_n(bar, &old, pack(n), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return s;
  }
}

}  // namespace

bool wide_products_in_use() { return wide_products(); }

void widen_halves(const std::uint16_t* in, float* out, int n) { halves_to_floats(in, out, n); }

bool set_wide_products(bool on) {
  const bool wide = on && processor_has_avx2();
  wide_setting().store(wide, std::memory_order_relaxed);
  return wide;
}

void mma_sync(MmaLane& lane) {
  warp_collective(0xffffffffu, reinterpret_cast<std::uintptr_t>(&lane), &mma_compute);
}

void ldmatrix(const void* row, std::uint32_t* regs, int num, bool trans) {
  LdLane x{static_cast<const unsigned char*>(row), regs, num, trans};
  warp_collective(0xffffffffu, reinterpret_cast<std::uintptr_t>(&x), &ldmatrix_compute);
}

void mbarrier_init(std::uint64_t* bar, unsigned count) {
  BarState s{count & kCountMask, count & kCountMask, 0, 0};
  __atomic_store_n(bar, pack(s), __ATOMIC_RELEASE);
}

std::uint64_t mbarrier_arrive(std::uint64_t* bar, unsigned count) {
  return update(bar, [count](BarState& s) { s.pending -= count; }).phase;
}

std::uint64_t mbarrier_arrive_expect_tx(std::uint64_t* bar, unsigned bytes) {
  return update(bar,
                [bytes](BarState& s) {
                  s.tx += bytes;
                  s.pending -= 1;
                })
      .phase;
}

void mbarrier_expect_tx(std::uint64_t* bar, unsigned bytes) {
  update(bar, [bytes](BarState& s) { s.tx += bytes; });
}

void mbarrier_complete_tx(std::uint64_t* bar, unsigned bytes) {
  update(bar, [bytes](BarState& s) { s.tx -= bytes; });
}

bool mbarrier_test_wait_parity(const std::uint64_t* bar, unsigned parity) {
  return unpack(__atomic_load_n(bar, __ATOMIC_ACQUIRE)).phase != (parity & 1u);
}

bool mbarrier_try_wait_parity(const std::uint64_t* bar, unsigned parity) {
  if (mbarrier_test_wait_parity(bar, parity)) return true;
  device_sleep(0);
  return mbarrier_test_wait_parity(bar, parity);
}

void cp_async_mbarrier_arrive(std::uint64_t* bar, bool noinc) {
  async_copy_complete_all();
  // Without .noinc the pending count is raised first, so the arrive itself leaves it unchanged.
  if (!noinc) return;
  mbarrier_arrive(bar, 1);
}

void bulk_copy_g2s(void* dst, const void* src, unsigned bytes, std::uint64_t* bar) {
  std::memcpy(dst, src, bytes);
  mbarrier_complete_tx(bar, bytes);
}

// ---- tensor maps ----

namespace {
constexpr std::uint64_t kMapMagic = 0x74726576696b544dull;  // marks a map this stand-in encoded

bool float_type(int t) {
  return t >= 6 && t <= 12;
}
}  // namespace

unsigned tensor_element_bytes(int dtype) {
  static const unsigned bytes[16] = {1, 2, 4, 4, 8, 8, 2, 4, 8, 2, 4, 4, 4, 8, 16, 16};
  return dtype >= 0 && dtype < 16 ? bytes[dtype] : 0;
}

CUresult tensor_map_encode_tiled(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* address,
                                 const cuuint64_t* dims, const cuuint64_t* strides, const cuuint32_t* box,
                                 const cuuint32_t* es, CUtensorMapInterleave interleave,
                                 CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2,
                                 CUtensorMapFloatOOBfill oob) {
  const int t = static_cast<int>(type);
  if (!map || !address || !dims || !box || !es || (rank > 1 && !strides)) return CUDA_ERROR_INVALID_VALUE;
  if (reinterpret_cast<std::uintptr_t>(map) % 64) return CUDA_ERROR_INVALID_VALUE;
  if (t < 0 || t > 15) return CUDA_ERROR_INVALID_VALUE;
  if (interleave < CU_TENSOR_MAP_INTERLEAVE_NONE || interleave > CU_TENSOR_MAP_INTERLEAVE_32B)
    return CUDA_ERROR_INVALID_VALUE;
  if (swizzle < CU_TENSOR_MAP_SWIZZLE_NONE || swizzle > CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B)
    return CUDA_ERROR_INVALID_VALUE;
  if (l2 < CU_TENSOR_MAP_L2_PROMOTION_NONE || l2 > CU_TENSOR_MAP_L2_PROMOTION_L2_256B)
    return CUDA_ERROR_INVALID_VALUE;
  if (oob < CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE || oob > CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA)
    return CUDA_ERROR_INVALID_VALUE;
  if (rank < 1 || rank > 5) return CUDA_ERROR_INVALID_VALUE;
  const bool interleaved = interleave != CU_TENSOR_MAP_INTERLEAVE_NONE;
  if (interleaved && rank < 3) return CUDA_ERROR_INVALID_VALUE;
  const bool u6_16 = type == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B;
  const bool u4_16 = type == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B;
  const bool u4_8 = type == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B;
  const bool packed = u6_16 || u4_16 || u4_8;
  const bool align32 = interleave == CU_TENSOR_MAP_INTERLEAVE_32B || u6_16 || u4_16;
  if (reinterpret_cast<std::uintptr_t>(address) % (align32 ? 32 : 16)) return CUDA_ERROR_INVALID_VALUE;
  for (cuuint32_t i = 0; i < rank; ++i)
    if (dims[i] == 0 || dims[i] > (1ull << 32)) return CUDA_ERROR_INVALID_VALUE;
  if ((u6_16 || u4_16) && dims[0] % 128) return CUDA_ERROR_INVALID_VALUE;
  if (u4_8 && dims[0] % 2) return CUDA_ERROR_INVALID_VALUE;
  for (cuuint32_t i = 0; i + 1 < rank; ++i)
    if (strides[i] % (align32 ? 32 : 16) || strides[i] >= (1ull << 40)) return CUDA_ERROR_INVALID_VALUE;
  // Bytes of the inner box row: packed types count 4- or 6-bit values in groups of 16.
  std::uint64_t inner_bytes;
  if (u4_8)
    inner_bytes = box[0] / 2ull;
  else if (u4_16 || u6_16)
    inner_bytes = box[0] / 16ull * 16ull;
  else
    inner_bytes = 1ull * box[0] * tensor_element_bytes(t);
  for (cuuint32_t i = 0; i < rank; ++i)
    if (box[i] == 0 || box[i] > 256) return CUDA_ERROR_INVALID_VALUE;
  if (!interleaved && inner_bytes % 16) return CUDA_ERROR_INVALID_VALUE;
  if ((u6_16 || u4_16) && box[0] != 128) return CUDA_ERROR_INVALID_VALUE;
  if (!interleaved && swizzle != CU_TENSOR_MAP_SWIZZLE_NONE) {
    std::uint64_t span = swizzle == CU_TENSOR_MAP_SWIZZLE_32B   ? 32
                         : swizzle == CU_TENSOR_MAP_SWIZZLE_64B ? 64
                                                                : 128;
    if (inner_bytes > span) return CUDA_ERROR_INVALID_VALUE;
  }
  for (cuuint32_t i = 0; i < rank; ++i)
    if (es[i] == 0 || es[i] > 8) return CUDA_ERROR_INVALID_VALUE;
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B)
    return CUDA_ERROR_INVALID_VALUE;
  if (u6_16 && interleaved) return CUDA_ERROR_INVALID_VALUE;
  if ((u6_16 || u4_16) && swizzle != CU_TENSOR_MAP_SWIZZLE_NONE && swizzle != CU_TENSOR_MAP_SWIZZLE_128B &&
      swizzle != CU_TENSOR_MAP_SWIZZLE_128B_ATOM_32B &&
      !(u6_16 && swizzle == CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B))
    return CUDA_ERROR_INVALID_VALUE;
  if (oob == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA && (!float_type(t) || packed))
    return CUDA_ERROR_INVALID_VALUE;

  std::memset(map, 0, sizeof *map);
  unsigned long long* q = map->opaque;
  q[0] = kMapMagic;
  q[1] = reinterpret_cast<std::uintptr_t>(address);
  q[2] = static_cast<std::uint64_t>(t) | static_cast<std::uint64_t>(rank) << 8 |
         static_cast<std::uint64_t>(interleave) << 16 | static_cast<std::uint64_t>(swizzle) << 24 |
         static_cast<std::uint64_t>(l2) << 32 | static_cast<std::uint64_t>(oob) << 40;
  for (cuuint32_t i = 0; i < rank; ++i) {
    q[3 + i] = dims[i] - 1;  // 32 bits; the largest dimension is 2^32
    q[3 + i] |= static_cast<std::uint64_t>(box[i] - 1) << 32 | static_cast<std::uint64_t>(es[i] - 1) << 40;
    if (i > 0) q[8 + i] = strides[i - 1];
  }
  return CUDA_SUCCESS;
}

bool decode_tensor_map(const CUtensorMap* map, TensorMapFields* f) {
  const unsigned long long* q = map->opaque;
  if (q[0] != kMapMagic) return false;
  f->address = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(q[1]));
  f->dtype = static_cast<int>(q[2] & 0xff);
  f->rank = static_cast<int>((q[2] >> 8) & 0xff);
  f->interleave = static_cast<int>((q[2] >> 16) & 0xff);
  f->swizzle = static_cast<int>((q[2] >> 24) & 0xff);
  f->l2 = static_cast<int>((q[2] >> 32) & 0xff);
  f->oob_fill = static_cast<int>((q[2] >> 40) & 0xff);
  f->strides[0] = tensor_element_bytes(f->dtype);
  for (int i = 0; i < f->rank; ++i) {
    f->dims[i] = (q[3 + i] & 0xffffffffull) + 1;
    f->box[i] = static_cast<std::uint32_t>((q[3 + i] >> 32) & 0xff) + 1;
    f->element_strides[i] = static_cast<std::uint32_t>((q[3 + i] >> 40) & 0xf) + 1;
    if (i > 0) f->strides[i] = q[8 + i];
  }
  return true;
}

namespace {

// The swizzled placement of shared-memory byte address `a`: 16-byte chunk bits [6:4] XORed
// with bits [9:7] (128B), [5:4] with [8:7] (64B) or [4] with [7] (32B).
std::uintptr_t swizzle_address(std::uintptr_t a, int swizzle) {
  std::uintptr_t m = swizzle == CU_TENSOR_MAP_SWIZZLE_32B    ? 1
                     : swizzle == CU_TENSOR_MAP_SWIZZLE_64B  ? 3
                     : swizzle == CU_TENSOR_MAP_SWIZZLE_128B ? 7
                                                             : 0;
  return a ^ (((a >> 7) & m) << 4);
}

void fill_oob(unsigned char* p, unsigned eb, int dtype, int oob) {
  std::memset(p, 0, eb);
  if (oob != CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA) return;
  if (eb == 2) {
    std::uint16_t v = 0x7fff;
    std::memcpy(p, &v, 2);
  } else if (eb == 4) {
    std::uint32_t v = 0x7fffffffu;
    std::memcpy(p, &v, 4);
  } else if (eb == 8 && dtype == CU_TENSOR_MAP_DATA_TYPE_FLOAT64) {
    std::uint64_t v = 0x7fffffffffffffffull;
    std::memcpy(p, &v, 8);
  }
}

// Walks the box at `coords` in shared-memory order (dense, dim 0 fastest, swizzled): calls
// `f(smem element, global element or null when outside the tensor)`. Returns the box's bytes.
template <class F>
std::uint64_t walk_box(const TensorMapFields& f, const int* coords, const void* smem, F&& fn) {
  const unsigned eb = tensor_element_bytes(f.dtype);
  std::uint64_t n[5] = {1, 1, 1, 1, 1};
  for (int i = 0; i < f.rank; ++i)
    n[i] = i == 0 && f.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE
               ? f.box[0]
               : (f.box[i] + f.element_strides[i] - 1) / f.element_strides[i];
  std::uint64_t total = n[0] * n[1] * n[2] * n[3] * n[4];
  auto base = reinterpret_cast<std::uintptr_t>(smem);
  for (std::uint64_t lin = 0; lin < total; ++lin) {
    std::uint64_t k[5], r = lin;
    for (int i = 0; i < 5; ++i) {
      k[i] = r % n[i];
      r /= n[i];
    }
    bool oob = false;
    const unsigned char* g = f.address;
    for (int i = 0; i < f.rank; ++i) {
      std::int64_t c = coords[i] + static_cast<std::int64_t>(k[i]) * (i == 0 ? 1 : f.element_strides[i]);
      if (c < 0 || static_cast<std::uint64_t>(c) >= f.dims[i])
        oob = true;
      else
        g += static_cast<std::uint64_t>(c) * f.strides[i];
    }
    fn(reinterpret_cast<unsigned char*>(swizzle_address(base + lin * eb, f.swizzle)),
       oob ? nullptr : const_cast<unsigned char*>(g));
  }
  return total * eb;
}

// Adds `add` to the element at `p` atomically.
template <class T, class Sum>
void atomic_update(void* p, const void* add, Sum sum) {
  T v;
  std::memcpy(&v, add, sizeof v);
  T* q = static_cast<T*>(p);
  T old = __atomic_load_n(q, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(q, &old, sum(old, v), false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}

void reduce_add_element(int dtype, void* g, const void* s) {
  switch (dtype) {
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
      atomic_update<std::uint32_t>(g, s, [](std::uint32_t a, std::uint32_t b) { return f32_bits(f32_from(a) + f32_from(b)); });
      break;
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
      atomic_update<std::uint16_t>(g, s, [](std::uint16_t a, std::uint16_t b) {
        return float_to_half(half_to_float(a) + half_to_float(b));
      });
      break;
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
      atomic_update<std::uint16_t>(g, s, [](std::uint16_t a, std::uint16_t b) {
        return float_to_bf16(bf16_to_float(a) + bf16_to_float(b));
      });
      break;
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
      atomic_update<std::uint32_t>(g, s, [](std::uint32_t a, std::uint32_t b) { return a + b; });
      break;
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_UINT64:
      atomic_update<std::uint64_t>(g, s, [](std::uint64_t a, std::uint64_t b) { return a + b; });
      break;
    default:
      device_trap();  // no add-reduction of this type
  }
}

}  // namespace

namespace {

// A load without interleave, as walk_box places it, a row of dimension 0 at a time: the elements
// that start in one 16-byte chunk of shared memory keep their order under the swizzle (it moves
// whole chunks), and those of them inside the tensor are neighbours in global memory too, so
// each such run is one copy, and each run outside one fill.
std::uint64_t load_rows(const TensorMapFields& f, const int* coords, void* smem) {
  const unsigned eb = tensor_element_bytes(f.dtype);
  std::uint64_t n[5] = {1, 1, 1, 1, 1};
  for (int i = 0; i < f.rank; ++i) n[i] = i == 0 ? f.box[0] : (f.box[i] + f.element_strides[i] - 1) / f.element_strides[i];
  const std::uint64_t rows = n[1] * n[2] * n[3] * n[4];
  // The elements of a row inside the tensor along dimension 0: [lo, hi).
  const std::int64_t c0 = coords[0];
  const std::int64_t lo = std::min<std::int64_t>(std::max<std::int64_t>(-c0, 0), static_cast<std::int64_t>(n[0]));
  const std::int64_t hi = std::max<std::int64_t>(
      lo, std::min<std::int64_t>(static_cast<std::int64_t>(n[0]), static_cast<std::int64_t>(f.dims[0]) - c0));
  const auto base = reinterpret_cast<std::uintptr_t>(smem);
  std::uint64_t k[5] = {0, 0, 0, 0, 0};
  for (std::uint64_t row = 0; row < rows; ++row) {
    bool oob = false;
    const unsigned char* g = f.address;
    for (int i = 1; i < f.rank; ++i) {
      const std::int64_t c = coords[i] + static_cast<std::int64_t>(k[i]) * f.element_strides[i];
      if (c < 0 || static_cast<std::uint64_t>(c) >= f.dims[i])
        oob = true;
      else
        g += static_cast<std::uint64_t>(c) * f.strides[i];
    }
    const std::uintptr_t start = base + row * n[0] * eb;
    for (std::int64_t e = 0; e < static_cast<std::int64_t>(n[0]);) {
      const std::uintptr_t a = start + static_cast<std::uint64_t>(e) * eb;
      // The elements starting in a's chunk, cut where the row enters or leaves the tensor.
      std::int64_t end = e + static_cast<std::int64_t>(((a | 15) + 1 - a + eb - 1) / eb);
      const bool inside = !oob && e >= lo && e < hi;
      end = std::min<std::int64_t>(end, static_cast<std::int64_t>(n[0]));
      if (e < lo) end = std::min(end, lo);
      if (e >= lo && e < hi) end = std::min(end, hi);
      auto* s = reinterpret_cast<unsigned char*>(swizzle_address(a, f.swizzle));
      if (inside) {
        std::memcpy(s, g + static_cast<std::uint64_t>(c0 + e) * eb, static_cast<size_t>(end - e) * eb);
      } else {
        for (std::int64_t j = e; j < end; ++j) fill_oob(s + static_cast<std::uint64_t>(j - e) * eb, eb, f.dtype, f.oob_fill);
      }
      e = end;
    }
    for (int i = 1; i < 5 && ++k[i] == n[i]; ++i) k[i] = 0;
  }
  return rows * n[0] * eb;
}

}  // namespace

void tensor_load_local(void* dst, const TensorMapFields& f, const int* coords, std::uint64_t* bar) {
  const unsigned eb = tensor_element_bytes(f.dtype);
  std::uint64_t bytes = 0;
  if (f.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE) {
    bytes = load_rows(f, coords, dst);
  } else {
    bytes = walk_box(f, coords, dst, [&](unsigned char* s, const unsigned char* g) {
      if (g)
        std::memcpy(s, g, eb);
      else
        fill_oob(s, eb, f.dtype, f.oob_fill);
    });
  }
  mbarrier_complete_tx(bar, static_cast<unsigned>(bytes));
}

void tensor_store(const CUtensorMap* map, const int* coords, int rank, const void* src, bool add) {
  TensorMapFields f;
  if (!decode_tensor_map(map, &f) || f.rank != rank) device_trap();
  for (int i = 0; i < rank; ++i)
    if (coords[i] < 0) device_trap();
  const unsigned eb = tensor_element_bytes(f.dtype);
  walk_box(f, coords, src, [&](const unsigned char* s, unsigned char* g) {
    if (!g) return;
    if (add)
      reduce_add_element(f.dtype, g, s);
    else
      std::memcpy(g, s, eb);
  });
}

void store_async_remote(void* dst, const void* value, unsigned bytes, std::uint64_t* bar) {
  std::memcpy(dst, value, bytes);
  mbarrier_complete_tx(bar, bytes);
}

void tensor_load(void* dst, const CUtensorMap* map, const int* coords, int rank, std::uint64_t* bar,
                 std::uint16_t cta_mask) {
  TensorMapFields f;
  if (!decode_tensor_map(map, &f) || f.rank != rank) device_trap();
  if (cta_mask == 0) {
    tensor_load_local(dst, f, coords, bar);
    return;
  }
  for (unsigned r = 0; r < 16; ++r)
    if ((cta_mask >> r) & 1u)
      tensor_load_local(map_shared_rank(dst, r), f, coords,
                        static_cast<std::uint64_t*>(map_shared_rank(bar, r)));
}


}  // namespace trevik::hostcuda
