// The EXL3 AVX-512 row kernels. Included inside an unnamed namespace after
// `vec512i`, `vec512`, `kernel_tables(k2)` and `kernel_gather(k2)` are
// defined and weight_prefetch.h is included: by the AVX-512 unit, and by a
// model unit that builds the same source over a portable form of the
// 512-bit instructions.

#include "kernels/cpu/isa_exl3_shared.inc.h"

// The windows of one step of a tile in one register, window s at bytes
// 16 s .. 16 s + 15 (see Exl3Avx512GatherStep).
template <int W, bool Wrap>
inline vec512i step_windows(const std::uint8_t* tile, const Exl3Avx512Record& r0, const Exl3Avx512Record& r1,
                            int tile_bytes) {
  __m128i w[4];
  load_windows<W, Wrap>(tile, r0, r1, tile_bytes, w);
  vec512i v = _mm512_castsi128_si512(w[0]);
  if constexpr (W == 2) {
    v = _mm512_inserti32x4(v, w[2], 1);
  } else if constexpr (W == 1) {
    v = _mm512_inserti32x4(v, w[1], 1);
    v = _mm512_inserti32x4(v, w[2], 2);
    v = _mm512_inserti32x4(v, w[3], 3);
  }
  return v;
}

// Byte sums of the 32 codes of one step, one per 16-bit lane, lane m the
// code that meets value m of the tile's prepared input block. The codes are
// gathered in big-endian 64-bit lanes and cut out with one multishift; the
// product code x 0x83DCD12D is formed as two 16-bit halves, lo = code x
// 0xD12D and hi = high(code x 0xD12D) + code x 0x83DC, and its four bytes
// are summed in two byte-pair adds.
inline vec512i step_sums(vec512i windows, vec512i gather, vec512i cut) {
  const vec512i c = _mm512_multishift_epi64_epi8(cut, _mm512_permutexvar_epi8(gather, windows));
  const vec512i k_lo = _mm512_set1_epi16(static_cast<short>(0xD12D));
  const vec512i lo = _mm512_mullo_epi16(c, k_lo);
  const vec512i hi = _mm512_add_epi16(_mm512_mulhi_epu16(c, k_lo),
                                      _mm512_mullo_epi16(c, _mm512_set1_epi16(static_cast<short>(0x83DC))));
  const vec512i ones = _mm512_set1_epi8(1);
  return _mm512_add_epi16(_mm512_maddubs_epi16(lo, ones), _mm512_maddubs_epi16(hi, ones));
}

// The 16 row sums of one token and group, rows 0..15 in order, from the
// accumulators of the 8 steps: step k's lanes 0..3 and 8..11 hold parts of
// row k, lanes 4..7 and 12..15 parts of row k + 8. The lane sums wrap as
// the portable kernel's do.
inline vec512i lane_pairs512(vec512i a, vec512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
}
inline vec512i lane_quads512(vec512i ab, vec512i cd) {
  return _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
}
inline vec512i row_sums512(const vec512i* acc) {
  // Per 128-bit lane: the lane's parts of rows k .. k + 3 (or of k + 8 ..).
  const vec512i r03 = lane_quads512(lane_pairs512(acc[0], acc[1]), lane_pairs512(acc[2], acc[3]));
  const vec512i r47 = lane_quads512(lane_pairs512(acc[4], acc[5]), lane_pairs512(acc[6], acc[7]));
  // Lanes 0 and 1 after adding lanes 2 and 3: rows 0..3 and 8..11 (4..7
  // and 12..15).
  const vec512i x = _mm512_add_epi32(r03, _mm512_shuffle_i64x2(r03, r03, 0x4E));
  const vec512i y = _mm512_add_epi32(r47, _mm512_shuffle_i64x2(r47, r47, 0x4E));
  const vec512i z = _mm512_shuffle_i64x2(x, y, 0x44);  // rows 0..3, 8..11, 4..7, 12..15
  return _mm512_shuffle_i64x2(z, z, 0xD8);
}

// Raw rows [row_begin, row_end) of T tokens at W groups a window. Per row
// block and 128-input group, step k meets the byte sums of codes 32k ..
// 32k + 31 of each of the 8 tiles with each token's input block of the tile
// in one 16-bit dot-accumulate: 32-bit lanes 0..3 and 8..11 gather row k,
// lanes 4..7 and 12..15 row k + 8. Then per token the 16 row sums N, the
// group step F = fma(float(N - 510 isum), scale, F) and, after the last
// group, the rows fma(F, 887 / 2^17, bias): the float steps of every level.
template <int T, int W>
struct Avx512Kernel {
  template <bool Wrap>
  static void step(const std::uint8_t* tiles, int tile_bytes, const Exl3Avx512Record& r0,
                   const Exl3Avx512Record& r1, const Exl3Avx512GatherStep& gs, const std::int16_t* const* q,
                   vec512i* out) {
    const vec512i gather = _mm512_load_si512(gs.gather);
    const vec512i cut = _mm512_load_si512(gs.cut);
    // Local accumulators and unrolled token loops keep the sums in
    // registers for every token count.
    vec512i acc[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const vec512i s = step_sums(step_windows<W, Wrap>(tiles + i * tile_bytes, r0, r1, tile_bytes), gather, cut);
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) acc[t] = _mm512_dpwssd_epi32(acc[t], s, _mm512_load_si512(q[t] + 32 * i));
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) out[t] = acc[t];
  }

  static void rows(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
                   float* const* outputs, int row_begin, int row_end, const std::int16_t* /*relaid*/) {
    const Exl3Avx512Table* tab = kernel_tables(k2);
    const Exl3Avx512Gather* gat = kernel_gather(k2);
    const int tile_bytes = 16 * k2;
    const auto* base = static_cast<const std::uint8_t*>(weights);
    const int groups = n_in / 128;
    const bool wrap = tab->records[0].offset[0] < 0;
    for (int rb = row_begin / 16; rb < row_end / 16; ++rb) {
      const std::uint8_t* block = base + static_cast<std::size_t>(rb) * n_in * k2;
      vec512 F[T];
      for (int t = 0; t < T; ++t) F[t] = _mm512_setzero_ps();
      for (int g = 0; g < groups; ++g) {
        const std::uint8_t* tiles = block + static_cast<std::size_t>(8 * g) * tile_bytes;
        // The lines weight_prefetch_bytes on from this group's 8 tiles (an
        // address only: past the matrix nothing is read that matters).
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(tiles) + weight_prefetch_bytes;
        for (int o = 0; o < 8 * tile_bytes; o += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + o), _MM_HINT_T0);
        const std::int16_t* q[T];
        for (int t = 0; t < T; ++t) q[t] = inputs[t]->q + 256 * g;
        vec512i acc[8][T];
        if (wrap) {
          step<true>(tiles, tile_bytes, tab->records[0], tab->records[1], gat->steps[0], q, acc[0]);
        } else {
          step<false>(tiles, tile_bytes, tab->records[0], tab->records[1], gat->steps[0], q, acc[0]);
        }
        for (int k = 1; k < 8; ++k)
          step<false>(tiles, tile_bytes, tab->records[2 * k], tab->records[2 * k + 1], gat->steps[k], q, acc[k]);
        for (int t = 0; t < T; ++t) {
          const vec512i a[8] = {acc[0][t], acc[1][t], acc[2][t], acc[3][t],
                                acc[4][t], acc[5][t], acc[6][t], acc[7][t]};
          const vec512i n = row_sums512(a);
          const vec512i off =
              _mm512_set1_epi32(static_cast<int>(510u * static_cast<std::uint32_t>(inputs[t]->isum[g])));
          F[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(n, off)), _mm512_set1_ps(inputs[t]->scale[g]),
                                 F[t]);
        }
      }
      for (int t = 0; t < T; ++t)
        _mm512_storeu_ps(outputs[t] + 16 * rb,
                         _mm512_fmadd_ps(F[t], _mm512_set1_ps(out_factor), _mm512_set1_ps(inputs[t]->bias)));
    }
  }
};

void rows_by_window(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                    float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid = nullptr) {
  kernel_for<Avx512Kernel>(kernel_tables(k2)->window_size, tokens)(k2, weights, n_in, inputs, outputs, row_begin,
                                                                    row_end, relaid);
}
