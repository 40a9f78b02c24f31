// MXFP8 rows in the AVX-512 build (F, BW, DQ, VL, VBMI). Prepared activation
// order: for k = 0..7, floats 16k..16k+15 are A0[4k..4k+3], A1[4k..4k+3],
// A2[4k..4k+3], A3[4k..4k+3], each value times 2^112 (see mxfp8_vector);
// floats 128..131 the four Q8_0 scales d0..d3.
// Included inside the build's anonymous namespace, after isa_rows.inc.h.

// The byte permute indexes of weight vector k: byte 3 of dword 4s + p takes
// element 4k + p of sub-block s (byte 32s + 4k + p of the block's 128
// elements); the other bytes are cleared by the permute's mask.
struct Mxfp8VectorIndex {
  alignas(64) std::uint8_t v[8][64];
  constexpr Mxfp8VectorIndex() : v{} {
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 16; ++i) v[k][4 * i + 3] = static_cast<std::uint8_t>(32 * (i / 4) + 4 * k + i % 4);
  }
};
constexpr Mxfp8VectorIndex mxfp8_vector_index;

// The block's 128 elements as two registers, the NaN codes 0x7F and 0xFF
// cleared to 0x00 and 0x80.
struct Mxfp8Bytes {
  __m512i lo, hi;
};
inline __m512i mxfp8_clear_nan(__m512i x) {
  const __m512i low7 = _mm512_set1_epi8(0x7F);
  const __mmask64 nan = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, low7), low7);
  return _mm512_mask_blend_epi8(nan, x, _mm512_and_si512(x, _mm512_set1_epi8(static_cast<char>(0x80))));
}
inline Mxfp8Bytes mxfp8_bytes(const std::uint8_t* blk) {
  return {mxfp8_clear_nan(_mm512_loadu_si512(blk + 4)), mxfp8_clear_nan(_mm512_loadu_si512(blk + 68))};
}

// Weight vector k as floats: each element byte at the top of its lane, then
// down four bits with its sign, the copies of the sign cleared. The lane holds
// sign << 31 | magnitude << 20, the float E4M3 x 2^-120 (subnormal for the
// E4M3 subnormals); the prepared activations carry 2^112, so each product is
// exactly the decoded weight E4M3 x 2^-8 times the activation, and every
// partial sum is the same float as with those factors.
inline __m512 mxfp8_vector(const Mxfp8Bytes& b, int k) {
  const __m512i top = _mm512_maskz_permutex2var_epi8(0x8888888888888888ull, b.lo,
                                                     _mm512_load_si512(mxfp8_vector_index.v[k]), b.hi);
  return _mm512_castsi512_ps(
      _mm512_and_si512(_mm512_srai_epi32(top, 4), _mm512_set1_epi32(static_cast<int>(0x87F00000u))));
}

// The four sub-block scales of a block as floats: e << 23, with 0 for 0xFF
// and 2^-127 for 0.
inline __m128 mxfp8_scales(const std::uint8_t* blk) {
  std::int32_t raw;
  std::memcpy(&raw, blk, 4);
  const __m128i e = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(raw));
  __m128i bits = _mm_slli_epi32(e, 23);
  bits = _mm_mask_mov_epi32(bits, _mm_cmpeq_epi32_mask(e, _mm_setzero_si128()), _mm_set1_epi32(0x00400000));
  bits = _mm_maskz_mov_epi32(_mm_cmpneq_epi32_mask(e, _mm_set1_epi32(0xFF)), bits);
  return _mm_castsi128_ps(bits);
}

// Lanes 4i to 4i + 3 of the 16 from four 128-bit quarters.
inline __m512 mxfp8_quarters(__m128 a, __m128 b, __m128 c, __m128 d) {
  return _mm512_insertf32x4(
      _mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(a), b, 1), c, 2), d, 3);
}

// G rows (1 to 4) against NA activations over nb blocks, added into
// tile[c][j]. Each (row, activation, block) is one chain of eight fused
// multiply-adds of 16 lanes (lane 4s + p: partial sum p of sub-block s); the
// G x NA chains of a block run side by side. Chain i = c x NA + j; the block
// sums of four chains are finished together, chain i in lanes 4i to 4i + 3.
template <int G, int NA>
[[gnu::always_inline]] inline void mxfp8_tile_g(const std::uint8_t* const* rows, int nb, const float* const* acts, float (*tile)[8]) {
  constexpr int P = G * NA;
  constexpr int groups = (P + 3) / 4;
  static_assert(P <= 8, "at most eight chains a block");
  // Lane 4i of R[q] is the running result of chain 4q + i.
  __m512 R[groups];
  for (int q = 0; q < groups; ++q) {
    alignas(64) float init[16] = {};
    for (int i = 0; i < 4 && 4 * q + i < P; ++i) init[4 * i] = tile[(4 * q + i) / NA][(4 * q + i) % NA];
    R[q] = _mm512_load_ps(init);
  }
  const __m512i lo4 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i hi4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 8, 12, 16, 20, 24, 28);
  for (int b = 0; b < nb; ++b) {
    Mxfp8Bytes bytes[G];
    __m128 scale[G];
#pragma GCC unroll 4
    for (int c = 0; c < G; ++c) {
      const std::uint8_t* blk = rows[c] + 132 * static_cast<std::size_t>(b);
      prefetch_weights<132>(blk);
      bytes[c] = mxfp8_bytes(blk);
      scale[c] = mxfp8_scales(blk);
    }
    const float* x[NA];
#pragma GCC unroll 8
    for (int j = 0; j < NA; ++j) x[j] = acts[j] + 144 * static_cast<std::size_t>(b);
    __m512 acc[P];
#pragma GCC unroll 4
    for (int kk = 0; kk < 4; ++kk) {
#pragma GCC unroll 4
      for (int c = 0; c < G; ++c) {
        const __m512 w0 = mxfp8_vector(bytes[c], 2 * kk), w1 = mxfp8_vector(bytes[c], 2 * kk + 1);
#pragma GCC unroll 8
        for (int j = 0; j < NA; ++j) {
          const __m512 y0 = _mm512_loadu_ps(x[j] + 32 * kk), y1 = _mm512_loadu_ps(x[j] + 32 * kk + 16);
          __m512& a = acc[c * NA + j];
          a = _mm512_fmadd_ps(w0, y0, kk == 0 ? _mm512_setzero_ps() : a);
          a = _mm512_fmadd_ps(w1, y1, a);
        }
      }
    }
    // S_s = (l0 + l1) + (l2 + l3), in lane 4s of each chain's sums.
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i) {
      const __m512 p = _mm512_add_ps(acc[i], _mm512_permute_ps(acc[i], 0xB1));  // l0 + l1, l2 + l3
      acc[i] = _mm512_add_ps(p, _mm512_permute_ps(p, 0x4E));                  // (l0 + l1) + (l2 + l3)
    }
#pragma GCC unroll 2
    for (int q = 0; q < groups; ++q) {
      // Chain 4q + i (a missing one repeats the group's last) to lanes 4i to 4i + 3.
      const auto at = [&](int i) { return 4 * q + i < P ? 4 * q + i : P - 1; };
      const __m512 S = _mm512_mask_blend_ps(0xFF00, _mm512_permutex2var_ps(acc[at(0)], lo4, acc[at(1)]),
                                            _mm512_permutex2var_ps(acc[at(2)], hi4, acc[at(3)]));
      __m512 sc, d;
      if constexpr (G == 1) {
        sc = _mm512_broadcast_f32x4(scale[0]);
      } else {
        sc = mxfp8_quarters(scale[at(0) / NA], scale[at(1) / NA], scale[at(2) / NA], scale[at(3) / NA]);
      }
      if constexpr (NA == 1) {
        d = _mm512_broadcast_f32x4(_mm_loadu_ps(x[0] + 128));
      } else {
        d = mxfp8_quarters(_mm_loadu_ps(x[at(0) % NA] + 128), _mm_loadu_ps(x[at(1) % NA] + 128),
                           _mm_loadu_ps(x[at(2) % NA] + 128), _mm_loadu_ps(x[at(3) % NA] + 128));
      }
      // t_s = (scale_s x d_s) x (S_s x 256), added to the result in order s = 0..3.
      const __m512 t = _mm512_mul_ps(_mm512_mul_ps(sc, d), _mm512_mul_ps(S, _mm512_set1_ps(256.0f)));
      __m512 r = _mm512_add_ps(R[q], t);
      r = _mm512_add_ps(r, _mm512_permute_ps(t, 0x01));
      r = _mm512_add_ps(r, _mm512_permute_ps(t, 0x02));
      R[q] = _mm512_add_ps(r, _mm512_permute_ps(t, 0x03));
    }
  }
  for (int q = 0; q < groups; ++q) {
    alignas(64) float out[16];
    _mm512_store_ps(out, R[q]);
    for (int i = 0; i < 4 && 4 * q + i < P; ++i) tile[(4 * q + i) / NA][(4 * q + i) % NA] = out[4 * i];
  }
}

template <int NA>
[[gnu::always_inline]] inline void mxfp8_tile_rows(const std::uint8_t* const* rows, int g, int nb, const float* const* acts, float (*tile)[8]) {
  // Up to eight chains a block: one and two activations take all g rows at
  // once, three and four rows in pairs, more activations a row at a time.
  constexpr int step = NA <= 2 ? 4 : (NA <= 4 ? 2 : 1);
  for (int c = 0; c < g; c += step) {
    const int n = g - c < step ? g - c : step;
    switch (n) {
      case 4: mxfp8_tile_g<4 <= step ? 4 : 1, NA>(rows + c, nb, acts, tile + c); break;
      case 3: mxfp8_tile_g<3 <= step ? 3 : 1, NA>(rows + c, nb, acts, tile + c); break;
      case 2: mxfp8_tile_g<2 <= step ? 2 : 1, NA>(rows + c, nb, acts, tile + c); break;
      default: mxfp8_tile_g<1, NA>(rows + c, nb, acts, tile + c); break;
    }
  }
}

void mxfp8_prepare_impl(int n, const void* src, float* dst) {
  const auto* a = static_cast<const std::uint8_t*>(src);
  for (int g = 0; g < n / 128; ++g, a += 136, dst += 144) {
    for (int k = 0; k < 8; ++k)
      for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 4; ++i)
          dst[16 * k + 4 * s + i] = static_cast<float>(static_cast<std::int8_t>(a[34 * s + 2 + 4 * k + i])) * 0x1p112f;
    for (int s = 0; s < 4; ++s) dst[128 + s] = f16(a + 34 * s);
  }
}

// g rows (1..4) against na activations (1..8), added into tile[c][j].
void mxfp8_tile(const std::uint8_t* const* rows, int g, int nb, const float* const* acts, int na, float (*tile)[8]) {
  switch (na) {
    case 1: mxfp8_tile_rows<1>(rows, g, nb, acts, tile); break;
    case 2: mxfp8_tile_rows<2>(rows, g, nb, acts, tile); break;
    case 3: mxfp8_tile_rows<3>(rows, g, nb, acts, tile); break;
    case 4: mxfp8_tile_rows<4>(rows, g, nb, acts, tile); break;
    case 5: mxfp8_tile_rows<5>(rows, g, nb, acts, tile); break;
    case 6: mxfp8_tile_rows<6>(rows, g, nb, acts, tile); break;
    case 7: mxfp8_tile_rows<7>(rows, g, nb, acts, tile); break;
    default: mxfp8_tile_rows<8>(rows, g, nb, acts, tile); break;
  }
}

// Rows [start, end) in groups of four against NA activations.
template <int NA>
void mxfp8_rows_na(int nb, const std::uint8_t* base, std::uint64_t row_stride, const float* const* acts,
                   float* const* outs, int start, int end) {
  for (int row = start; row < end; row += 4) {
    const int g = end - row < 4 ? end - row : 4;
    float tile[4][8] = {};
    const std::uint8_t* rows[4];
    for (int c = 0; c < g; ++c) rows[c] = base + static_cast<std::uint64_t>(row + c) * row_stride;
    mxfp8_tile_rows<NA>(rows, g, nb, acts, tile);
    for (int c = 0; c < g; ++c)
      for (int j = 0; j < NA; ++j) outs[j][row + c] = tile[c][j];
  }
}

void mxfp8_rows_impl(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const int nb = n / 128;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  switch (n_act) {
    case 1: mxfp8_rows_na<1>(nb, base, row_stride, acts, outs, start, end); break;
    case 2: mxfp8_rows_na<2>(nb, base, row_stride, acts, outs, start, end); break;
    case 3: mxfp8_rows_na<3>(nb, base, row_stride, acts, outs, start, end); break;
    case 4: mxfp8_rows_na<4>(nb, base, row_stride, acts, outs, start, end); break;
    case 5: mxfp8_rows_na<5>(nb, base, row_stride, acts, outs, start, end); break;
    case 6: mxfp8_rows_na<6>(nb, base, row_stride, acts, outs, start, end); break;
    case 7: mxfp8_rows_na<7>(nb, base, row_stride, acts, outs, start, end); break;
    default: mxfp8_rows_na<8>(nb, base, row_stride, acts, outs, start, end); break;
  }
}

void vec_dot_mxfp8(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  alignas(64) float staging[32 * 144];
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  const int m = n / 128;
  float tile[4][8] = {};
  for (int b = 0; b < m; b += 32) {
    const int cnt = m - b < 32 ? m - b : 32;
    mxfp8_prepare_impl(128 * cnt, a + 136 * static_cast<std::size_t>(b), staging);
    const std::uint8_t* rows[1] = {w + 132 * static_cast<std::size_t>(b)};
    const float* acts[1] = {staging};
    mxfp8_tile(rows, 1, cnt, acts, 1, tile);
  }
  *s = tile[0][0];
}
