// Drivers of the AVX-512 IQ entries: plain rows, SwiGLU rows, gate/up rows
// and the second plain-row form. Included after isa_iq_rows.inc.h inside the
// build's namespace; the public forms below are defined in that namespace.
//
// The tiles here take the decoded groups of isa_iq_rows.inc.h two at a time
// as one 512-bit vector (group 2i in the low half, 2i + 1 in the high half):
// per token and 64 weights one load, one masked byte negation, one byte
// multiply-add and one 16-bit dot step. The integer lanes are those of the
// 256-bit tiles (lane k of a group collects its weights 4k .. 4k + 3), and
// the float steps keep each family's order, so every result keeps its bits.
// The including unit names the 512-bit types (v512i, v512, mask32, mask64) and
// pin512(v), which fixes a vector's value where it stands, so that the
// additions before and after cannot be regrouped.

namespace {

// A pair of decoded groups: magnitudes, 16-bit factors and the weights whose
// activation byte is negated.
struct Pair512 {
  v512i mag, fac;
  mask64 neg;
};

IQ_INLINE v512i join(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Groups 2i and 2i + 1 of superblock x. A zero weight has a zero magnitude,
// so its activation byte may keep its sign.
template <class D, class Pre>
IQ_INLINE Pair512 decode_pair(const std::uint8_t* x, int i, const Pre& pre) {
  Group g0, g1;
  D::pair(x, i, pre, g0, g1);
  return {join(g0.mag, g1.mag), join(g0.fac, g1.fac), _mm512_movepi8_mask(join(g0.sgn, g1.sgn))};
}

// Decoders of their own for the 512-bit tiles (wide = true): prepare(x,
// pre) forms what the superblock's groups share, pair(x, i, pre) decodes
// groups 2i and 2i + 1 as a Pair512.
template <class D>
concept decodes_wide = requires { D::wide; };

// IQ2_XXS, decoded a superblock at a time in vector registers. Record b is
// qword b of the 64 bytes after d: four grid index bytes, then the
// sign-and-scale word.
// - Signs: one byte shift per byte takes the seven-bit field l (bits 32 + 7l
//   of the qword) to byte l, and the parity of each byte's seven bits
//   becomes its bit 7; qword k of the 32 sign bytes is then the mask of
//   groups 2k and 2k + 1 (bit p for weight 64k + p).
// - Magnitudes: each of the 32 indices looks up its entry's eight 2-bit
//   classes (iq2xxs_classes, 512 bytes, by four two-register word
//   permutations and two selections on index bits 6 and 7); a pair's eight
//   class words go to qwords 0-7, byte shifts of 2j bits bring class j of
//   each to byte j, and a byte permutation turns each class into its
//   magnitude. The bytes are those of the grid entries.
struct Iq2xxsWide {
  static constexpr bool wide = true;
  static constexpr int bytes = 66;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  struct Pre {
    alignas(32) std::uint64_t neg[4];
    v512i fac;      // qword b: record b's factor 2s + 1
    v512i classes;  // word 4b + l: the classes of record b's group l
  };
  IQ_INLINE static void prepare(const std::uint8_t* x, Pre& pre) {
    const v512i rec = _mm512_loadu_si512(x + 2);
    const v512i fields = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x352E2720), rec);
    const __m256i f = _mm256_and_si256(_mm512_cvtepi64_epi32(fields), _mm256_set1_epi8(0x7F));
    // Bit 0 of each byte of p gathers the parity of its seven bits (the
    // 16-bit shifts carry bits across bytes only into bits that are not read).
    __m256i p = _mm256_xor_si256(f, _mm256_srli_epi16(f, 4));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 2));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 1));
    const __m256i sgn = _mm256_or_si256(f, _mm256_slli_epi16(_mm256_and_si256(p, _mm256_set1_epi8(1)), 7));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.neg), sgn);
    pre.fac = _mm512_or_si512(_mm512_slli_epi64(_mm512_srli_epi64(rec, 60), 1), _mm512_set1_epi64(1));
    // Word 4b + l takes index byte 8b + l.
    const v512i spread = _mm512_set_epi64(0x003B003A00390038, 0x0033003200310030, 0x002B002A00290028,
                                          0x0023002200210020, 0x001B001A00190018, 0x0013001200110010,
                                          0x000B000A00090008, 0x0003000200010000);
    const v512i idx = _mm512_maskz_permutexvar_epi8(0x5555555555555555ull, spread, rec);
    const auto* tab = iq2xxs_classes.entry;
    const auto part = [tab](int q) { return _mm512_load_si512(tab + 32 * q); };
    const v512i c0 = _mm512_permutex2var_epi16(part(0), idx, part(1));
    const v512i c1 = _mm512_permutex2var_epi16(part(2), idx, part(3));
    const v512i c2 = _mm512_permutex2var_epi16(part(4), idx, part(5));
    const v512i c3 = _mm512_permutex2var_epi16(part(6), idx, part(7));
    const mask32 b6 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(64));
    const mask32 b7 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(128));
    pre.classes = _mm512_mask_blend_epi16(b7, _mm512_mask_blend_epi16(b6, c0, c1), _mm512_mask_blend_epi16(b6, c2, c3));
  }
  IQ_INLINE static Pair512 pair(const std::uint8_t*, int i, const Pre& pre) {
    // Qword m takes word 8i + m: group m of the pair (records 2i, 2i + 1).
    const v512i pick = _mm512_set_epi64(8 * i + 7, 8 * i + 6, 8 * i + 5, 8 * i + 4, 8 * i + 3, 8 * i + 2,
                                        8 * i + 1, 8 * i);
    const v512i cls = _mm512_maskz_permutexvar_epi16(0x11111111u, pick, pre.classes);
    const v512i at = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x0E0C0A0806040200), cls);
    // Byte permutation on the low six bits: entry e is the magnitude of class e & 3.
    const v512i mags = _mm512_set1_epi32(0x002B1908);
    const v512i mag = _mm512_permutexvar_epi8(at, mags);
    // Word 4b of fac is record b's factor: words 0-15 take record 2i's,
    // 16-31 record 2i + 1's.
    const v512i fpick = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(static_cast<short>(8 * i))),
                                           _mm256_set1_epi16(static_cast<short>(8 * i + 4)), 1);
    return {mag, _mm512_permutexvar_epi16(fpick, pre.fac), static_cast<mask64>(pre.neg[i])};
  }
};

// The classes of 32 word indices 0-511 from a table of 512 words: eight
// two-register word permutations and selections on index bits 6, 7 and 8.
IQ_INLINE v512i lookup512(const std::uint16_t* tab, v512i idx) {
  const auto part = [tab](int q) { return _mm512_load_si512(tab + 32 * q); };
  const mask32 b6 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(64));
  v512i c[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    c[q] = _mm512_mask_blend_epi16(b6, _mm512_permutex2var_epi16(part(4 * q), idx, part(4 * q + 1)),
                                   _mm512_permutex2var_epi16(part(4 * q + 2), idx, part(4 * q + 3)));
  }
  const mask32 b7 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(128));
  const mask32 b8 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(256));
  return _mm512_mask_blend_epi16(b8, _mm512_mask_blend_epi16(b7, c[0], c[1]), _mm512_mask_blend_epi16(b7, c[2], c[3]));
}

// A byte of each of 64 entries 0-511 of a 512-byte table: byte k of lo8 is
// the low 8 bits of index k, bit k of bit8 its bit 8. Four two-register byte
// permutations (index bits 0-6) and selections on bits 7 and 8.
IQ_INLINE v512i lookup512_bytes(const std::uint8_t* tab, v512i lo8, mask64 bit8) {
  const auto part = [tab](int q) { return _mm512_load_si512(tab + 64 * q); };
  const mask64 bit7 = _mm512_movepi8_mask(lo8);
  const v512i c0 = _mm512_mask_blend_epi8(bit7, _mm512_permutex2var_epi8(part(0), lo8, part(1)),
                                          _mm512_permutex2var_epi8(part(2), lo8, part(3)));
  const v512i c1 = _mm512_mask_blend_epi8(bit7, _mm512_permutex2var_epi8(part(4), lo8, part(5)),
                                          _mm512_permutex2var_epi8(part(6), lo8, part(7)));
  return _mm512_mask_blend_epi8(bit8, c0, c1);
}

// The 16 codes of pair i as dwords 0-15, from the byte-lookup codes
// unpacked as words (codes[0] word 8L + j: index 16L + j; codes[1] word
// 8L + j: index 16L + 8 + j): dword j takes word 8i + j of codes[0] for
// j < 8, word 8i + j - 8 of codes[1] (index bit 5 set) for the rest.
IQ_INLINE v512i pair_codes(const v512i* codes, int i) {
  const short b = static_cast<short>(8 * i);
  const v512i pick = _mm512_set_epi16(0, b + 39, 0, b + 38, 0, b + 37, 0, b + 36, 0, b + 35, 0, b + 34, 0, b + 33, 0,
                                      b + 32, 0, b + 7, 0, b + 6, 0, b + 5, 0, b + 4, 0, b + 3, 0, b + 2, 0, b + 1, 0, b);
  return _mm512_maskz_permutex2var_epi16(0x55555555u, codes[0], pick, codes[1]);
}

// IQ3_S, decoded a superblock at a time in vector registers. The 64 grid
// indices are the qs bytes with bit 8 from the qh bits (bit (k mod 8) of
// qh[k / 8], that is bit k of qh read as one word, for index k). All 64 look
// up the low and high bytes of their entries' 12-bit class codes
// (iq3s_classes) at once; a pair's sixteen codes go to dwords 0-15, byte
// shifts of 3j bits bring class j of each to byte j, and a byte permutation
// turns class c into the magnitude 2c + 1, the grid byte. The sign bits of a
// pair are its eight sign bytes read as one word; the factors of sub-blocks
// 2i and 2i + 1 fill the low and high 256 bits of its factor vector.
struct Iq3sWide {
  static constexpr bool wide = true;
  static constexpr int bytes = 110;
  static constexpr bool has_factor = false;
  static constexpr float factor = 1.0f;
  struct Pre {
    v512i fac;       // dword k: the factor of sub-block k
    v512i codes[2];  // for pair_codes
  };
  IQ_INLINE static void prepare(const std::uint8_t* x, Pre& pre) {
    const v512i lo8 = _mm512_loadu_si512(x + 2);
    const mask64 bit8 = static_cast<mask64>(ld64(x + 66));
    const v512i lo = lookup512_bytes(iq3s_classes.lo, lo8, bit8);
    const v512i hi = lookup512_bytes(iq3s_classes.hi, lo8, bit8);
    pre.codes[0] = _mm512_unpacklo_epi8(lo, hi);
    pre.codes[1] = _mm512_unpackhi_epi8(lo, hi);
    const v512i sc = _mm512_srlv_epi32(_mm512_set1_epi32(static_cast<int>(ld32(x + 106))),
                                       _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0));
    pre.fac = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(sc, _mm512_set1_epi32(15)), 1), _mm512_set1_epi32(1));
  }
  IQ_INLINE static Pair512 pair(const std::uint8_t* x, int i, const Pre& pre) {
    const v512i at = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x2926232009060300), pair_codes(pre.codes, i));
    // Byte permutation on the low six bits: entry e is 2 (e mod 8) + 1.
    const v512i mag = _mm512_permutexvar_epi8(at, _mm512_set1_epi64(0x0F0D0B0907050301));
    // Words 0-15 take dword 2i's factor, 16-31 dword 2i + 1's.
    const v512i fpick = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(static_cast<short>(4 * i))),
                                           _mm256_set1_epi16(static_cast<short>(4 * i + 2)), 1);
    return {mag, _mm512_permutexvar_epi16(fpick, pre.fac), static_cast<mask64>(ld64(x + 74 + 8 * i))};
  }
};

// IQ3_XXS, decoded a superblock at a time in vector registers: the 64 index
// bytes look up the low and high bytes of their entries' 12-bit class codes
// (iq3xxs_classes), expanded per pair as for IQ3_S, the byte permutation giving
// the grid's magnitudes 4, 12, ..., 52, 62. Qword m of the eight
// sign-and-scale words holds the words of sub-blocks 2m and 2m + 1, so one
// byte shift per byte takes their eight seven-bit fields to the eight bytes
// of pair m's mask, whose bit 7 then becomes the parity of the byte's seven
// bits, as for IQ2_XXS.
struct Iq3xxsWide {
  static constexpr bool wide = true;
  static constexpr int bytes = 98;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.25f;
  struct Pre {
    alignas(32) std::uint64_t neg[4];
    v512i fac;       // dword k: the factor of sub-block k
    v512i codes[2];  // as for IQ3_S
  };
  // A byte of each of the 64 indices' entries: two two-register byte
  // permutations and a selection on bit 7.
  IQ_INLINE static v512i lookup(const std::uint8_t* tab, v512i idx, mask64 bit7) {
    const auto part = [tab](int q) { return _mm512_load_si512(tab + 64 * q); };
    return _mm512_mask_blend_epi8(bit7, _mm512_permutex2var_epi8(part(0), idx, part(1)),
                                  _mm512_permutex2var_epi8(part(2), idx, part(3)));
  }
  IQ_INLINE static void prepare(const std::uint8_t* x, Pre& pre) {
    const v512i idx = _mm512_loadu_si512(x + 2);
    const mask64 bit7 = _mm512_movepi8_mask(idx);
    const v512i lo = lookup(iq3xxs_classes.lo, idx, bit7);
    const v512i hi = lookup(iq3xxs_classes.hi, idx, bit7);
    pre.codes[0] = _mm512_unpacklo_epi8(lo, hi);
    pre.codes[1] = _mm512_unpackhi_epi8(lo, hi);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 66));
    const v512i fields =
        _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x352E2720150E0700), _mm512_castsi256_si512(w));
    const __m256i f = _mm256_and_si256(_mm512_castsi512_si256(fields), _mm256_set1_epi8(0x7F));
    // Bit 0 of each byte of p gathers the parity of its seven bits (the
    // 16-bit shifts carry bits across bytes only into bits that are not read).
    __m256i p = _mm256_xor_si256(f, _mm256_srli_epi16(f, 4));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 2));
    p = _mm256_xor_si256(p, _mm256_srli_epi16(p, 1));
    const __m256i sgn = _mm256_or_si256(f, _mm256_slli_epi16(_mm256_and_si256(p, _mm256_set1_epi8(1)), 7));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.neg), sgn);
    const __m256i fac = _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(w, 28), 1), _mm256_set1_epi32(1));
    pre.fac = _mm512_castsi256_si512(fac);
  }
  IQ_INLINE static Pair512 pair(const std::uint8_t*, int i, const Pre& pre) {
    const v512i at = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x2926232009060300), pair_codes(pre.codes, i));
    // Byte permutation on the low six bits: entry e is the magnitude of class e mod 8.
    const v512i mag = _mm512_permutexvar_epi8(at, _mm512_set1_epi64(0x3E342C241C140C04));
    // Words 0-15 take dword 2i's factor, 16-31 dword 2i + 1's.
    const v512i fpick = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(static_cast<short>(4 * i))),
                                           _mm256_set1_epi16(static_cast<short>(4 * i + 2)), 1);
    return {mag, _mm512_permutexvar_epi16(fpick, pre.fac), static_cast<mask64>(pre.neg[i])};
  }
};

// IQ2_XS, decoded a superblock at a time in vector registers. Word k of qs
// names group k: its 9-bit index looks up the entry's eight 2-bit classes
// (iq2xs_classes, 1024 bytes), expanded per pair as for IQ2_XXS; its 7-bit
// sign field and the field's parity form group k's sign byte, so qword i of
// the 32 sign bytes is pair i's mask. The 4-bit scales spread over a pair's
// 16-bit lanes by a word permutation: eight lanes each for the low and high
// nibbles of sub-blocks 2i and 2i + 1.
struct Iq2xsWide {
  static constexpr bool wide = true;
  static constexpr int bytes = 74;
  static constexpr bool has_factor = true;
  static constexpr float factor = 0.125f;
  struct Pre {
    alignas(32) std::uint64_t neg[4];
    v512i fac;      // word 2j: 2 (scales[j] & 15) + 1; word 2j + 1: 2 (scales[j] >> 4) + 1
    v512i classes;  // word k: group k's classes
  };
  IQ_INLINE static void prepare(const std::uint8_t* x, Pre& pre) {
    const v512i qs = _mm512_loadu_si512(x + 2);
    pre.classes = lookup512(iq2xs_classes.entry, _mm512_and_si512(qs, _mm512_set1_epi16(511)));
    const v512i f = _mm512_srli_epi16(qs, 9);
    v512i p = _mm512_xor_si512(f, _mm512_srli_epi16(f, 4));
    p = _mm512_xor_si512(p, _mm512_srli_epi16(p, 2));
    p = _mm512_xor_si512(p, _mm512_srli_epi16(p, 1));
    const v512i sgn = _mm512_or_si512(f, _mm512_slli_epi16(_mm512_and_si512(p, _mm512_set1_epi16(1)), 7));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pre.neg), _mm512_cvtepi16_epi8(sgn));
    const __m128i sc = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 66)));
    const __m128i lo = _mm_and_si128(sc, _mm_set1_epi16(15)), hi = _mm_srli_epi16(sc, 4);
    const __m256i nib = _mm256_set_m128i(_mm_unpackhi_epi16(lo, hi), _mm_unpacklo_epi16(lo, hi));
    pre.fac = _mm512_castsi256_si512(_mm256_or_si256(_mm256_slli_epi16(nib, 1), _mm256_set1_epi16(1)));
  }
  IQ_INLINE static Pair512 pair(const std::uint8_t*, int i, const Pre& pre) {
    // Qword m takes word 8i + m: group m of the pair.
    const v512i pick = _mm512_set_epi64(8 * i + 7, 8 * i + 6, 8 * i + 5, 8 * i + 4, 8 * i + 3, 8 * i + 2,
                                        8 * i + 1, 8 * i);
    const v512i cls = _mm512_maskz_permutexvar_epi16(0x11111111u, pick, pre.classes);
    const v512i at = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x0E0C0A0806040200), cls);
    const v512i mag = _mm512_permutexvar_epi8(at, _mm512_set1_epi32(0x002B1908));
    // Lanes 8q .. 8q + 7 take word 4i + q.
    const short b = static_cast<short>(4 * i);
    const v512i fpick = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm256_set_m128i(_mm_set1_epi16(static_cast<short>(b + 1)), _mm_set1_epi16(b))),
        _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(b + 3)), _mm_set1_epi16(static_cast<short>(b + 2))), 1);
    return {mag, _mm512_permutexvar_epi16(fpick, pre.fac), static_cast<mask64>(pre.neg[i])};
  }
};

// The pair's products against K tokens, added into acc[t] (lanes 0-7 from
// group 2i, 8-15 from group 2i + 1).
template <int K>
IQ_INLINE void pair_products512(const Pair512& g, const std::uint8_t* const* a, std::size_t ab, int i,
                                v512i* acc) {
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    v512i q = _mm512_loadu_si512(a[t] + ab + 64 * i);
    q = _mm512_mask_sub_epi8(q, g.neg, _mm512_setzero_si512(), q);
    acc[t] = _mm512_dpwssd_epi32(acc[t], _mm512_maddubs_epi16(g.mag, q), g.fac);
    pin512(acc[t]);
  }
}

// Float lanes of one row and token: 8 for the plain family (fe), 16 for the
// second (fz).
struct Lanes512 {
  __m256 fe;
  v512 fz;
};

template <class D, int K, int F>
IQ_INLINE void scale_products512(const std::uint8_t* x, const std::uint8_t* const* a, std::size_t ab,
                                 const v512i* acc, Lanes512* l) {
  const float d = half_at(x);
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const float dy = ldf(a[t] + ab - 4);
    if constexpr (F == second_family) {
      const float c = D::has_factor ? (d * D::factor) * dy : d * dy;
      l[t].fz = _mm512_fmadd_ps(_mm512_set1_ps(c), _mm512_cvtepi32_ps(acc[t]), l[t].fz);
    } else {
      const __m256i v = _mm256_add_epi32(_mm512_castsi512_si256(acc[t]), _mm512_extracti64x4_epi64(acc[t], 1));
      l[t].fe = _mm256_fmadd_ps(_mm256_set1_ps(d * dy), _mm256_cvtepi32_ps(v), l[t].fe);
    }
  }
}

template <class D, int F>
IQ_INLINE float result512(const Lanes512& l) {
  if constexpr (F == second_family) {
    return sum_second(_mm512_castps512_ps256(l.fz), _mm512_extractf32x8_ps(l.fz, 1));
  } else {
    const float s = sum_job(l.fe);
    return D::has_factor ? s * D::factor : s;
  }
}

// Rows walked as N streams in step: row j of stream r starts at first[r] +
// j x stride (j < count); done(j, res) takes res[r][t], row j of stream r
// against token t. Decoders that prepare ahead prepare each superblock one
// ahead across a stream's rows, before pair At of the superblock before, so
// that its stores have landed before its groups read them back. Each row has
// its own sums, formed as for a row on its own.
template <class D, int N, int K, int F, int At, class Done>
IQ_INLINE void walk512(const std::uint8_t* const* first, std::uint64_t stride, int count, int nb,
                       const void* const* act, Done&& done) {
  constexpr bool wide = decodes_wide<D>;
  constexpr bool ahead = !wide && prepares_ahead<D>;
  const std::uint8_t* a[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
  [[maybe_unused]] Ahead<D> slots[N];
  const std::uint8_t* row[N];
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) row[r] = first[r];
  if constexpr (ahead) {
    if (nb > 0 && count > 0) {
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r) D::prepare_into(row[r], slots[r].slot[0]);
    }
  }
  unsigned s = 0;  // superblocks walked so far by each stream: the slot parity
  for (int j = 0; j < count; ++j) {
    Lanes512 l[N][K];
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        l[r][t].fe = _mm256_setzero_ps();
        l[r][t].fz = _mm512_setzero_ps();
      }
    const bool more = j + 1 < count;
    for (int b = 0; b < nb; ++b, ++s) {
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes + 4;
      const bool last = b + 1 == nb;
      const std::uint8_t* x[N];
      [[maybe_unused]] const std::uint8_t* next[N];
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r) {
        x[r] = row[r] + static_cast<std::size_t>(b) * D::bytes;
        // The last superblock of the last row prepares itself again, so the
        // loop has no branch.
        next[r] = !last ? x[r] + D::bytes : (more ? row[r] + stride : x[r]);
        prefetch(x[r] + 2048);
        if constexpr (F == second_family) prefetch(x[r] + 2112);
      }
      v512i acc[N][K];
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) acc[r][t] = _mm512_setzero_si512();
      [[maybe_unused]] typename D::Pre pre[N];
      if constexpr (wide) {
#pragma GCC unroll 4
        for (int r = 0; r < N; ++r) D::prepare(x[r], pre[r]);
      } else if constexpr (!ahead) {
#pragma GCC unroll 4
        for (int r = 0; r < N; ++r) pre[r] = D::prepare(x[r]);
      }
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < N; ++r) {
          Pair512 g;
          if constexpr (wide) {
            g = D::pair(x[r], i, pre[r]);
          } else if constexpr (ahead) {
            if (i == At) {
              D::prepare_into(next[r], slots[r].slot[(s + 1) & 1]);
              in_memory(slots[r]);
            }
            g = decode_pair<D>(x[r], i, slots[r].slot[s & 1]);
          } else {
            g = decode_pair<D>(x[r], i, pre[r]);
          }
          pair_products512<K>(g, a, ab, i, acc[r]);
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r) scale_products512<D, K, F>(x[r], a, ab, acc[r], l[r]);
    }
    float res[N][K];
#pragma GCC unroll 4
    for (int r = 0; r < N; ++r) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) res[r][t] = result512<D, F>(l[r][t]);
      row[r] += stride;
    }
    done(j, res);
  }
}

template <class D>
constexpr int ahead_pair(int tokens) {
  if constexpr (!decodes_wide<D> && prepares_ahead<D>) {
    return D::ahead_at(tokens);
  } else {
    return 0;
  }
}
template <class D>
constexpr int gu_ahead_pair(int tokens) {
  if constexpr (!decodes_wide<D> && prepares_ahead<D>) {
    return D::gu_ahead_at(tokens);
  } else {
    return 0;
  }
}

// Rows walked two at a time while two rows' sums fit the registers beside
// the decoding.
template <class D, int K>
constexpr int row_streams512 = K <= 4 ? 2 : 1;

// One token of IQ2_S through the 256-bit tiles, row by row: joining its two
// groups into one 512-bit vector cost more than it saved at one token (on
// Zen 5; IQ2_XS gained from it). The products are the same integers either
// way.
template <class D>
constexpr bool narrow_one = false;
template <>
constexpr bool narrow_one<Iq2s0> = true;
template <class D, int K>
constexpr bool narrow_at = K == 1 && narrow_one<D>;

// A pass of K tokens over the rows [rb, re) (plain rows, second form): with
// two streams the range goes as its two halves side by side (row rb + i
// with row rb + h + i), the odd row last on its own. A function of its own
// per token count: folded into the driver beside the other counts' passes,
// its loop would lose registers to them.
template <class D, int F, int K>
__attribute__((noinline)) void rows_pass512(const std::uint8_t* base, std::uint64_t stride, int nb,
                                            const void* const* a, float* const* outs, int rb, int re) {
  if constexpr (narrow_at<D, K>) {
    for (int i = rb; i < re; ++i) tile<D, 1, F>(base + static_cast<std::uint64_t>(i) * stride, nb, a, outs[0] + i);
    return;
  }
  if constexpr (row_streams512<D, K> == 2) {
    const int h = (re - rb) / 2;
    if (h > 0) {
      const std::uint8_t* first[2] = {base + static_cast<std::uint64_t>(rb) * stride,
                                      base + static_cast<std::uint64_t>(rb + h) * stride};
      walk512<D, 2, K, F, ahead_pair<D>(K)>(first, stride, h, nb, a, [&](int j, const float (&res)[2][K]) {
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          outs[t][rb + j] = res[0][t];
          outs[t][rb + h + j] = res[1][t];
        }
      });
    }
    rb += 2 * h;
  }
  if (rb < re) {
    const std::uint8_t* first = base + static_cast<std::uint64_t>(rb) * stride;
    walk512<D, 1, K, F, ahead_pair<D>(K)>(&first, stride, re - rb, nb, a, [&](int j, const float (&res)[1][K]) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) outs[t][rb + j] = res[0][t];
    });
  }
}

float swiglu_cell(float g, float u, float gate_scale, float up_scale, bool use_scales, float limit) {
  if (use_scales) {
    g = gate_scale * g;
    u = up_scale * u;
  }
  if (limit > 0.0f) {
    g = std::fmin(g, limit);
    u = std::fmax(std::fmin(u, limit), -limit);
  }
  return silu_mul(g, u);
}

// The epilogue of a gate/up pass: the scaled and limited SwiGLU (plain
// family) or the plain SiLU product (second family).
struct Epilogue {
  float gate_scale, up_scale, limit;
  bool use_scales;
};

// A pass of K tokens over the gate/up rows [rb, re): gate row and up row
// walked as two streams in step while their sums fit the registers, else one
// after the other.
template <class D, int F, int K>
__attribute__((noinline)) void gu_pass512(const std::uint8_t* base, std::uint64_t stride, std::uint64_t up_offset,
                                          int nb, const void* const* a, float* const* outs, int rb, int re,
                                          const Epilogue& e) {
  const auto cell = [&e](float g, float u) {
    if constexpr (F == second_family) {
      return silu_mul(g, u);
    } else {
      return swiglu_cell(g, u, e.gate_scale, e.up_scale, e.use_scales, e.limit);
    }
  };
  if constexpr (narrow_at<D, K>) {
    for (int i = rb; i < re; ++i) {
      const std::uint8_t* gate = base + static_cast<std::uint64_t>(i) * stride;
      float g[1], u[1];
      tile<D, 1, F>(gate, nb, a, g);
      tile<D, 1, F>(gate + up_offset, nb, a, u);
      outs[0][i] = cell(g[0], u[0]);
    }
  } else if constexpr (row_streams512<D, K> == 2) {
    const std::uint8_t* first[2] = {base + static_cast<std::uint64_t>(rb) * stride,
                                    base + static_cast<std::uint64_t>(rb) * stride + up_offset};
    walk512<D, 2, K, F, gu_ahead_pair<D>(K)>(first, stride, re - rb, nb, a, [&](int j, const float (&res)[2][K]) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) outs[t][rb + j] = cell(res[0][t], res[1][t]);
    });
  } else {
    for (int i = rb; i < re; ++i) {
      const std::uint8_t* gate = base + static_cast<std::uint64_t>(i) * stride;
      const std::uint8_t* up = gate + up_offset;
      float g[K], u[K];
      walk512<D, 1, K, F, ahead_pair<D>(K)>(&gate, stride, 1, nb, a, [&](int, const float (&res)[1][K]) {
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) g[t] = res[0][t];
      });
      walk512<D, 1, K, F, ahead_pair<D>(K)>(&up, stride, 1, nb, a, [&](int, const float (&res)[1][K]) {
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) u[t] = res[0][t];
      });
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) outs[t][i] = cell(g[t], u[t]);
    }
  }
}

// Calls fn(Tokens512<k>{}) for a pass of k tokens, 1 <= k <= 8.
template <int N>
struct Tokens512 {
  static constexpr int value = N;
};
template <class Fn>
void for_pass512(int k, Fn&& fn) {
  switch (k) {
    case 1: fn(Tokens512<1>{}); break;
    case 2: fn(Tokens512<2>{}); break;
    case 3: fn(Tokens512<3>{}); break;
    case 4: fn(Tokens512<4>{}); break;
    case 5: fn(Tokens512<5>{}); break;
    case 6: fn(Tokens512<6>{}); break;
    case 7: fn(Tokens512<7>{}); break;
    case 8: fn(Tokens512<8>{}); break;
    default: break;
  }
}

// Calls fn(decoder) for the types of the 512-bit tiles; false for any other.
template <class Fn>
bool for_type512(int type, Fn&& fn) {
  switch (type) {
    case 16: fn(Iq2xxsWide{}); return true;
    case 17: fn(Iq2xsWide{}); return true;
    case 18: fn(Iq3xxsWide{}); return true;
    case 21: fn(Iq3sWide{}); return true;
    case 22: fn(Iq2s0{}); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- IQ1 tiles

// The eight grid points of a chunk (blocks 2c and 2c + 1 of four groups
// each) as one 512-bit vector; idx(u) gives the 11-bit index of group u.
template <class Index>
IQ_INLINE v512i iq1_points(Index idx) {
  const auto row = [](unsigned i) { return reinterpret_cast<const double*>(iq1s_grid + i); };
  const auto two = [&](int u) { return _mm_loadh_pd(_mm_load_sd(row(idx(u))), row(idx(u + 1))); };
  const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(two(0)), two(2), 1);
  const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(two(4)), two(6), 1);
  return join(_mm256_castpd_si256(lo), _mm256_castpd_si256(hi));
}

// IQ1_S, a chunk of 64 weights at a time: the grid term by one unsigned by
// signed byte dot step per token and chunk, the unsigned bytes the block
// scale where the grid value is not zero (0 where it is), the activation
// bytes negated where it is -1. Lane k of a chunk collects positions 4k to
// 4k + 3, folded with lane k + 8 after the superblock, as in the 256-bit
// tiles. The delta integer comes from the block sums by one 16-bit
// multiply-add against the blocks' signed scales and an exact horizontal
// sum.
template <int K>
IQ_INLINE void iq1s_tile512(const std::uint8_t* row, int nb, const void* const* act, float* out) {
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
      // Per block: 2 s + 1, negated where bit 15 is set, in both words of
      // dword b (for the block sums) and the unsigned scale bytes.
      const __m128i qh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 34));
      const __m128i ls = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(qh, 12), _mm_set1_epi16(7)), 1),
                                      _mm_set1_epi16(1));
      const __m128i neg = _mm_srai_epi16(qh, 15);
      const __m128i sig = _mm_sub_epi16(_mm_xor_si128(ls, neg), neg);
      const __m256i sig2 = _mm256_cvtepu16_epi32(sig);
      const __m256i sigw = _mm256_or_si256(sig2, _mm256_slli_epi32(sig2, 16));
      alignas(16) std::uint16_t lsw[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lsw), ls);
      v512i acc[K];
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) acc[t] = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        std::uint64_t lanes[2];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const int blk = 2 * c + h;
          lanes[h] = _pdep_u64(ld32(x + 2 + 4 * blk), 0x00FF00FF00FF00FFull) |
                     _pdep_u64(ld16(x + 34 + 2 * blk), 0x0700070007000700ull);
        }
        const v512i grid = iq1_points([&lanes](int u) {
          return static_cast<unsigned>((lanes[u >> 2] >> (16 * (u & 3))) & 0xFFFF);
        });
        const mask64 minus = _mm512_movepi8_mask(grid);
        const mask64 nonzero = _mm512_test_epi8_mask(grid, grid);
        const v512i scale = join(_mm256_set1_epi8(static_cast<char>(lsw[2 * c])),
                                 _mm256_set1_epi8(static_cast<char>(lsw[2 * c + 1])));
        const v512i u = _mm512_maskz_mov_epi8(nonzero, scale);
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          v512i q = _mm512_loadu_si512(a[t] + ab + 4 + 64 * c);
          q = _mm512_mask_sub_epi8(q, minus, _mm512_setzero_si512(), q);
          acc[t] = _mm512_dpbusd_epi32(acc[t], u, q);
          pin512(acc[t]);
        }
      }
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        const std::uint8_t* blk = a[t] + ab;
        const float cs = d * ldf(blk);
        const __m256i v = _mm256_add_epi32(_mm512_castsi512_si256(acc[t]), _mm512_extracti64x4_epi64(acc[t], 1));
        f[t] = _mm256_fmadd_ps(_mm256_set1_ps(cs), _mm256_cvtepi32_ps(v), f[t]);
        const __m256i pr =
            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 260)), sigw);
        __m128i h = _mm_add_epi32(_mm256_castsi256_si128(pr), _mm256_extracti128_si256(pr, 1));
        h = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
        h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 1));
        const float p = static_cast<float>(_mm_cvtsi128_si32(h)) * cs;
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

// IQ1_M, a chunk at a time: the grid indices of the superblock formed as
// words in vector registers and read back one by one (on Zen 5 that was
// faster here, slower for IQ1_S), the grid term as for IQ1_S with the quarter
// scales spread over the chunk's bytes by a byte permutation, the delta term
// by a second dot step with the scales everywhere and the activation bytes
// negated where the group's delta sign is set.
template <int K>
IQ_INLINE void iq1m_tile512(const std::uint8_t* row, int nb, const void* const* act, float* out) {
  __m256 f[K], kd[K];
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) f[t] = kd[t] = _mm256_setzero_ps();
  if (nb > 0) {
    const std::uint8_t* a[K];
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) a[t] = static_cast<const std::uint8_t*>(act[t]);
    const v512i quarter = _mm512_set_epi64(0x0303030303030303, 0x0303030303030303, 0x0202020202020202,
                                           0x0202020202020202, 0x0101010101010101, 0x0101010101010101, 0, 0);
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* x = row + static_cast<std::size_t>(b) * 56;
      prefetch(x + 2048);
      const float dd = iq1m_scale(x);
      std::uint16_t sc[4];
      std::memcpy(sc, x + 48, 8);
      const std::size_t ab = static_cast<std::size_t>(b) * q8k_bytes;
      v512i ig[K], il[K];
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) ig[t] = il[t] = _mm512_setzero_si512();
      // The 32 grid indices, formed as words and read back one by one: qs
      // byte G, with the low three bits of group G's nibble of qh as bits 8
      // to 10.
      alignas(64) std::uint16_t idx[32];
      {
        const v512i low = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
        const v512i nib = _mm512_maskz_permutexvar_epi8(
            0x5555555555555555ull,
            _mm512_set_epi64(0x000F000F000E000E, 0x000D000D000C000C, 0x000B000B000A000A, 0x0009000900080008,
                             0x0007000700060006, 0x0005000500040004, 0x0003000300020002, 0x0001000100000000),
            _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 32))));
        const v512i high =
            _mm512_and_si512(_mm512_srlv_epi16(nib, _mm512_set1_epi32(0x00040000)), _mm512_set1_epi16(7));
        _mm512_store_si512(idx, _mm512_or_si512(low, _mm512_slli_epi16(high, 8)));
      }
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        const std::uint32_t w = ld32(x + 32 + 4 * c);
        const v512i grid = iq1_points([&idx, c](int u) { return static_cast<unsigned>(idx[8 * c + u]); });
        const mask64 minus = _mm512_movepi8_mask(grid);
        const mask64 nonzero = _mm512_test_epi8_mask(grid, grid);
        const mask64 delta_minus = _pdep_u64(_pext_u32(w, 0x88888888u), 0x0101010101010101ull) * 0xFFu;
        const unsigned cw = sc[c];
        const unsigned four = (2 * (cw & 7) + 1) | ((2 * ((cw >> 3) & 7) + 1) << 8) |
                              ((2 * ((cw >> 6) & 7) + 1) << 16) | ((2 * ((cw >> 9) & 7) + 1) << 24);
        const v512i scale = _mm512_permutexvar_epi8(quarter, _mm512_set1_epi32(static_cast<int>(four)));
        const v512i u = _mm512_maskz_mov_epi8(nonzero, scale);
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          const v512i q = _mm512_loadu_si512(a[t] + ab + 4 + 64 * c);
          ig[t] = _mm512_dpbusd_epi32(ig[t], u, _mm512_mask_sub_epi8(q, minus, _mm512_setzero_si512(), q));
          il[t] = _mm512_dpbusd_epi32(il[t], scale, _mm512_mask_sub_epi8(q, delta_minus, _mm512_setzero_si512(), q));
          pin512(ig[t]);
          pin512(il[t]);
        }
      }
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        const __m256 cv = _mm256_set1_ps(dd * ldf(a[t] + ab));
        const __m256i vg = _mm256_add_epi32(_mm512_castsi512_si256(ig[t]), _mm512_extracti64x4_epi64(ig[t], 1));
        const __m256i vl = _mm256_add_epi32(_mm512_castsi512_si256(il[t]), _mm512_extracti64x4_epi64(il[t], 1));
        f[t] = _mm256_fmadd_ps(cv, _mm256_cvtepi32_ps(vg), f[t]);
        kd[t] = _mm256_fmadd_ps(cv, _mm256_cvtepi32_ps(vl), kd[t]);
      }
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < K; ++t) {
    const float p = sum_job(kd[t]) * 0.125f;
    out[t] = p + sum_job(f[t]);
  }
}

// A pass of K tokens of an IQ1 type over the rows [rb, re), gate and up rows
// in turn when up_offset is given (then each cell is epilogue(g, u)).
template <bool M, int K>
__attribute__((noinline)) void iq1_pass512(const std::uint8_t* base, std::uint64_t stride, int nb,
                                           const void* const* a, float* const* outs, int rb, int re,
                                           const std::uint64_t* up_offset, const Epilogue* e) {
  for (int i = rb; i < re; ++i) {
    const std::uint8_t* r = base + static_cast<std::uint64_t>(i) * stride;
    float g[K];
    if constexpr (M) {
      iq1m_tile512<K>(r, nb, a, g);
    } else {
      iq1s_tile512<K>(r, nb, a, g);
    }
    if (up_offset == nullptr) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) outs[t][i] = g[t];
      continue;
    }
    float u[K];
    if constexpr (M) {
      iq1m_tile512<K>(r + *up_offset, nb, a, u);
    } else {
      iq1s_tile512<K>(r + *up_offset, nb, a, u);
    }
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t)
      outs[t][i] = swiglu_cell(g[t], u[t], e->gate_scale, e->up_scale, e->use_scales, e->limit);
  }
}

void iq1_rows512(int type, const std::uint8_t* base, std::uint64_t stride, int nb, int k, const void* const* a,
                 float* const* outs, int rb, int re, const std::uint64_t* up_offset, const Epilogue* e) {
  for_pass512(k, [&](auto K) {
    constexpr int n = decltype(K)::value;
    if (type == 29) {
      if constexpr (n <= 6) iq1_pass512<true, n>(base, stride, nb, a, outs, rb, re, up_offset, e);
    } else {
      iq1_pass512<false, n>(base, stride, nb, a, outs, rb, re, up_offset, e);
    }
  });
}

}  // namespace

void iq_rows(int kind, int type, const void* weights, std::uint64_t row_stride, int n_in,
             const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  const bool iq1 = type == 19 || type == 29;
  if (kind == 1 && iq1) return;
  const int nb = n_in / 256;
  const int P = kind == 1 ? 4 : (type == 29 ? 6 : 8);
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = iq512_pass(P, n_tokens - s);
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    if (iq1) {
      iq1_rows512(type, base, row_stride, nb, k, a, outputs + s, row_begin, row_end, nullptr, nullptr);
      continue;
    }
    const bool served = for_type512(type, [&](auto d) {
      using D = decltype(d);
      for_pass512(k, [&](auto K) {
        constexpr int n = decltype(K)::value;
        if (kind == 1) {
          rows_pass512<D, second_family, n>(base, row_stride, nb, a, outputs + s, row_begin, row_end);
        } else {
          rows_pass512<D, job_family, n>(base, row_stride, nb, a, outputs + s, row_begin, row_end);
        }
      });
    });
    if (!served) return;
  }
}

void iq_gu_rows(bool swiglu, int type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                int n_in, float gate_scale, float up_scale, bool use_scales, float limit,
                const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  const bool iq1 = type == 19 || type == 29;
  if (!swiglu && iq1) return;
  const int nb = n_in / 256;
  const int P = swiglu && type == 29 ? 6 : 8;
  const Epilogue e{gate_scale, up_scale, limit, use_scales};
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = iq512_pass(P, n_tokens - s);
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    if (iq1) {
      iq1_rows512(type, base, row_stride, nb, k, a, outputs + s, row_begin, row_end, &up_offset, &e);
      continue;
    }
    const bool served = for_type512(type, [&](auto d) {
      using D = decltype(d);
      for_pass512(k, [&](auto K) {
        constexpr int n = decltype(K)::value;
        if (swiglu) {
          gu_pass512<D, job_family, n>(base, row_stride, up_offset, nb, a, outputs + s, row_begin, row_end, e);
        } else {
          gu_pass512<D, second_family, n>(base, row_stride, up_offset, nb, a, outputs + s, row_begin, row_end, e);
        }
      });
    });
    if (!served) return;
  }
}
