// A portable form of the 512-bit instructions the AVX-512 row kernels use,
// written from their documented lane semantics over pairs of AVX2 registers.
// Every byte, word and dword operation of these kernels works within 128-bit
// lanes, so each AVX2 half does exactly what its half of the 512-bit
// instruction does. Included inside the model build's namespace.

// Some compilers define the immediate-argument intrinsics as macros even when
// the AVX-512 instructions are not enabled; the functions below take their
// names inside this build's namespace, so those macros must not stand.
#undef _mm512_abs_epi8
#undef _mm512_castps256_ps512
#undef _mm512_castsi256_si512
#undef _mm512_castsi512_si256
#undef _mm512_cvtepi32_ps
#undef _mm512_dpbusd_epi32
#undef _mm512_dpwssd_epi32
#undef _mm512_extracti64x4_epi64
#undef _mm512_fmadd_ps
#undef _mm512_insertf32x8
#undef _mm512_inserti64x4
#undef _mm512_load_ps
#undef _mm512_load_si512
#undef _mm512_mask_sub_epi8
#undef _mm512_movepi8_mask
#undef _mm512_mul_ps
#undef _mm512_set1_epi16
#undef _mm512_set1_epi32
#undef _mm512_set1_epi8
#undef _mm512_set1_ps
#undef _mm512_setr_ps
#undef _mm512_setzero_ps
#undef _mm512_setzero_si512
#undef _mm512_shuffle_i64x2
#undef _mm512_store_ps
#undef _mm512_castps512_ps256
#undef _mm512_extractf32x8_ps
#undef _mm512_maskz_mul_ps
#undef _mm512_maskz_loadu_ps
#undef _mm512_mask3_fmadd_ps
#undef _mm512_setr_epi32
#undef _mm512_loadu_si512
#undef _mm512_permutexvar_ps
#undef _mm512_permutex2var_epi8
#undef _mm512_mask_blend_epi8
#undef _mm512_unpacklo_epi8
#undef _mm512_unpackhi_epi8
#undef _mm512_maskz_permutex2var_epi16
#undef _mm512_set_epi16
#undef _mm512_srlv_epi16
#undef _mm512_store_si512
#undef _mm512_castsi128_si512
#undef _mm512_srli_epi16
#undef _mm512_slli_epi16
#undef _mm512_xor_si512
#undef _mm512_cvtepi16_epi8
#undef _mm512_test_epi8_mask
#undef _mm512_maskz_mov_epi8
#undef _mm512_slli_epi32
#undef _mm512_cvtepu8_epi16
#undef _mm512_cvtepu16_epi32
#undef _mm512_mask_add_epi16
#undef _mm512_multishift_epi64_epi8
#undef _mm512_set1_epi64
#undef _mm512_cvtepi64_epi32
#undef _mm512_or_si512
#undef _mm512_slli_epi64
#undef _mm512_srli_epi64
#undef _mm512_set_epi64
#undef _mm512_maskz_permutexvar_epi8
#undef _mm512_permutex2var_epi16
#undef _mm512_test_epi16_mask
#undef _mm512_mask_blend_epi16
#undef _mm512_maskz_permutexvar_epi16
#undef _mm512_permutexvar_epi8
#undef _mm512_permutexvar_epi16
#undef _mm512_add_epi16
#undef _mm512_inserti32x4
#undef _mm512_mulhi_epu16
#undef _mm512_mullo_epi16
#undef _mm512_storeu_ps
#undef _mm512_sub_epi32
#undef _mm512_unpackhi_epi32
#undef _mm512_unpackhi_epi64
#undef _mm512_unpacklo_epi32
#undef _mm512_unpacklo_epi64
#undef _mm512_broadcast_i64x4
#undef _mm512_castsi512_ps
#undef _mm512_cmplt_epu32_mask
#undef _mm512_mask_mov_epi32
#undef _mm512_maskz_permutex2var_epi8
#undef _mm512_sllv_epi32

struct vec512i {
  __m256i lo, hi;
};
struct vec512 {
  __m256 lo, hi;
};
using mask64 = std::uint64_t;
using mask32_model = std::uint32_t;
using mask16 = std::uint16_t;

inline vec512i halves(__m256i lo, __m256i hi) { return vec512i{lo, hi}; }

inline vec512i _mm512_setzero_si512() { return halves(_mm256_setzero_si256(), _mm256_setzero_si256()); }
inline vec512 _mm512_setzero_ps() { return vec512{_mm256_setzero_ps(), _mm256_setzero_ps()}; }
inline vec512i _mm512_set1_epi8(char v) { return halves(_mm256_set1_epi8(v), _mm256_set1_epi8(v)); }
inline vec512i _mm512_set1_epi16(short v) { return halves(_mm256_set1_epi16(v), _mm256_set1_epi16(v)); }
inline vec512i _mm512_set1_epi32(int v) { return halves(_mm256_set1_epi32(v), _mm256_set1_epi32(v)); }
inline vec512 _mm512_set1_ps(float v) { return vec512{_mm256_set1_ps(v), _mm256_set1_ps(v)}; }
inline vec512 _mm512_setr_ps(float a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7, float a8,
                             float a9, float a10, float a11, float a12, float a13, float a14, float a15) {
  return vec512{_mm256_setr_ps(a0, a1, a2, a3, a4, a5, a6, a7), _mm256_setr_ps(a8, a9, a10, a11, a12, a13, a14, a15)};
}
inline vec512i _mm512_load_si512(const void* p) {
  const auto* q = static_cast<const __m256i*>(p);
  return halves(_mm256_loadu_si256(q), _mm256_loadu_si256(q + 1));
}
inline vec512 _mm512_load_ps(const float* p) { return vec512{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
inline void _mm512_store_ps(float* p, vec512 v) {
  _mm256_storeu_ps(p, v.lo);
  _mm256_storeu_ps(p + 8, v.hi);
}

inline vec512i _mm512_castsi256_si512(__m256i a) { return halves(a, _mm256_setzero_si256()); }
inline __m256i _mm512_castsi512_si256(vec512i a) { return a.lo; }
inline vec512 _mm512_castps256_ps512(__m256 a) { return vec512{a, _mm256_setzero_ps()}; }
inline vec512i _mm512_inserti64x4(vec512i a, __m256i b, int i) { return i == 0 ? halves(b, a.hi) : halves(a.lo, b); }
inline vec512 _mm512_insertf32x8(vec512 a, __m256 b, int i) { return i == 0 ? vec512{b, a.hi} : vec512{a.lo, b}; }
inline __m256i _mm512_extracti64x4_epi64(vec512i a, int i) { return i == 0 ? a.lo : a.hi; }
inline vec512i _mm512_shuffle_i64x2(vec512i a, vec512i b, int imm) {
  auto lane = [](vec512i v, int l) {
    const __m256i h = l < 2 ? v.lo : v.hi;
    return l % 2 == 0 ? _mm256_castsi256_si128(h) : _mm256_extracti128_si256(h, 1);
  };
  return halves(_mm256_set_m128i(lane(a, (imm >> 2) & 3), lane(a, imm & 3)),
                _mm256_set_m128i(lane(b, (imm >> 6) & 3), lane(b, (imm >> 4) & 3)));
}

#define TREVIK_MODEL_BINARY(NAME, AVX2)                                                               \
  inline vec512i NAME(vec512i a, vec512i b) { return halves(AVX2(a.lo, b.lo), AVX2(a.hi, b.hi)); }
TREVIK_MODEL_BINARY(_mm512_add_epi32, _mm256_add_epi32)
TREVIK_MODEL_BINARY(_mm512_and_si512, _mm256_and_si256)
TREVIK_MODEL_BINARY(_mm512_shuffle_epi8, _mm256_shuffle_epi8)
TREVIK_MODEL_BINARY(_mm512_srlv_epi32, _mm256_srlv_epi32)
TREVIK_MODEL_BINARY(_mm512_mullo_epi32, _mm256_mullo_epi32)
TREVIK_MODEL_BINARY(_mm512_maddubs_epi16, _mm256_maddubs_epi16)
TREVIK_MODEL_BINARY(_mm512_unpacklo_epi16, _mm256_unpacklo_epi16)
TREVIK_MODEL_BINARY(_mm512_unpackhi_epi16, _mm256_unpackhi_epi16)
TREVIK_MODEL_BINARY(_mm512_madd_epi16, _mm256_madd_epi16)
TREVIK_MODEL_BINARY(_mm512_packs_epi32, _mm256_packs_epi32)
TREVIK_MODEL_BINARY(_mm512_mullo_epi16, _mm256_mullo_epi16)
TREVIK_MODEL_BINARY(_mm512_mulhi_epu16, _mm256_mulhi_epu16)
TREVIK_MODEL_BINARY(_mm512_add_epi16, _mm256_add_epi16)
TREVIK_MODEL_BINARY(_mm512_unpacklo_epi32, _mm256_unpacklo_epi32)
TREVIK_MODEL_BINARY(_mm512_unpackhi_epi32, _mm256_unpackhi_epi32)
TREVIK_MODEL_BINARY(_mm512_unpacklo_epi64, _mm256_unpacklo_epi64)
TREVIK_MODEL_BINARY(_mm512_unpackhi_epi64, _mm256_unpackhi_epi64)
TREVIK_MODEL_BINARY(_mm512_sub_epi32, _mm256_sub_epi32)
#undef TREVIK_MODEL_BINARY

inline vec512i _mm512_abs_epi8(vec512i a) { return halves(_mm256_abs_epi8(a.lo), _mm256_abs_epi8(a.hi)); }
inline mask64 _mm512_movepi8_mask(vec512i a) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(a.lo)) |
         (static_cast<mask64>(static_cast<std::uint32_t>(_mm256_movemask_epi8(a.hi))) << 32);
}
// Bytes of a - b where the mask bit is set, of src elsewhere.
inline vec512i _mm512_mask_sub_epi8(vec512i src, mask64 k, vec512i a, vec512i b) {
  alignas(32) std::int8_t s[64], x[64], y[64];
  std::memcpy(s, &src, 64);
  std::memcpy(x, &a, 64);
  std::memcpy(y, &b, 64);
  for (int i = 0; i < 64; ++i)
    if ((k >> i) & 1u) s[i] = static_cast<std::int8_t>(x[i] - y[i]);
  vec512i r;
  std::memcpy(&r, s, 64);
  return r;
}
// Each dword adds the four products of unsigned bytes of u with signed bytes
// of v, without saturation.
inline vec512i _mm512_dpbusd_epi32(vec512i src, vec512i u, vec512i v) {
  alignas(32) std::int32_t acc[16];
  alignas(32) std::uint8_t ub[64];
  alignas(32) std::int8_t vb[64];
  std::memcpy(acc, &src, 64);
  std::memcpy(ub, &u, 64);
  std::memcpy(vb, &v, 64);
  for (int l = 0; l < 16; ++l)
    for (int k = 0; k < 4; ++k) acc[l] += static_cast<std::int32_t>(ub[4 * l + k]) * vb[4 * l + k];
  vec512i r;
  std::memcpy(&r, acc, 64);
  return r;
}

// Each dword adds the two products of signed words of a and b, without
// saturation (sums wrap modulo 2^32).
inline vec512i _mm512_dpwssd_epi32(vec512i src, vec512i a, vec512i b) {
  alignas(32) std::int32_t acc[16];
  alignas(32) std::int16_t x[32], y[32];
  std::memcpy(acc, &src, 64);
  std::memcpy(x, &a, 64);
  std::memcpy(y, &b, 64);
  for (int l = 0; l < 16; ++l) {
    const std::int64_t sum = static_cast<std::int64_t>(acc[l]) + static_cast<std::int32_t>(x[2 * l]) * y[2 * l] +
                             static_cast<std::int32_t>(x[2 * l + 1]) * y[2 * l + 1];
    acc[l] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
  }
  vec512i r;
  std::memcpy(&r, acc, 64);
  return r;
}

inline vec512 _mm512_mul_ps(vec512 a, vec512 b) { return vec512{_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
inline vec512 _mm512_fmadd_ps(vec512 a, vec512 b, vec512 c) {
  return vec512{_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
inline vec512 _mm512_cvtepi32_ps(vec512i a) { return vec512{_mm256_cvtepi32_ps(a.lo), _mm256_cvtepi32_ps(a.hi)}; }

inline __m256 _mm512_castps512_ps256(vec512 a) { return a.lo; }
inline __m256 _mm512_extractf32x8_ps(vec512 a, int i) { return i == 0 ? a.lo : a.hi; }
inline vec512i _mm512_loadu_si512(const void* p) { return _mm512_load_si512(p); }
inline vec512i _mm512_setr_epi32(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                                 int a10, int a11, int a12, int a13, int a14, int a15) {
  return halves(_mm256_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7),
                _mm256_setr_epi32(a8, a9, a10, a11, a12, a13, a14, a15));
}
// Lanes whose mask bit is clear are 0 and their memory is not read.
inline vec512 _mm512_maskz_loadu_ps(mask16 k, const float* p) {
  alignas(32) float v[16] = {};
  for (int i = 0; i < 16; ++i)
    if ((k >> i) & 1u) v[i] = p[i];
  return _mm512_load_ps(v);
}
// The fused product where the mask bit is set, c elsewhere.
inline vec512 _mm512_mask3_fmadd_ps(vec512 a, vec512 b, vec512 c, mask16 k) {
  const vec512 f = _mm512_fmadd_ps(a, b, c);
  alignas(32) float fv[16], cv[16];
  _mm512_store_ps(fv, f);
  _mm512_store_ps(cv, c);
  for (int i = 0; i < 16; ++i)
    if ((k >> i) & 1u) cv[i] = fv[i];
  return _mm512_load_ps(cv);
}
// The product where the mask bit is set, 0 elsewhere.
inline vec512 _mm512_maskz_mul_ps(mask16 k, vec512 a, vec512 b) {
  alignas(32) float v[16];
  _mm512_store_ps(v, _mm512_mul_ps(a, b));
  for (int i = 0; i < 16; ++i)
    if (!((k >> i) & 1u)) v[i] = 0.0f;
  return _mm512_load_ps(v);
}
// Lane i takes lane (idx[i] mod 16) of a.
inline vec512 _mm512_permutexvar_ps(vec512i idx, vec512 a) {
  alignas(32) float v[16], r[16];
  alignas(32) std::int32_t x[16];
  _mm512_store_ps(v, a);
  std::memcpy(x, &idx, 64);
  for (int i = 0; i < 16; ++i) r[i] = v[x[i] & 15];
  return _mm512_load_ps(r);
}

// ---- byte, word and qword forms of the IQ tiles (lanes crossing the
// 128-bit halves are written out element by element).

template <class T>
struct Elems512 {
  T e[64 / sizeof(T)];
};
template <class T>
inline Elems512<T> elems(vec512i v) {
  Elems512<T> r;
  std::memcpy(r.e, &v, 64);
  return r;
}
template <class T>
inline vec512i from_elems(const Elems512<T>& r) {
  vec512i v;
  std::memcpy(&v, r.e, 64);
  return v;
}

inline vec512i _mm512_set1_epi64(long long v) {
  return halves(_mm256_set1_epi64x(v), _mm256_set1_epi64x(v));
}
inline vec512i _mm512_set_epi64(long long e7, long long e6, long long e5, long long e4, long long e3, long long e2,
                                long long e1, long long e0) {
  return halves(_mm256_set_epi64x(e3, e2, e1, e0), _mm256_set_epi64x(e7, e6, e5, e4));
}
inline vec512i _mm512_or_si512(vec512i a, vec512i b) {
  return halves(_mm256_or_si256(a.lo, b.lo), _mm256_or_si256(a.hi, b.hi));
}
inline vec512i _mm512_slli_epi64(vec512i a, unsigned n) {
  return halves(_mm256_slli_epi64(a.lo, static_cast<int>(n)), _mm256_slli_epi64(a.hi, static_cast<int>(n)));
}
inline vec512i _mm512_srli_epi64(vec512i a, unsigned n) {
  return halves(_mm256_srli_epi64(a.lo, static_cast<int>(n)), _mm256_srli_epi64(a.hi, static_cast<int>(n)));
}
// Byte j of qword i: the 8 bits of qword i of b from bit (control byte j of
// qword i of a) mod 64 on, wrapping around the qword.
inline vec512i _mm512_multishift_epi64_epi8(vec512i a, vec512i b) {
  const auto c = elems<std::uint8_t>(a);
  const auto d = elems<std::uint64_t>(b);
  Elems512<std::uint8_t> r;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const unsigned sh = c.e[8 * i + j] & 63u;
      const std::uint64_t rot = sh == 0 ? d.e[i] : (d.e[i] >> sh) | (d.e[i] << (64 - sh));
      r.e[8 * i + j] = static_cast<std::uint8_t>(rot);
    }
  return from_elems(r);
}
// The low dword of each qword.
inline __m256i _mm512_cvtepi64_epi32(vec512i a) {
  const auto d = elems<std::uint64_t>(a);
  alignas(32) std::uint32_t r[8];
  for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint32_t>(d.e[i]);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(r));
}
// Byte i: byte (idx byte i mod 64) of a where the mask bit is set, else 0.
inline vec512i _mm512_maskz_permutexvar_epi8(mask64 k, vec512i idx, vec512i a) {
  const auto x = elems<std::uint8_t>(idx);
  const auto v = elems<std::uint8_t>(a);
  Elems512<std::uint8_t> r;
  for (int i = 0; i < 64; ++i) r.e[i] = ((k >> i) & 1u) ? v.e[x.e[i] & 63u] : 0;
  return from_elems(r);
}
inline vec512i _mm512_permutexvar_epi8(vec512i idx, vec512i a) {
  return _mm512_maskz_permutexvar_epi8(~mask64{0}, idx, a);
}
// Word i: word (idx word i mod 32) of a where the mask bit is set, else 0.
inline vec512i _mm512_maskz_permutexvar_epi16(mask32_model k, vec512i idx, vec512i a) {
  const auto x = elems<std::uint16_t>(idx);
  const auto v = elems<std::uint16_t>(a);
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = ((k >> i) & 1u) ? v.e[x.e[i] & 31u] : 0;
  return from_elems(r);
}
inline vec512i _mm512_permutexvar_epi16(vec512i idx, vec512i a) {
  return _mm512_maskz_permutexvar_epi16(~mask32_model{0}, idx, a);
}
// Word i: word (idx word i mod 32) of a when bit 5 of the index is clear, of
// b when it is set.
inline vec512i _mm512_permutex2var_epi16(vec512i a, vec512i idx, vec512i b) {
  const auto x = elems<std::uint16_t>(idx);
  const auto va = elems<std::uint16_t>(a);
  const auto vb = elems<std::uint16_t>(b);
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = (x.e[i] & 32u) ? vb.e[x.e[i] & 31u] : va.e[x.e[i] & 31u];
  return from_elems(r);
}
// Bit i set where word i of a AND word i of b is not zero.
inline mask32_model _mm512_test_epi16_mask(vec512i a, vec512i b) {
  const auto x = elems<std::uint16_t>(a);
  const auto y = elems<std::uint16_t>(b);
  mask32_model k = 0;
  for (int i = 0; i < 32; ++i)
    if ((x.e[i] & y.e[i]) != 0) k |= mask32_model{1} << i;
  return k;
}
// Word i of b where the mask bit is set, of a elsewhere.
inline vec512i _mm512_mask_blend_epi16(mask32_model k, vec512i a, vec512i b) {
  const auto x = elems<std::uint16_t>(a);
  const auto y = elems<std::uint16_t>(b);
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = ((k >> i) & 1u) ? y.e[i] : x.e[i];
  return from_elems(r);
}
inline vec512i _mm512_slli_epi32(vec512i a, unsigned n) {
  return halves(_mm256_slli_epi32(a.lo, static_cast<int>(n)), _mm256_slli_epi32(a.hi, static_cast<int>(n)));
}
inline vec512i _mm512_cvtepu8_epi16(__m256i a) {
  return halves(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)));
}
inline vec512i _mm512_cvtepu16_epi32(__m256i a) {
  return halves(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(a)),
                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1)));
}
// Words of a + b where the mask bit is set, of src elsewhere.
inline vec512i _mm512_mask_add_epi16(vec512i src, mask32_model k, vec512i a, vec512i b) {
  const auto s = elems<std::uint16_t>(src);
  const auto x = elems<std::uint16_t>(a);
  const auto y = elems<std::uint16_t>(b);
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = ((k >> i) & 1u) ? static_cast<std::uint16_t>(x.e[i] + y.e[i]) : s.e[i];
  return from_elems(r);
}
// Bit i set where byte i of a AND byte i of b is not zero.
inline mask64 _mm512_test_epi8_mask(vec512i a, vec512i b) {
  const auto x = elems<std::uint8_t>(a);
  const auto y = elems<std::uint8_t>(b);
  mask64 k = 0;
  for (int i = 0; i < 64; ++i)
    if ((x.e[i] & y.e[i]) != 0) k |= mask64{1} << i;
  return k;
}
// Bytes of a where the mask bit is set, 0 elsewhere.
inline vec512i _mm512_maskz_mov_epi8(mask64 k, vec512i a) {
  const auto x = elems<std::uint8_t>(a);
  Elems512<std::uint8_t> r;
  for (int i = 0; i < 64; ++i) r.e[i] = ((k >> i) & 1u) ? x.e[i] : 0;
  return from_elems(r);
}
inline vec512i _mm512_srli_epi16(vec512i a, unsigned n) {
  return halves(_mm256_srli_epi16(a.lo, static_cast<int>(n)), _mm256_srli_epi16(a.hi, static_cast<int>(n)));
}
inline vec512i _mm512_slli_epi16(vec512i a, unsigned n) {
  return halves(_mm256_slli_epi16(a.lo, static_cast<int>(n)), _mm256_slli_epi16(a.hi, static_cast<int>(n)));
}
inline vec512i _mm512_xor_si512(vec512i a, vec512i b) {
  return halves(_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi));
}
// The low byte of each word.
inline __m256i _mm512_cvtepi16_epi8(vec512i a) {
  const auto x = elems<std::uint16_t>(a);
  alignas(32) std::uint8_t r[32];
  for (int i = 0; i < 32; ++i) r[i] = static_cast<std::uint8_t>(x.e[i]);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(r));
}
// Word i of a shifted right by word i of b (0 from 16 on).
inline vec512i _mm512_srlv_epi16(vec512i a, vec512i b) {
  const auto x = elems<std::uint16_t>(a);
  const auto y = elems<std::uint16_t>(b);
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = y.e[i] < 16 ? static_cast<std::uint16_t>(x.e[i] >> y.e[i]) : 0;
  return from_elems(r);
}
inline void _mm512_store_si512(void* p, vec512i a) { std::memcpy(p, &a, 64); }
inline vec512i _mm512_castsi128_si512(__m128i a) {
  return halves(_mm256_castsi128_si256(a), _mm256_setzero_si256());
}
// Byte i: byte (idx byte i mod 64) of a when bit 6 of the index is clear, of
// b when it is set.
inline vec512i _mm512_permutex2var_epi8(vec512i a, vec512i idx, vec512i b) {
  const auto x = elems<std::uint8_t>(idx);
  const auto va = elems<std::uint8_t>(a);
  const auto vb = elems<std::uint8_t>(b);
  Elems512<std::uint8_t> r;
  for (int i = 0; i < 64; ++i) r.e[i] = (x.e[i] & 64u) ? vb.e[x.e[i] & 63u] : va.e[x.e[i] & 63u];
  return from_elems(r);
}
// Byte i of b where the mask bit is set, of a elsewhere.
inline vec512i _mm512_mask_blend_epi8(mask64 k, vec512i a, vec512i b) {
  const auto x = elems<std::uint8_t>(a);
  const auto y = elems<std::uint8_t>(b);
  Elems512<std::uint8_t> r;
  for (int i = 0; i < 64; ++i) r.e[i] = ((k >> i) & 1u) ? y.e[i] : x.e[i];
  return from_elems(r);
}
inline vec512i _mm512_unpacklo_epi8(vec512i a, vec512i b) {
  return halves(_mm256_unpacklo_epi8(a.lo, b.lo), _mm256_unpacklo_epi8(a.hi, b.hi));
}
inline vec512i _mm512_unpackhi_epi8(vec512i a, vec512i b) {
  return halves(_mm256_unpackhi_epi8(a.lo, b.lo), _mm256_unpackhi_epi8(a.hi, b.hi));
}
// Word i: as _mm512_permutex2var_epi16 where the mask bit is set, else 0.
inline vec512i _mm512_maskz_permutex2var_epi16(mask32_model k, vec512i a, vec512i idx, vec512i b) {
  const auto v = elems<std::uint16_t>(_mm512_permutex2var_epi16(a, idx, b));
  Elems512<std::uint16_t> r;
  for (int i = 0; i < 32; ++i) r.e[i] = ((k >> i) & 1u) ? v.e[i] : 0;
  return from_elems(r);
}
inline vec512i _mm512_set_epi16(short e31, short e30, short e29, short e28, short e27, short e26, short e25, short e24,
                                short e23, short e22, short e21, short e20, short e19, short e18, short e17, short e16,
                                short e15, short e14, short e13, short e12, short e11, short e10, short e9, short e8,
                                short e7, short e6, short e5, short e4, short e3, short e2, short e1, short e0) {
  return halves(_mm256_set_epi16(e15, e14, e13, e12, e11, e10, e9, e8, e7, e6, e5, e4, e3, e2, e1, e0),
                _mm256_set_epi16(e31, e30, e29, e28, e27, e26, e25, e24, e23, e22, e21, e20, e19, e18, e17, e16));
}

// ---- the EXL3 rows' forms (VBMI, VNNI)

inline void _mm512_storeu_ps(float* p, vec512 v) { _mm512_store_ps(p, v); }
// a with 128-bit lane i (0..3) replaced by b.
inline vec512i _mm512_inserti32x4(vec512i a, __m128i b, int i) {
  __m256i& h = i < 2 ? a.lo : a.hi;
  h = i % 2 == 0 ? _mm256_inserti128_si256(h, b, 0) : _mm256_inserti128_si256(h, b, 1);
  return a;
}

// ---- the FP4 rows' forms

inline vec512i _mm512_broadcast_i64x4(__m256i a) { return halves(a, a); }
inline vec512 _mm512_castsi512_ps(vec512i a) {
  return vec512{_mm256_castsi256_ps(a.lo), _mm256_castsi256_ps(a.hi)};
}
// Bit i set where dword i of a is below dword i of b, unsigned.
inline mask16 _mm512_cmplt_epu32_mask(vec512i a, vec512i b) {
  alignas(32) std::uint32_t x[16], y[16];
  std::memcpy(x, &a, 64);
  std::memcpy(y, &b, 64);
  mask16 k = 0;
  for (int i = 0; i < 16; ++i)
    if (x[i] < y[i]) k = static_cast<mask16>(k | (1u << i));
  return k;
}
// Dwords of b where the mask bit is set, of src elsewhere.
inline vec512i _mm512_mask_mov_epi32(vec512i src, mask16 k, vec512i b) {
  alignas(32) std::uint32_t s[16], v[16];
  std::memcpy(s, &src, 64);
  std::memcpy(v, &b, 64);
  for (int i = 0; i < 16; ++i)
    if ((k >> i) & 1u) s[i] = v[i];
  vec512i out;
  std::memcpy(&out, s, 64);
  return out;
}
// _mm512_permutex2var_epi8 where the mask bit is set, 0 elsewhere.
inline vec512i _mm512_maskz_permutex2var_epi8(mask64 k, vec512i a, vec512i idx, vec512i b) {
  const vec512i p = _mm512_permutex2var_epi8(a, idx, b);
  alignas(32) std::uint8_t v[64];
  std::memcpy(v, &p, 64);
  for (int i = 0; i < 64; ++i)
    if (!((k >> i) & 1u)) v[i] = 0;
  vec512i out;
  std::memcpy(&out, v, 64);
  return out;
}
inline vec512i _mm512_sllv_epi32(vec512i a, vec512i n) {
  return halves(_mm256_sllv_epi32(a.lo, n.lo), _mm256_sllv_epi32(a.hi, n.hi));
}
