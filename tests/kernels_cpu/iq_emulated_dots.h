// The AVX-VNNI dot steps written out in AVX2, for the test builds of the
// VNNI forms. Included inside the test build's anonymous namespace.

// Each 32-bit lane adds its two 16-bit products, without saturation.
inline __m256i emulated_dpwssd(__m256i acc, __m256i a, __m256i b) {
  return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}
// Each 32-bit lane adds the four products of unsigned bytes of u with the
// signed bytes of s.
inline __m256i emulated_dpbusd(__m256i acc, __m256i u, __m256i s) {
  const __m256i lo8 = _mm256_set1_epi16(0x00FF);
  const __m256i ue = _mm256_and_si256(u, lo8), uo = _mm256_srli_epi16(u, 8);
  const __m256i se = _mm256_srai_epi16(_mm256_slli_epi16(s, 8), 8), so = _mm256_srai_epi16(s, 8);
  return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(ue, se), _mm256_madd_epi16(uo, so)));
}
