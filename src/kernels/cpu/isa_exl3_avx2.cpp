// EXL3 rows on AVX2: decode tables, the 24 row kernels, and the AVX2 forms of
// the input preparation and the output transform.
// Compiled with -mavx2 -mfma -mf16c.

#include <immintrin.h>

#include <math.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/cpu/exl3.h"
#include "platform/log.h"

namespace trevik::kernels::cpu {

namespace {

alignas(64) Exl3Avx2Table avx2_tables[17];

void build_all_avx2() {
  for (int k2 = 2; k2 <= 16; ++k2) {
    if (k2 > 8 && k2 % 2 != 0) continue;
    exl3_build_table_avx2(&avx2_tables[k2], k2);
  }
}

}  // namespace

void exl3_build_table_avx2(Exl3Avx2Table* table, int k2) {
  std::memset(static_cast<void*>(table), 0, sizeof(*table));
  Exl3TableRecord records[16];
  std::int32_t w = 0;
  if (!exl3_build_records(k2, records, &w)) {
    platform::log_error("trevik", "exl3 tables: no window fits k2 %d", k2);
    std::abort();
  }
  for (int p = 0; p < 16; ++p) {
    std::memcpy(table->records[p].control, records[p].control, sizeof(records[p].control));
    std::memcpy(table->records[p].shift, records[p].shift, sizeof(records[p].shift));
    std::memcpy(table->records[p].offset, records[p].offset, sizeof(records[p].offset));
    Exl3Avx2Record& rec = table->records[p];
    for (int c = 0; c < 2; ++c)
      for (int n = 0; n < 8; ++n) rec.shift_up[c][n] = 16 - records[p].shift[c][n];
    // Codes 2n and 2n + 1 of a group start at most 8 bits apart, so both lie
    // in the four stream bytes from the first one's first byte f. The
    // second starts in byte f or f + 1 (its lowest control byte is f's or
    // f + 1's); a byte neither code needs stays zero.
    // The paired lane of codes 2n and 2n + 1 of group c of record r.
    auto pair_lane = [&](int r, int c, int n, std::uint8_t* out, std::int32_t* down, std::int32_t* up) {
      const std::uint8_t* x = records[r].control[c] + 4 * (2 * n);
      const std::uint8_t* y = records[r].control[c] + 4 * (2 * n + 1);
      const int sx = records[r].shift[c][2 * n], sy = records[r].shift[c][2 * n + 1];
      const bool next_byte = y[2] != x[2];
      if (next_byte) {
        out[0] = y[0];
        out[1] = y[1];
      } else {
        out[0] = 0x80;
        out[1] = x[0] != 0x80 ? x[0] : y[0];
      }
      out[2] = x[1];
      out[3] = x[2];
      *down = 8 + sx;
      *up = (next_byte ? 8 : 0) + 8 - sy;
    };
    for (int L = 0; L < 8; ++L) {
      const int n = L % 2 + 2 * (L / 4);
      pair_lane(p, L / 2 % 2, n, rec.pair_control + 4 * L, &rec.pair_down[L], &rec.pair_up[L]);
      // Group 4k + h + 2 (L / 2 % 2) is group h of record 2k + L / 2 % 2;
      // with four groups a window both records read the same window.
      if (w == 4)
        pair_lane((p & ~1) + L / 2 % 2, p & 1, n, rec.quad_control + 4 * L, &rec.quad_down[L],
                  &rec.quad_up[L]);
    }
  }
  table->window_size = w;
}

const Exl3Avx2Table* exl3_tables_avx2(int k2) {
  // A function-local static rather than std::call_once: no template
  // instantiation shared with the other builds.
  static const bool built = (build_all_avx2(), true);
  (void)built;
  return &avx2_tables[k2];
}

namespace {

// Pair sums (byte 0 + byte 1, byte 2 + byte 3 of code x 0x83DCD12D) of the 8
// codes of one code group, code n in 32-bit lane n.
inline __m256i decode_group(__m128i window, const std::uint8_t* control, const std::int32_t* shift) {
  __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(window),
                                  _mm256_load_si256(reinterpret_cast<const __m256i*>(control)));
  v = _mm256_srlv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(shift)));
  v = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
  v = _mm256_mullo_epi32(v, _mm256_set1_epi32(static_cast<int>(0x83DCD12Du)));
  return _mm256_maddubs_epi16(v, _mm256_set1_epi8(1));
}

// Full code sums of sixteen 16-bit codes, one per 16-bit lane: the product
// code x 0x83DCD12D as two 16-bit halves, lo = code x 0xD12D and
// hi = high(code x 0xD12D) + code x 0x83DC, then two byte-pair sums, with no
// horizontal add.
inline __m256i code_sums16(__m256i c) {
  const __m256i k_lo = _mm256_set1_epi16(static_cast<short>(0xD12D));
  const __m256i lo = _mm256_mullo_epi16(c, k_lo);
  const __m256i hi = _mm256_add_epi16(_mm256_mulhi_epu16(c, k_lo),
                                      _mm256_mullo_epi16(c, _mm256_set1_epi16(static_cast<short>(0x83DC))));
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(lo, ones), _mm256_maddubs_epi16(hi, ones));
}

// Code sums of two code groups x and y, code n of x in 16-bit lane 2n and of
// y in lane 2n + 1: x shifted down, y shifted up, one word blend.
inline __m256i decode_two_groups(__m128i wx, const std::uint8_t* cx, const std::int32_t* sx, __m128i wy,
                                 const std::uint8_t* cy, const std::int32_t* sy_up) {
  const __m256i x = _mm256_srlv_epi32(
      _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(wx), _mm256_load_si256(reinterpret_cast<const __m256i*>(cx))),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(sx)));
  const __m256i y = _mm256_sllv_epi32(
      _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(wy), _mm256_load_si256(reinterpret_cast<const __m256i*>(cy))),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(sy_up)));
  return code_sums16(_mm256_blend_epi16(x, y, 0xAA));
}

// Code sums of 16 codes in window w, two a lane (a record's paired or quad
// lanes): one byte shuffle gives both codes of each lane.
inline __m256i decode_lanes(__m128i w, const std::uint8_t* control, const std::int32_t* down,
                            const std::int32_t* up) {
  const __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(w),
                                        _mm256_load_si256(reinterpret_cast<const __m256i*>(control)));
  const __m256i x = _mm256_srlv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(down)));
  const __m256i y = _mm256_sllv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(up)));
  return code_sums16(_mm256_blend_epi16(x, y, 0xAA));
}
inline __m256i decode_pairs(__m128i w, const Exl3Avx2Record& r) {
  return decode_lanes(w, r.pair_control, r.pair_down, r.pair_up);
}
inline __m256i decode_quads(__m128i w, const Exl3Avx2Record& r) {
  return decode_lanes(w, r.quad_control, r.quad_down, r.quad_up);
}

#include "kernels/cpu/isa_exl3_shared.inc.h"

// The sums of code groups 4k .. 4k + 3 over the 8 tiles of one input group.
// One token with a window per group meets each group's pair sums with its
// relaid input; otherwise the kernel decodes 16-bit code sums and meets
// each token's input once per 16 of them: at four groups a window the quad
// lanes (groups 4k and 4k + 2, then 4k + 1 and 4k + 3) against the prepared
// input itself, at two the paired records and at one groups 4k and 4k + 2,
// then 4k + 1 and 4k + 3, against the spread input.
template <int T, int W>
struct Avx2Kernel {
  // Where groups share a window, 16 code sums come from one byte shuffle,
  // for any token count; a single token with a window per group meets the
  // pair sums of each group with its relaid input.
  static constexpr bool spreads = T > 1 || W >= 2;
  template <bool Wrap>
  void run(const std::uint8_t* tiles, int tile_bytes, const Exl3Avx2Record& r0, const Exl3Avx2Record& r1,
           const std::int16_t* relaid, const std::int16_t* const* q, __m256i* out) const {
    // Local accumulators and unrolled token loops keep the sums in
    // registers for every token count.
    __m256i acc[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_si256();
    if constexpr (spreads) {
      // Tile i + 1 is decoded before tile i meets the inputs: the decode
      // chain is long, and this keeps two tiles' work in flight.
      auto decode = [&](int i, __m256i* v) {
        __m128i win[4];
        load_windows<W, Wrap>(tiles + i * tile_bytes, r0, r1, tile_bytes, win);
        if constexpr (W == 4) {
          v[0] = decode_quads(win[0], r0);
          v[1] = decode_quads(win[0], r1);
        } else if constexpr (W == 2) {
          v[0] = decode_pairs(win[0], r0);
          v[1] = decode_pairs(win[2], r1);
        } else {
          v[0] = decode_two_groups(win[0], r0.control[0], r0.shift[0], win[2], r1.control[0], r1.shift_up[0]);
          v[1] = decode_two_groups(win[1], r0.control[1], r0.shift[1], win[3], r1.control[1], r1.shift_up[1]);
        }
      };
      __m256i v[2], next[2];
      decode(0, v);
      for (int i = 0; i < 8; ++i) {
        if (i < 7) decode(i + 1, next);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
          const std::int16_t* in = q[t] + 32 * i;
          const __m256i aa = _mm256_load_si256(reinterpret_cast<const __m256i*>(in));
          const __m256i bb = _mm256_load_si256(reinterpret_cast<const __m256i*>(in + 16));
          acc[t] = _mm256_add_epi32(acc[t], _mm256_add_epi32(_mm256_madd_epi16(v[0], aa), _mm256_madd_epi16(v[1], bb)));
        }
        v[0] = next[0];
        v[1] = next[1];
      }
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) out[t] = acc[t];
      return;
    }
    for (int i = 0; i < 8; ++i) {
      __m128i win[4];
      load_windows<W, Wrap>(tiles + i * tile_bytes, r0, r1, tile_bytes, win);
      {
        const __m256i p0 = decode_group(win[0], r0.control[0], r0.shift[0]);
        const __m256i p1 = decode_group(win[1], r0.control[1], r0.shift[1]);
        const __m256i p2 = decode_group(win[2], r1.control[0], r1.shift[0]);
        const __m256i p3 = decode_group(win[3], r1.control[1], r1.shift[1]);
        const auto* in = reinterpret_cast<const __m256i*>(relaid + 64 * i);
        const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(p0, _mm256_load_si256(in)),
                                             _mm256_madd_epi16(p1, _mm256_load_si256(in + 1)));
        const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(p2, _mm256_load_si256(in + 2)),
                                             _mm256_madd_epi16(p3, _mm256_load_si256(in + 3)));
        acc[0] = _mm256_add_epi32(acc[0], _mm256_add_epi32(s01, s23));
      }
    }
    out[0] = acc[0];
  }

  static void rows(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
                   float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid) {
    if constexpr (!spreads) {
      rows_of<T>(exl3_tables_avx2(k2), k2, weights, n_in, inputs, outputs, row_begin, row_end, Avx2Kernel{}, relaid);
    } else {
      // At four groups a window the quad lanes meet the prepared inputs as
      // they stand; otherwise each token's input is spread once per call.
      const std::int16_t* spread[T];
      for (int t = 0; t < T; ++t) {
        if constexpr (W == 4) {
          spread[t] = inputs[t]->q;
        } else {
          std::int16_t* own = exl3_scratch()->spread[t];
          exl3_spread_avx2(*inputs[t], n_in, W >= 2, own);
          spread[t] = own;
        }
      }
      rows_of<T>(exl3_tables_avx2(k2), k2, weights, n_in, inputs, outputs, row_begin, row_end, Avx2Kernel{}, relaid,
                 spread);
    }
  }
};

}  // namespace

void exl3_relay_avx2(const Exl3PreparedInput& in, int n_in, std::int16_t* out) {
  auto* v = reinterpret_cast<__m256i*>(out);
  for (int ct = 0; ct < n_in / 16; ++ct) {
    const __m256i aa = _mm256_load_si256(reinterpret_cast<const __m256i*>(in.q + 32 * ct));
    const __m256i bb = _mm256_load_si256(reinterpret_cast<const __m256i*>(in.q + 32 * ct + 16));
    _mm256_store_si256(v + 4 * ct, _mm256_unpacklo_epi16(aa, aa));
    _mm256_store_si256(v + 4 * ct + 1, _mm256_unpacklo_epi16(bb, bb));
    _mm256_store_si256(v + 4 * ct + 2, _mm256_unpackhi_epi16(aa, aa));
    _mm256_store_si256(v + 4 * ct + 3, _mm256_unpackhi_epi16(bb, bb));
  }
}

void exl3_spread_avx2(const Exl3PreparedInput& in, int n_in, bool paired, std::int16_t* out) {
  const auto* src = reinterpret_cast<const __m256i*>(in.q);
  auto* dst = reinterpret_cast<__m256i*>(out);
  if (paired) {
    for (int i = 0; i < n_in / 8; i += 2) {
      const __m256i aa = _mm256_load_si256(src + i), bb = _mm256_load_si256(src + i + 1);
      _mm256_store_si256(dst + i, _mm256_unpacklo_epi64(aa, bb));
      _mm256_store_si256(dst + i + 1, _mm256_unpackhi_epi64(aa, bb));
    }
    return;
  }
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int i = 0; i < n_in / 8; ++i) _mm256_store_si256(dst + i, _mm256_shuffle_epi8(_mm256_load_si256(src + i), order));
}

void exl3_rows_avx2(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                    float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid) {
  kernel_for<Avx2Kernel>(exl3_tables_avx2(k2)->window_size, tokens)(k2, weights, n_in, inputs, outputs, row_begin,
                                                                     row_end, relaid);
}

// ---------------------------------------------------------------- preparation and output transform

void hadamard128_avx2(float* block) {
  __m256 v[16];
  for (int i = 0; i < 16; ++i) v[i] = _mm256_loadu_ps(block + 8 * i);
  for (int i = 0; i < 16; ++i) {
    __m256 x = v[i];
    __m256 s = _mm256_shuffle_ps(x, x, 0xB1);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xAA);
    s = _mm256_shuffle_ps(x, x, 0x4E);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xCC);
    s = _mm256_permute2f128_ps(x, x, 1);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xF0);
    v[i] = x;
  }
  for (int h = 1; h < 16; h *= 2) {
    for (int i = 0; i < 16; ++i) {
      if ((i & h) != 0) continue;
      const __m256 a = v[i], b = v[i + h];
      v[i] = _mm256_add_ps(a, b);
      v[i + h] = _mm256_sub_ps(a, b);
    }
  }
  const __m256 c = _mm256_set1_ps(1.0f / sqrtf(128.0f));
  for (int i = 0; i < 16; ++i) _mm256_storeu_ps(block + 8 * i, _mm256_mul_ps(v[i], c));
}

void exl3_prepare_groups_avx2(const float* x, const std::uint16_t* input_scales, int g0, int g1,
                              Exl3PreparedInput* slot) {
  alignas(32) float v[128];
  alignas(32) std::int32_t q[128];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int g = g0; g < g1; ++g) {
    for (int i = 0; i < 128; i += 8) {
      const __m256 s = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input_scales + 128 * g + i)));
      _mm256_store_ps(v + i, _mm256_mul_ps(s, _mm256_loadu_ps(x + 128 * g + i)));
    }
    hadamard128_avx2(v);
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < 128; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_load_ps(v + i)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float amax = 0.0f;
    for (float l : lanes) amax = l > amax ? l : amax;
    float scale = 0.0f, inv = 0.0f;
    if (amax >= 0x1p-100f) {
      scale = amax / 32767.0f;
      inv = 32767.0f / amax;
    }
    const __m256 vi = _mm256_set1_ps(inv);
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < 128; i += 8) {
      const __m256i qi = _mm256_cvtps_epi32(_mm256_mul_ps(vi, _mm256_load_ps(v + i)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + i), qi);
      sum = _mm256_add_epi32(sum, qi);
    }
    alignas(32) std::int32_t sl[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sl), sum);
    const std::int32_t isum = sl[0] + sl[1] + sl[2] + sl[3] + sl[4] + sl[5] + sl[6] + sl[7];
    for (int blk = 0; blk < 8; ++blk) {
      // Pack to int16 with saturation, then lay out [A, A, B, B].
      const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 16 * blk));
      const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 16 * blk + 8));
      // packs per 128-bit half: q0..3, q8..11 | q4..7, q12..15
      const __m256i p = _mm256_packs_epi32(lo, hi);
      // 32-bit pairs in p: (q0q1)(q2q3)(q8q9)(q10q11) | (q4q5)(q6q7)(q12q13)(q14q15)
      // A = (q0q1)(q8q9)(q4q5)(q12q13): pairs 0, 2, 4, 6; B: pairs 1, 3, 5, 7.
      const __m256i a = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
      const __m256i b = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
      std::int16_t* dst = slot->q + 256 * g + 32 * blk;
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst), a);
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 16), b);
    }
    slot->scale[g] = scale;
    slot->isum[g] = isum;
  }
}

void exl3_output_transform_avx2(float* row, const std::uint16_t* output_scales, int b, int e) {
  alignas(32) float blk[128];
  for (int r0 = b; r0 < e; r0 += 128) {
    std::memcpy(blk, row + r0, sizeof(blk));
    hadamard128_avx2(blk);
    for (int i = 0; i < 128; i += 8) {
      const __m256 s = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(output_scales + r0 + i)));
      _mm256_storeu_ps(row + r0 + i, _mm256_mul_ps(s, _mm256_load_ps(blk + i)));
    }
  }
}

}  // namespace trevik::kernels::cpu
