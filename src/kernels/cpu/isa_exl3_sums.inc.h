// The last steps of the EXL3 vector row kernels, in 256-bit form: the 16 row
// sums of one 128-input group, their scaling into the row accumulators and
// the stored rows. Included inside an unnamed namespace by the AVX2 and
// AVX-512 units and by the AVX-512 model unit.

constexpr float out_factor = 0.00676727294921875f;  // 887 / 2^17

// Lane sums of eight accumulators, accumulator k for rows k (lower half) and
// k + 8 (upper half): rows 0..7 in `lo`, rows 8..15 in `hi`. The sums wrap
// as the portable kernel's do.
inline void row_sums(const __m256i* acc, __m256i* lo, __m256i* hi) {
  const __m256i r03 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  const __m256i r47 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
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
