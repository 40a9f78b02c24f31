// MXFP8 rows in the AVX2 build. Prepared activation order: for k = 0..7,
// floats 8k..8k+7 are A0[4k..4k+3], A1[4k..4k+3] and floats 64+8k..71+8k are
// A2 and A3 the same way; floats 128..131 are the four Q8_0 scales.

// 16 FP8 E4M3 bytes -> 16 floats of value E4M3 x 2^-8 (0x7F and 0xFF read as zero).
inline void fp8x16_to_ps(__m128i bytes, __m256* f0, __m256* f1) {
  // 0x7F and 0xFF lose their magnitude bits (a signed zero).
  const __m128i low7 = _mm_set1_epi8(0x7F);
  const __m128i nan = _mm_cmpeq_epi8(_mm_and_si128(bytes, low7), low7);
  const __m128i x = _mm_andnot_si128(_mm_and_si128(nan, low7), bytes);
  // Sign-extended and shifted by 7, the magnitude lands in the half's
  // exponent and mantissa and the sign in bits 14 and 15; bit 14 is cleared.
  const __m256i h = _mm256_and_si256(_mm256_slli_epi16(_mm256_cvtepi8_epi16(x), 7),
                                     _mm256_set1_epi16(static_cast<short>(0xBF80)));
  *f0 = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
  *f1 = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
}

inline float e8m0(std::uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return 0x1p-127f;
  const std::uint32_t bits = static_cast<std::uint32_t>(e) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct Mxfp8Block {
  __m256 w[16];
  float scale[4];
};

inline void mxfp8_decode(const std::uint8_t* blk, Mxfp8Block* out) {
  for (int s = 0; s < 4; ++s) out->scale[s] = e8m0(blk[s]);
  for (int hh = 0; hh < 2; ++hh) {
    const std::uint8_t* A = blk + 4 + 32 * (2 * hh);
    const std::uint8_t* B = A + 32;
    for (int q = 0; q < 2; ++q) {
      const __m128i a = load128(A + 16 * q), b = load128(B + 16 * q);
      fp8x16_to_ps(_mm_unpacklo_epi32(a, b), &out->w[8 * hh + 4 * q], &out->w[8 * hh + 4 * q + 1]);
      fp8x16_to_ps(_mm_unpackhi_epi32(a, b), &out->w[8 * hh + 4 * q + 2], &out->w[8 * hh + 4 * q + 3]);
    }
  }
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
  }
}

// Rows of one block against one prepared group, decoding as it goes, results
// added into result[0..R-1]. Per row and half block (two groups of 32), one
// FMA chain over the eight weight vectors, the two horizontal adds, then the
// two scaled sums added to the row's result in group order. The rows' chains
// are interleaved step by step so that their latencies overlap.
template <int R>
__attribute__((always_inline)) inline void mxfp8_blocks_dot(const std::uint8_t* const* blk, const float* act,
                                                            float* result) {
  __m256 acc[R][2];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
#pragma GCC unroll 2
    for (int hh = 0; hh < 2; ++hh) {
      const float* x = act + 8 * (8 * hh + 4 * q);
      const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8), x2 = _mm256_loadu_ps(x + 16),
                   x3 = _mm256_loadu_ps(x + 24);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const std::uint8_t* A = blk[r] + 4 + 64 * hh;
        const __m128i a = load128(A + 16 * q), b = load128(A + 32 + 16 * q);
        __m256 w0, w1, w2, w3;
        fp8x16_to_ps(_mm_unpacklo_epi32(a, b), &w0, &w1);
        fp8x16_to_ps(_mm_unpackhi_epi32(a, b), &w2, &w3);
        acc[r][hh] = _mm256_fmadd_ps(w0, x0, acc[r][hh]);
        acc[r][hh] = _mm256_fmadd_ps(w1, x1, acc[r][hh]);
        acc[r][hh] = _mm256_fmadd_ps(w2, x2, acc[r][hh]);
        acc[r][hh] = _mm256_fmadd_ps(w3, x3, acc[r][hh]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float v = result[r];
#pragma GCC unroll 2
    for (int hh = 0; hh < 2; ++hh) {
      __m256 t = _mm256_hadd_ps(acc[r][hh], acc[r][hh]);
      t = _mm256_hadd_ps(t, t);
      const float S0 = _mm256_cvtss_f32(t);
      const float S1 = _mm_cvtss_f32(_mm256_extractf128_ps(t, 1));
      v = v + (e8m0(blk[r][2 * hh]) * act[128 + 2 * hh]) * (S0 * 256.0f);
      v = v + (e8m0(blk[r][2 * hh + 1]) * act[128 + 2 * hh + 1]) * (S1 * 256.0f);
    }
    result[r] = v;
  }
}

// One or two rows against one activation, results added into res[0..1].
void mxfp8_pair(const std::uint8_t* row0, const std::uint8_t* row1, int nb, const float* act, float* res) {
  float r[2] = {res[0], res[1]};
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* blk[2] = {row0 + 132 * static_cast<std::size_t>(b),
                                  row1 != nullptr ? row1 + 132 * static_cast<std::size_t>(b) : nullptr};
    const float* ab = act + 144 * static_cast<std::size_t>(b);
    if (row1 != nullptr) mxfp8_blocks_dot<2>(blk, ab, r);
    else mxfp8_blocks_dot<1>(blk, ab, r);
  }
  res[0] = r[0];
  res[1] = r[1];
}

// One row against K activations, results stored into res[0..K-1]: each
// block decoded once, then per token the steps of mxfp8_blocks_dot, the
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
    for (int i = start; i < end; i += 2) {
      float res[2] = {0.0f, 0.0f};
      const bool two = i + 1 < end;
      mxfp8_pair(base + static_cast<std::uint64_t>(i) * row_stride,
                 two ? base + static_cast<std::uint64_t>(i + 1) * row_stride : nullptr, nb, acts[0], res);
      outs[0][i] = res[0];
      if (two) outs[0][i + 1] = res[1];
    }
    return;
  }
  float res[8];
  for (int i = start; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
    switch (n_act) {
      case 2: mxfp8_row_tile<2>(row, nb, acts, res); break;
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
  if (m > 0)
    mxfp8_pair(static_cast<const std::uint8_t*>(vx), nullptr, m,
               mxfp8_prepared_row(static_cast<const std::uint8_t*>(vy), m), res);
  *s = res[0];
}
