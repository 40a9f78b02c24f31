// Activation quantizers and single-row dot products shared by the AVX2 and
// AVX-512 builds (the same arithmetic, compiled per build). Included inside
// each build's namespace after isa_rows.inc.h.

inline std::uint16_t to_half(float f) { return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }
inline void st16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline float absf(float x) { return __builtin_fabsf(x); }
inline bool is_nan(float x) { return x != x; }
// Round to nearest with ties to even (the default rounding mode).
inline float rint_even(float x) { return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)); }

// ---------------------------------------------------------------- activation quantizers

void quantize_q8_0(const float* x, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 34, x += 32) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) {
      const float a = absf(x[i]);
      amax = a > amax ? a : amax;
    }
    st16(b, to_half(amax / 127.0f));
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    for (int i = 0; i < 32; ++i) {
      // Saturated to the signed 8-bit range; the truncating conversion keeps
      // a non-finite input defined (it yields INT_MIN, then -128).
      int q = _mm_cvtt_ss2si(_mm_set_ss(rint_even(x[i] * id)));
      q = q > 127 ? 127 : (q < -128 ? -128 : q);
      b[2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
    }
  }
}

void quantize_q8_1(const float* x, void* blocks, std::int64_t n) {
  constexpr float half_max = 65504.0f;
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 36, x += 32) {
    bool nan = false;
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) {
      nan = nan || is_nan(x[i]);
      const float a = absf(x[i]);
      amax = a > amax ? a : amax;
    }
    if (nan) {
      st16(b, 0x7E00);
      st16(b + 2, 0x7E00);
      std::memset(b + 4, 0, 32);
      continue;
    }
    float d = amax / 127.0f;
    bool capped = false;
    if (d > half_max) {
      d = half_max;
      capped = true;
    }
    st16(b, to_half(d));
    float id = capped ? 1.0f / half_max : (amax != 0.0f ? 127.0f / amax : 0.0f);
    if (is_nan(id) || absf(id) == __builtin_inff()) id = 0.0f;
    int sum = 0;
    for (int i = 0; i < 32; ++i) {
      float q = rint_even(x[i] * id);
      if (capped) q = q > 127.0f ? 127.0f : (q < -127.0f ? -127.0f : q);
      const int qi = static_cast<int>(q);
      b[4 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(qi));
      sum += qi;
    }
    float s = static_cast<float>(sum) * d;
    if (absf(s) > half_max) s = s < 0.0f ? -half_max : half_max;
    st16(b + 2, to_half(s));
  }
}

// Int8 activation blocks for the Q2_0 kernels (both builds give the same bits).
void quantize_int8_blocks_impl(const float* src, int n, Int8ActivationBlocks* dst) {
  const int nb = n / 32;
  dst->nb = nb;
  for (int k = 0; k < nb; ++k) {
    const float* x = src + 32 * k;
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) {
      const float a = absf(x[i]);
      amax = a > amax ? a : amax;
    }
    float d = 0.0f, inv = 0.0f;
    if (amax > 0.0f) {
      d = amax / 127.0f;
      inv = d > 0.0f ? 1.0f / d : 0.0f;
    }
    int sum = 0;
    for (int i = 0; i < 32; ++i) {
      const float y = x[i] * inv;
      const float t = y >= 0.0f ? y + 0.5f : y - 0.5f;
      int q = _mm_cvtt_ss2si(_mm_set_ss(t));
      q = q > 127 ? 127 : (q < -127 ? -127 : q);
      dst->q[32 * k + i] = static_cast<std::int8_t>(q);
      sum += q;
    }
    dst->d[k] = d;
    dst->sum[k] = sum;
    dst->sum_d[k] = static_cast<float>(sum) * d;
  }
}

// ---------------------------------------------------------------- vec_dot from the row kernels

template <RangeKernel Kernel, int B>
void vec_dot_rows(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const void* acts[1] = {vy};
  float* outs[1] = {s};
  Kernel(static_cast<const std::uint8_t*>(vx), 0, n / B, acts, outs, 0, 1);
}

// ---------------------------------------------------------------- MXFP4 x Q8_0

// The doubled E2M1 values of 32 nibbles in value order (low nibbles first).
inline __m256i fp4_values_32(const std::uint8_t* qs) {
  const __m128i table = _mm_setr_epi8(0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);
  const __m256i tab = _mm256_set_m128i(table, table);
  return _mm256_shuffle_epi8(tab, split_nibbles_16(qs));
}

// P32 of signed weights against signed activations, through the sign transfer.
inline __m256i p32_signed(__m256i w, __m256i a) { return u8s8_lanes(_mm256_abs_epi8(w), _mm256_sign_epi8(a, w)); }

// An MXFP8 block scale: 2^(e - 127); 0xFF (no number) gives 0.
inline float e8m0(std::uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return 0x1p-127f;
  const std::uint32_t bits = static_cast<std::uint32_t>(e) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline float e8m0_half(std::uint8_t e) {
  // 2^(e - 128); e = 0 and 1 give the subnormal 2^-128 and 2^-127.
  if (e >= 2) {
    std::uint32_t bits = static_cast<std::uint32_t>(e - 1) << 23;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  return e == 1 ? 0x1p-127f : 0x1p-128f;
}

void vec_dot_mxfp4(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  const int m = n / 32;
  __m256 A = _mm256_setzero_ps(), Bv = _mm256_setzero_ps();
  int b = 0;
  for (; b + 1 < m; b += 2) {
    const std::uint8_t* w0 = w + 17 * static_cast<std::size_t>(b);
    const std::uint8_t* a0 = a + 34 * static_cast<std::size_t>(b);
    const __m256i P0 = p32_signed(fp4_values_32(w0 + 1), load256(a0 + 2));
    const __m256i P1 = p32_signed(fp4_values_32(w0 + 18), load256(a0 + 36));
    A = _mm256_fmadd_ps(_mm256_set1_ps(e8m0_half(w0[0]) * f16(a0)), _mm256_cvtepi32_ps(P0), A);
    Bv = _mm256_fmadd_ps(_mm256_set1_ps(e8m0_half(w0[17]) * f16(a0 + 34)), _mm256_cvtepi32_ps(P1), Bv);
  }
  float r = hsum8(_mm256_add_ps(Bv, A));
  if (b < m) {
    const std::uint8_t* w0 = w + 17 * static_cast<std::size_t>(b);
    const std::uint8_t* a0 = a + 34 * static_cast<std::size_t>(b);
    static constexpr std::int8_t fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    int i = 0;
    for (int j = 0; j < 16; ++j) {
      i += fp4[w0[1 + j] & 0x0F] * static_cast<std::int8_t>(a0[2 + j]);
      i += fp4[w0[1 + j] >> 4] * static_cast<std::int8_t>(a0[2 + 16 + j]);
    }
    r += static_cast<float>(i) * (e8m0_half(w0[0]) * f16(a0));
  }
  *s = r;
}

// ---------------------------------------------------------------- NVFP4 helpers

// Half the E4M3 value of a scale byte, sign ignored; 0 and 0x7F give 0.
inline float nvfp4_scale(std::uint8_t byte) {
  const std::uint32_t c = byte & 0x7Fu;
  if (c == 0 || c == 0x7F) return 0.0f;
  const std::uint32_t e = c >> 3, f = c & 7u;
  if (e > 0) {
    const std::uint32_t bits = ((e + 119) << 23) | (f << 20);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  return static_cast<float>(f) * 0x1p-10f;
}

// The 16 doubled E2M1 values of NVFP4 sub-block k, in value order.
inline __m128i nvfp4_sub_values(const std::uint8_t* block, int k) {
  const __m128i table = _mm_setr_epi8(0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 4 + 8 * k));
  const __m128i m = _mm_set1_epi8(0x0F);
  const __m128i codes = _mm_unpacklo_epi64(_mm_and_si128(b, m), _mm_and_si128(_mm_srli_epi16(b, 4), m));
  return _mm_shuffle_epi8(table, codes);
}
