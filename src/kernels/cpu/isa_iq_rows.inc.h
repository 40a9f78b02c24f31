// The IQ row kernels, one source for several instruction-set builds. Included
// inside an anonymous namespace of the build's own namespace (its unit having
// included weight_prefetch.h), after:
//   IQ_DOT        0: AVX2 (byte pairs, then 16-bit pairs times factors added
//                    into 32-bit lanes); 1: AVX-VNNI (VEX); 2: AVX-512 VL VNNI.
//                    1 and 2 fuse the 16-bit step and use byte dots of four
//                    for the IQ1 and IQ4_NL tiles.
//                 3: the forms of 1 with the two dot steps supplied by the
//                    including unit (emulated_dpwssd, emulated_dpbusd), so
//                    that tests run them on processors without AVX-VNNI.
//   IQ_PDEP       1 where BMI2 builds grid indices by bit deposit.
//
// Every tile keeps exact 32-bit integer lanes per superblock (lane k of a
// 32-weight group collects its weights 4k..4k+3) and fixes its float order;
// the builds differ only in how the integers are formed, so every build and
// every variant writes the same bits.

constexpr int q8k_bytes = 292;

// The decode helpers must melt into the tiles: a call would pass each decoded
// group through memory.
#define IQ_INLINE __attribute__((always_inline)) inline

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
inline std::uint64_t ld64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline float ldf(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
// The F16C conversion is exact and gives the scalar conversion's bits (a
// signalling NaN comes out quiet, as the first arithmetic on it would make it).
inline float half_at(const std::uint8_t* p) {
  return _cvtsh_ss(ld16(p));
}
inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m256i i64x4(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return _mm256_setr_epi64x(static_cast<long long>(a), static_cast<long long>(b), static_cast<long long>(c),
                            static_cast<long long>(d));
}
inline void prefetch(const std::uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// 16-bit pair sums times 16-bit factors, adjacent products added into the
// 32-bit lanes of acc.
IQ_INLINE __m256i dot16(__m256i acc, __m256i p16, __m256i fac) {
#if IQ_DOT == 0
  return _mm256_add_epi32(acc, _mm256_madd_epi16(p16, fac));
#elif IQ_DOT == 1
  return _mm256_dpwssd_avx_epi32(acc, p16, fac);
#elif IQ_DOT == 3
  return emulated_dpwssd(acc, p16, fac);
#else
  return _mm256_dpwssd_epi32(acc, p16, fac);
#endif
}

#if IQ_DOT != 0
// Unsigned bytes times signed bytes, four adjacent products into each lane.
inline __m256i dot_u8s8(__m256i acc, __m256i u, __m256i s) {
#if IQ_DOT == 1
  return _mm256_dpbusd_avx_epi32(acc, u, s);
#elif IQ_DOT == 3
  return emulated_dpbusd(acc, u, s);
#else
  return _mm256_dpbusd_epi32(acc, u, s);
#endif
}
#endif

// Eight dwords, one per group of a superblock, each half copied to both
// halves of a vector: the group's dword then sits at the same place in both
// halves, where in-lane shuffles reach it.
struct Halves {
  __m256i lo, hi;  // groups 0-3, groups 4-7
};
IQ_INLINE Halves halves(__m256i v) {
  return {_mm256_permute2x128_si256(v, v, 0x00), _mm256_permute2x128_si256(v, v, 0x11)};
}

// The four sign bytes in dword d (0-3) of both halves of v (bit j of byte m:
// weight 8m + j of the group negative) as 32 bytes, negative where the weight
// is (127 where it is not).
IQ_INLINE __m256i signs_of_lane(__m256i v, int d) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2,
                                          2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  v = _mm256_shuffle_epi8(v, _mm256_add_epi8(spread, _mm256_set1_epi8(static_cast<char>(4 * d))));
  // A kept bit (1 to 128) plus 127 is 128 to 255, a negative byte; a clear
  // one gives 127. (A plain byte addition: it runs on more ports than the
  // saturating one and never wraps here.)
  return _mm256_add_epi8(_mm256_and_si256(v, bits), _mm256_set1_epi8(127));
}
IQ_INLINE __m256i signs_of_group(const Halves& h, int g) {
  return signs_of_lane(g < 4 ? h.lo : h.hi, g & 3);
}

// Four sign bytes as 32 bytes, negative where the weight is.
IQ_INLINE __m256i signs_from_bits(std::uint32_t four) {
  return signs_of_lane(_mm256_set1_epi32(static_cast<int>(four)), 0);
}

// Keeps v in memory from here on: its parts are then broadcast by loads,
// not pulled out of registers by shuffles (the shuffle ports are the scarce
// ones in these tiles).
template <class T>
IQ_INLINE void in_memory(T& v) {
  asm("" : "+m"(v));
}

// Fixes v's value here: the additions before and after cannot be regrouped.
IQ_INLINE void in_register(__m256i& v) {
  asm("" : "+x"(v));
}

// The sign bytes of seven-bit sign fields: each byte's bit 7 made the parity
// of its bits 0-6, so every byte has an even count of set bits.
IQ_INLINE __m256i with_parity(__m256i f) {
  __m256i p = _mm256_xor_si256(f, _mm256_srli_epi32(f, 4));
  p = _mm256_xor_si256(p, _mm256_srli_epi32(p, 2));
  p = _mm256_xor_si256(p, _mm256_srli_epi32(p, 1));
  return _mm256_or_si256(f, _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0x01010101)), 7));
}

// Per dword of w (IQ2_XXS and IQ3_XXS sign words): the four seven-bit fields
// at bits 0, 7, 14 and 21 as four sign bytes.
IQ_INLINE __m256i seven_bit_signs(__m256i w) {
  __m256i f = _mm256_and_si256(w, _mm256_set1_epi32(0x7F));
  f = _mm256_or_si256(f, _mm256_and_si256(_mm256_slli_epi32(w, 1), _mm256_set1_epi32(0x7F00)));
  f = _mm256_or_si256(f, _mm256_and_si256(_mm256_slli_epi32(w, 2), _mm256_set1_epi32(0x7F0000)));
  f = _mm256_or_si256(f, _mm256_and_si256(_mm256_slli_epi32(w, 3), _mm256_set1_epi32(0x7F000000)));
  return with_parity(f);
}

// The factor 2 (w >> 28) + 1 of each dword of w in both of its 16-bit halves.
IQ_INLINE __m256i top_nibble_factors(__m256i w) {
  const __m256i f = _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(w, 28), 1), _mm256_set1_epi32(1));
  return _mm256_or_si256(f, _mm256_slli_epi32(f, 16));
}

// Per byte s of eight scale bytes (one per group, in dword g), the factors
// 2 (s & 15) + 1 (low half) and 2 (s >> 4) + 1 (high half).
IQ_INLINE __m256i nibble_factor_pairs(const std::uint8_t* scales) {
  const __m256i s = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(scales)));
  const __m256i lo = _mm256_and_si256(s, _mm256_set1_epi32(15));
  const __m256i hi = _mm256_slli_epi32(_mm256_srli_epi32(s, 4), 16);
  return _mm256_or_si256(_mm256_slli_epi32(_mm256_or_si256(lo, hi), 1), _mm256_set1_epi32(0x00010001));
}

// Sixteen 16-bit factors of group g from its dword in f: the dword's low
// half for the first 16 weights, its high half for the last 16.
IQ_INLINE __m256i factors_of_group(const Halves& f, int g) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2,
                                        3, 2, 3, 2, 3, 2, 3);
  return _mm256_shuffle_epi8(g < 4 ? f.lo : f.hi,
                             _mm256_add_epi8(pick, _mm256_set1_epi8(static_cast<char>(4 * (g & 3)))));
}

// Four 8-byte grid rows as one vector.
IQ_INLINE __m256i grid4(const std::uint64_t* grid, unsigned i0, unsigned i1, unsigned i2, unsigned i3) {
  const auto row = [grid](unsigned i) { return reinterpret_cast<const double*>(grid + i); };
  const __m128d lo = _mm_loadh_pd(_mm_load_sd(row(i0)), row(i1));
  const __m128d hi = _mm_loadh_pd(_mm_load_sd(row(i2)), row(i3));
  return _mm256_castpd_si256(_mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
}

// Eight 4-byte grid rows as one vector, from broadcast loads and dword
// blends, which leave the shuffle ports to the sign and dot steps.
// The indices come by two 8-byte loads, split in general registers.
IQ_INLINE __m256i grid8(const std::uint32_t* grid, const std::uint16_t* ix) {
  std::uint64_t w[2];
  std::memcpy(w, ix, 16);
  const auto at = [&w](int j) { return static_cast<unsigned>((w[j >> 2] >> (16 * (j & 3))) & 0xFFFF); };
  const auto row = [grid, &at](int j) {
    return _mm256_castps_si256(_mm256_broadcast_ss(reinterpret_cast<const float*>(grid + at(j))));
  };
  __m256i v = _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(grid[at(0)])));
  v = _mm256_blend_epi32(v, row(1), 0x02);
  v = _mm256_blend_epi32(v, row(2), 0x04);
  v = _mm256_blend_epi32(v, row(3), 0x08);
  v = _mm256_blend_epi32(v, row(4), 0x10);
  v = _mm256_blend_epi32(v, row(5), 0x20);
  v = _mm256_blend_epi32(v, row(6), 0x40);
  return _mm256_blend_epi32(v, row(7), 0x80);
}

inline __m256i factors16(int lo, int hi) {
  return _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(hi)), _mm_set1_epi16(static_cast<short>(lo)));
}

// One decoded 32-weight group: unsigned magnitudes, a byte per weight whose
// sign is the weight's (zero where the weight is zero) and sixteen 16-bit
// factors, one per pair sum.
struct Group {
  __m256i mag, sgn, fac;
};

IQ_INLINE __m256i mul_group(__m256i acc, const Group& g, __m256i q) {
  return dot16(acc, _mm256_maddubs_epi16(g.mag, _mm256_sign_epi8(q, g.sgn)), g.fac);
}

// ---------------------------------------------------------------- decoders

// Decoders: prepare(x) forms what a superblock's groups share as vectors
// (signs, factors); pair(x, i, pre, g0, g1) decodes groups 2i and 2i + 1.
struct NoPre {};

// Sign bytes of a group of seven-bit sign fields (IQ2_XXS, IQ3_XXS) from
// one broadcast qword: the raw sign-and-scale word in bytes 0-3 and the
// fields' parities (bit 7m for field m) in bytes 4-7. Weight j < 7 of row m
// is bit 7m + j of the word, weight 7 the parity: each byte picks its byte
// and keeps its bit, and a kept bit plus 127 is negative.
IQ_INLINE __m256i seven_bit_group_signs(__m256i q) {
  const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 1, 1, 1, 1, 1, 4, 1, 1, 2, 2, 2, 2, 2, 5, 2,
                                        2, 2, 3, 3, 3, 3, 6);
  const __m256i bit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, 1, static_cast<char>(128), 1, 2, 4, 8, 16, 32,
                                       static_cast<char>(128), 64, static_cast<char>(128), 1, 2, 4, 8, 16, 64, 32,
                                       64, static_cast<char>(128), 1, 2, 4, 8, 32);
  return _mm256_add_epi8(_mm256_and_si256(_mm256_shuffle_epi8(q, pick), bit), _mm256_set1_epi8(127));
}

// Bit 7m of each dword: the parity of its bits 7m to 7m + 6 (m = 0-3).
IQ_INLINE __m256i field_parities(__m256i w) {
  __m256i s = _mm256_xor_si256(w, _mm256_srli_epi32(w, 1));
  s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 2));
  s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 4));
  return _mm256_xor_si256(s, _mm256_srli_epi32(w, 7));
}

struct Iq2xxs {
  static constexpr int bytes = 66;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  // Per group, in memory (read back by broadcast loads, which cost no
  // shuffle work): its word and field parities (seven_bit_group_signs) and
  // its factor in both 16-bit halves.
  struct Pre {
    alignas(32) std::uint64_t sgn[8];  // groups 0 4 2 6 1 5 3 7
    alignas(32) std::uint32_t fac[8];  // groups 0 4 1 5 2 6 3 7
  };
  static constexpr bool ahead = true;
  static constexpr int ahead_at(int tokens) { return tokens == 1 ? 0 : 2; }
  static constexpr int gu_ahead_at(int tokens) { return ahead_at(tokens); }
  IQ_INLINE static void prepare_into(const std::uint8_t* x, Pre& pre) {
    // Each group is four grid bytes and a sign-and-scale word: the words are
    // the odd dwords of each 32 bytes.
    const __m256i a = load32(x + 2), b = load32(x + 34);
    const __m256i w = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    const __m256i p = field_parities(w);
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.sgn), _mm256_unpacklo_epi32(w, p));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.sgn + 4), _mm256_unpackhi_epi32(w, p));
    // 2 (w >> 28) + 1 is (w >> 27) | 1.
    const __m256i f = _mm256_or_si256(_mm256_srli_epi32(w, 27), _mm256_set1_epi32(1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.fac), _mm256_or_si256(f, _mm256_slli_epi32(f, 16)));
  }
  IQ_INLINE static void group(const std::uint8_t* x, int g, const Pre& pre, Group& out) {
    // The four grid indices by one load, split in general registers.
    const std::uint32_t r = ld32(x + 2 + 8 * g);
    constexpr int sgn_at[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int d = g < 4 ? 2 * g : 2 * g - 7;
    out = {grid4(iq2xxs_grid, r & 255u, (r >> 8) & 255u, (r >> 16) & 255u, r >> 24),
           seven_bit_group_signs(_mm256_set1_epi64x(static_cast<long long>(pre.sgn[sgn_at[g]]))),
           _mm256_set1_epi32(static_cast<int>(pre.fac[d]))};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, const Pre& pre, Group& g0, Group& g1) {
    group(x, 2 * i, pre, g0);
    group(x, 2 * i + 1, pre, g1);
  }
};

struct Iq2xs {
  static constexpr int bytes = 74;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  struct Pre {
    Halves sgn, fac;
  };
  // Sign bytes of the 16-bit words of v: the seven bits above the grid index
  // and their parity bit.
  IQ_INLINE static __m256i word_signs(__m256i v) {
    const __m256i s = _mm256_srli_epi16(v, 9);
    __m256i p = _mm256_xor_si256(s, _mm256_srli_epi16(s, 4));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 2));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 1));
    return _mm256_or_si256(s, _mm256_slli_epi16(_mm256_and_si256(p, _mm256_set1_epi16(1)), 7));
  }
  IQ_INLINE static Pre prepare(const std::uint8_t* x) {
    // Bytes packed from words 0-15 (groups 0-3) and 16-31 (groups 4-7) come
    // out as groups 0 1 4 5 | 2 3 6 7.
    const __m256i packed = _mm256_packus_epi16(word_signs(load32(x + 2)), word_signs(load32(x + 34)));
    return {halves(_mm256_permute4x64_epi64(packed, 0xD8)), halves(nibble_factor_pairs(x + 66))};
  }
  IQ_INLINE static void group(const std::uint8_t* x, int g, const Pre& pre, Group& out) {
    std::uint16_t w[4];
    std::memcpy(w, x + 2 + 8 * g, 8);
    out = {grid4(iq2xs_grid, w[0] & 511u, w[1] & 511u, w[2] & 511u, w[3] & 511u), signs_of_group(pre.sgn, g),
           factors_of_group(pre.fac, g)};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, const Pre& pre, Group& g0, Group& g1) {
    group(x, 2 * i, pre, g0);
    group(x, 2 * i + 1, pre, g1);
  }
};

// IQ2_S, variant 0: indices one by one (by bit deposit with BMI2), single reads.
struct Iq2s0 {
  static constexpr int bytes = 82;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  struct Pre {
    Halves fac;
  };
  IQ_INLINE static Pre prepare(const std::uint8_t* x) { return {halves(nibble_factor_pairs(x + 74))}; }
  IQ_INLINE static Group group(const std::uint8_t* x, int g, const Pre& pre) {
    const int h = x[66 + g];
#if IQ_PDEP
    const std::uint64_t lanes = _pdep_u64(ld32(x + 2 + 4 * g), 0x00FF00FF00FF00FFull) |
                                _pdep_u64(static_cast<std::uint64_t>(h), 0x0300030003000300ull);
    const auto e = [lanes](int u) { return static_cast<unsigned>((lanes >> (16 * u)) & 0xFFFF); };
#else
    const std::uint8_t* lo = x + 2 + 4 * g;
    const auto e = [lo, h](int u) { return static_cast<unsigned>(lo[u] | (((h >> (2 * u)) & 3) << 8)); };
#endif
    return {grid4(iq2s_grid, e(0), e(1), e(2), e(3)), signs_from_bits(ld32(x + 34 + 4 * g)),
            factors_of_group(pre.fac, g)};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, const Pre& pre, Group& g0, Group& g1) {
    g0 = group(x, 2 * i, pre);
    g1 = group(x, 2 * i + 1, pre);
  }
};

// IQ2_S, variant 1: eight indices of two groups at once, hardware gathers.
struct Iq2s1 {
  static constexpr int bytes = 82;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  IQ_INLINE static NoPre prepare(const std::uint8_t*) { return {}; }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, NoPre, Group& g0, Group& g1) {
    const __m256i low =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 2 + 8 * i)));
    __m256i h = _mm256_set1_epi32(ld16(x + 66 + 2 * i));
    h = _mm256_srlv_epi32(h, _mm256_setr_epi32(0, 0, 0, 0, 8, 8, 8, 8));
    h = _mm256_sllv_epi32(h, _mm256_setr_epi32(8, 6, 4, 2, 8, 6, 4, 2));
    const __m256i idx = _mm256_or_si256(low, _mm256_and_si256(h, _mm256_set1_epi32(0x300)));
    const auto* grid = reinterpret_cast<const long long*>(iq2s_grid);
    g0.mag = _mm256_i32gather_epi64(grid, _mm256_castsi256_si128(idx), 8);
    g1.mag = _mm256_i32gather_epi64(grid, _mm256_extracti128_si256(idx, 1), 8);
    g0.sgn = signs_from_bits(ld32(x + 34 + 8 * i));
    g1.sgn = signs_from_bits(ld32(x + 38 + 8 * i));
    const int s0 = x[74 + 2 * i], s1 = x[75 + 2 * i];
    g0.fac = factors16(2 * (s0 & 15) + 1, 2 * (s0 >> 4) + 1);
    g1.fac = factors16(2 * (s1 & 15) + 1, 2 * (s1 >> 4) + 1);
  }
};

// IQ3_XXS: grid entries one by one (variant 0) or by a hardware gather (1).
template <int V>
struct Iq3xxs {
  static constexpr int bytes = 98;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.25f;
  struct Pre {
    Halves sgn, fac;
  };
  IQ_INLINE static Pre prepare(const std::uint8_t* x) {
    const __m256i w = load32(x + 66);
    return {halves(seven_bit_signs(w)), halves(top_nibble_factors(w))};
  }
  IQ_INLINE static Group group(const std::uint8_t* x, int j, const Pre& pre) {
    const std::uint8_t* q = x + 2 + 8 * j;
    __m256i mag;
    if constexpr (V == 0) {
      const auto e = [](std::uint8_t i) { return static_cast<int>(iq3xxs_grid[i]); };
      mag = _mm256_setr_epi32(e(q[0]), e(q[1]), e(q[2]), e(q[3]), e(q[4]), e(q[5]), e(q[6]), e(q[7]));
    } else {
      const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
      mag = _mm256_i32gather_epi32(reinterpret_cast<const int*>(iq3xxs_grid), idx, 4);
    }
    return {mag, signs_of_group(pre.sgn, j), factors_of_group(pre.fac, j)};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, const Pre& pre, Group& g0, Group& g1) {
    g0 = group(x, 2 * i, pre);
    g1 = group(x, 2 * i + 1, pre);
  }
};
using Iq3xxs0 = Iq3xxs<0>;
using Iq3xxs1 = Iq3xxs<1>;

IQ_INLINE int iq3s_factor(const std::uint8_t* x, int g) {
  return 2 * ((x[106 + g / 2] >> (4 * (g & 1))) & 15) + 1;
}

// IQ3_S, variant 0: the superblock's 64 grid indices formed as vectors and
// read back one by one.
struct Iq3s0 {
  static constexpr int bytes = 110;
  static constexpr bool has_factor = false;
  static constexpr float factor = 1.0f;
  struct Pre {
    alignas(32) std::uint32_t fac[8];  // group g's factor in both 16-bit halves
    alignas(32) std::uint16_t idx[64];
  };
  static constexpr bool ahead = true;
  static constexpr int ahead_at(int) { return 2; }
  // A gate row and its up row walked in step at one token ran faster with
  // the preparation at the start of the superblock before.
  static constexpr int gu_ahead_at(int tokens) { return tokens == 1 ? 0 : 2; }
  IQ_INLINE static void prepare_into(const std::uint8_t* x, Pre& pre) {
    // Bit j of high byte g is bit 8 of index 8g + j: each 16-bit lane takes
    // its group's high byte times 2^(8 - j) and keeps bit 8.
    const __m256i qh = _mm256_set1_epi64x(static_cast<long long>(ld64(x + 66)));
    const __m256i mul = _mm256_setr_epi16(256, 128, 64, 32, 16, 8, 4, 2, 256, 128, 64, 32, 16, 8, 4, 2);
    const __m256i bit8 = _mm256_set1_epi16(256);
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      const __m256i low =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 + 16 * p)));
      const char e = static_cast<char>(2 * p), o = static_cast<char>(2 * p + 1), z = static_cast<char>(0x80);
      const __m256i h = _mm256_shuffle_epi8(qh, _mm256_setr_epi8(e, z, e, z, e, z, e, z, e, z, e, z, e, z, e, z, o,
                                                                 z, o, z, o, z, o, z, o, z, o, z, o, z, o, z));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pre.idx + 16 * p),
                         _mm256_or_si256(low, _mm256_and_si256(_mm256_mullo_epi16(h, mul), bit8)));
    }
    // Scale byte k holds the factors of groups 2k (low nibble) and 2k + 1.
    const __m256i sc = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(ld32(x + 106))));
    const __m256i nib = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_permutevar8x32_epi32(sc, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)),
                          _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4)),
        _mm256_set1_epi32(15));
    const __m256i f = _mm256_or_si256(_mm256_slli_epi32(nib, 1), _mm256_set1_epi32(1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.fac), _mm256_or_si256(f, _mm256_slli_epi32(f, 16)));
  }
  IQ_INLINE static Group group(const std::uint8_t* x, int g, const Pre& pre) {
    return {grid8(iq3s_grid, pre.idx + 8 * g), signs_from_bits(ld32(x + 74 + 4 * g)),
            _mm256_set1_epi32(static_cast<int>(pre.fac[g]))};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, const Pre& pre, Group& g0, Group& g1) {
    g0 = group(x, 2 * i, pre);
    g1 = group(x, 2 * i + 1, pre);
  }
};

struct Iq3s1 {
  static constexpr int bytes = 110;
  static constexpr bool has_factor = false;
  static constexpr float factor = 1.0f;
  IQ_INLINE static NoPre prepare(const std::uint8_t*) { return {}; }
  IQ_INLINE static void pair(const std::uint8_t* x, int p, NoPre, Group& g0, Group& g1) {
    const __m256i h = _mm256_set1_epi32(ld16(x + 66 + 2 * p));
    const __m256i bit8 = _mm256_set1_epi32(256);
    const __m256i low0 =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 2 + 16 * p)));
    const __m256i low1 =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 10 + 16 * p)));
    const __m256i i0 = _mm256_or_si256(
        low0, _mm256_and_si256(_mm256_sllv_epi32(h, _mm256_setr_epi32(8, 7, 6, 5, 4, 3, 2, 1)), bit8));
    const __m256i i1 = _mm256_or_si256(
        low1, _mm256_and_si256(_mm256_srlv_epi32(h, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), bit8));
    const auto* grid = reinterpret_cast<const int*>(iq3s_grid);
    g0.mag = _mm256_i32gather_epi32(grid, i0, 4);
    g1.mag = _mm256_i32gather_epi32(grid, i1, 4);
    g0.sgn = signs_from_bits(ld32(x + 74 + 8 * p));
    g1.sgn = signs_from_bits(ld32(x + 78 + 8 * p));
    g0.fac = _mm256_set1_epi16(static_cast<short>(iq3s_factor(x, 2 * p)));
    g1.fac = _mm256_set1_epi16(static_cast<short>(iq3s_factor(x, 2 * p + 1)));
  }
};

inline __m256i iq4nl_table() {
  const __m128i kv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_iq4nl));
  return _mm256_set_m128i(kv, kv);
}

struct Iq4xs {
  static constexpr int bytes = 136;
  static constexpr bool has_factor = false;
  static constexpr float factor = 1.0f;
  IQ_INLINE static NoPre prepare(const std::uint8_t*) { return {}; }
  IQ_INLINE static Group group(const std::uint8_t* x, int i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 + 16 * i));
    const __m128i m = _mm_set1_epi8(0x0F);
    const __m256i idx = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m), _mm_and_si128(b, m));
    const __m256i w = _mm256_shuffle_epi8(iq4nl_table(), idx);
    const int ls = ((x[4 + i / 2] >> (4 * (i & 1))) & 15) | (((ld16(x + 2) >> (2 * i)) & 3) << 4);
    return {_mm256_abs_epi8(w), w, _mm256_set1_epi16(static_cast<short>(ls - 32))};
  }
  IQ_INLINE static void pair(const std::uint8_t* x, int i, NoPre, Group& g0, Group& g1) {
    g0 = group(x, 2 * i);
    g1 = group(x, 2 * i + 1);
  }
};

// ---------------------------------------------------------------- tiles

// Float orders: job-row (8 lanes, ((0+4)+(2+6))+((1+5)+(3+7)), then the
// type's factor), block-row (factor folded into the superblock scale,
// (p0+p1)+(p2+p3)), and the 16-lane second family (even groups in lanes 0-7,
// odd groups in 8-15; 8+8, 4+4, then (c0+c2)+(c1+c3)).
enum Family : int { job_family = 0, block_family = 1, second_family = 2 };

// The sums below keep each addition's operands in the written order (the
// left one first), so a NaN lane comes out with the same bits.
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
inline float sum_job(__m256 f) {
  const __m128 p = _mm_add_ps(_mm256_castps256_ps128(f), _mm256_extractf128_ps(f, 1));
  const __m128 q = _mm_add_ps(p, _mm_movehl_ps(p, p));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}
// pk = lk + l(k+4); (p0 + p1) + (p2 + p3)
inline float sum_block(__m256 f) {
  const __m128 p = _mm_add_ps(_mm256_castps256_ps128(f), _mm256_extractf128_ps(f, 1));
  const __m128 q = _mm_add_ps(p, _mm_movehdup_ps(p));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehl_ps(q, q)));
}
inline float sum_second(__m256 e, __m256 o) {
  alignas(32) float a[8], b[8];
  _mm256_store_ps(a, e);
  _mm256_store_ps(b, o);
  float s[8];
  for (int j = 0; j < 8; ++j) s[j] = a[j] + b[j];
  const float c0 = s[0] + s[4], c1 = s[1] + s[5], c2 = s[2] + s[6], c3 = s[3] + s[7];
  return (c0 + c2) + (c1 + c3);
}

// Decoders whose superblock preparation goes through memory prepare each
// superblock one ahead (prepare_into), so that its stores have landed before
// its groups read them back. It is done before pair ahead_at(tokens) of the
// superblock before (gu_ahead_at(tokens) where gate and up rows are walked
// in step); halfway suits the loops of several tokens (at the start, its
// work stayed live beside theirs and pushed their sums out of the
// registers).
template <class D>
concept prepares_ahead = D::ahead;
template <class D, bool = prepares_ahead<D>>
struct Ahead {};
template <class D>
struct Ahead<D, true> {
  typename D::Pre slot[2];
};

// The products of groups 2i and 2i + 1 against K tokens (activation quants
// at a[t] + ab), added into ie[t] (and io[t] for the odd group where the
// family keeps the groups apart).
template <int K, bool Split>
IQ_INLINE void pair_products(const Group& g0, const Group& g1, const std::uint8_t* const* a, std::size_t ab,
                             int i, __m256i* ie, __m256i* io) {
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const std::uint8_t* q = a[t] + ab + 64 * i;
    ie[t] = mul_group(ie[t], g0, load32(q));
    // Even and odd groups go to separate accumulators where the family
    // keeps them apart; otherwise one accumulator holds both (the integer
    // sum is the same, and its one-cycle additions hide no latency worth a
    // second chain).
    if constexpr (Split) {
      io[t] = mul_group(io[t], g1, load32(q + 32));
    } else {
      ie[t] = mul_group(ie[t], g1, load32(q + 32));
    }
    // Added in this order, product by product: regrouped into a tree, the
    // pending products outgrow the registers.
    in_register(ie[t]);
    if constexpr (Split) in_register(io[t]);
  }
}

// A superblock's integer lanes scaled into the row's float lanes.
template <class D, int K, int F>
IQ_INLINE void scale_products(const std::uint8_t* x, const std::uint8_t* const* a, std::size_t ab,
                              const __m256i* ie, const __m256i* io, __m256* fe, __m256* fo) {
  constexpr bool split = F == second_family;
  const float d = half_at(x);
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const float dy = ldf(a[t] + ab - 4);
    float c;
    if constexpr (F == job_family || !D::has_factor) {
      c = d * dy;
    } else {
      c = (d * D::factor) * dy;
    }
    const __m256 cv = _mm256_set1_ps(c);
    if constexpr (F == second_family) {
      fe[t] = _mm256_fmadd_ps(cv, _mm256_cvtepi32_ps(ie[t]), fe[t]);
      fo[t] = _mm256_fmadd_ps(cv, _mm256_cvtepi32_ps(io[t]), fo[t]);
    } else {
      const __m256i sum = split ? _mm256_add_epi32(ie[t], io[t]) : ie[t];
      fe[t] = _mm256_fmadd_ps(cv, _mm256_cvtepi32_ps(sum), fe[t]);
    }
  }
}

// A row's result from its float lanes, in the family's order.
template <class D, int F>
IQ_INLINE float row_result(__m256 fe, __m256 fo) {
  if constexpr (F == job_family) {
    const float s = sum_job(fe);
    return D::has_factor ? s * D::factor : s;
  } else if constexpr (F == block_family) {
    return sum_block(fe);
  } else {
    return sum_second(fe, fo);
  }
}

// Rows of a decoder that prepares ahead, walked as N streams in step: row j
// of stream r starts at first[r] + j * stride (j < count), and done(j, res)
// takes res[r][t], row j of stream r against token t. Each stream prepares
// its superblocks one ahead across its rows, so that a row's first
// superblock comes prepared by the row before (only the first row of a
// stream prepares its own, and only its last row's last superblock prepares
// one twice). Streams in step keep N rows' independent work side by side,
// which hides what a short row leaves exposed (its first loads, its last
// sums). Each row has its own sums, formed as for a row on its own, so each
// result keeps its bits. Each superblock prepares the next before its pair
// At.
template <class D, int N, int K, int F, int At, class Done>
IQ_INLINE void walk(const std::uint8_t* const* first, std::uint64_t stride, int count, int nb,
                    const void* const* act, Done&& done) {
  static_assert(prepares_ahead<D>, "walk takes the decoders that prepare ahead");
  constexpr bool split = F == second_family;
  const std::uint8_t* a[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
  Ahead<D> ahead[N];
  const std::uint8_t* row[N];
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) row[r] = first[r];
  if (nb > 0 && count > 0) {
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r) D::prepare_into(row[r], ahead[r].slot[0]);
  }
  unsigned s = 0;  // superblocks walked so far by each stream: the slot parity
  for (int j = 0; j < count; ++j) {
    __m256 fe[N][K], fo[N][K];
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) fe[r][t] = fo[r][t] = _mm256_setzero_ps();
    const bool more = j + 1 < count;
    for (int b = 0; b < nb; ++b, ++s) {
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes + 4;
      const bool last = b + 1 == nb;
      const std::uint8_t* x[N];
      const std::uint8_t* next[N];
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r) {
        x[r] = row[r] + static_cast<std::size_t>(b) * D::bytes;
        // The last superblock of the last row prepares itself again, so the
        // loop has no branch.
        next[r] = !last ? x[r] + D::bytes : (more ? row[r] + stride : x[r]);
        prefetch(x[r] + 2048);
        prefetch(x[r] + 2112);
      }
      __m256i ie[N][K], io[N][K];
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) ie[r][t] = io[r][t] = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < N; ++r) {
          if (i == At) {
            D::prepare_into(next[r], ahead[r].slot[(s + 1) & 1]);
            in_memory(ahead[r]);
          }
          Group g0, g1;
          D::pair(x[r], i, ahead[r].slot[s & 1], g0, g1);
          pair_products<K, split>(g0, g1, a, ab, i, ie[r], io[r]);
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r) scale_products<D, K, F>(x[r], a, ab, ie[r], io[r], fe[r], fo[r]);
    }
    float res[N][K];
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) res[r][t] = row_result<D, F>(fe[r][t], fo[r][t]);
      row[r] += stride;
    }
    done(j, res);
  }
}

// One row on its own (the decoders that prepare ahead walk longer ranges
// through walk).
template <class D, int K, int F>
IQ_INLINE void tile(const std::uint8_t* row, int nb, const void* const* act, float* out) {
  constexpr bool split = F == second_family;
  __m256 fe[K], fo[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) fe[t] = fo[t] = _mm256_setzero_ps();
  if (nb > 0) {
    const std::uint8_t* a[K];
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
    [[maybe_unused]] Ahead<D> ahead;
    if constexpr (prepares_ahead<D>) D::prepare_into(row, ahead.slot[0]);
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* x = row + static_cast<std::size_t>(b) * D::bytes;
      prefetch(x + 2048);
      prefetch(x + 2112);
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes + 4;
      __m256i ie[K], io[K];
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) ie[t] = io[t] = _mm256_setzero_si256();
      const auto& pre = [&]() -> decltype(auto) {
        if constexpr (prepares_ahead<D>) {
          return static_cast<const typename D::Pre&>(ahead.slot[b & 1]);
        } else {
          return D::prepare(x);
        }
      }();
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        if constexpr (prepares_ahead<D>) {
          // The last superblock prepares itself again, so the loop has no
          // branch.
          if (i == D::ahead_at(K)) {
            D::prepare_into(b + 1 < nb ? x + D::bytes : x, ahead.slot[(b + 1) & 1]);
            in_memory(ahead);
          }
        }
        Group g0, g1;
        D::pair(x, i, pre, g0, g1);
        pair_products<K, split>(g0, g1, a, ab, i, ie, io);
      }
      scale_products<D, K, F>(x, a, ab, ie, io, fe, fo);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) out[t] = row_result<D, F>(fe[t], fo[t]);
}

// ---------------------------------------------------------------- IQ4_XS over split activations

// Bytes a superblock of a Q8_K row takes in the split layout.
constexpr int iq4xs_split_bytes = 512;

// The quant bytes of a Q8_K row laid out for iq4xs_tile: per superblock and
// pair of groups (2i, 2i + 1), 128 bytes: the magnitudes of the first halves
// of both groups, then of their second halves, then the first and second
// halves themselves (whose signs the weights take). dst takes nb x
// iq4xs_split_bytes bytes.
inline void iq4xs_split_activation(const std::uint8_t* act, int nb, std::uint8_t* dst) {
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* q = act + static_cast<std::size_t>(b) * q8k_bytes + 4;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i, q += 64, dst += 128) {
      const __m256i g0 = load32(q), g1 = load32(q + 32);
      const __m256i first = _mm256_permute2x128_si256(g0, g1, 0x20);
      const __m256i second = _mm256_permute2x128_si256(g0, g1, 0x31);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_abs_epi8(first));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_abs_epi8(second));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), first);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 96), second);
    }
  }
}

// The scales minus 32 of two IQ4_XS superblocks (x0, x1; r = 0, 1), one
// per 16-bit lane: lane 4r + i holds group 2i's of superblock r in the low
// half, group 2i + 1's in the high half, so that one in-lane shuffle gives
// the factors of a pair of groups (2i, 2i + 1) of either superblock. The
// six bits of group g are its nibble of the four bytes at 4 (low nibble
// first) and bits 2g, 2g + 1 of the word at 2 above it. Each lane shifts its
// nibble to bits 12-15 and its two high bits to bits 14-15 by one
// multiplication each; the nibble moved down to bits 10-13 under the two
// bits leaves the six-bit scale in bits 10-15, where flipping bit 15 and an
// arithmetic shift subtract 32 from it. Both superblocks take one pass.
IQ_INLINE __m256i iq4xs_scales(const std::uint8_t* x0, const std::uint8_t* x1) {
  const __m128i h = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x0)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x1)));
  const __m256i v = _mm256_set_m128i(h, h);
  const __m256i nibble_bytes =
      _mm256_shuffle_epi8(v, _mm256_setr_epi8(4, -1, 5, -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1, 4, -1, 5,
                                              -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1));
  const __m256i high_words =
      _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 2, 3, 2, 3, 2, 3, 10, 11, 10, 11, 10, 11, 10, 11, 2, 3, 2, 3, 2,
                                              3, 2, 3, 10, 11, 10, 11, 10, 11, 10, 11));
  const __m256i nibbles = _mm256_mullo_epi16(nibble_bytes, _mm256_setr_epi16(4096, 4096, 4096, 4096, 4096, 4096,
                                                                              4096, 4096, 256, 256, 256, 256, 256,
                                                                              256, 256, 256));
  const __m256i highs = _mm256_mullo_epi16(high_words, _mm256_setr_epi16(16384, 1024, 64, 4, 16384, 1024, 64, 4,
                                                                          4096, 256, 16, 1, 4096, 256, 16, 1));
  const __m256i six = _mm256_or_si256(_mm256_srli_epi16(nibbles, 2),
                                      _mm256_and_si256(highs, _mm256_set1_epi16(static_cast<short>(0xC000))));
  return _mm256_srai_epi16(_mm256_xor_si256(six, _mm256_set1_epi16(static_cast<short>(0x8000))), 10);
}

// Superblock b of N IQ4_XS rows (rows[r]) against K tokens, row r's scaled
// sums added into fe[r][t]: the step of the IQ4_XS tiles of the job and
// block families, with activations from iq4xs_split_activation (split[r][t];
// act[t] still gives the block scales) and row r's scales as superblock r of
// sc (from iq4xs_scales). The rows take their pairs of groups in turn, so
// that the work of one row's pair stands beside the other's (on Zen 3 the
// gate and up rows of two tokens ran 4-10% faster so than one row's
// superblock after the other's). One 32-byte load holds a pair of groups:
// its low nibbles are the first halves of both groups, its high nibbles
// their second halves, so no group's bytes need moving across lanes. The
// first-half products of the pair's groups land in lanes 0-3 and 4-7 of one
// accumulator, the second halves likewise in another; lane k of a group's
// product (weights 4k to 4k + 3) is put back into lane k by adding the
// accumulators' halves once a superblock. Integer sums do not depend on
// their order, so the lanes hold the same integers as the other tiles'. The
// byte products are the activation magnitudes times the weights with the
// activations' signs: each is the plain product, and the magnitudes are
// formed once a call instead of once a weight row.
template <int N, int K>
IQ_INLINE void iq4xs_block(const std::uint8_t* const* rows, int b, const void* const* act,
                           const std::uint8_t* const (*split)[K], __m256i sc, __m256 (*fe)[K]) {
  const __m256i kv = iq4nl_table();
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const std::uint8_t* x[N];
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) {
    x[r] = rows[r] + static_cast<std::size_t>(b) * 136;
    prefetch_weights<136>(x[r]);
  }
  __m256i first[N][K], second[N][K];
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) first[r][t] = second[r][t] = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r) {
      // In a register once: otherwise the mask step reads the weights again.
      __m256i v = load32(x[r] + 8 + 32 * i);
      in_register(v);
      const __m256i w0 = _mm256_shuffle_epi8(kv, _mm256_and_si256(v, nib));
      const __m256i w1 = _mm256_shuffle_epi8(kv, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
      // Groups 2i and 2i + 1's scales over the low and the high half.
      const char lo = static_cast<char>(8 * r + 2 * i), hi = static_cast<char>(8 * r + 2 * i + 1);
      const __m256i fac = _mm256_shuffle_epi8(
          sc, _mm256_setr_epi8(lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi, lo,
                               hi, lo, hi, lo, hi, lo, hi, lo, hi, lo, hi));
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        const std::uint8_t* q = split[r][t] + static_cast<std::size_t>(b) * iq4xs_split_bytes + 128 * i;
        first[r][t] =
            dot16(first[r][t], _mm256_maddubs_epi16(load32(q), _mm256_sign_epi8(w0, load32(q + 64))), fac);
        second[r][t] =
            dot16(second[r][t], _mm256_maddubs_epi16(load32(q + 32), _mm256_sign_epi8(w1, load32(q + 96))), fac);
        // Added in this order, product by product: regrouped into a tree,
        // the pending products outgrow the registers.
        in_register(first[r][t]);
        in_register(second[r][t]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) {
    const float d = half_at(x[r]);
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) {
      // [first.lo, second.hi] + [first.hi, second.lo]: one move across lanes.
      const __m256i sum = _mm256_add_epi32(_mm256_blend_epi32(first[r][t], second[r][t], 0xF0),
                                           _mm256_permute2x128_si256(first[r][t], second[r][t], 0x21));
      const float c =
          d * ldf(static_cast<const std::uint8_t*>(act[t]) + static_cast<std::size_t>(b) * q8k_bytes);
      fe[r][t] = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(sum), fe[r][t]);
    }
  }
}

// N rows (1 or 2) walked superblock by superblock in step, row r against
// token t into out[r * K + t]. Rows that lie far apart then keep N weight
// streams of a thread in flight instead of one, and two rows' scales are
// formed in one pass. Each row has its own sums, formed as for a row on its
// own, so each result keeps its bits.
template <int N, int K, int F>
IQ_INLINE void iq4xs_tiles(const std::uint8_t* const* rows, int nb, const void* const* act,
                           const std::uint8_t* const* split, float* out) {
  static_assert(F == job_family || F == block_family, "IQ4_XS split tiles take the job or block order");
  static_assert(N == 1 || N == 2, "IQ4_XS tiles walk one or two rows");
  __m256 fe[N][K];
  // Each row past the first reads the activations through copies of their
  // addresses that the compiler cannot see through: shared between rows,
  // the loads would be kept in registers from one row's step to the next
  // row's, and spilled.
  const std::uint8_t* sp[N][K];
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) {
      fe[r][t] = _mm256_setzero_ps();
      sp[r][t] = split[t];
      if (r > 0) asm("" : "+r"(sp[r][t]));
    }
  for (int b = 0; b < nb; ++b) {
    const std::size_t at = static_cast<std::size_t>(b) * 136;
    const __m256i sc = iq4xs_scales(rows[0] + at, rows[N - 1] + at);
    iq4xs_block<N, K>(rows, b, act, sp, sc, fe);
  }
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) out[r * K + t] = F == job_family ? sum_job(fe[r][t]) : sum_block(fe[r][t]);
}

template <int K, int F>
IQ_INLINE void iq4xs_tile(const std::uint8_t* row, int nb, const void* const* act,
                          const std::uint8_t* const* split, float* out) {
  iq4xs_tiles<1, K, F>(&row, nb, act, split, out);
}

template <class D, int F, int MaxK>
void run_tile(int k, const std::uint8_t* row, int nb, const void* const* act, float* out) {
  switch (k) {
    case 1:
      tile<D, 1, F>(row, nb, act, out);
      break;
    case 2:
      tile<D, 2, F>(row, nb, act, out);
      break;
    case 3:
      tile<D, 3, F>(row, nb, act, out);
      break;
    case 4:
      tile<D, 4, F>(row, nb, act, out);
      break;
    case 5:
      if constexpr (MaxK >= 5) tile<D, 5, F>(row, nb, act, out);
      break;
    case 6:
      if constexpr (MaxK >= 6) tile<D, 6, F>(row, nb, act, out);
      break;
    case 7:
      if constexpr (MaxK >= 7) tile<D, 7, F>(row, nb, act, out);
      break;
    case 8:
      if constexpr (MaxK >= 8) tile<D, 8, F>(row, nb, act, out);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- IQ1 tiles

template <int K>
void iq1s_tile(const std::uint8_t* row, int nb, const void* const* act, float* out) {
  __m256 f[K];
  float e[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    f[t] = _mm256_setzero_ps();
    e[t] = 0.0f;
  }
  if (nb > 0) {
    const std::uint8_t* a[K];
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* x = row + static_cast<std::size_t>(b) * 50;
      prefetch(x + 2048);
      const float d = half_at(x);
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes;
      __m256i acc[K];
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) acc[t] = _mm256_setzero_si256();
      int sig[8];
      for (int g = 0; g < 8; ++g) {
        const std::uint32_t h = ld16(x + 34 + 2 * g);
#if IQ_PDEP
        const std::uint64_t lanes =
            _pdep_u64(ld32(x + 2 + 4 * g), 0x00FF00FF00FF00FFull) | _pdep_u64(h, 0x0700070007000700ull);
        const auto e = [lanes](int p) { return iq1s_grid[(lanes >> (16 * p)) & 0xFFFF]; };
#else
        const std::uint8_t* lb = x + 2 + 4 * g;
        const auto e = [lb, h](int p) { return iq1s_grid[lb[p] | (((h >> (3 * p)) & 7) << 8)]; };
#endif
        const __m256i grid = i64x4(e(0), e(1), e(2), e(3));
        const int fg = 2 * static_cast<int>((h >> 12) & 7) + 1;
        sig[g] = (h & 0x8000) ? -fg : fg;
#if IQ_DOT == 0
        const __m256i mag = _mm256_abs_epi8(grid);
        const __m256i fac = _mm256_set1_epi16(static_cast<short>(fg));
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          const __m256i q = _mm256_sign_epi8(load32(a[t] + ab + 4 + 32 * g), grid);
          acc[t] = dot16(acc[t], _mm256_maddubs_epi16(mag, q), fac);
        }
#else
        const __m256i fb = _mm256_set1_epi8(static_cast<char>(fg));
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t)
          acc[t] = dot_u8s8(acc[t], fb, _mm256_sign_epi8(load32(a[t] + ab + 4 + 32 * g), grid));
#endif
      }
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        const std::uint8_t* blk = a[t] + ab;
        const float c = d * ldf(blk);
        f[t] = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(acc[t]), f[t]);
        std::int16_t bs[16];
        std::memcpy(bs, blk + 260, 32);
        std::int32_t j = 0;
        for (int g = 0; g < 8; ++g) j += sig[g] * (static_cast<std::int32_t>(bs[2 * g]) + bs[2 * g + 1]);
        const float p = static_cast<float>(j) * c;
        e[t] = e[t] + p;
      }
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const float p = e[t] * 0.125f;
    out[t] = p + sum_job(f[t]);
  }
}

inline float iq1m_scale(const std::uint8_t* x) {
  std::uint16_t c[4];
  std::memcpy(c, x + 48, 8);
  const std::uint16_t h = static_cast<std::uint16_t>((c[0] >> 12) | ((c[1] >> 12) << 4) |
                                                     ((c[2] >> 12) << 8) | ((c[3] >> 12) << 12));
  return half_to_float(h);
}

template <int K>
void iq1m_tile(const std::uint8_t* row, int nb, const void* const* act, float* out) {
  __m256 f[K], kd[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) f[t] = kd[t] = _mm256_setzero_ps();
  if (nb > 0) {
    const std::uint8_t* a[K];
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* x = row + static_cast<std::size_t>(b) * 56;
      prefetch(x + 2048);
      const float dd = iq1m_scale(x);
      std::uint16_t sc[4];
      std::memcpy(sc, x + 48, 8);
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes;
      __m256i ig[K], il[K];
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) ig[t] = il[t] = _mm256_setzero_si256();
      for (int g = 0; g < 8; ++g) {
        const std::uint32_t h = ld16(x + 32 + 2 * g);
#if IQ_PDEP
        const std::uint64_t lanes =
            _pdep_u64(ld32(x + 4 * g), 0x00FF00FF00FF00FFull) | _pdep_u64(h & 0x7777u, 0x0F000F000F000F00ull);
        const auto e = [lanes](int p) { return iq1s_grid[(lanes >> (16 * p)) & 0xFFFF]; };
#else
        const std::uint8_t* lb = x + 4 * g;
        const auto e = [lb, h](int p) { return iq1s_grid[lb[p] | (((h >> (4 * p)) & 7) << 8)]; };
#endif
        const auto dl = [h](int p) { return ((h >> (4 * p + 3)) & 1) ? ~0ull : 0x0101010101010101ull; };
        const __m256i grid = i64x4(e(0), e(1), e(2), e(3));
        const __m256i delta = i64x4(dl(0), dl(1), dl(2), dl(3));
        const int cw = sc[g / 2], sh = 6 * (g & 1);
        const int fa = 2 * ((cw >> sh) & 7) + 1, fb = 2 * ((cw >> (sh + 3)) & 7) + 1;
#if IQ_DOT == 0
        const __m256i mag = _mm256_abs_epi8(grid);
        const __m256i ones = _mm256_set1_epi8(1);
        const __m256i fac = factors16(fa, fb);
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          const __m256i q = load32(a[t] + ab + 4 + 32 * g);
          ig[t] = dot16(ig[t], _mm256_maddubs_epi16(mag, _mm256_sign_epi8(q, grid)), fac);
          il[t] = dot16(il[t], _mm256_maddubs_epi16(ones, _mm256_sign_epi8(q, delta)), fac);
        }
#else
        const __m256i fv =
            _mm256_set_m128i(_mm_set1_epi8(static_cast<char>(fb)), _mm_set1_epi8(static_cast<char>(fa)));
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          const __m256i q = load32(a[t] + ab + 4 + 32 * g);
          ig[t] = dot_u8s8(ig[t], fv, _mm256_sign_epi8(q, grid));
          il[t] = dot_u8s8(il[t], fv, _mm256_sign_epi8(q, delta));
        }
#endif
      }
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        const __m256 c = _mm256_set1_ps(dd * ldf(a[t] + ab));
        f[t] = _mm256_fmadd_ps(c, _mm256_cvtepi32_ps(ig[t]), f[t]);
        kd[t] = _mm256_fmadd_ps(c, _mm256_cvtepi32_ps(il[t]), kd[t]);
      }
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const float p = sum_job(kd[t]) * 0.125f;
    out[t] = p + sum_job(f[t]);
  }
}

template <int MaxK>
void run_iq1(bool m, int k, const std::uint8_t* row, int nb, const void* const* act, float* out) {
  if (m) {
    switch (k) {
      case 1:
        iq1m_tile<1>(row, nb, act, out);
        break;
      case 2:
        iq1m_tile<2>(row, nb, act, out);
        break;
      case 3:
        iq1m_tile<3>(row, nb, act, out);
        break;
      case 4:
        iq1m_tile<4>(row, nb, act, out);
        break;
      case 5:
        iq1m_tile<5>(row, nb, act, out);
        break;
      case 6:
        iq1m_tile<6>(row, nb, act, out);
        break;
      default:
        break;
    }
  } else {
    switch (k) {
      case 1:
        iq1s_tile<1>(row, nb, act, out);
        break;
      case 2:
        iq1s_tile<2>(row, nb, act, out);
        break;
      case 3:
        iq1s_tile<3>(row, nb, act, out);
        break;
      case 4:
        iq1s_tile<4>(row, nb, act, out);
        break;
      case 5:
        iq1s_tile<5>(row, nb, act, out);
        break;
      case 6:
        iq1s_tile<6>(row, nb, act, out);
        break;
      case 7:
        if constexpr (MaxK >= 7) iq1s_tile<7>(row, nb, act, out);
        break;
      case 8:
        if constexpr (MaxK >= 8) iq1s_tile<8>(row, nb, act, out);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- epilogues

inline float silu_mul(float g, float u) {
  const float e = std::exp(-g);
  const float s = e + 1.0f;
  const float q = g / s;
  return q * u;
}
