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
#undef _mm512_permutexvar_epi8
#undef _mm512_maskz_permutexvar_epi8
#undef _mm512_sub_epi32
#undef _mm512_slli_epi32
#undef _mm512_cmplt_epu32_mask
#undef _mm512_sllv_epi32
#undef _mm512_mask_mov_epi32
#undef _mm512_castsi512_ps
#undef _mm512_permutex2var_epi8
#undef _mm512_maskz_permutex2var_epi8
#undef _mm512_or_si512
#undef _mm512_srlv_epi16
#undef _mm512_broadcast_i64x4

struct vec512i {
  __m256i lo, hi;
};
struct vec512 {
  __m256 lo, hi;
};
using mask64 = std::uint64_t;
using mask16 = std::uint16_t;

inline vec512i halves(__m256i lo, __m256i hi) { return vec512i{lo, hi}; }

inline vec512i _mm512_setzero_si512() { return halves(_mm256_setzero_si256(), _mm256_setzero_si256()); }
inline vec512 _mm512_setzero_ps() { return vec512{_mm256_setzero_ps(), _mm256_setzero_ps()}; }
inline vec512i _mm512_set1_epi8(char v) { return halves(_mm256_set1_epi8(v), _mm256_set1_epi8(v)); }
inline vec512i _mm512_set1_epi16(short v) { return halves(_mm256_set1_epi16(v), _mm256_set1_epi16(v)); }
inline vec512i _mm512_set1_epi32(int v) { return halves(_mm256_set1_epi32(v), _mm256_set1_epi32(v)); }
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
TREVIK_MODEL_BINARY(_mm512_or_si512, _mm256_or_si256)
TREVIK_MODEL_BINARY(_mm512_shuffle_epi8, _mm256_shuffle_epi8)
TREVIK_MODEL_BINARY(_mm512_srlv_epi32, _mm256_srlv_epi32)
TREVIK_MODEL_BINARY(_mm512_mullo_epi32, _mm256_mullo_epi32)
TREVIK_MODEL_BINARY(_mm512_maddubs_epi16, _mm256_maddubs_epi16)
TREVIK_MODEL_BINARY(_mm512_unpacklo_epi16, _mm256_unpacklo_epi16)
TREVIK_MODEL_BINARY(_mm512_unpackhi_epi16, _mm256_unpackhi_epi16)
TREVIK_MODEL_BINARY(_mm512_madd_epi16, _mm256_madd_epi16)
TREVIK_MODEL_BINARY(_mm512_packs_epi32, _mm256_packs_epi32)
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

inline vec512i _mm512_broadcast_i64x4(__m256i a) { return halves(a, a); }
// Byte i takes byte (idx[i] mod 64) of a, across the whole register.
inline vec512i _mm512_permutexvar_epi8(vec512i idx, vec512i a) {
  alignas(32) std::uint8_t x[64], v[64], r[64];
  std::memcpy(x, &idx, 64);
  std::memcpy(v, &a, 64);
  for (int i = 0; i < 64; ++i) r[i] = v[x[i] & 63];
  vec512i out;
  std::memcpy(&out, r, 64);
  return out;
}
// Each 16-bit word shifted right (logically) by the count in the same word of
// n; counts above 15 give 0.
inline vec512i _mm512_srlv_epi16(vec512i a, vec512i n) {
  alignas(32) std::uint16_t x[32], c[32];
  std::memcpy(x, &a, 64);
  std::memcpy(c, &n, 64);
  for (int i = 0; i < 32; ++i) x[i] = c[i] > 15 ? 0 : static_cast<std::uint16_t>(x[i] >> c[i]);
  vec512i out;
  std::memcpy(&out, x, 64);
  return out;
}
// Byte i takes byte (idx[i] mod 64) of a when bit 6 of idx[i] is clear, of b
// when it is set; bit 7 is ignored.
inline vec512i _mm512_permutex2var_epi8(vec512i a, vec512i idx, vec512i b) {
  alignas(32) std::uint8_t x[64], va[64], vb[64], r[64];
  std::memcpy(x, &idx, 64);
  std::memcpy(va, &a, 64);
  std::memcpy(vb, &b, 64);
  for (int i = 0; i < 64; ++i) r[i] = (x[i] & 64) ? vb[x[i] & 63] : va[x[i] & 63];
  vec512i out;
  std::memcpy(&out, r, 64);
  return out;
}
// _mm512_permutexvar_epi8 where the mask bit is set, 0 elsewhere.
inline vec512i _mm512_maskz_permutexvar_epi8(mask64 k, vec512i idx, vec512i a) {
  const vec512i p = _mm512_permutexvar_epi8(idx, a);
  alignas(32) std::uint8_t v[64];
  std::memcpy(v, &p, 64);
  for (int i = 0; i < 64; ++i)
    if (!((k >> i) & 1u)) v[i] = 0;
  vec512i out;
  std::memcpy(&out, v, 64);
  return out;
}
inline vec512i _mm512_sub_epi32(vec512i a, vec512i b) {
  return halves(_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi));
}
inline vec512i _mm512_slli_epi32(vec512i a, int n) {
  return halves(_mm256_slli_epi32(a.lo, n), _mm256_slli_epi32(a.hi, n));
}
inline vec512i _mm512_sllv_epi32(vec512i a, vec512i n) {
  return halves(_mm256_sllv_epi32(a.lo, n.lo), _mm256_sllv_epi32(a.hi, n.hi));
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
inline vec512 _mm512_castsi512_ps(vec512i a) {
  return vec512{_mm256_castsi256_ps(a.lo), _mm256_castsi256_ps(a.hi)};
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
