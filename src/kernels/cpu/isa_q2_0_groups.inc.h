// Q2_0 rows against int8 activation blocks in groups of up to 4 activations
// (the AVX2 and AVX-VNNI builds; u8s8_lanes decides which). Included inside
// the build's namespace after isa_rows.inc.h.

// The 64 two-bit codes of a Q2_0 block in value order: values 0..31, 32..63.
inline void q2_0_expand(const std::uint8_t* codes, __m256i* half0, __m256i* half1) {
  const __m128i b = load128(codes);
  const __m128i m = _mm_set1_epi8(3);
  const __m128i c0 = _mm_and_si128(b, m);
  // The 16-bit shifts drag bits of the neighbouring byte into each byte; the mask with 3 drops
  // them.
  const __m128i c1 = _mm_and_si128(_mm_srli_epi16(b, 2), m);
  const __m128i c2 = _mm_and_si128(_mm_srli_epi16(b, 4), m);
  const __m128i c3 = _mm_and_si128(_mm_srli_epi16(b, 6), m);
  // Interleaving bytes and then 16-bit pairs puts the four codes of a byte side by side, lowest
  // bits first: 0xE4 becomes 0, 1, 2, 3. Bytes 0..7 give values 0..31.
  const __m128i x01l = _mm_unpacklo_epi8(c0, c1), x01h = _mm_unpackhi_epi8(c0, c1);
  const __m128i x23l = _mm_unpacklo_epi8(c2, c3), x23h = _mm_unpackhi_epi8(c2, c3);
  *half0 = _mm256_set_m128i(_mm_unpackhi_epi16(x01l, x23l), _mm_unpacklo_epi16(x01l, x23l));
  *half1 = _mm256_set_m128i(_mm_unpackhi_epi16(x01h, x23h), _mm_unpacklo_epi16(x01h, x23h));
}

// A row's result is the sum of w x d x (codes . q) less the sum of w x sum_d. The codes enter
// unsigned, as 0..3, and the sum_d part stays apart in off until the end.
template <int R>
void q2_0_tile(const std::uint8_t* base, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
               float* const* outs, int start, int end) {
  // Formed once per call since it does not depend on the row; nb must be at most 40, that is 2560
  // values.
  float o[R][40];
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < nb; ++b) o[r][b] = acts[r]->sum_d[2 * b] + acts[r]->sum_d[2 * b + 1];
  for (int i = start; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
    __m256 acc[R];
    float off[R];
    for (int r = 0; r < R; ++r) {
      acc[r] = _mm256_setzero_ps();
      off[r] = 0.0f;
    }
    for (int b = 0; b < nb; ++b) {
      // A block is 18 bytes: a half-float scale, then 16 bytes of codes.
      const std::uint8_t* blk = row + 18 * static_cast<std::size_t>(b);
      const float w = f16(blk);
      __m256i c[2];
      q2_0_expand(blk + 2, &c[0], &c[1]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        for (int h = 0; h < 2; ++h) {
          // The codes must be the first, unsigned operand. Each half has its own scale: b = 2, h =
          // 1 reads q from byte 160 and d[5].
          const __m256i p = u8s8_lanes(c[h], load256(acts[r]->q + 64 * b + 32 * h));
          const float s = w * acts[r]->d[2 * b + h];
          acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(s), _mm256_cvtepi32_ps(p), acc[r]);
        }
        off[r] = off[r] + w * o[r][b];
      }
    }
    for (int r = 0; r < R; ++r) outs[r][i] = hsum8(acc[r]) - off[r];
  }
}

inline void q2_0_groups_impl(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                      int n_act, float* const* outs, int start, int end) {
  const auto* base = static_cast<const std::uint8_t*>(weights);
  // Six activations run as a tile of four, then one of two; acts and outs advance together.
  for (int g = 0; g < n_act; g += 4) {
    const int r = n_act - g < 4 ? n_act - g : 4;
    switch (r) {
      case 1: q2_0_tile<1>(base, row_stride, nb, acts + g, outs + g, start, end); break;
      case 2: q2_0_tile<2>(base, row_stride, nb, acts + g, outs + g, start, end); break;
      case 3: q2_0_tile<3>(base, row_stride, nb, acts + g, outs + g, start, end); break;
      default: q2_0_tile<4>(base, row_stride, nb, acts + g, outs + g, start, end); break;
    }
  }
}
