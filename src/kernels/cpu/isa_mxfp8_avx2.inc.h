// MXFP8 rows in the AVX2 build. Prepared activation order: for k = 0..7,
// floats 8k..8k+7 are A0[4k..4k+3], A1[4k..4k+3] and floats 64+8k..71+8k are
// A2 and A3 the same way, each value times 2^120 (see mxfp8_weights); floats
// 128..131 are the four Q8_0 scales d0..d3, and floats 132..139 the same as
// [d0, d2, d0, d2, d1, d3, d1, d3].

void mxfp8_prepare_impl(int n, const void* src, float* dst) {
  const auto* a = static_cast<const std::uint8_t*>(src);
  for (int g = 0; g < n / 128; ++g, a += 136, dst += 144) {
    for (int pair = 0; pair < 2; ++pair) {
      const std::uint8_t* A = a + 34 * (2 * pair);
      const std::uint8_t* B = A + 34;
      for (int k = 0; k < 8; ++k) {
        for (int i = 0; i < 4; ++i) {
          dst[64 * pair + 8 * k + i] = static_cast<float>(static_cast<std::int8_t>(A[2 + 4 * k + i])) * 0x1p120f;
          dst[64 * pair + 8 * k + 4 + i] = static_cast<float>(static_cast<std::int8_t>(B[2 + 4 * k + i])) * 0x1p120f;
        }
      }
    }
    for (int k = 0; k < 4; ++k) dst[128 + k] = f16(a + 34 * k);
    const float pairs[8] = {dst[128], dst[130], dst[128], dst[130], dst[129], dst[131], dst[129], dst[131]};
    std::memcpy(dst + 132, pairs, sizeof pairs);
  }
}

// The weight bytes of one half block (groups A and B of 32 at blk) as two
// vectors [A[0..15] | B[0..15]] and [A[16..31] | B[16..31]], a NaN code
// (0x7F, 0xFF) replaced by zero.
struct Mxfp8Half {
  __m256i lo, hi;
};
inline Mxfp8Half mxfp8_half(const std::uint8_t* blk) {
  const __m256i low7 = _mm256_set1_epi8(0x7F);
  const auto at = [blk](int o) { return reinterpret_cast<const __m128i*>(blk + o); };
  const __m256i lo = _mm256_loadu2_m128i(at(32), at(0));
  const __m256i hi = _mm256_loadu2_m128i(at(48), at(16));
  return {_mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(lo, low7), low7), lo),
          _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hi, low7), low7), hi)};
}

// Weight vector k of a half block, [A[4k..4k+3], B[4k..4k+3]]: each byte to
// the top of its lane, then down four bits with its sign, the copies of the
// sign cleared. The lane holds sign << 31 | magnitude << 20, the float
// E4M3 x 2^-120 (subnormal for the E4M3 subnormals): the prepared
// activations carry the 2^120, so each product is exactly E4M3 x 256 x the
// activation, the group sums come out already times 256, and no step rounds
// differently from the same sums taken on E4M3 x 2^-8 and scaled by 256.
template <int k>
inline __m256 mxfp8_weights(const Mxfp8Half& h) {
  constexpr char b = 4 * (k & 3);
  const __m256i top = _mm256_setr_epi8(-1, -1, -1, b, -1, -1, -1, b + 1, -1, -1, -1, b + 2, -1, -1, -1, b + 3,
                                       -1, -1, -1, b, -1, -1, -1, b + 1, -1, -1, -1, b + 2, -1, -1, -1, b + 3);
  const __m256i keep = _mm256_set1_epi32(static_cast<int>(0x87F00000u));
  const __m256i lanes = _mm256_shuffle_epi8(k < 4 ? h.lo : h.hi, top);
  return _mm256_castsi256_ps(_mm256_and_si256(_mm256_srai_epi32(lanes, 4), keep));
}

// _mm256_hadd_ps(x, y), from two shuffles and an add.
inline __m256 pair_sums(__m256 x, __m256 y) {
  return _mm256_add_ps(_mm256_shuffle_ps(x, y, 0x88), _mm256_shuffle_ps(x, y, 0xDD));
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
  // Each exponent byte to the top of its lane, then down one bit.
  const __m256i top = _mm256_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6,  //
                                       -1, -1, -1, 1, -1, -1, -1, 3, -1, -1, -1, 5, -1, -1, -1, 7);
  const __m256i all = _mm256_set1_epi64x(static_cast<long long>(w));
  return _mm256_castsi256_ps(_mm256_srli_epi32(_mm256_shuffle_epi8(all, top), 1));
}

// Step k of the chains of R rows and T tokens (chain r * T + t: row r
// against token t), each row's weight vector decoded once.
template <int k, int R, int T>
inline void mxfp8_step(const Mxfp8Half (*half)[2], const float* const* x, __m256 (*acc)[2]) {
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int hh = 0; hh < 2; ++hh) {
      const __m256 w = mxfp8_weights<k>(half[r][hh]);
#pragma GCC unroll 2
      for (int t = 0; t < T; ++t) {
        const __m256 y = _mm256_loadu_ps(x[t] + 64 * hh + 8 * k);
        if constexpr (k == 0)
          acc[r * T + t][hh] = _mm256_mul_ps(w, y);
        else
          acc[r * T + t][hh] = _mm256_fmadd_ps(w, y, acc[r * T + t][hh]);
      }
    }
  }
}

// R rows against T tokens over nb blocks (R x T = 2 or 4 chains; chain
// r * T + t is row r against token t and its result is res[r * T + t]).
// Per chain, block and half block one FMA chain over the eight weight
// vectors, the chains stepped side by side; then the two horizontal adds
// and the two scaled group sums added to the result in group order, chains
// 2p and 2p + 1 together.
template <int R, int T>
void mxfp8_chains(const std::uint8_t* const* rows, const float* const* acts, int nb, float* res) {
  constexpr int C = R * T;
  static_assert(C == 2 || C == 4, "chains are finished in pairs");
  __m128 v[C / 2];  // pair p: lane 0 chain 2p, lane 2 chain 2p + 1
  for (int p = 0; p < C / 2; ++p) v[p] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* w[R];
    Mxfp8Half half[R][2];
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      w[r] = rows[r] + 132 * static_cast<std::size_t>(b);
      if constexpr (T == 1) prefetch_weights<132>(w[r]);
      half[r][0] = mxfp8_half(w[r] + 4);
      half[r][1] = mxfp8_half(w[r] + 68);
    }
    const float* x[T];
#pragma GCC unroll 2
    for (int t = 0; t < T; ++t) x[t] = acts[t] + 144 * static_cast<std::size_t>(b);
    __m256 acc[C][2];
    mxfp8_step<0, R, T>(half, x, acc);
    mxfp8_step<1, R, T>(half, x, acc);
    mxfp8_step<2, R, T>(half, x, acc);
    mxfp8_step<3, R, T>(half, x, acc);
    mxfp8_step<4, R, T>(half, x, acc);
    mxfp8_step<5, R, T>(half, x, acc);
    mxfp8_step<6, R, T>(half, x, acc);
    mxfp8_step<7, R, T>(half, x, acc);
#pragma GCC unroll 2
    for (int p = 0; p < C / 2; ++p) {
      const int c0 = 2 * p, c1 = 2 * p + 1;
      // [S0, S2, S0', S2', S1, S3, S1', S3'] (primes: chain c1)
      const __m256 S = pair_sums(pair_sums(acc[c0][0], acc[c0][1]), pair_sums(acc[c1][0], acc[c1][1]));
      __m256 d = _mm256_loadu_ps(x[c0 % T] + 132);
      if (c1 % T != c0 % T) d = _mm256_blend_ps(d, _mm256_loadu_ps(x[c1 % T] + 132), 0xCC);
      const __m256 P = _mm256_mul_ps(_mm256_mul_ps(e8m0_pairs(w[c0 / T], w[c1 / T]), d), S);
      const __m128 lo = _mm256_castps256_ps128(P), hi = _mm256_extractf128_ps(P, 1);
      v[p] = _mm_add_ps(v[p], lo);
      v[p] = _mm_add_ps(v[p], hi);
      v[p] = _mm_add_ps(v[p], _mm_movehdup_ps(lo));
      v[p] = _mm_add_ps(v[p], _mm_movehdup_ps(hi));
    }
  }
  for (int p = 0; p < C / 2; ++p) {
    res[2 * p] = _mm_cvtss_f32(v[p]);
    res[2 * p + 1] = _mm_cvtss_f32(_mm_movehl_ps(v[p], v[p]));
  }
}

struct Mxfp8Block {
  __m256 w[16];
  float scale[4];
};

inline void mxfp8_half_weights(const std::uint8_t* blk, __m256* w) {
  const Mxfp8Half h = mxfp8_half(blk);
  w[0] = mxfp8_weights<0>(h);
  w[1] = mxfp8_weights<1>(h);
  w[2] = mxfp8_weights<2>(h);
  w[3] = mxfp8_weights<3>(h);
  w[4] = mxfp8_weights<4>(h);
  w[5] = mxfp8_weights<5>(h);
  w[6] = mxfp8_weights<6>(h);
  w[7] = mxfp8_weights<7>(h);
}

inline void mxfp8_decode(const std::uint8_t* blk, Mxfp8Block* out) {
  for (int s = 0; s < 4; ++s) out->scale[s] = e8m0(blk[s]);
  mxfp8_half_weights(blk + 4, out->w);
  mxfp8_half_weights(blk + 68, out->w + 8);
}

// One row against K activations, results stored into res[0..K-1]: each
// block decoded once, then per token the steps of mxfp8_chains, the tokens'
// chains interleaved.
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
        r[j] = r[j] + (blk.scale[2 * hh] * act[128 + 2 * hh]) * S0;
        r[j] = r[j] + (blk.scale[2 * hh + 1] * act[128 + 2 * hh + 1]) * S1;
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < K; ++j) res[j] = r[j];
}

// Row c of base0 with row c of base1 for c in [0, count), T (1 or 2)
// activations: two rows from far-apart places read in step, each with its
// own chains, so each result has the bits of the row's chains beside any
// other row.
template <int T>
void mxfp8_pairs(const std::uint8_t* base0, const std::uint8_t* base1, std::uint64_t stride, int nb,
                 const float* const* acts, float* const* outs0, float* const* outs1, int count) {
  for (int c = 0; c < count; ++c) {
    const std::uint64_t o = static_cast<std::uint64_t>(c) * stride;
    const std::uint8_t* rows[2] = {base0 + o, base1 + o};
    float res[2 * T];
    mxfp8_chains<2, T>(rows, acts, nb, res);
#pragma GCC unroll 2
    for (int t = 0; t < T; ++t) {
      outs0[t][c] = res[t];
      outs1[t][c] = res[T + t];
    }
  }
}

// One row against T (1 or 2) activations.
template <int T>
void mxfp8_one_row(const std::uint8_t* row, int nb, const float* const* acts, float* res) {
  if constexpr (T == 1) {
    // The row as both chains of the two-row walk.
    const std::uint8_t* rows[2] = {row, row};
    float both[2];
    mxfp8_chains<2, 1>(rows, acts, nb, both);
    res[0] = both[0];
  } else {
    const std::uint8_t* rows[1] = {row};
    mxfp8_chains<1, 2>(rows, acts, nb, res);
  }
}

// Rows [start, end) as two halves side by side (row start + i with row
// start + h + i), the odd row last on its own.
template <int T>
void mxfp8_halves(const std::uint8_t* base, std::uint64_t stride, int nb, const float* const* acts,
                  float* const* outs, int start, int end) {
  const int h = (end - start) / 2;
  if (h > 0) {
    float* o0[T];
    float* o1[T];
    for (int t = 0; t < T; ++t) {
      o0[t] = outs[t] + start;
      o1[t] = outs[t] + start + h;
    }
    mxfp8_pairs<T>(base + static_cast<std::uint64_t>(start) * stride,
                   base + static_cast<std::uint64_t>(start + h) * stride, stride, nb, acts, o0, o1, h);
  }
  if ((end - start) % 2) {
    float res[T];
    mxfp8_one_row<T>(base + static_cast<std::uint64_t>(end - 1) * stride, nb, acts, res);
    for (int t = 0; t < T; ++t) outs[t][end - 1] = res[t];
  }
}

void mxfp8_rows_impl(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const int nb = n / 128;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  if (n_act == 1) {
    mxfp8_halves<1>(base, row_stride, nb, acts, outs, start, end);
    return;
  }
  if (n_act == 2) {
    mxfp8_halves<2>(base, row_stride, nb, acts, outs, start, end);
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

void mxfp8_rows_two_impl(int n, const void* weights0, const void* weights1, std::uint64_t row_stride,
                         const float* const* acts, int n_act, float* const* outs0, float* const* outs1,
                         int count) {
  if (n_act <= 0 || count <= 0) return;
  const int nb = n / 128;
  const auto* b0 = static_cast<const std::uint8_t*>(weights0);
  const auto* b1 = static_cast<const std::uint8_t*>(weights1);
  if (n_act == 1) {
    mxfp8_pairs<1>(b0, b1, row_stride, nb, acts, outs0, outs1, count);
    return;
  }
  if (n_act == 2) {
    mxfp8_pairs<2>(b0, b1, row_stride, nb, acts, outs0, outs1, count);
    return;
  }
  mxfp8_rows_impl(n, weights0, row_stride, acts, n_act, outs0, 0, count);
  mxfp8_rows_impl(n, weights1, row_stride, acts, n_act, outs1, 0, count);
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
    const float* twice[2] = {act, act};
    mxfp8_chains<1, 2>(&row, twice, m, res);
  }
  *s = res[0];
}
