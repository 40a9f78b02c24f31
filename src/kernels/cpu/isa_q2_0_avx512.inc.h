// The Q2_0 AVX-512 tiles: one weight row against up to 8 activations, blocks taken 8 at a time
// (512 values) with per-lane scale vectors. Included inside a build namespace after `vec512i`,
// `vec512` and `mask16` are defined and after isa_rows.inc.h and isa_q2_0_groups.inc.h: by the
// AVX-512 unit, and by a model unit that builds the same source over a portable form of the
// 512-bit instructions.

// H16: lane i + lane i + 8, then the 8-lane order of hsum8.
inline float hsum16(vec512 a) {
  return hsum8(_mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1)));
}

inline vec512i q2_0_expand64(const std::uint8_t* codes) {
  __m256i h0, h1;
  q2_0_expand(codes, &h0, &h1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(h0), h1, 1);
}

template <int R>
void q2_0_tile512(const std::uint8_t* row, int nb, const Int8ActivationBlocks* const* acts, float* res) {
  vec512 acc[R], off[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm512_setzero_ps();
    off[r] = _mm512_setzero_ps();
  }
  for (int c = 0; 8 * c < nb; ++c) {
    const int m = nb - 8 * c < 8 ? nb - 8 * c : 8;
    alignas(64) float w2a[16] = {};
    for (int t = 0; t < m; ++t)
      w2a[2 * t] = w2a[2 * t + 1] = f16(row + 18 * static_cast<std::size_t>(8 * c + t));
    const vec512 w2 = _mm512_load_ps(w2a);
    const mask16 mk = static_cast<mask16>(m == 8 ? 0xFFFFu : (1u << (2 * m)) - 1u);
    vec512 s[R];
    for (int r = 0; r < R; ++r) {
      s[r] = _mm512_maskz_mul_ps(mk, w2, _mm512_maskz_loadu_ps(mk, acts[r]->d + 16 * c));
      off[r] = _mm512_mask3_fmadd_ps(w2, _mm512_maskz_loadu_ps(mk, acts[r]->sum_d + 16 * c), off[r], mk);
    }
    for (int t = 0; t < m; ++t) {
      const int b = 8 * c + t;
      const vec512i codes = q2_0_expand64(row + 18 * static_cast<std::size_t>(b) + 2);
      const vec512i idx =
          _mm512_setr_epi32(2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t + 1, 2 * t + 1,
                            2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const vec512i q = _mm512_loadu_si512(acts[r]->q + 64 * b);
        const vec512i p = _mm512_dpbusd_epi32(_mm512_setzero_si512(), codes, q);
        acc[r] = _mm512_fmadd_ps(_mm512_permutexvar_ps(idx, s[r]), _mm512_cvtepi32_ps(p), acc[r]);
      }
    }
  }
  for (int r = 0; r < R; ++r) res[r] = hsum16(acc[r]) - hsum16(off[r]);
}

// One or two activations: the kernel walks the rows and stores each row's results.
template <int R>
void q2_0_walk512(const std::uint8_t* base, std::uint64_t row_stride, int nb,
                  const Int8ActivationBlocks* const* acts, float* const* outs, int start, int end) {
  float res[R];
  for (int i = start; i < end; ++i) {
    q2_0_tile512<R>(base + static_cast<std::uint64_t>(i) * row_stride, nb, acts, res);
    for (int r = 0; r < R; ++r) outs[r][i] = res[r];
  }
}

// Three to eight activations: the driver walks the rows, the kernel returns one row's results.
template <int R>
void q2_0_drive512(const std::uint8_t* base, std::uint64_t row_stride, int nb,
                   const Int8ActivationBlocks* const* acts, float* const* outs, int start, int end) {
  for (int i = start; i < end; ++i) {
    float res[8];
    q2_0_tile512<R>(base + static_cast<std::uint64_t>(i) * row_stride, nb, acts, res);
    for (int r = 0; r < R; ++r) outs[r][i] = res[r];
  }
}

inline void q2_0_rows512_impl(const void* weights, std::uint64_t row_stride, int nb,
                              const Int8ActivationBlocks* const* acts, int n_act, float* const* outs,
                              int start, int end) {
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int g = 0; g < n_act; g += 8) {
    const int r = n_act - g < 8 ? n_act - g : 8;
    const Int8ActivationBlocks* const* a = acts + g;
    float* const* o = outs + g;
    switch (r) {
      case 1:
        q2_0_walk512<1>(base, row_stride, nb, a, o, start, end);
        break;
      case 2:
        q2_0_walk512<2>(base, row_stride, nb, a, o, start, end);
        break;
      case 3:
        q2_0_drive512<3>(base, row_stride, nb, a, o, start, end);
        break;
      case 4:
        q2_0_drive512<4>(base, row_stride, nb, a, o, start, end);
        break;
      case 5:
        q2_0_drive512<5>(base, row_stride, nb, a, o, start, end);
        break;
      case 6:
        q2_0_drive512<6>(base, row_stride, nb, a, o, start, end);
        break;
      case 7:
        q2_0_drive512<7>(base, row_stride, nb, a, o, start, end);
        break;
      default:
        q2_0_drive512<8>(base, row_stride, nb, a, o, start, end);
        break;
    }
  }
}
