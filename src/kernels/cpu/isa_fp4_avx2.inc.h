// The AVX2 source of the NVFP4 and MXFP4 rows. Included inside one build's
// namespace, after weight_prefetch.h, with FP4_DOT_MODE defined:
//   0  AVX2: VPMADDUBSW, then VPMADDWD with ones
//   1  AVX-VNNI: VPDPBUSD (VEX)
//   2  AVX-VNNI-INT8: VPDPBSSD, weights and activations as signed bytes
//   3  the same signed-by-signed product in portable AVX2 form
// Modes 2 and 3 build the NVFP4 rows only.
//
// Both formats run in units of 64 weights against a per-call repack of the
// activations (a record per unit and token), with two accumulator vectors
// per row and token: 16 float lanes, each the FMA chain of one lane of the
// summation contract over the units in order. A unit is decoded once and
// used for every token of a group (one row and up to four tokens), or two
// rows are walked in step, each unit of one then the same unit of the other:
// far-apart rows of a job range (the two halves of the range) at one and two
// tokens, a gate row and its up row at one token.

namespace {

#if FP4_DOT_MODE < 2
// Weights as unsigned bytes: twice the E2M1 value plus 12 (0..24). The
// product with a signed activation byte then needs 12 x the activation sum
// taken off, which the activation record holds per lane (negated).
constexpr int weight_offset = 12;
alignas(32) constexpr std::int8_t fp4_value_table[32] = {12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0,
                                                         12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0};
#else
// Weights as signed bytes: twice the E2M1 value.
alignas(32) constexpr std::int8_t fp4_value_table[32] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12,
                                                         0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
#endif

struct E8m0HalfTable {
  float v[256];
  constexpr E8m0HalfTable() : v{} {
    for (int e = 0; e < 256; ++e) {
      const std::uint32_t bits = e >= 2 ? static_cast<std::uint32_t>(e - 1) << 23 : (e == 1 ? 0x00400000u : 0x00200000u);
      v[e] = std::bit_cast<float>(bits);  // 2^(e - 128)
    }
  }
};
[[maybe_unused]] constexpr E8m0HalfTable e8m0_half_table;

// 32 weight bytes of 4-bit codes, in the form the build's product takes.
inline __m256i fp4_lookup(__m256i codes) {
  return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(fp4_value_table)), codes);
}

// Eight 32-bit sums of four byte products each (lane k covers bytes
// 4k..4k+3) of weights w and the 32 activation bytes at a; corr holds the
// lanes' offset terms, negated (builds of unsigned weights only), which
// VPDPBUSD takes as its starting sums.
inline __m256i byte_dot(__m256i w, const std::uint8_t* a, [[maybe_unused]] const std::uint8_t* corr) {
  const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
#if FP4_DOT_MODE == 0
  const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(corr));
  return _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(w, x), _mm256_set1_epi16(1)), c);
#elif FP4_DOT_MODE == 1
  const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(corr));
  return _mm256_dpbusd_avx_epi32(c, w, x);
#elif FP4_DOT_MODE == 2
  return _mm256_dpbssd_epi32(_mm256_setzero_si256(), w, x);
#else
  // Signed bytes widened to 16 bits, pair sums, then the adjacent pairs.
  const __m256i lo = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(w)),
                                       _mm256_cvtepi8_epi16(_mm256_castsi256_si128(x)));
  const __m256i hi = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1)),
                                       _mm256_cvtepi8_epi16(_mm256_extracti128_si256(x, 1)));
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), 0xD8);
#endif
}

// The offset terms of 32 activation bytes for byte_dot: -12 x each lane's sum.
[[maybe_unused]] inline void store_offset_terms(__m256i x, std::uint8_t* corr) {
#if FP4_DOT_MODE < 2
  const __m256i c = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(weight_offset), x), _mm256_set1_epi16(-1));
  _mm256_store_si256(reinterpret_cast<__m256i*>(corr), c);
#else
  (void)x;
  (void)corr;
#endif
}

inline float load_half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// ---------------------------------------------------------------- NVFP4 unit

// The UE4M3 scales of a block's four 16-weight groups as
// [s0, s0, s1, s1, s2, s2, s3, s3], each 2^-8 times its value: the code's
// low seven bits at bit 7 of a half are its exponent and mantissa (E4M3's
// subnormals are the half's), so the widening to float is exact and meets
// no float subnormals; code 0x7F reads as zero.
inline __m256 ue4m3_pairs_2m8(const std::uint8_t* codes) {
  std::int32_t word;
  std::memcpy(&word, codes, 4);
  const __m128i at = _mm_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1);
  const __m128i field = _mm_set1_epi16(0x3F80);
  __m128i h = _mm_and_si128(_mm_slli_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(word), at), 7), field);
  h = _mm_andnot_si128(_mm_cmpeq_epi16(h, field), h);
  return _mm256_cvtph_ps(h);
}

// The same for the blocks at a and b together, in the two 128-bit halves of
// one vector (the 16 bytes at each block start are in bounds: a block has 36).
inline void ue4m3_pairs_2m8_x2(const std::uint8_t* a, const std::uint8_t* b, __m256& sa, __m256& sb) {
  const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a));
  const __m256i at = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1,  //
                                      0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1);
  const __m256i field = _mm256_set1_epi16(0x3F80);
  __m256i h = _mm256_and_si256(_mm256_slli_epi16(_mm256_shuffle_epi8(q, at), 7), field);
  h = _mm256_andnot_si256(_mm256_cmpeq_epi16(h, field), h);
  sa = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
  sb = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
}

// An NVFP4 block of 64 weights: 4 scale bytes, then 32 code bytes whose
// bytes 8j..8j+7 hold group j (weights 16j + i in the low nibble of byte
// 8j + i, 16j + 8 + i in the high one). The low nibbles of all 32 bytes form
// one vector (L) and the high nibbles the other (H); lane k of either covers
// group k / 2, so one scale vector serves both. The activation record holds
// the weights' partners in the same order (aL, aH), then [da x 4, db x 4] x 2^7, the
// scales of the two Q8_0 blocks under the unit: with the 2^-8 of the weight
// scales, the product is (half the weight scale) x d exactly, as the powers
// of two neither overflow nor leave the normal floats; then the offset
// terms of aL and aH.
struct Nvfp4 {
  static constexpr std::size_t unit_bytes = 36;
  static constexpr std::size_t record_bytes = 160;
  static constexpr std::size_t scratch_bytes = nvfp4_avx2_scratch_bytes;
  static constexpr bool joint_decode = true;  // decode2 saves work over two decodes
  struct Unit {
    __m256i lo, hi;
    __m256 s;
  };

  template <int N>
  static void pack(const void* const* acts, int nu, std::uint8_t* scratch) {
    for (int b = 0; b < nu; ++b) {
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(b);
        std::uint8_t* rec = scratch + (static_cast<std::size_t>(b) * N + c) * record_bytes;
        const __m256i qa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2));
        const __m256i qb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 36));
        const __m256i x = _mm256_permute2x128_si256(qa, qb, 0x20), y = _mm256_permute2x128_si256(qa, qb, 0x31);
        const __m256i aL = _mm256_unpacklo_epi64(x, y), aH = _mm256_unpackhi_epi64(x, y);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec), aL);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec + 32), aH);
        store_offset_terms(aL, rec + 96);
        store_offset_terms(aH, rec + 128);
        const float da = load_half(a) * 128.0f, db = load_half(a + 34) * 128.0f;
        _mm256_store_ps(reinterpret_cast<float*>(rec + 64), _mm256_setr_ps(da, da, da, da, db, db, db, db));
      }
    }
  }

  static void decode_codes(const std::uint8_t* blk, Unit& d) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 4));
    const __m256i m = _mm256_set1_epi8(0x0F);
    d.lo = fp4_lookup(_mm256_and_si256(q, m));
    d.hi = fp4_lookup(_mm256_and_si256(_mm256_srli_epi16(q, 4), m));
  }

  static Unit decode(const std::uint8_t* blk) {
    Unit d;
    decode_codes(blk, d);
    d.s = ue4m3_pairs_2m8(blk);
    return d;
  }

  // Two blocks at once (of two rows, or one row's next two): their scales
  // share one pass of the conversion.
  static void decode2(const std::uint8_t* a, const std::uint8_t* b, Unit& da, Unit& db) {
    decode_codes(a, da);
    decode_codes(b, db);
    ue4m3_pairs_2m8_x2(a, b, da.s, db.s);
  }

  static void add(const Unit& d, const std::uint8_t* rec, __m256& L, __m256& H) {
    const __m256 M = _mm256_mul_ps(d.s, _mm256_load_ps(reinterpret_cast<const float*>(rec + 64)));
    L = _mm256_fmadd_ps(M, _mm256_cvtepi32_ps(byte_dot(d.lo, rec, rec + 96)), L);
    H = _mm256_fmadd_ps(M, _mm256_cvtepi32_ps(byte_dot(d.hi, rec + 32, rec + 128)), H);
  }

  // The contract's group-pair fold starts with v = low + high, where low
  // holds its lanes 0-3 (group 0) and 8-11 (group 2), high lanes 4-7 and
  // 12-15; L holds lanes 0, 1, 4, 5, 8, 9, 12, 13 and H the others.
  static __m256 lane_sums(__m256 L, __m256 H) {
    const __m256 low = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(L), _mm256_castps_pd(H)));
    const __m256 high = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(L), _mm256_castps_pd(H)));
    return _mm256_add_ps(low, high);
  }
};

#if FP4_DOT_MODE < 2
// ---------------------------------------------------------------- MXFP4 unit

// Two MXFP4 blocks of 32 weights (an exponent byte, then 16 code bytes:
// weight i in the low nibble of byte i, 16 + i in the high one), against
// the two Q8_0 blocks under them, in one of two layouts. Mxfp4Split (one
// token) keeps a vector per block, each with its own scale; Mxfp4 (two or
// more tokens) pairs the blocks' halves under one scale vector, which saves
// a scale product per token but costs the unit an insert, a trade that pays
// only when a unit serves several tokens.
//
// Mxfp4Split: the record holds the blocks' 64 values, their offset terms,
// then the two Q8_0 scales as floats.
struct Mxfp4Split {
  static constexpr std::size_t unit_bytes = 34;
  static constexpr std::size_t record_bytes = 160;
  static constexpr std::size_t scratch_bytes = mxfp4_avx2_scratch_bytes;
  static constexpr bool joint_decode = false;
  struct Unit {
    __m256i w0, w1;
    __m256 s0, s1;
  };

  template <int N>
  static void pack(const void* const* acts, int nu, std::uint8_t* scratch) {
    for (int k = 0; k < nu; ++k) {
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(k);
        std::uint8_t* rec = scratch + (static_cast<std::size_t>(k) * N + c) * record_bytes;
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 36));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec), a0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec + 32), a1);
        store_offset_terms(a0, rec + 64);
        store_offset_terms(a1, rec + 96);
        const float d[2] = {load_half(a), load_half(a + 34)};
        std::memcpy(rec + 128, d, 8);
      }
    }
  }

  // The block's 16 code bytes in both halves, the upper half shifted to its
  // high nibbles: weights 0-15, then 16-31.
  static __m256i decode_block(const std::uint8_t* codes) {
    const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    const __m256i n = _mm256_srlv_epi32(q, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4));
    return fp4_lookup(_mm256_and_si256(n, _mm256_set1_epi8(0x0F)));
  }

  static Unit decode(const std::uint8_t* chunk) {
    Unit d;
    d.w0 = decode_block(chunk + 1);
    d.w1 = decode_block(chunk + 18);
    d.s0 = _mm256_set1_ps(e8m0_half_table.v[chunk[0]]);
    d.s1 = _mm256_set1_ps(e8m0_half_table.v[chunk[17]]);
    return d;
  }

  static void decode2(const std::uint8_t* a, const std::uint8_t* b, Unit& da, Unit& db) {
    da = decode(a);
    db = decode(b);
  }

  static void add(const Unit& d, const std::uint8_t* rec, __m256& E, __m256& O) {
    const float* dd = reinterpret_cast<const float*>(rec + 128);
    E = _mm256_fmadd_ps(_mm256_mul_ps(d.s0, _mm256_broadcast_ss(dd)), _mm256_cvtepi32_ps(byte_dot(d.w0, rec, rec + 64)),
                        E);
    O = _mm256_fmadd_ps(_mm256_mul_ps(d.s1, _mm256_broadcast_ss(dd + 1)),
                        _mm256_cvtepi32_ps(byte_dot(d.w1, rec + 32, rec + 96)), O);
  }

  // The halving fold starts with v = E + O.
  static __m256 lane_sums(__m256 E, __m256 O) { return _mm256_add_ps(E, O); }
};

// Mxfp4: a unit is two vectors: X holds weights 0-15 of both blocks (first
// block in the low 128 bits), Y weights 16-31, so that one scale vector
// [e0 x 4, e1 x 4] serves both; the record holds the activations in the
// same order (aX, aY), their offset terms, then the two Q8_0 scales as
// [d0 x 4, d1 x 4].
struct E8m0QuadTable {
  alignas(64) float v[256][4];
  constexpr E8m0QuadTable() : v{} {
    for (int e = 0; e < 256; ++e) v[e][0] = v[e][1] = v[e][2] = v[e][3] = e8m0_half_table.v[e];
  }
};
constexpr E8m0QuadTable e8m0_quad_table;

struct Mxfp4 {
  static constexpr std::size_t unit_bytes = 34;
  static constexpr std::size_t record_bytes = 160;
  static constexpr std::size_t scratch_bytes = mxfp4_avx2_scratch_bytes;
  static constexpr bool joint_decode = false;
  struct Unit {
    __m256i x, y;
    __m256 s;
  };

  template <int N>
  static void pack(const void* const* acts, int nu, std::uint8_t* scratch) {
    for (int k = 0; k < nu; ++k) {
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(k);
        std::uint8_t* rec = scratch + (static_cast<std::size_t>(k) * N + c) * record_bytes;
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 36));
        const __m256i ax = _mm256_permute2x128_si256(a0, a1, 0x20), ay = _mm256_permute2x128_si256(a0, a1, 0x31);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec), ax);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rec + 32), ay);
        store_offset_terms(ax, rec + 64);
        store_offset_terms(ay, rec + 96);
        const float d0 = load_half(a), d1 = load_half(a + 34);
        _mm256_store_ps(reinterpret_cast<float*>(rec + 128), _mm256_setr_ps(d0, d0, d0, d0, d1, d1, d1, d1));
      }
    }
  }

  static Unit decode(const std::uint8_t* chunk) {
    const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(chunk + 18),
                                          reinterpret_cast<const __m128i*>(chunk + 1));
    const __m256i m = _mm256_set1_epi8(0x0F);
    Unit d;
    d.x = fp4_lookup(_mm256_and_si256(q, m));
    d.y = fp4_lookup(_mm256_and_si256(_mm256_srli_epi16(q, 4), m));
    d.s = _mm256_loadu2_m128(e8m0_quad_table.v[chunk[17]], e8m0_quad_table.v[chunk[0]]);
    return d;
  }

  static void decode2(const std::uint8_t* a, const std::uint8_t* b, Unit& da, Unit& db) {
    da = decode(a);
    db = decode(b);
  }

  static void add(const Unit& d, const std::uint8_t* rec, __m256& X, __m256& Y) {
    const __m256 M = _mm256_mul_ps(d.s, _mm256_load_ps(reinterpret_cast<const float*>(rec + 128)));
    X = _mm256_fmadd_ps(M, _mm256_cvtepi32_ps(byte_dot(d.x, rec, rec + 64)), X);
    Y = _mm256_fmadd_ps(M, _mm256_cvtepi32_ps(byte_dot(d.y, rec + 32, rec + 96)), Y);
  }

  // The halving fold starts with v_l = A_l + A_(l+8): X holds lanes 0-3
  // and 8-11, Y lanes 4-7 and 12-15.
  static __m256 lane_sums(__m256 X, __m256 Y) {
    return _mm256_add_ps(_mm256_permute2f128_ps(X, Y, 0x20), _mm256_permute2f128_ps(X, Y, 0x31));
  }
};
#endif

// ---------------------------------------------------------------- rows

// The end of both formats' folds for two chains at once, from their sums v
// of the first step: u_l = v_l + v_(l+4), then (u0 + u2) + (u1 + u3).
inline void fold_pair(__m256 v0, __m256 v1, float* r0, float* r1) {
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v0), _mm256_extractf128_ps(v0, 1));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(v1), _mm256_extractf128_ps(v1, 1));
  const __m128 t = _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a));
  const __m128 r = _mm_add_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
  *r0 = _mm_cvtss_f32(r);
  *r1 = _mm_cvtss_f32(_mm_movehl_ps(r, r));
}

// R rows against N tokens, from token c0 of a pack of NT: out[r][c0 + c].
template <class F, int R, int N, int NT>
__attribute__((always_inline)) inline void dot_rows(const std::uint8_t* const* rows, int nu, const std::uint8_t* scratch, int c0, float (*out)[8]) {
  __m256 A[R][N], B[R][N];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) A[r][c] = B[r][c] = _mm256_setzero_ps();
  const auto recs = [&](int u) { return scratch + (static_cast<std::size_t>(u) * NT + c0) * F::record_bytes; };
  const auto unit = [&](int r, int u) { return rows[r] + F::unit_bytes * static_cast<std::size_t>(u); };
  int u = 0;
  if constexpr (R == 2) {
    // The two rows' blocks decode together.
    for (; u < nu; ++u) {
      prefetch_weights<F::unit_bytes>(unit(0, u));
      prefetch_weights<F::unit_bytes>(unit(1, u));
      typename F::Unit d0, d1;
      F::decode2(unit(0, u), unit(1, u), d0, d1);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) F::add(d0, recs(u) + c * F::record_bytes, A[0][c], B[0][c]);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) F::add(d1, recs(u) + c * F::record_bytes, A[1][c], B[1][c]);
    }
  } else if constexpr (R == 1 && F::joint_decode) {
    // Two blocks of the row at a time.
    for (; u + 2 <= nu; u += 2) {
      prefetch_weights<F::unit_bytes>(unit(0, u));
      prefetch_weights<F::unit_bytes>(unit(0, u + 1));
      typename F::Unit d0, d1;
      F::decode2(unit(0, u), unit(0, u + 1), d0, d1);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) F::add(d0, recs(u) + c * F::record_bytes, A[0][c], B[0][c]);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) F::add(d1, recs(u + 1) + c * F::record_bytes, A[0][c], B[0][c]);
    }
  }
  for (; u < nu; ++u) {
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      prefetch_weights<F::unit_bytes>(unit(r, u));
      const typename F::Unit d = F::decode(unit(r, u));
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) F::add(d, recs(u) + c * F::record_bytes, A[r][c], B[r][c]);
    }
  }
  // Chain i is row i / N and token i % N; pairs of chains fold together.
  constexpr int C = R * N;
#pragma GCC unroll 8
  for (int i = 0; i < C; i += 2) {
    const int j = i + 1 < C ? i + 1 : i;
    float r0, r1;
    fold_pair(F::lane_sums(A[i / N][i % N], B[i / N][i % N]), F::lane_sums(A[j / N][j % N], B[j / N][j % N]), &r0,
              &r1);
    out[i / N][c0 + i % N] = r0;
    if (j != i) out[j / N][c0 + j % N] = r1;
  }
}

// One row against all NT tokens of the pack: groups of at most four, each
// decoding the row once.
template <class F, int NT>
__attribute__((always_inline)) inline void dot_tokens(const std::uint8_t* row, int nu, const std::uint8_t* scratch, float* out) {
  float (*o)[8] = reinterpret_cast<float (*)[8]>(out);
  if constexpr (NT <= 4) {
    dot_rows<F, 1, NT, NT>(&row, nu, scratch, 0, o);
  } else {
    dot_rows<F, 1, 4, NT>(&row, nu, scratch, 0, o);
    dot_rows<F, 1, NT - 4, NT>(&row, nu, scratch, 4, o);
  }
}

template <class F, int NT>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, float scale, const void* const* acts,
              float* const* outs, int row_begin, int row_end, std::uint8_t* scratch, std::size_t* packed) {
  const int nu = n_in / 64;
  F::template pack<NT>(acts, nu, scratch);
  *packed = static_cast<std::size_t>(nu) * NT * F::record_bytes;
  int r = row_begin;
  if constexpr (NT <= 2) {
    // Up to two tokens: the range as two halves walked side by side (row r
    // with row r + h), two far-apart weight streams; the odd row last on its
    // own.
    const int h = (row_end - row_begin) / 2;
    for (; r < row_begin + h; ++r) {
      const std::uint8_t* rows[2] = {w + r * stride, w + (r + h) * stride};
      float res[2][8];
      dot_rows<F, 2, NT, NT>(rows, nu, scratch, 0, res);
#pragma GCC unroll 8
      for (int c = 0; c < NT; ++c) {
        outs[c][r] = F::scaled(scale, res[0][c]);
        outs[c][r + h] = F::scaled(scale, res[1][c]);
      }
    }
    r += h;
  }
  for (; r < row_end; ++r) {
    alignas(32) float res[8];
    dot_tokens<F, NT>(w + r * stride, nu, scratch, res);
#pragma GCC unroll 8
    for (int c = 0; c < NT; ++c) outs[c][r] = F::scaled(scale, res[c]);
  }
}

template <class F, int NT>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin,
             int row_end, std::uint8_t* scratch, std::size_t* packed) {
  const int nu = n_in / 64;
  F::template pack<NT>(acts, nu, scratch);
  *packed = static_cast<std::size_t>(nu) * NT * F::record_bytes;
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    alignas(32) float G[8], U[8];
    if constexpr (NT == 1) {
      const std::uint8_t* rows[2] = {gate, gate + up_offset};
      float res[2][8];
      dot_rows<F, 2, 1, 1>(rows, nu, scratch, 0, res);
      G[0] = res[0][0];
      U[0] = res[1][0];
    } else {
      dot_tokens<F, NT>(gate, nu, scratch, G);
      dot_tokens<F, NT>(gate + up_offset, nu, scratch, U);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NT; ++c)
      outs[c][r] = fp4_gate_up(F::scaled(gate_scale, G[c]), F::scaled(up_scale, U[c]), *params);
  }
}

// Columns in tiles of up to 8 tokens; a tile of one token takes format F1,
// others F (both of the same scratch size).
template <class F1, class F>
void job_columns(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                 int n_cols, float* const* outs, int row_begin, int row_end, std::uint8_t* scratch,
                 std::size_t* packed) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
#define TREVIK_JOB(NN) job_tile<F, NN>(w, row_stride, n_in, scale, a, o, row_begin, row_end, scratch, packed)
    switch (n) {
      case 1: job_tile<F1, 1>(w, row_stride, n_in, scale, a, o, row_begin, row_end, scratch, packed); break;
      case 2: TREVIK_JOB(2); break;
      case 3: TREVIK_JOB(3); break;
      case 4: TREVIK_JOB(4); break;
      case 5: TREVIK_JOB(5); break;
      case 6: TREVIK_JOB(6); break;
      case 7: TREVIK_JOB(7); break;
      default: TREVIK_JOB(8); break;
    }
#undef TREVIK_JOB
  }
}

template <class F1, class F>
void gu_columns(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,
                float up_scale, const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                int row_begin, int row_end, std::uint8_t* scratch, std::size_t* packed) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
#define TREVIK_GU(NN)                                                                                         \
  gu_tile<F, NN>(w, row_stride, up_offset, n_in, gate_scale, up_scale, params, a, o, row_begin, row_end, scratch, \
                 packed)
    switch (n) {
      case 1:
        gu_tile<F1, 1>(w, row_stride, up_offset, n_in, gate_scale, up_scale, params, a, o, row_begin, row_end, scratch,
                       packed);
        break;
      case 2: TREVIK_GU(2); break;
      case 3: TREVIK_GU(3); break;
      case 4: TREVIK_GU(4); break;
      case 5: TREVIK_GU(5); break;
      case 6: TREVIK_GU(6); break;
      case 7: TREVIK_GU(7); break;
      default: TREVIK_GU(8); break;
    }
#undef TREVIK_GU
  }
}

// NVFP4 results carry the matrix scale; MXFP4 results are the products.
struct ScaledNvfp4 : Nvfp4 {
  static float scaled(float scale, float v) { return scale * v; }
};
#if FP4_DOT_MODE < 2
struct PlainMxfp4 : Mxfp4 {
  static float scaled(float, float v) { return v; }
};
struct PlainMxfp4Split : Mxfp4Split {
  static float scaled(float, float v) { return v; }
};
static_assert(Mxfp4Split::scratch_bytes == Mxfp4::scratch_bytes && Mxfp4Split::record_bytes == Mxfp4::record_bytes);
#endif

// The activation records of one format in this thread, made on its first
// call, and the bytes its last pack wrote.
template <class F>
struct Records {
  struct alignas(32) Bytes {
    std::uint8_t b[F::scratch_bytes];
  };
  static std::uint8_t* scratch() {
    thread_local std::unique_ptr<Bytes> bytes;
    if (!bytes) bytes.reset(new Bytes);
    return bytes->b;
  }
  static inline thread_local std::size_t packed = 0;
};

}  // namespace

// ================================================================ NVFP4

namespace nvfp4_avx2 {

void job_rows(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
              int n_cols, float* const* outs, int row_begin, int row_end) {
  using R = Records<ScaledNvfp4>;
  job_columns<ScaledNvfp4, ScaledNvfp4>(weights, row_stride, n_in, scale, acts, n_cols, outs, row_begin, row_end,
                                        R::scratch(), &R::packed);
}

void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
             int row_begin, int row_end) {
  using R = Records<ScaledNvfp4>;
  gu_columns<ScaledNvfp4, ScaledNvfp4>(weights, row_stride, up_offset, n_in, gate_scale, up_scale, params, acts, n_cols,
                                       outs, row_begin, row_end, R::scratch(), &R::packed);
}

std::size_t last_pack_bytes() { return Records<ScaledNvfp4>::packed; }

}  // namespace nvfp4_avx2

#if FP4_DOT_MODE < 2
// ================================================================ MXFP4

namespace mxfp4_avx2 {

void job_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
              float* const* outs, int row_begin, int row_end) {
  using R = Records<PlainMxfp4>;
  job_columns<PlainMxfp4Split, PlainMxfp4>(weights, row_stride, n_in, 1.0f, acts, n_cols, outs, row_begin, row_end,
                                           R::scratch(), &R::packed);
}

void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
             const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs, int row_begin,
             int row_end) {
  using R = Records<PlainMxfp4>;
  gu_columns<PlainMxfp4Split, PlainMxfp4>(weights, row_stride, up_offset, n_in, 1.0f, 1.0f, params, acts, n_cols, outs,
                                          row_begin, row_end, R::scratch(), &R::packed);
}

std::size_t last_pack_bytes() { return Records<PlainMxfp4>::packed; }

}  // namespace mxfp4_avx2
#endif
