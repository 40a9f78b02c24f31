// The steps the EXL3 vector row kernels share: the windows of a tile's code
// groups, and in 256-bit form the 16 row sums of one 128-input group, their
// scaling into the row accumulators and the stored rows, around the
// instruction set's own sums of one record pair (`Pair`). Included inside an
// unnamed namespace by the AVX2 and AVX-512 units and by the AVX-512 model
// unit.

constexpr float out_factor = 0.00676727294921875f;  // 887 / 2^17

// Lane sums of eight accumulators, accumulator k for rows k (lower half) and
// k + 8 (upper half): rows 0..7 in `lo`, rows 8..15 in `hi`. The sums wrap
// as the portable kernel's do. Unpacks and adds rather than phaddd, which
// is several times slower on some processors (Zen3).
inline __m256i lane_pairs(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}
inline __m256i lane_quads(__m256i ab, __m256i cd) {
  return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}
inline void row_sums(const __m256i* acc, __m256i* lo, __m256i* hi) {
  const __m256i r03 = lane_quads(lane_pairs(acc[0], acc[1]), lane_pairs(acc[2], acc[3]));
  const __m256i r47 = lane_quads(lane_pairs(acc[4], acc[5]), lane_pairs(acc[6], acc[7]));
  *lo = _mm256_permute2x128_si256(r03, r47, 0x20);
  *hi = _mm256_permute2x128_si256(r03, r47, 0x31);
}

// F = fma(float(N - 510 isum), scale, F) for the 16 rows of one token.
inline void scale_in(__m256i lo, __m256i hi, const Exl3PreparedInput* in, int g, __m256* F) {
  const __m256i off = _mm256_set1_epi32(static_cast<int>(510u * static_cast<std::uint32_t>(in->isum[g])));
  const __m256 sc = _mm256_set1_ps(in->scale[g]);
  F[0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(lo, off)), sc, F[0]);
  F[1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(hi, off)), sc, F[1]);
}

// Rows fma(F, out_factor, bias) of one token.
inline void store_rows(const __m256* F, const Exl3PreparedInput* in, float* out) {
  const __m256 bias = _mm256_set1_ps(in->bias);
  const __m256 of = _mm256_set1_ps(out_factor);
  _mm256_storeu_ps(out, _mm256_fmadd_ps(F[0], of, bias));
  _mm256_storeu_ps(out + 8, _mm256_fmadd_ps(F[1], of, bias));
}

// The 16-byte window at `offset` of a tile; a negative offset (only code
// group 0 has one) wraps: the tile's last 4 bytes, then its first 12.
template <bool Wrap>
inline __m128i load_window(const std::uint8_t* tile, int offset, int tile_bytes) {
  if constexpr (Wrap) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + tile_bytes - 16));
    return _mm_alignr_epi8(first, last, 12);
  } else {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + offset));
  }
}

// The windows of code groups 4k .. 4k + 3 of one tile (records 2k and
// 2k + 1), one per W groups.
template <int W, bool Wrap, class Record>
inline void load_windows(const std::uint8_t* tile, const Record& r0, const Record& r1, int tile_bytes, __m128i* w) {
  w[0] = load_window<Wrap>(tile, r0.offset[0], tile_bytes);
  if constexpr (W == 4) {
    w[1] = w[2] = w[3] = w[0];
  } else if constexpr (W == 2) {
    w[1] = w[0];
    w[2] = load_window<false>(tile, r1.offset[0], tile_bytes);
    w[3] = w[2];
  } else {
    w[1] = load_window<false>(tile, r0.offset[1], tile_bytes);
    w[2] = load_window<false>(tile, r1.offset[0], tile_bytes);
    w[3] = load_window<false>(tile, r1.offset[1], tile_bytes);
  }
}

// Raw rows [row_begin, row_end) of T tokens. pair.template run<Wrap>(tiles,
// tile_bytes, r0, r1, relaid, q, sums) leaves in sums[t] token t's sums of the
// code groups of records r0 and r1 over the 8 tiles of one input group
// (rows k in the lower half, k + 8 in the upper); one token reads the relaid
// input (relaid_in, or one laid out here when that is null), more tokens
// their prepared inputs, or with `spread` token t's input values at
// spread[t] in the same 256-value group steps.
template <int T, class Table, class Pair>
void rows_of(const Table* tab, int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
             float* const* outputs, int row_begin, int row_end, const Pair& pair, const std::int16_t* relaid_in,
             const std::int16_t* const* spread = nullptr) {
  const int tile_bytes = 16 * k2;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  const int groups = n_in / 128;
  const std::int16_t* relaid = nullptr;
  if constexpr (T == 1) {
    if (spread != nullptr) {
      // the spread input serves instead
    } else if (relaid_in != nullptr) {
      relaid = relaid_in;
    } else {
      std::int16_t* own = exl3_scratch()->relaid;
      exl3_relay_avx2(*inputs[0], n_in, own);
      relaid = own;
    }
  }
  for (int rb = row_begin / 16; rb < row_end / 16; ++rb) {
    const std::uint8_t* block = base + static_cast<std::size_t>(rb) * n_in * k2;
    __m256 F[T][2];
    for (int t = 0; t < T; ++t) F[t][0] = F[t][1] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* tiles = block + static_cast<std::size_t>(8 * g) * tile_bytes;
      const std::int16_t* rl = T == 1 && relaid != nullptr ? relaid + 512 * g : nullptr;
      const std::int16_t* q[T];
      for (int t = 0; t < T; ++t) q[t] = (spread != nullptr ? spread[t] : inputs[t]->q) + 256 * g;
      __m256i sums[8][T];
      if (tab->records[0].offset[0] < 0) {
        pair.template run<true>(tiles, tile_bytes, tab->records[0], tab->records[1], rl, q, sums[0]);
      } else {
        pair.template run<false>(tiles, tile_bytes, tab->records[0], tab->records[1], rl, q, sums[0]);
      }
      for (int k = 1; k < 8; ++k)
        pair.template run<false>(tiles, tile_bytes, tab->records[2 * k], tab->records[2 * k + 1], rl, q, sums[k]);
      for (int t = 0; t < T; ++t) {
        const __m256i acc[8] = {sums[0][t], sums[1][t], sums[2][t], sums[3][t],
                                sums[4][t], sums[5][t], sums[6][t], sums[7][t]};
        __m256i lo, hi;
        row_sums(acc, &lo, &hi);
        scale_in(lo, hi, inputs[t], g, F[t]);
      }
    }
    for (int t = 0; t < T; ++t) store_rows(F[t], inputs[t], outputs[t] + 16 * rb);
  }
}

using KernelFn = void (*)(int, const void*, int, const Exl3PreparedInput* const*, float* const*, int, int,
                          const std::int16_t*);

// The kernel of `tokens` tokens at window size W; `Kernel<T, W>` is the
// instruction set's kernel template.
template <template <int, int> class Kernel>
KernelFn kernel_for(int W, int tokens) {
  static constexpr KernelFn by_tokens[3][8] = {
      {Kernel<1, 1>::rows, Kernel<2, 1>::rows, Kernel<3, 1>::rows, Kernel<4, 1>::rows, Kernel<5, 1>::rows,
       Kernel<6, 1>::rows, Kernel<7, 1>::rows, Kernel<8, 1>::rows},
      {Kernel<1, 2>::rows, Kernel<2, 2>::rows, Kernel<3, 2>::rows, Kernel<4, 2>::rows, Kernel<5, 2>::rows,
       Kernel<6, 2>::rows, Kernel<7, 2>::rows, Kernel<8, 2>::rows},
      {Kernel<1, 4>::rows, Kernel<2, 4>::rows, Kernel<3, 4>::rows, Kernel<4, 4>::rows, Kernel<5, 4>::rows,
       Kernel<6, 4>::rows, Kernel<7, 4>::rows, Kernel<8, 4>::rows}};
  return by_tokens[W == 4 ? 2 : W - 1][tokens - 1];
}
