// Row kernels and single-row dot products written with 256-bit integer and
// float vectors. This file is included, inside its own namespace, by each
// instruction-set translation unit (the AVX2 build and the AVX-512 build), so
// that code compiled for different levels never merges. The including unit
// provides u8s8_lanes(u, v): eight 32-bit lanes, lane l = the sum of u[i] x v[i]
// over bytes i = 4l..4l+3 (u unsigned, v signed, |v| <= 127).
//
// Before including: <immintrin.h>, <cstdint>, <cstring>, scalar_numbers.h and
// weight_prefetch.h.

// ---------------------------------------------------------------- helpers

inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline std::uint16_t ld16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t ld32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float ldf(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float f16(const std::uint8_t* p) { return _cvtsh_ss(ld16(p)); }

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline float hsum8(__m256 a) {
  const __m128 r = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 s = _mm_add_ps(r, _mm_movehl_ps(r, r));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// hsum8(a) in lane 0 and hsum8(b) in lane 4, the same additions side by side.
inline __m256 hsum8_x2(__m256 a, __m256 b) {
  const __m256 r = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
  const __m256 s = _mm256_add_ps(r, _mm256_shuffle_ps(r, r, 0xEE));
  return _mm256_add_ps(s, _mm256_movehdup_ps(s));
}

// out[j] = hsum8(acc[j]) for j < R, two at a time.
template <int R>
inline void hsum8_each(const __m256* acc, float* out) {
  for (int j = 0; j + 1 < R; j += 2) {
    const __m256 h = hsum8_x2(acc[j], acc[j + 1]);
    out[j] = _mm256_cvtss_f32(h);
    out[j + 1] = _mm_cvtss_f32(_mm256_extractf128_ps(h, 1));
  }
  if (R % 2) out[R - 1] = hsum8(acc[R - 1]);
}

// Sixteen 16-bit pair sums u[2i]v[2i] + u[2i+1]v[2i+1] widened to eight 32-bit lanes.
inline __m256i pair_sums_to_32(__m256i p16) { return _mm256_madd_epi16(p16, _mm256_set1_epi16(1)); }

// Bytes 0x10 where bit l of the 32-bit word is set, else 0 (byte l <- bit l).
inline __m256i spread_bits_x16(std::uint32_t word) {
  const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3,
                                        3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(word)), shuf);
  v = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
  return _mm256_and_si256(v, _mm256_set1_epi8(0x10));
}

// 16 nibble bytes -> 32 bytes: low nibbles (values 0..15) then high nibbles (16..31).
inline __m256i split_nibbles_16(const std::uint8_t* p) {
  const __m128i b = load128(p);
  const __m128i m = _mm_set1_epi8(0x0F);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m), _mm_and_si128(b, m));
}

// ---------------------------------------------------------------- Q8_0 x Q8_0

// With Kept, activation j's block scales as floats at ad[j * nb + b],
// formed once per call (the same floats as f16 of the blocks).
template <int R, bool Kept>
__attribute__((always_inline)) inline void rows_q8_0_with(const std::uint8_t* row, int nb, const void* const* acts,
                                                          const float* ad, float* results) {
  __m256 acc[R];
  for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 34 * static_cast<std::size_t>(b);
    prefetch_weights_once<34>(w);
    const __m256i W = load256(w + 2);
    const __m256i U = _mm256_abs_epi8(W);
    const float wd = f16(w);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 34 * static_cast<std::size_t>(b);
      const __m256i V = _mm256_sign_epi8(load256(a + 2), W);
      const __m256i T = u8s8_lanes(U, V);
      const float D = (Kept ? ad[j * nb + b] : f16(a)) * wd;
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(T), acc[j]);
    }
  }
  hsum8_each<R>(acc, results);
}

template <int R>
void rows_q8_0(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  rows_q8_0_with<R, false>(row, nb, acts, nullptr, results);
}

// The activations' block scales as floats for rows of up to this many
// blocks (longer rows convert them block by block).
constexpr int q8_0_kept_scales = 128;

template <int R>
inline void q8_0_scales(const void* const* acts, int nb, float* ad) {
  for (int j = 0; j < R; ++j)
    for (int b = 0; b < nb; ++b) ad[j * nb + b] = f16(static_cast<const std::uint8_t*>(acts[j]) + 34 * b);
}

// Rows [start, end) against R Q8_0 activations, the activations' scales
// formed once per call.
template <int R>
void range_q8_0(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* acts, float* const* outs,
                int start, int end) {
  float ad[R * q8_0_kept_scales];
  const bool keep = nb <= q8_0_kept_scales;
  if (keep) q8_0_scales<R>(acts, nb, ad);
  float r[R];
  for (int i = start; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * stride;
    if (keep)
      rows_q8_0_with<R, true>(row, nb, acts, ad, r);
    else
      rows_q8_0_with<R, false>(row, nb, acts, nullptr, r);
    for (int j = 0; j < R; ++j) outs[j][i] = r[j];
  }
}

// Two rows that lie far apart, block by block in step: the memory system
// then keeps two streams of a thread in flight instead of one. Each row has
// its own chains, added in the order of rows_q8_0, so the results are its
// bits; the activation blocks are loaded once for both.
template <int R, bool Kept>
__attribute__((always_inline)) inline void rows_q8_0_x2_with(const std::uint8_t* row0, const std::uint8_t* row1,
                                                             int nb, const void* const* acts, const float* scales,
                                                             float* res0, float* res1) {
  __m256 acc0[R], acc1[R];
  for (int j = 0; j < R; ++j) acc0[j] = acc1[j] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w0 = row0 + 34 * static_cast<std::size_t>(b);
    const std::uint8_t* w1 = row1 + 34 * static_cast<std::size_t>(b);
    prefetch_weights_once<34>(w0);
    prefetch_weights_once<34>(w1);
    const __m256i W0 = load256(w0 + 2), W1 = load256(w1 + 2);
    const __m256i U0 = _mm256_abs_epi8(W0), U1 = _mm256_abs_epi8(W1);
    const float wd0 = f16(w0), wd1 = f16(w1);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 34 * static_cast<std::size_t>(b);
      const __m256i A = load256(a + 2);
      const float ad = Kept ? scales[j * nb + b] : f16(a);
      const __m256i T0 = u8s8_lanes(U0, _mm256_sign_epi8(A, W0));
      const __m256i T1 = u8s8_lanes(U1, _mm256_sign_epi8(A, W1));
      acc0[j] = _mm256_fmadd_ps(_mm256_set1_ps(ad * wd0), _mm256_cvtepi32_ps(T0), acc0[j]);
      acc1[j] = _mm256_fmadd_ps(_mm256_set1_ps(ad * wd1), _mm256_cvtepi32_ps(T1), acc1[j]);
    }
  }
  hsum8_each<R>(acc0, res0);
  hsum8_each<R>(acc1, res1);
}

template <int R>
void rows_q8_0_x2(const std::uint8_t* row0, const std::uint8_t* row1, int nb, const void* const* acts, float* res0,
                  float* res1) {
  rows_q8_0_x2_with<R, false>(row0, row1, nb, acts, nullptr, res0, res1);
}

// Rows [0, count) of two matrices side by side against R Q8_0 activations,
// the activations' scales formed once per call.
template <int R>
void pair_q8_0(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
               const void* const* acts, float* const* outs0, float* const* outs1, int count) {
  float ad[R * q8_0_kept_scales];
  const bool keep = nb <= q8_0_kept_scales;
  if (keep) q8_0_scales<R>(acts, nb, ad);
  float r0[R], r1[R];
  for (int i = 0; i < count; ++i) {
    const std::uint64_t o = static_cast<std::uint64_t>(i) * stride;
    if (keep)
      rows_q8_0_x2_with<R, true>(base0 + o, base1 + o, nb, acts, ad, r0, r1);
    else
      rows_q8_0_x2_with<R, false>(base0 + o, base1 + o, nb, acts, nullptr, r0, r1);
    for (int j = 0; j < R; ++j) {
      outs0[j][i] = r0[j];
      outs1[j][i] = r1[j];
    }
  }
}

// ---------------------------------------------------------------- Q5_0 x Q8_0

template <int R>
void rows_q5_0(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  __m256 acc[R];
  for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 22 * static_cast<std::size_t>(b);
    const __m256i code = _mm256_or_si256(split_nibbles_16(w + 6), spread_bits_x16(ld32(w + 2)));
    const __m256i q = _mm256_sub_epi8(code, _mm256_set1_epi8(16));
    const __m256i U = _mm256_abs_epi8(q);
    const float xd = f16(w);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 34 * static_cast<std::size_t>(b);
      const __m256i V = _mm256_sign_epi8(load256(a + 2), q);
      const __m256i S = u8s8_lanes(U, V);
      const float d = xd * f16(a);
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(S), acc[j]);
    }
  }
  hsum8_each<R>(acc, results);
}

// ---------------------------------------------------------------- Q5_1 x Q8_1

template <int R>
void rows_q5_1(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  __m256 acc[R];
  float mt[R];
  for (int j = 0; j < R; ++j) {
    acc[j] = _mm256_setzero_ps();
    mt[j] = 0.0f;
  }
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 24 * static_cast<std::size_t>(b);
    const __m256i Q = _mm256_or_si256(split_nibbles_16(w + 8), spread_bits_x16(ld32(w + 4)));
    const float D = f16(w);
    const float Mw = f16(w + 2);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 36 * static_cast<std::size_t>(b);
      mt[j] = mt[j] + Mw * f16(a + 2);
      const __m256i T = u8s8_lanes(Q, load256(a + 4));
      const float Dj = D * f16(a);
      acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(T), _mm256_set1_ps(Dj), acc[j]);
    }
  }
  for (int j = 0; j < R; ++j) results[j] = hsum8(acc[j]) + mt[j];
}

// ---------------------------------------------------------------- K-quant helpers

// Two-bit field s (0..3) of 32 bytes, as bytes 0..3.
inline __m256i crumbs(__m256i bytes, int s) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 2 * s), _mm256_set1_epi8(3));
}

// Sixteen 16-bit lanes: lanes 0..7 hold a, lanes 8..15 hold b.
inline __m256i scale_pair(int a, int b) {
  return _mm256_setr_epi16(static_cast<short>(a), static_cast<short>(a), static_cast<short>(a), static_cast<short>(a),
                           static_cast<short>(a), static_cast<short>(a), static_cast<short>(a), static_cast<short>(a),
                           static_cast<short>(b), static_cast<short>(b), static_cast<short>(b), static_cast<short>(b),
                           static_cast<short>(b), static_cast<short>(b), static_cast<short>(b), static_cast<short>(b));
}

// The eight 6-bit scales and mins of a Q4_K / Q5_K block from its 12 packed
// bytes, four at a time in 32-bit words: byte k of `scales` and `mins` is
// sub-block k's. Sub-blocks 0-3 keep the low six bits of bytes 0-3 and 4-7;
// sub-blocks 4-7 take their low four bits from the nibbles of bytes 8-11
// and their top two from the top bits of bytes 0-3 and 4-7.
struct KScalesMins {
  std::uint64_t scales;
  std::uint64_t mins;
};
inline KScalesMins k_scales_mins(const std::uint8_t* s) {
  std::uint32_t u0, u1, u2;
  std::memcpy(&u0, s, 4);
  std::memcpy(&u1, s + 4, 4);
  std::memcpy(&u2, s + 8, 4);
  const std::uint32_t sc_lo = u0 & 0x3F3F3F3Fu, mn_lo = u1 & 0x3F3F3F3Fu;
  const std::uint32_t sc_hi = (u2 & 0x0F0F0F0Fu) | ((u0 >> 2) & 0x30303030u);
  const std::uint32_t mn_hi = ((u2 >> 4) & 0x0F0F0F0Fu) | ((u1 >> 2) & 0x30303030u);
  return {sc_lo | static_cast<std::uint64_t>(sc_hi) << 32, mn_lo | static_cast<std::uint64_t>(mn_hi) << 32};
}

// Sub-block k's value of a packed eight-byte set.
inline int k_byte(std::uint64_t packed, int k) { return static_cast<int>((packed >> (8 * k)) & 0xFF); }

// The eight values of a packed set as 16-bit lanes.
inline __m128i k_lanes(std::uint64_t packed) {
  return _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(packed)));
}

// ---------------------------------------------------------------- Q2_K x Q8_K

template <int R>
void rows_q2_K(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  __m256 acc[R];
  for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 84 * static_cast<std::size_t>(b);
    const float xd = f16(w + 80);
    const float xdmin = f16(w + 82);
    const __m128i sb = load128(w);
    const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sb, 4), _mm_set1_epi8(0x0F)));
    __m256i q[8], sc[8];
    for (int h = 0; h < 2; ++h) {
      const __m256i bytes = load256(w + 16 + 32 * h);
      for (int s = 0; s < 4; ++s) {
        const int g = 4 * h + s;
        q[g] = crumbs(bytes, s);
        sc[g] = scale_pair(w[2 * g] & 0x0F, w[2 * g + 1] & 0x0F);
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 292 * static_cast<std::size_t>(b);
      const float yd = ldf(a);
      const float dmin = xdmin * -yd;
      const __m256i M = _mm256_madd_epi16(mins, load256(a + 260));
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(dmin), _mm256_cvtepi32_ps(M), acc[j]);
      __m256i S = _mm256_setzero_si256();
      for (int g = 0; g < 8; ++g) {
        const __m256i P = _mm256_maddubs_epi16(q[g], load256(a + 4 + 32 * g));
        S = _mm256_add_epi32(S, _mm256_madd_epi16(P, sc[g]));
      }
      const float d = xd * yd;
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(S), acc[j]);
    }
  }
  hsum8_each<R>(acc, results);
}

// ---------------------------------------------------------------- Q3_K x Q8_K

template <int R>
void rows_q3_K(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  __m256 acc[R];
  for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 110 * static_cast<std::size_t>(b);
    const float xd = f16(w + 108);
    const std::uint8_t* s6 = w + 96;
    int scale[16];
    for (int i = 0; i < 16; ++i) {
      const int jj = i & 3, r = i >> 2;
      const int low = (r & 1 ? s6[4 + jj] : s6[jj]) >> (r & 2 ? 4 : 0) & 0x0F;
      const int high = (s6[8 + jj] >> (2 * r)) & 3;
      scale[i] = (low | (high << 4)) - 32;
    }
    const __m256i mask = load256(w);
    __m256i low[8], corr[8], sc[8];
    for (int h = 0; h < 2; ++h) {
      const __m256i bytes = load256(w + 32 + 32 * h);
      for (int s = 0; s < 4; ++s) {
        const int g = 4 * h + s;
        low[g] = crumbs(bytes, s);
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << g));
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(mask, bit), bit);
        corr[g] = _mm256_andnot_si256(set, _mm256_set1_epi8(4));
        sc[g] = scale_pair(scale[2 * g], scale[2 * g + 1]);
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 292 * static_cast<std::size_t>(b);
      __m256i S = _mm256_setzero_si256();
      for (int g = 0; g < 8; ++g) {
        const __m256i y = load256(a + 4 + 32 * g);
        const __m256i P = _mm256_sub_epi16(_mm256_maddubs_epi16(low[g], y), _mm256_maddubs_epi16(corr[g], y));
        S = _mm256_add_epi32(S, _mm256_madd_epi16(P, sc[g]));
      }
      const float d = xd * ldf(a);
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(S), acc[j]);
    }
  }
  hsum8_each<R>(acc, results);
}

// ---------------------------------------------------------------- Q4_K x Q8_K

// The eight 32-value sums of a Q8_K block (pair sums of its sixteen 16-value sums).
inline __m128i q8k_sums32(const std::uint8_t* a) { return _mm_hadd_epi16(load128(a + 260), load128(a + 276)); }

// The eight 6-bit scales (bytes 0-7) and mins (bytes 8-15) of a Q4_K block in
// each 128-bit half, from the 16 bytes at its packed scales (the last four
// are not used): the vector form of k_scales_mins, two blocks at a time.
inline __m256i k_scales_mins_x2(__m256i v) {
  // Bytes 0-3 and 8-11 take the low six bits of packed bytes 0-3 and 4-7;
  // bytes 4-7 and 12-15 the low and high nibbles of packed bytes 8-11 ...
  const __m256i low = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1,
                                                              2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
  // ... with their top two bits from the top bits of packed bytes 0-3 and 4-7.
  const __m256i top = _mm256_shuffle_epi8(v, _mm256_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7, -1,
                                                              -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
  const __m256i m_low = _mm256_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0, 63, 63, 63, 63, 15,
                                         15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0);
  const __m256i m_nib = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 15, 15, 15, 15);
  const __m256i m_top = _mm256_setr_epi8(0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48,
                                         48, 0, 0, 0, 0, 48, 48, 48, 48);
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(low, m_low), _mm256_and_si256(_mm256_srli_epi16(low, 4), m_nib)),
      _mm256_and_si256(_mm256_srli_epi16(top, 2), m_top));
}

// A Q4_K block of one row unpacked for its products: scale k in both 16-bit
// halves of word k, the minimums as 16-bit lanes, and the two block factors.
struct alignas(32) Q4KBlock {
  std::uint32_t pairs[8];
  std::int16_t mins[8];
  float d, dmin;
};

// Blocks w0 and w1 (the same block twice for a lone one) into u0 and u1.
inline void unpack_q4_K_pair(const std::uint8_t* w0, const std::uint8_t* w1, Q4KBlock* u0, Q4KBlock* u1) {
  const __m256i sm = k_scales_mins_x2(_mm256_set_m128i(load128(w1 + 4), load128(w0 + 4)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sc = _mm256_unpacklo_epi8(sm, zero);
  const __m256i plo = _mm256_unpacklo_epi16(sc, sc), phi = _mm256_unpackhi_epi16(sc, sc);
  _mm256_store_si256(reinterpret_cast<__m256i*>(u0->pairs), _mm256_permute2x128_si256(plo, phi, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(u1->pairs), _mm256_permute2x128_si256(plo, phi, 0x31));
  const __m256i mn = _mm256_unpackhi_epi8(sm, zero);
  _mm_store_si128(reinterpret_cast<__m128i*>(u0->mins), _mm256_castsi256_si128(mn));
  _mm_store_si128(reinterpret_cast<__m128i*>(u1->mins), _mm256_extracti128_si256(mn, 1));
  // d, dmin of w0 then of w1.
  const __m128 f = _mm_cvtph_ps(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(ld32(w0))),
                                                   _mm_cvtsi32_si128(static_cast<int>(ld32(w1)))));
  _mm_storel_pi(reinterpret_cast<__m64*>(&u0->d), f);
  _mm_storeh_pi(reinterpret_cast<__m64*>(&u1->d), f);
}

// What the products of a Q4_K block need of the R activations: their 32-value
// sums and their scales negated (four copies), activation after activation,
// so that two activations' values form one 256-bit load; for the
// one-activation pair walk also yd, -yd, yd, -yd, the multipliers of a weight
// block's d, dmin, d, dmin that give its factors.
template <int R>
struct Q4KActs {
  alignas(32) std::int16_t sums[R][8];
  alignas(32) float neg_d[R][4];
  alignas(16) float dy[4];
};

// The scaled code sums of one Q4_K block against R activations into S[j]:
// lane l, the sum over the eight 32-value groups of the group's scale times
// the products of values 4l..4l+3. w points at the block's codes, pairs
// holds scale k in both 16-bit halves of word k, a[j] points at activation
// j's block.
#if defined(__AVX512BW__) && defined(__AVX512VNNI__)
// The AVX-512 form: a 32-byte piece's low nibbles and high nibbles side by
// side in one 512-bit vector against the activation's 64 bytes they meet,
// the pair sums multiplied by the scales and added in one step (the same
// integers, lane for lane, as the 256-bit form: both halves end in lane l).
template <int R>
__attribute__((always_inline)) inline void q4_K_code_sums(const std::uint8_t* w, const std::uint32_t* pairs,
                                                          const std::uint8_t* const* a, __m256i* S) {
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  const __m512i shift = _mm512_set_epi64(4, 4, 4, 4, 0, 0, 0, 0);
  const __m512i words = _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(pairs)));
  __m512i T[R];
  for (int j = 0; j < R; ++j) T[j] = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512i bytes = _mm512_broadcast_i64x4(load256(w + 32 * c));
    const __m512i v = _mm512_and_si512(_mm512_srlv_epi64(bytes, shift), m4);
    // Scale word 2c in lanes 0-7, word 2c + 1 in lanes 8-15.
    const __m512i sc = _mm512_permutexvar_epi32(
        _mm512_set_epi32(2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c,
                         2 * c, 2 * c, 2 * c, 2 * c, 2 * c, 2 * c, 2 * c),
        words);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m512i P = _mm512_maddubs_epi16(v, _mm512_loadu_si512(a[j] + 4 + 64 * c));
      T[j] = _mm512_dpwssd_epi32(T[j], P, sc);
    }
  }
  for (int j = 0; j < R; ++j)
    S[j] = _mm256_add_epi32(_mm512_castsi512_si256(T[j]), _mm512_extracti64x4_epi64(T[j], 1));
}
#else
template <int R>
__attribute__((always_inline)) inline void q4_K_code_sums(const std::uint8_t* w, const std::uint32_t* pairs,
                                                          const std::uint8_t* const* a, __m256i* S) {
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (int j = 0; j < R; ++j) S[j] = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    // The high nibbles as the bytes less their low nibbles, shifted down:
    // both masks then read the bytes from memory, without a load of their own.
    const __m256i bytes = load256(w + 32 * c);
    const __m256i lo = _mm256_and_si256(m4, bytes);
    const __m256i hi = _mm256_srli_epi16(_mm256_andnot_si256(m4, bytes), 4);
    const __m256i slo = _mm256_set1_epi32(static_cast<int>(pairs[2 * c]));
    const __m256i shi = _mm256_set1_epi32(static_cast<int>(pairs[2 * c + 1]));
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m256i P0 = _mm256_maddubs_epi16(lo, load256(a[j] + 4 + 64 * c));
      const __m256i P1 = _mm256_maddubs_epi16(hi, load256(a[j] + 36 + 64 * c));
      S[j] = _mm256_add_epi32(S[j], _mm256_add_epi32(_mm256_madd_epi16(P0, slo), _mm256_madd_epi16(P1, shi)));
    }
  }
}
#endif

// One block of a row into its chains, as q4_K_blocks takes each block: the
// minimums term into the four-lane chains (am2 for activation pairs, am1 for
// an odd last one), the scaled byte products into the eight-lane chains ac.
// w points 16 bytes into the block (at its codes), u is the block unpacked,
// q and a[j] what the products need of the activations.
template <int R>
__attribute__((always_inline)) inline void q4_K_block(const std::uint8_t* w, const Q4KBlock& u, const Q4KActs<R>& q,
                                                      const std::uint8_t* const* a, __m256* ac, __m256* am2,
                                                      __m128& am1) {
  constexpr int P = R / 2;  // activation pairs
  prefetch_weights<144>(w);
  const __m128i mn = _mm_load_si128(reinterpret_cast<const __m128i*>(u.mins));
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const __m256i M = _mm256_madd_epi16(_mm256_set_m128i(mn, mn), load256(q.sums[2 * p]));
    const __m256 dmin = _mm256_mul_ps(_mm256_set1_ps(u.dmin), _mm256_load_ps(q.neg_d[2 * p]));
    am2[p] = _mm256_fmadd_ps(dmin, _mm256_cvtepi32_ps(M), am2[p]);
  }
  if (R % 2) {
    const __m128i M = _mm_madd_epi16(mn, _mm_load_si128(reinterpret_cast<const __m128i*>(q.sums[R - 1])));
    const __m128 dmin = _mm_mul_ps(_mm_set1_ps(u.dmin), _mm_load_ps(q.neg_d[R - 1]));
    am1 = _mm_fmadd_ps(dmin, _mm_cvtepi32_ps(M), am1);
  }
  __m256i S[R];
  q4_K_code_sums<R>(w, u.pairs, a, S);
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
    const __m256 d = _mm256_mul_ps(_mm256_set1_ps(u.d), _mm256_set1_ps(ldf(a[j])));
    ac[j] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(S[j]), ac[j]);
  }
}

// Blocks [b0, b0 + count) of one row into its chains: per block the minimums
// term into the four-lane chain accm, the scaled byte products into the
// eight-lane chain acc. Two activations' four-lane chains share a 256-bit
// vector (the same operations lane for lane).
template <int R>
__attribute__((always_inline)) inline void q4_K_blocks(const std::uint8_t* row, int b0, int count, const Q4KBlock* u,
                                                       const void* const* acts, const Q4KActs<R>* pre,
                                                       __m256* acc, __m128* accm) {
  constexpr int P = R / 2;  // activation pairs
  __m256 ac[R];
  __m256 am2[P > 0 ? P : 1];
  __m128 am1 = _mm_setzero_ps();
  for (int j = 0; j < R; ++j) ac[j] = acc[j];
  for (int p = 0; p < P; ++p) am2[p] = _mm256_set_m128(accm[2 * p + 1], accm[2 * p]);
  if (R % 2) am1 = accm[R - 1];
  for (int k = 0; k < count; ++k) {
    const std::size_t b = static_cast<std::size_t>(b0 + k);
    const std::uint8_t* a[R];
    for (int j = 0; j < R; ++j) a[j] = static_cast<const std::uint8_t*>(acts[j]) + 292 * b;
    q4_K_block<R>(row + 144 * b + 16, u[k], pre[k], a, ac, am2, am1);
  }
  for (int j = 0; j < R; ++j) acc[j] = ac[j];
  for (int p = 0; p < P; ++p) {
    accm[2 * p] = _mm256_castps256_ps128(am2[p]);
    accm[2 * p + 1] = _mm256_extractf128_ps(am2[p], 1);
  }
  if (R % 2) accm[R - 1] = am1;
}

// The results of two activations' chains, ((m0 + m2) + (m1 + m3)) + hsum8(acc)
// each, computed side by side: acc0, acc1 are the eight-lane chains, m the
// four-lane chains of the first and the second.
inline void q4_K_results2(__m256 acc0, __m256 acc1, __m256 m, float* r0, float* r1) {
  const __m256 t = _mm256_add_ps(m, _mm256_shuffle_ps(m, m, 0xEE));
  const __m256 u = _mm256_add_ps(t, _mm256_movehdup_ps(t));
  const __m256 v = _mm256_add_ps(u, hsum8_x2(acc0, acc1));
  *r0 = _mm256_cvtss_f32(v);
  *r1 = _mm_cvtss_f32(_mm256_extractf128_ps(v, 1));
}

// Row i's results outs[j][i] from its chains acc and accm, as range_q4_K
// forms them.
template <int R>
inline void q4_K_results(const __m256* acc, const __m128* accm, float* const* outs, int i) {
  for (int j = 0; j + 1 < R; j += 2)
    q4_K_results2(acc[j], acc[j + 1], _mm256_set_m128(accm[j + 1], accm[j]), &outs[j][i], &outs[j + 1][i]);
  if (R % 2) {
    alignas(16) float m[4];
    _mm_store_ps(m, accm[R - 1]);
    outs[R - 1][i] = ((m[0] + m[2]) + (m[1] + m[3])) + hsum8(acc[R - 1]);
  }
}

// What the products of blocks [b0, b1) need of the activations, into
// pre[0, b1 - b0).
template <int R>
inline void q4_K_prepare(const void* const* acts, int b0, int b1, Q4KActs<R>* pre) {
  for (int b = b0; b < b1; ++b)
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 292 * static_cast<std::size_t>(b);
      _mm_store_si128(reinterpret_cast<__m128i*>(pre[b - b0].sums[j]), q8k_sums32(a));
      _mm_store_ps(pre[b - b0].neg_d[j], _mm_set1_ps(-ldf(a)));
    }
}

// Blocks [b0, b0 + count) of a row into u, two at a time.
inline void q4_K_unpack(const std::uint8_t* row, int b0, int count, Q4KBlock* u) {
  for (int k = 0; k < count; k += 2) {
    const std::uint8_t* w = row + 144 * static_cast<std::size_t>(b0 + k);
    unpack_q4_K_pair(w, k + 1 < count ? w + 144 : w, &u[k], &u[k + 1]);
  }
}

// Rows [start, end) against R Q8_K activations; a row's result is the sum of
// its four-lane minimums chain plus the sum of its eight-lane chain. Each
// row's blocks are unpacked ahead of their products, a chunk at a time, and
// what the products need of the activations is formed once per call (once
// per row and chunk for rows longer than a chunk).
template <int R>
void range_q4_K(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* acts, float* const* outs,
                int start, int end) {
  constexpr int chunk = 32;
  Q4KActs<R> pre[chunk];
  auto prepare = [&](int b0, int b1) { q4_K_prepare<R>(acts, b0, b1, pre); };
  const bool one_chunk = nb <= chunk;
  if (one_chunk) prepare(0, nb);
  Q4KBlock unpacked[chunk + 1];
  int first = start;
  if constexpr (R == 2) {
    // Two activations, short rows: rows in pairs, one row's products after
    // the other's, then the results of both. (For one activation the pairs
    // run faster from the caches but slower from memory.)
    if (one_chunk) {
      Q4KBlock second[chunk + 1];
      for (; first + 2 <= end; first += 2) {
        const std::uint8_t* row0 = base + static_cast<std::uint64_t>(first) * stride;
        const std::uint8_t* row1 = row0 + stride;
        __m256 acc0[2], acc1[2];
        __m128 accm0[2], accm1[2];
        for (int j = 0; j < 2; ++j) {
          acc0[j] = acc1[j] = _mm256_setzero_ps();
          accm0[j] = accm1[j] = _mm_setzero_ps();
        }
        // Block k of both rows at a time: no lone block for an odd count.
        for (int k = 0; k < nb; ++k)
          unpack_q4_K_pair(row0 + 144 * k, row1 + 144 * k, &unpacked[k], &second[k]);
        q4_K_blocks<2>(row0, 0, nb, unpacked, acts, pre, acc0, accm0);
        q4_K_blocks<2>(row1, 0, nb, second, acts, pre, acc1, accm1);
        q4_K_results2(acc0[0], acc0[1], _mm256_set_m128(accm0[1], accm0[0]), &outs[0][first], &outs[1][first]);
        q4_K_results2(acc1[0], acc1[1], _mm256_set_m128(accm1[1], accm1[0]), &outs[0][first + 1],
                      &outs[1][first + 1]);
      }
    }
  }
  for (int i = first; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * stride;
    __m256 acc[R];
    __m128 accm[R];
    for (int j = 0; j < R; ++j) {
      acc[j] = _mm256_setzero_ps();
      accm[j] = _mm_setzero_ps();
    }
    for (int b0 = 0; b0 < nb; b0 += chunk) {
      const int count = nb - b0 < chunk ? nb - b0 : chunk;
      if (!one_chunk) prepare(b0, b0 + count);
      q4_K_unpack(row, b0, count, unpacked);
      q4_K_blocks<R>(row, b0, count, unpacked, acts, pre, acc, accm);
    }
    q4_K_results<R>(acc, accm, outs, i);
  }
}

// Block k of two rows unpacked side by side for the one-activation pair
// walk: each row's scale words (as in Q4KBlock), both rows' minimums as one
// vector (row 0's eight, then row 1's), the minimums factor dmin x -yd of
// row 0 four times then of row 1, and the products' factors d x yd of the
// two rows, all formed ahead of the products.
struct alignas(32) Q4KRowsBlock {
  std::uint32_t pairs[2][8];
  std::int16_t mins[16];
  float mfac[8];
  float d[4];  // row 0's, row 0's minimums factor, row 1's, row 1's minimums factor
};

// Block k of rows w0 and w1 into u, against the activation's scales q.
inline void unpack_q4_K_rows(const std::uint8_t* w0, const std::uint8_t* w1, const Q4KActs<1>& q, Q4KRowsBlock* u) {
  const __m256i sm = k_scales_mins_x2(_mm256_set_m128i(load128(w1 + 4), load128(w0 + 4)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sc = _mm256_unpacklo_epi8(sm, zero);
  const __m256i plo = _mm256_unpacklo_epi16(sc, sc), phi = _mm256_unpackhi_epi16(sc, sc);
  _mm256_store_si256(reinterpret_cast<__m256i*>(u->pairs[0]), _mm256_permute2x128_si256(plo, phi, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(u->pairs[1]), _mm256_permute2x128_si256(plo, phi, 0x31));
  _mm256_store_si256(reinterpret_cast<__m256i*>(u->mins), _mm256_unpackhi_epi8(sm, zero));
  // d, dmin of w0 then of w1, times yd, -yd, yd, -yd: the factors q4_K_block
  // forms, each by the same multiplication.
  const __m128 f = _mm_cvtph_ps(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(ld32(w0))),
                                                   _mm_cvtsi32_si128(static_cast<int>(ld32(w1)))));
  const __m128 g = _mm_mul_ps(f, _mm_load_ps(q.dy));
  _mm_store_ps(u->d, g);
  const __m256i mins_of = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  _mm256_store_ps(u->mfac, _mm256_permutevar8x32_ps(_mm256_castps128_ps256(g), mins_of));
}

// Rows [0, count) of two matrices against one Q8_K activation, row i of each
// side by side, block by block: outs0[0][i] and outs1[0][i] get the bits
// range_q4_K gives each row. The two rows' minimums chains share one vector
// (row 0's four lanes low), the same operations lane for lane; each block's
// factors are formed as the pair is unpacked.
template <int R>
void range_q4_K_x2(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
                   const void* const* acts, float* const* outs0, float* const* outs1, int count) {
  static_assert(R == 1, "the pair walk takes one activation");
  constexpr int chunk = 32;
  Q4KActs<1> pre[chunk];
  const auto* act = static_cast<const std::uint8_t*>(acts[0]);
  auto prepare = [&](int b0, int b1) {
    q4_K_prepare<1>(acts, b0, b1, pre);
    for (int b = b0; b < b1; ++b) {
      const float y = ldf(act + 292 * static_cast<std::size_t>(b));
      _mm_store_ps(pre[b - b0].dy, _mm_setr_ps(y, -y, y, -y));
    }
  };
  const bool one_chunk = nb <= chunk;
  if (one_chunk) prepare(0, nb);
  Q4KRowsBlock unpacked[chunk];
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* row0 = base0 + static_cast<std::uint64_t>(i) * stride;
    const std::uint8_t* row1 = base1 + static_cast<std::uint64_t>(i) * stride;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), am = _mm256_setzero_ps();
    for (int b0 = 0; b0 < nb; b0 += chunk) {
      const int n = nb - b0 < chunk ? nb - b0 : chunk;
      if (!one_chunk) prepare(b0, b0 + n);
      for (int k = 0; k < n; ++k) {
        const std::size_t b = static_cast<std::size_t>(b0 + k);
        unpack_q4_K_rows(row0 + 144 * b, row1 + 144 * b, pre[k], &unpacked[k]);
      }
      for (int k = 0; k < n; ++k) {
        const std::size_t b = static_cast<std::size_t>(b0 + k);
        const Q4KRowsBlock& u = unpacked[k];
        const std::uint8_t* a[1] = {act + 292 * b};
        const __m256i M = _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(u.mins)),
                                            _mm256_broadcastsi128_si256(
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(pre[k].sums[0]))));
        am = _mm256_fmadd_ps(_mm256_load_ps(u.mfac), _mm256_cvtepi32_ps(M), am);
        const std::uint8_t* w0 = row0 + 144 * b + 16;
        const std::uint8_t* w1 = row1 + 144 * b + 16;
        prefetch_weights<144>(w0);
        prefetch_weights<144>(w1);
        __m256i S0[1], S1[1];
        q4_K_code_sums<1>(w0, u.pairs[0], a, S0);
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(u.d[0]), _mm256_cvtepi32_ps(S0[0]), acc0);
        // One row's products after the other's: interleaved, the two rows'
        // values would not fit in the registers.
        asm volatile("" ::: "memory");
        q4_K_code_sums<1>(w1, u.pairs[1], a, S1);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(u.d[2]), _mm256_cvtepi32_ps(S1[0]), acc1);
      }
    }
    const __m128 m0 = _mm256_castps256_ps128(am), m1 = _mm256_extractf128_ps(am, 1);
    q4_K_results<1>(&acc0, &m0, outs0, i);
    q4_K_results<1>(&acc1, &m1, outs1, i);
  }
}

// Rows [0, count) of two matrices against R activations, range_q4_K over
// four rows of one and then of the other in turn: two streams from far-apart
// places in flight, and each row range_q4_K's bits.
template <int R>
void alternate_q4_K(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
                    const void* const* acts, float* const* outs0, float* const* outs1, int count) {
  for (int i = 0; i < count; i += 4) {
    const int e = count - i < 4 ? count : i + 4;
    range_q4_K<R>(base0, stride, nb, acts, outs0, i, e);
    range_q4_K<R>(base1, stride, nb, acts, outs1, i, e);
  }
}

// ---------------------------------------------------------------- Q5_K x Q8_K

template <int R>
void rows_q5_K(const std::uint8_t* row, int nb, const void* const* acts, float* results) {
  __m256 acc[R];
  float mt[R];
  for (int j = 0; j < R; ++j) {
    acc[j] = _mm256_setzero_ps();
    mt[j] = 0.0f;
  }
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w = row + 176 * static_cast<std::size_t>(b);
    const float D = f16(w);
    const float Dm = f16(w + 2);
    const KScalesMins packed = k_scales_mins(w + 4);
    const __m128i mins = k_lanes(packed.mins);
    const __m256i fifth = load256(w + 16);
    __m256i Q[8];
    for (int c = 0; c < 4; ++c) {
      const __m256i bytes = load256(w + 48 + 32 * c);
      const __m256i lo = _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F));
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
      for (int half = 0; half < 2; ++half) {
        const int k = 2 * c + half;
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << k));
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(fifth, bit), bit);
        Q[k] = _mm256_or_si256(half ? hi : lo, _mm256_and_si256(set, _mm256_set1_epi8(16)));
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 292 * static_cast<std::size_t>(b);
      const float dj = ldf(a);
      const __m128i G = _mm_hadd_epi16(load128(a + 260), load128(a + 276));
      const __m128i M4 = _mm_madd_epi16(mins, G);
      const __m128i M2 = _mm_add_epi32(M4, _mm_unpackhi_epi64(M4, M4));
      const int M = _mm_cvtsi128_si32(_mm_add_epi32(M2, _mm_shuffle_epi32(M2, 1)));
      const float t = Dm * dj;
      const float u = static_cast<float>(M) * t;
      mt[j] = mt[j] - u;
      __m256i S = _mm256_setzero_si256();
      for (int k = 0; k < 8; ++k) {
        const __m256i P = _mm256_maddubs_epi16(Q[k], load256(a + 4 + 32 * k));
        S = _mm256_add_epi32(S, _mm256_madd_epi16(P, _mm256_set1_epi16(static_cast<short>(k_byte(packed.scales, k)))));
      }
      const float Dj = D * dj;
      acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(Dj), _mm256_cvtepi32_ps(S), acc[j]);
    }
  }
  for (int j = 0; j < R; ++j) results[j] = hsum8(acc[j]) + mt[j];
}

// ---------------------------------------------------------------- Q6_K x Q8_K

// Byte shuffles that fill lanes 0..7 with 16-bit scale 2g and lanes 8..15
// with scale 2g + 1 of a half's eight scales (a plain table: nothing of this
// build runs before the dispatch has checked the processor).
alignas(32) constexpr std::int8_t q6_scale_pick[4][32] = {
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3},
    {4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7},
    {8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11},
    {12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13,
     14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15}};

// One block w of a row into its eight-lane chains ac, as q6_K_blocks takes
// each block: the scaled byte products of the 6-bit codes less 32. a[j]
// points at activation j's values in the block; with `kept`, kept[j][g]
// holds the products of 32 with them (the "less 32" term), formed once
// ahead; else they are formed here.
template <int R, bool Kept>
__attribute__((always_inline)) inline void q6_K_block(const std::uint8_t* w, const std::uint8_t* const* a,
                                                      const __m256i (*kept)[8], __m256* ac) {
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i m30 = _mm256_set1_epi8(0x30);
  const __m256i k32 = _mm256_set1_epi8(32);
  prefetch_weights<210>(w);
  const float wd = f16(w + 208);
  __m256i S[R];
  for (int j = 0; j < R; ++j) S[j] = _mm256_setzero_si256();
#if defined(__AVX512BW__) && defined(__AVX512VNNI__)
  __m512i T2[R];
  for (int j = 0; j < R; ++j) T2[j] = _mm512_setzero_si512();
  (void)k32;
#endif
  // The sixteen scales as 16-bit lanes, each half's eight in both 128-bit
  // lanes, so that one byte shuffle makes each group's pair of scales.
  const __m256i scales16 = _mm256_cvtepi8_epi16(load128(w + 192));
  const __m256i half_scales[2] = {_mm256_permute2x128_si256(scales16, scales16, 0x00),
                                  _mm256_permute2x128_si256(scales16, scales16, 0x11)};
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256i L = load256(w + 64 * h);
    const __m256i L2 = load256(w + 64 * h + 32);
    const __m256i H = load256(w + 128 + 32 * h);
    // Codes: four low bits from L / L2, two high bits from H moved to bits 4-5.
    __m256i Q[4];
    Q[0] = _mm256_or_si256(_mm256_and_si256(L, m4), _mm256_and_si256(_mm256_slli_epi16(H, 4), m30));
    Q[1] = _mm256_or_si256(_mm256_and_si256(L2, m4), _mm256_and_si256(_mm256_slli_epi16(H, 2), m30));
    Q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L, 4), m4), _mm256_and_si256(H, m30));
    Q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L2, 4), m4),
                           _mm256_and_si256(_mm256_srli_epi16(H, 2), m30));
#if defined(__AVX512BW__) && defined(__AVX512VNNI__)
    // Groups g and g + 1 side by side in one 512-bit vector against the 64
    // activation bytes they meet, the pair sums taking their scales and
    // added in one step; both halves end in the same lane of S (the same
    // integers as group by group).
    const __m512i hs = _mm512_broadcast_i64x4(half_scales[h]);
#pragma GCC unroll 2
    for (int g = 0; g < 4; g += 2) {
      const __m512i C = _mm512_shuffle_epi8(hs, _mm512_loadu_si512(q6_scale_pick[g]));
      const __m512i Qg = _mm512_inserti64x4(_mm512_castsi256_si512(Q[g]), Q[g + 1], 1);
#pragma GCC unroll 8
      for (int j = 0; j < R; ++j) {
        const __m512i A = _mm512_loadu_si512(a[j] + 128 * h + 32 * g);
        const __m512i T = Kept ? _mm512_loadu_si512(&kept[j][4 * h + g])
                               : _mm512_maddubs_epi16(_mm512_set1_epi8(32), A);
        const __m512i E = _mm512_sub_epi16(_mm512_maddubs_epi16(Qg, A), T);
        T2[j] = _mm512_dpwssd_epi32(T2[j], E, C);
      }
    }
#else
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const __m256i C = _mm256_shuffle_epi8(half_scales[h], load256(q6_scale_pick[g]));
#pragma GCC unroll 8
      for (int j = 0; j < R; ++j) {
        const __m256i A = load256(a[j] + 128 * h + 32 * g);
        const __m256i T = Kept ? kept[j][4 * h + g] : _mm256_maddubs_epi16(k32, A);
        const __m256i E = _mm256_sub_epi16(_mm256_maddubs_epi16(Q[g], A), T);
        S[j] = _mm256_add_epi32(S[j], _mm256_madd_epi16(E, C));
      }
    }
#endif
  }
#if defined(__AVX512BW__) && defined(__AVX512VNNI__)
  for (int j = 0; j < R; ++j)
    S[j] = _mm256_add_epi32(_mm512_castsi512_si256(T2[j]), _mm512_extracti64x4_epi64(T2[j], 1));
#endif
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
    const float D = wd * ldf(a[j] - 4);
    ac[j] = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(S[j]), ac[j]);
  }
}

// Blocks [b0, b0 + count) of one row into its eight-lane chains acc: per
// block, the scaled byte products of the 6-bit codes less 32. With `kept`,
// kept[k][j] holds the products of 32 with activation j's values in block
// b0 + k (the "less 32" term), formed once ahead; else they are formed here.
template <int R, bool Kept>
__attribute__((always_inline)) inline void q6_K_blocks(const std::uint8_t* row, int b0, int count,
                                                       const void* const* acts, const __m256i (*kept)[R][8],
                                                       __m256* acc) {
  __m256 ac[R];
  for (int j = 0; j < R; ++j) ac[j] = acc[j];
  for (int k = 0; k < count; ++k) {
    const std::size_t b = static_cast<std::size_t>(b0 + k);
    const std::uint8_t* a[R];
    for (int j = 0; j < R; ++j) a[j] = static_cast<const std::uint8_t*>(acts[j]) + 292 * b + 4;
    q6_K_block<R, Kept>(row + 210 * b, a, Kept ? kept[k] : nullptr, ac);
  }
  for (int j = 0; j < R; ++j) acc[j] = ac[j];
}

// The same for two rows, block by block in step: each row's chains take
// their blocks in the order of q6_K_blocks.
template <int R>
__attribute__((always_inline)) inline void q6_K_blocks_x2(const std::uint8_t* row0, const std::uint8_t* row1, int b0,
                                                          int count, const void* const* acts,
                                                          const __m256i (*kept)[R][8], __m256* acc0, __m256* acc1) {
  __m256 ac0[R], ac1[R];
  for (int j = 0; j < R; ++j) {
    ac0[j] = acc0[j];
    ac1[j] = acc1[j];
  }
  for (int k = 0; k < count; ++k) {
    const std::size_t b = static_cast<std::size_t>(b0 + k);
    const std::uint8_t* a[R];
    for (int j = 0; j < R; ++j) a[j] = static_cast<const std::uint8_t*>(acts[j]) + 292 * b + 4;
    q6_K_block<R, true>(row0 + 210 * b, a, kept[k], ac0);
    // One block's products after the other's: interleaved, the two blocks'
    // values would not fit in the registers.
    asm volatile("" ::: "memory");
    q6_K_block<R, true>(row1 + 210 * b, a, kept[k], ac1);
  }
  for (int j = 0; j < R; ++j) {
    acc0[j] = ac0[j];
    acc1[j] = ac1[j];
  }
}

// The "less 32" products of blocks [b0, b1) of the activations, into
// kept[0, b1 - b0).
template <int R>
inline void q6_K_keep(const void* const* acts, int b0, int b1, __m256i (*kept)[R][8]) {
  const __m256i k32 = _mm256_set1_epi8(32);
  for (int b = b0; b < b1; ++b)
    for (int j = 0; j < R; ++j) {
      const std::uint8_t* a = static_cast<const std::uint8_t*>(acts[j]) + 292 * static_cast<std::size_t>(b) + 4;
      for (int g = 0; g < 8; ++g) kept[b - b0][j][g] = _mm256_maddubs_epi16(k32, load256(a + 32 * g));
    }
}

// Rows [start, end) against R Q8_K activations. For one or two activations
// the "less 32" products are formed once per call (once per row and chunk
// for rows longer than a chunk); for more they are formed with the others.
template <int R>
void range_q6_K(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* acts, float* const* outs,
                int start, int end) {
  constexpr bool keep = R <= 2;
  constexpr int chunk = keep ? 32 / R : 1;
  __m256i kept[chunk][R][8];
  auto prepare = [&](int b0, int b1) { q6_K_keep<R>(acts, b0, b1, kept); };
  const bool one_chunk = nb <= chunk;
  if (keep && one_chunk) prepare(0, nb);
  int first = start;
  if constexpr (R == 2) {
    // Two activations, short rows: rows in pairs, one row's products after
    // the other's, then the sums of both. (For one activation the pairs run
    // faster from the caches but slower from memory.)
    if (one_chunk) {
      for (; first + 2 <= end; first += 2) {
        const std::uint8_t* row0 = base + static_cast<std::uint64_t>(first) * stride;
        __m256 acc[2][R];
        for (int r = 0; r < 2; ++r)
          for (int j = 0; j < R; ++j) acc[r][j] = _mm256_setzero_ps();
        q6_K_blocks<R, true>(row0, 0, nb, acts, kept, acc[0]);
        q6_K_blocks<R, true>(row0 + stride, 0, nb, acts, kept, acc[1]);
        float res[2][R];
        hsum8_each<R>(acc[0], res[0]);
        hsum8_each<R>(acc[1], res[1]);
        for (int j = 0; j < R; ++j) {
          outs[j][first] = res[0][j];
          outs[j][first + 1] = res[1][j];
        }
      }
    }
  }
  for (int i = first; i < end; ++i) {
    const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * stride;
    __m256 acc[R];
    for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
    if (keep) {
      for (int b0 = 0; b0 < nb; b0 += chunk) {
        const int count = nb - b0 < chunk ? nb - b0 : chunk;
        if (!one_chunk) prepare(b0, b0 + count);
        q6_K_blocks<R, true>(row, b0, count, acts, kept, acc);
      }
    } else {
      q6_K_blocks<R, false>(row, 0, nb, acts, kept, acc);
    }
    float r[R];
    hsum8_each<R>(acc, r);
    for (int j = 0; j < R; ++j) outs[j][i] = r[j];
  }
}

// Rows [0, count) of two matrices against one or two Q8_K activations, row
// i of each side by side, block by block: outs0[j][i] and outs1[j][i] get
// the bits range_q6_K gives each row.
template <int R>
void range_q6_K_x2(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
                   const void* const* acts, float* const* outs0, float* const* outs1, int count) {
  static_assert(R <= 2, "the pair walk keeps the \"less 32\" products");
  constexpr int chunk = 32 / R;
  __m256i kept[chunk][R][8];
  auto prepare = [&](int b0, int b1) { q6_K_keep<R>(acts, b0, b1, kept); };
  const bool one_chunk = nb <= chunk;
  if (one_chunk) prepare(0, nb);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t o = static_cast<std::uint64_t>(i) * stride;
    __m256 acc0[R], acc1[R];
    for (int j = 0; j < R; ++j) acc0[j] = acc1[j] = _mm256_setzero_ps();
    for (int b0 = 0; b0 < nb; b0 += chunk) {
      const int n = nb - b0 < chunk ? nb - b0 : chunk;
      if (!one_chunk) prepare(b0, b0 + n);
      q6_K_blocks_x2<R>(base0 + o, base1 + o, b0, n, acts, kept, acc0, acc1);
    }
    float r0[R], r1[R];
    hsum8_each<R>(acc0, r0);
    hsum8_each<R>(acc1, r1);
    for (int j = 0; j < R; ++j) {
      outs0[j][i] = r0[j];
      outs1[j][i] = r1[j];
    }
  }
}

// ---------------------------------------------------------------- row ranges

// A kernel over rows [start, end) of a matrix: outs[j][i] = row i . activation j.
using RangeKernel = void (*)(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* acts,
                             float* const* outs, int start, int end);

// A kernel over two matrices of the same shape, rows [0, count) of each:
// outs0[j][i] = row i of base0 . activation j, outs1[j][i] likewise of base1.
using PairKernel = void (*)(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
                            const void* const* acts, float* const* outs0, float* const* outs1, int count);

// The pair form of a two-row kernel.
template <void (*Row2)(const std::uint8_t*, const std::uint8_t*, int, const void* const*, float*, float*), int R>
void each_pair(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
               const void* const* acts, float* const* outs0, float* const* outs1, int count) {
  float r0[R], r1[R];
  for (int i = 0; i < count; ++i) {
    const std::uint64_t o = static_cast<std::uint64_t>(i) * stride;
    Row2(base0 + o, base1 + o, nb, acts, r0, r1);
    for (int j = 0; j < R; ++j) {
      outs0[j][i] = r0[j];
      outs1[j][i] = r1[j];
    }
  }
}

// Rows [start, end) as two halves walked side by side (row start + i with
// row start + h + i), the odd row last on its own.
template <int R>
void range_halves(PairKernel Pair, RangeKernel Single, const std::uint8_t* base, std::uint64_t stride, int nb,
                  const void* const* acts, float* const* outs, int start, int end) {
  const int h = (end - start) / 2;
  if (h > 0) {
    float* o0[R];
    float* o1[R];
    for (int j = 0; j < R; ++j) {
      o0[j] = outs[j] + start;
      o1[j] = outs[j] + start + h;
    }
    Pair(base + static_cast<std::uint64_t>(start) * stride, base + static_cast<std::uint64_t>(start + h) * stride,
         stride, nb, acts, o0, o1, h);
  }
  if ((end - start) % 2) Single(base, stride, nb, acts, outs, end - 1, end);
}

// The range form of a one-row kernel.
template <void (*Row)(const std::uint8_t*, int, const void* const*, float*), int R>
void each_row(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* acts, float* const* outs,
              int start, int end) {
  float r[R];
  for (int i = start; i < end; ++i) {
    Row(base + static_cast<std::uint64_t>(i) * stride, nb, acts, r);
    for (int j = 0; j < R; ++j) outs[j][i] = r[j];
  }
}

// ---------------------------------------------------------------- frame

// The frame's per-count dispatcher: rows [start, end) of one matrix against
// R activations, through the type's kernel; where `pair` is not null, the
// range as two halves side by side. Types outside the frame write nothing.
template <int R>
void frame_rows_n(PairKernel pair, ggml_type type, const void* weights, std::uint64_t row_stride, int n,
                  const void* const* acts, float* const* outs, int start, int end) {
  RangeKernel kernel;
  int nb;
  switch (type) {
    case 6: kernel = each_row<rows_q5_0<R>, R>; nb = n / 32; break;
    case 7: kernel = each_row<rows_q5_1<R>, R>; nb = n / 32; break;
    case 8: kernel = range_q8_0<R>; nb = n / 32; break;
    case 10: kernel = each_row<rows_q2_K<R>, R>; nb = n / 256; break;
    case 11: kernel = each_row<rows_q3_K<R>, R>; nb = n / 256; break;
    case 12: kernel = range_q4_K<R>; nb = n / 256; break;
    case 13: kernel = each_row<rows_q5_K<R>, R>; nb = n / 256; break;
    case 14: kernel = range_q6_K<R>; nb = n / 256; break;
    default: return;
  }
  const auto* w = static_cast<const std::uint8_t*>(weights);
  if (pair != nullptr)
    range_halves<R>(pair, kernel, w, row_stride, nb, acts, outs, start, end);
  else
    kernel(w, row_stride, nb, acts, outs, start, end);
}

// The frame's driver: activations in groups of at most 8, each group through
// the dispatcher of its size, with the pair kernel that Pairs1 (one
// activation alone), Lone (the last of a call of more) or Pairs2 (two) give.
template <PairKernel (*Pairs1)(ggml_type), PairKernel (*Pairs2)(ggml_type), PairKernel (*Lone)(ggml_type) = Pairs1>
void frame_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  for (int g = 0; g < n_act; g += 8) {
    const int r = n_act - g < 8 ? n_act - g : 8;
    const void* const* a = acts + g;
    float* const* o = outs + g;
    switch (r) {
      case 1:
        frame_rows_n<1>((g == 0 ? Pairs1 : Lone)(type), type, weights, row_stride, n, a, o, start, end);
        break;
      case 2: frame_rows_n<2>(Pairs2(type), type, weights, row_stride, n, a, o, start, end); break;
      case 3: frame_rows_n<3>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
      case 4: frame_rows_n<4>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
      case 5: frame_rows_n<5>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
      case 6: frame_rows_n<6>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
      case 7: frame_rows_n<7>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
      default: frame_rows_n<8>(nullptr, type, weights, row_stride, n, a, o, start, end); break;
    }
  }
}

// Rows [0, count) of two matrices of one type side by side, through the pair
// kernel for one or two activations where there is one, else one matrix
// after the other.
template <PairKernel (*Pairs1)(ggml_type), PairKernel (*Pairs2)(ggml_type), PairKernel (*Lone)(ggml_type) = Pairs1>
void frame_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count) {
  if (n_act <= 0 || count <= 0) return;
  const PairKernel pair = n_act == 1 ? Pairs1(type) : (n_act == 2 ? Pairs2(type) : nullptr);
  if (pair == nullptr) {
    frame_rows<Pairs1, Pairs2, Lone>(type, weights0, row_stride, n, acts, n_act, outs0, 0, count);
    frame_rows<Pairs1, Pairs2, Lone>(type, weights1, row_stride, n, acts, n_act, outs1, 0, count);
    return;
  }
  const int nb = type == 8 ? n / 32 : n / 256;
  pair(static_cast<const std::uint8_t*>(weights0), static_cast<const std::uint8_t*>(weights1), row_stride, nb, acts,
       outs0, outs1, count);
}
