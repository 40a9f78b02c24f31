// MXFP8 rows in the AVX2 build. Prepared activation order: for k = 0..7,
// floats 8k..8k+7 are A0[4k..4k+3], A1[4k..4k+3] and floats 64+8k..71+8k are
// A2 and A3 the same way; floats 128..131 are the four Q8_0 scales d0..d3,
// and floats 132..139 the same as [d0, d2, d0, d2, d1, d3, d1, d3].

inline float e8m0(std::uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return 0x1p-127f;
  const std::uint32_t bits = static_cast<std::uint32_t>(e) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void mxfp8_prepare_impl(int n, const void* src, float* dst) {
  const auto* a = static_cast<const std::uint8_t*>(src);
  for (int g = 0; g < n / 128; ++g, a += 136, dst += 144) {
    for (int pair = 0; pair < 2; ++pair) {
      const std::uint8_t* A = a + 34 * (2 * pair);
      const std::uint8_t* B = A + 34;
      for (int k = 0; k < 8; ++k) {
        for (int i = 0; i < 4; ++i) {
          dst[64 * pair + 8 * k + i] = static_cast<float>(static_cast<std::int8_t>(A[2 + 4 * k + i]));
          dst[64 * pair + 8 * k + 4 + i] = static_cast<float>(static_cast<std::int8_t>(B[2 + 4 * k + i]));
        }
      }
    }
    for (int k = 0; k < 4; ++k) dst[128 + k] = f16(a + 34 * k);
    const float pairs[8] = {dst[128], dst[130], dst[128], dst[130], dst[129], dst[131], dst[129], dst[131]};
    std::memcpy(dst + 132, pairs, sizeof pairs);
  }
}

// 32 FP8 E4M3 bytes -> four vectors of eight floats of value E4M3 x 2^-8:
// bytes 0-7, 8-15, 16-23 and 24-31. A NaN code (0x7F, 0xFF) reads as zero;
// the sign of a zero weight never shows, as the chains start at +0.
inline void fp8x32_to_ps(__m256i x, __m256* f) {
  const __m256i low7 = _mm256_set1_epi8(0x7F);
  x = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(x, low7), low7), x);
  // A byte in the high half of a 16-bit lane, shifted right by one with its
  // sign: the magnitude lands in the half's exponent and mantissa and the
  // sign in bits 15 and 14; bit 14 is cleared.
  const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xBF80));
  const __m256i lo = _mm256_and_si256(_mm256_srai_epi16(_mm256_unpacklo_epi8(_mm256_setzero_si256(), x), 1), keep);
  const __m256i hi = _mm256_and_si256(_mm256_srai_epi16(_mm256_unpackhi_epi8(_mm256_setzero_si256(), x), 1), keep);
  f[0] = _mm256_cvtph_ps(_mm256_castsi256_si128(lo));
  f[1] = _mm256_cvtph_ps(_mm256_castsi256_si128(hi));
  f[2] = _mm256_cvtph_ps(_mm256_extracti128_si256(lo, 1));
  f[3] = _mm256_cvtph_ps(_mm256_extracti128_si256(hi, 1));
}

// The eight weight vectors of half a block (groups A and B of 32 at blk):
// w[k] = [A[4k..4k+3], B[4k..4k+3]] as floats.
inline void mxfp8_half_weights(const std::uint8_t* blk, __m256* w) {
  const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk));
  const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 32));
  __m256 f[4], g[4];
  fp8x32_to_ps(_mm256_unpacklo_epi32(A, B), f);  // k = 0, 1, 4, 5
  fp8x32_to_ps(_mm256_unpackhi_epi32(A, B), g);  // k = 2, 3, 6, 7
  w[0] = f[0];
  w[1] = f[1];
  w[2] = g[0];
  w[3] = g[1];
  w[4] = f[2];
  w[5] = f[3];
  w[6] = g[2];
  w[7] = g[3];
}

// E8M0 scales of two blocks' groups as [s0a, s2a, s0b, s2b, s1a, s3a, s1b, s3b].
inline __m256 e8m0_pairs(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint32_t wa, wb;
  std::memcpy(&wa, a, 4);
  std::memcpy(&wb, b, 4);
  const std::uint64_t w = wa | static_cast<std::uint64_t>(wb) << 32;
  const std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Exponent bytes 0 (2^-127, below the normal floats) and 0xFF (read as
  // zero) are taken one by one.
  if ((((w - ones) & ~w) | ((~w - ones) & w)) & highs) {
    return _mm256_setr_ps(e8m0(a[0]), e8m0(a[2]), e8m0(b[0]), e8m0(b[2]), e8m0(a[1]), e8m0(a[3]), e8m0(b[1]),
                          e8m0(b[3]));
  }
  const __m128i order = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bytes = _mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<long long>(w)), order);
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu8_epi32(bytes), 23));
}

// Two chains c = 0, 1 (row c against activation c) over nb blocks; when
// kSameRow the rows are one and each weight vector serves both. Per chain,
// block and half block one FMA chain over the eight weight vectors, the two
// horizontal adds, then the two scaled group sums added to the result in
// group order; both chains' four group sums of a block are formed at once.
template <bool kSameRow>
void mxfp8_two_chains(const std::uint8_t* row0, const std::uint8_t* row1, const float* act0, const float* act1,
                      int nb, float* res) {
  __m128 v = _mm_setzero_ps();  // lane 0: chain 0, lane 2: chain 1
  const __m256 k256 = _mm256_set1_ps(256.0f);
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w0 = row0 + 132 * static_cast<std::size_t>(b);
    const std::uint8_t* w1 = row1 + 132 * static_cast<std::size_t>(b);
    if constexpr (!kSameRow) {
      prefetch_weights<132>(w0);
      prefetch_weights<132>(w1);
    }
    const float* x0 = act0 + 144 * static_cast<std::size_t>(b);
    const float* x1 = act1 + 144 * static_cast<std::size_t>(b);
    __m256 acc0[2], acc1[2];
#pragma GCC unroll 2
    for (int hh = 0; hh < 2; ++hh) {
      __m256 w[8];
      mxfp8_half_weights(w0 + 4 + 64 * hh, w);
      acc0[hh] = _mm256_fmadd_ps(w[0], _mm256_loadu_ps(x0 + 64 * hh), _mm256_setzero_ps());
      if constexpr (kSameRow) {
        acc1[hh] = _mm256_fmadd_ps(w[0], _mm256_loadu_ps(x1 + 64 * hh), _mm256_setzero_ps());
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) {
          acc0[hh] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(x0 + 64 * hh + 8 * k), acc0[hh]);
          acc1[hh] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(x1 + 64 * hh + 8 * k), acc1[hh]);
        }
      } else {
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) acc0[hh] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(x0 + 64 * hh + 8 * k), acc0[hh]);
        mxfp8_half_weights(w1 + 4 + 64 * hh, w);
        acc1[hh] = _mm256_fmadd_ps(w[0], _mm256_loadu_ps(x1 + 64 * hh), _mm256_setzero_ps());
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) acc1[hh] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(x1 + 64 * hh + 8 * k), acc1[hh]);
      }
    }
    // [S0, S2, S0', S2', S1, S3, S1', S3'] (primes: chain 1)
    const __m256 S = _mm256_hadd_ps(_mm256_hadd_ps(acc0[0], acc0[1]), _mm256_hadd_ps(acc1[0], acc1[1]));
    __m256 d = _mm256_loadu_ps(x0 + 132);
    if constexpr (kSameRow) d = _mm256_blend_ps(d, _mm256_loadu_ps(x1 + 132), 0xCC);
    const __m256 P = _mm256_mul_ps(_mm256_mul_ps(e8m0_pairs(w0, w1), d), _mm256_mul_ps(S, k256));
    const __m128 lo = _mm256_castps256_ps128(P), hi = _mm256_extractf128_ps(P, 1);
    v = _mm_add_ps(v, lo);
    v = _mm_add_ps(v, hi);
    v = _mm_add_ps(v, _mm_movehdup_ps(lo));
    v = _mm_add_ps(v, _mm_movehdup_ps(hi));
  }
  res[0] = _mm_cvtss_f32(v);
  res[1] = _mm_cvtss_f32(_mm_movehl_ps(v, v));
}

struct Mxfp8Block {
  __m256 w[16];
  float scale[4];
};

inline void mxfp8_decode(const std::uint8_t* blk, Mxfp8Block* out) {
  for (int s = 0; s < 4; ++s) out->scale[s] = e8m0(blk[s]);
  mxfp8_half_weights(blk + 4, out->w);
  mxfp8_half_weights(blk + 68, out->w + 8);
}

// One row against K activations, results stored into res[0..K-1]: each
// block decoded once, then per token the steps of mxfp8_two_chains, the
// tokens' chains interleaved.
template <int K>
void mxfp8_row_tile(const std::uint8_t* row, int nb, const float* const* acts, float* res) {
  float r[K];
#pragma GCC unroll 8
  for (int j = 0; j < K; ++j) r[j] = 0.0f;
  Mxfp8Block blk;
  for (int b = 0; b < nb; ++b) {
    mxfp8_decode(row + 132 * static_cast<std::size_t>(b), &blk);
    const std::size_t at = 144 * static_cast<std::size_t>(b);
#pragma GCC unroll 2
    for (int hh = 0; hh < 2; ++hh) {
      __m256 acc[K];
#pragma GCC unroll 8
      for (int j = 0; j < K; ++j) acc[j] = _mm256_setzero_ps();
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k)
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j)
          acc[j] = _mm256_fmadd_ps(blk.w[8 * hh + k], _mm256_loadu_ps(acts[j] + at + 8 * (8 * hh + k)), acc[j]);
#pragma GCC unroll 8
      for (int j = 0; j < K; ++j) {
        __m256 t = _mm256_hadd_ps(acc[j], acc[j]);
        t = _mm256_hadd_ps(t, t);
        const float S0 = _mm256_cvtss_f32(t);
        const float S1 = _mm_cvtss_f32(_mm256_extractf128_ps(t, 1));
        const float* act = acts[j] + at;
        r[j] = r[j] + (blk.scale[2 * hh] * act[128 + 2 * hh]) * (S0 * 256.0f);
        r[j] = r[j] + (blk.scale[2 * hh + 1] * act[128 + 2 * hh + 1]) * (S1 * 256.0f);
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < K; ++j) res[j] = r[j];
}

void mxfp8_rows_impl(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const int nb = n / 128;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  if (n_act == 1) {
    // Rows in pairs; a last odd row runs as both chains.
    for (int i = start; i < end; i += 2) {
      float res[2];
      const bool two = i + 1 < end;
      const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
      mxfp8_two_chains<false>(row, two ? row + row_stride : row, acts[0], acts[0], nb, res);
      outs[0][i] = res[0];
      if (two) outs[0][i + 1] = res[1];
    }
    return;
  }
  if (n_act == 2) {
    for (int i = start; i < end; ++i) {
      float res[2];
      const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
      mxfp8_two_chains<true>(row, row, acts[0], acts[1], nb, res);
      outs[0][i] = res[0];
      outs[1][i] = res[1];
    }
    return;
  }
  float res[8];
  for (int i = start; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
    switch (n_act) {
      case 3: mxfp8_row_tile<3>(row, nb, acts, res); break;
      case 4: mxfp8_row_tile<4>(row, nb, acts, res); break;
      case 5: mxfp8_row_tile<5>(row, nb, acts, res); break;
      case 6: mxfp8_row_tile<6>(row, nb, acts, res); break;
      case 7:
        mxfp8_row_tile<4>(row, nb, acts, res);
        mxfp8_row_tile<3>(row, nb, acts + 4, res + 4);
        break;
      default:
        mxfp8_row_tile<4>(row, nb, acts, res);
        mxfp8_row_tile<4>(row, nb, acts + 4, res + 4);
        break;
    }
    const int na = n_act < 8 ? n_act : 8;
    for (int j = 0; j < na; ++j) outs[j][i] = res[j];
  }
}

// The prepared form of the last activation row this thread took, kept with a
// copy of its bytes. The single-row product is called once per weight row
// with the same activation, and preparing it costs about as much as the row;
// comparing the bytes costs a small part of that.
struct Mxfp8PreparedRow {
  std::vector<std::uint8_t> source;
  std::vector<float> prepared;
};

const float* mxfp8_prepared_row(const std::uint8_t* a, int m) {
  thread_local Mxfp8PreparedRow cache;
  const std::size_t bytes = 136 * static_cast<std::size_t>(m);
  if (cache.source.size() != bytes || std::memcmp(cache.source.data(), a, bytes) != 0) {
    cache.source.assign(a, a + bytes);
    cache.prepared.resize(144 * static_cast<std::size_t>(m));
    mxfp8_prepare_impl(128 * m, a, cache.prepared.data());
  }
  return cache.prepared.data();
}

// Single-row MXFP8 x Q8_0 on the prepared activation row.
void vec_dot_mxfp8(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const int m = n / 128;
  float res[2] = {0.0f, 0.0f};
  if (m > 0) {
    const auto* row = static_cast<const std::uint8_t*>(vx);
    const float* act = mxfp8_prepared_row(static_cast<const std::uint8_t*>(vy), m);
    mxfp8_two_chains<true>(row, row, act, act, m, res);
  }
  *s = res[0];
}
