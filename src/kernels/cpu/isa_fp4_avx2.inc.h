// The AVX2 source of the NVFP4 and MXFP4 rows. Included inside one build's
// namespace after FP4_DOT_MODE is defined:
//   0  AVX2: VPMADDUBSW, then VPMADDWD with ones
//   1  AVX-VNNI: VPDPBUSD (VEX)
//   2  AVX-VNNI-INT8: VPDPBSSD, weights and activations as signed bytes
//   3  the same signed-by-signed product in portable AVX2 form
// Modes 2 and 3 build the NVFP4 rows only.

namespace {

alignas(32) constexpr std::int8_t fp4_value_table[32] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12,
                                                         0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

struct Ue4m3HalfTable {
  float v[128];
  constexpr Ue4m3HalfTable() : v{} {
    for (int c = 0; c < 127; ++c) {
      const int E = c >> 3, M = c & 7;
      // Half of M x 2^-9 or (1 + M/8) x 2^(E-7): exact in float.
      double s = E == 0 ? M / 512.0 : (1.0 + M / 8.0);
      if (E != 0) {
        for (int e = 7; e < E; ++e) s *= 2.0;
        for (int e = E; e < 7; ++e) s /= 2.0;
      }
      v[c] = static_cast<float>(s / 2.0);
    }
    v[127] = 0.0f;
  }
};
constexpr Ue4m3HalfTable ue4m3_half_table;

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

inline __m256i fp4_nibbles_lo(__m256i q) { return _mm256_and_si256(q, _mm256_set1_epi8(0x0F)); }
inline __m256i fp4_nibbles_hi(__m256i q) { return _mm256_and_si256(_mm256_srli_epi16(q, 4), _mm256_set1_epi8(0x0F)); }
inline __m256i fp4_lookup(__m256i codes) {
  return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(fp4_value_table)), codes);
}

// A decoded 32-byte half of weights: the bytes the build's product takes.
struct WeightHalf {
#if FP4_DOT_MODE >= 2
  __m256i w;  // signed values
#else
  __m256i w;    // signed values (sign source)
  __m256i mag;  // magnitudes 0..12
#endif
};

inline WeightHalf weight_half(__m256i w) {
  WeightHalf h;
  h.w = w;
#if FP4_DOT_MODE < 2
  h.mag = _mm256_sign_epi8(w, w);
#endif
  return h;
}

// Eight 32-bit sums of four byte products each: lane k covers bytes 4k..4k+3.
inline __m256i byte_dot(const WeightHalf& h, __m256i a) {
#if FP4_DOT_MODE == 0
  const __m256i s = _mm256_sign_epi8(a, h.w);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(h.mag, s), _mm256_set1_epi16(1));
#elif FP4_DOT_MODE == 1
  const __m256i s = _mm256_sign_epi8(a, h.w);
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), h.mag, s);
#elif FP4_DOT_MODE == 2
  return _mm256_dpbssd_epi32(_mm256_setzero_si256(), h.w, a);
#else
  // Signed bytes widened to 16 bits, pair sums, then the adjacent pairs.
  const __m256i lo = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(h.w)),
                                       _mm256_cvtepi8_epi16(_mm256_castsi256_si128(a)));
  const __m256i hi = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(h.w, 1)),
                                       _mm256_cvtepi8_epi16(_mm256_extracti128_si256(a, 1)));
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), 0xD8);
#endif
}

inline float load_half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

}  // namespace

// ================================================================ NVFP4

namespace nvfp4_avx2 {
namespace {

constexpr std::size_t record_bytes = 96;
alignas(32) thread_local std::uint8_t act_scratch[nvfp4_avx2_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

template <int N>
void pack_acts(const void* const* acts, int nb, std::uint8_t* scratch) {
  for (int b = 0; b < nb; ++b) {
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
      const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(b);
      std::uint8_t* rec = scratch + (static_cast<std::size_t>(b) * N + c) * record_bytes;
      const __m256i qa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2));
      const __m256i qb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 36));
      _mm256_store_si256(reinterpret_cast<__m256i*>(rec), _mm256_permute2x128_si256(qa, qb, 0x20));
      _mm256_store_si256(reinterpret_cast<__m256i*>(rec + 32), _mm256_permute2x128_si256(qa, qb, 0x31));
      const float da = load_half(a), db = load_half(a + 34);
      _mm256_store_ps(reinterpret_cast<float*>(rec + 64), _mm256_setr_ps(da, da, da, da, db, db, db, db));
    }
  }
  pack_bytes = static_cast<std::size_t>(nb) * N * record_bytes;
}

struct Block {
  WeightHalf lo, hi;
  __m256 sl, sh;
};

inline Block decode(const std::uint8_t* blk) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 4));
  const __m256i L = fp4_nibbles_lo(q), H = fp4_nibbles_hi(q);
  Block d;
  d.lo = weight_half(fp4_lookup(_mm256_unpacklo_epi64(L, H)));
  d.hi = weight_half(fp4_lookup(_mm256_unpackhi_epi64(L, H)));
  const float s0 = ue4m3_half_table.v[blk[0] & 0x7F], s1 = ue4m3_half_table.v[blk[1] & 0x7F];
  const float s2 = ue4m3_half_table.v[blk[2] & 0x7F], s3 = ue4m3_half_table.v[blk[3] & 0x7F];
  d.sl = _mm256_setr_ps(s0, s0, s0, s0, s2, s2, s2, s2);
  d.sh = _mm256_setr_ps(s1, s1, s1, s1, s3, s3, s3, s3);
  return d;
}

inline void add_block(const Block& d, const std::uint8_t* rec, __m256& low, __m256& high) {
  const __m256i aL = _mm256_load_si256(reinterpret_cast<const __m256i*>(rec));
  const __m256i aH = _mm256_load_si256(reinterpret_cast<const __m256i*>(rec + 32));
  const __m256 D = _mm256_load_ps(reinterpret_cast<const float*>(rec + 64));
  const __m256i iL = byte_dot(d.lo, aL), iH = byte_dot(d.hi, aH);
  low = _mm256_fmadd_ps(_mm256_mul_ps(d.sl, D), _mm256_cvtepi32_ps(iL), low);
  high = _mm256_fmadd_ps(_mm256_mul_ps(d.sh, D), _mm256_cvtepi32_ps(iH), high);
}

// The group-pair fold: v = low + high, then the upper half onto the lower,
// then lanes l and l + 2, then lanes 0 and 1.
inline float finish(__m256 low, __m256 high) {
  alignas(32) float v[8];
  _mm256_store_ps(v, _mm256_add_ps(low, high));
  const float u0 = v[0] + v[4], u1 = v[1] + v[5], u2 = v[2] + v[6], u3 = v[3] + v[7];
  const float t0 = u0 + u2, t1 = u1 + u3;
  return t0 + t1;
}

template <int N>
void dot_1row(const std::uint8_t* row, int nb, const std::uint8_t* scratch, float* out) {
  __m256 low[N], high[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) low[c] = high[c] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const Block d = decode(row + 36 * static_cast<std::size_t>(b));
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_block(d, scratch + (static_cast<std::size_t>(b) * N + c) * record_bytes, low[c], high[c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) out[c] = finish(low[c], high[c]);
}

template <int N>
void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int nb, const std::uint8_t* scratch, float out[2][8]) {
  __m256 low[2][N], high[2][N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) low[0][c] = high[0][c] = low[1][c] = high[1][c] = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    // One row's block decoded and used before the other's: both at once
    // hold more registers than there are.
    const std::uint8_t* recs = scratch + static_cast<std::size_t>(b) * N * record_bytes;
    const Block d0 = decode(r0 + 36 * static_cast<std::size_t>(b));
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_block(d0, recs + c * record_bytes, low[0][c], high[0][c]);
    const Block d1 = decode(r1 + 36 * static_cast<std::size_t>(b));
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_block(d1, recs + c * record_bytes, low[1][c], high[1][c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) {
    out[0][c] = finish(low[0][c], high[0][c]);
    out[1][c] = finish(low[1][c], high[1][c]);
  }
}

template <int N>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, float scale, const void* const* acts,
              float* const* outs, int row_begin, int row_end) {
  const int nb = n_in / 64;
  pack_acts<N>(acts, nb, act_scratch);
  int r = row_begin;
  if constexpr (N <= 2) {
    for (; r + 2 <= row_end; r += 2) {
      float res[2][8];
      dot_2rows<N>(w + r * stride, w + (r + 1) * stride, nb, act_scratch, res);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        outs[c][r] = scale * res[0][c];
        outs[c][r + 1] = scale * res[1][c];
      }
    }
  }
  for (; r < row_end; ++r) {
    float res[N];
    dot_1row<N>(w + r * stride, nb, act_scratch, res);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) outs[c][r] = scale * res[c];
  }
}

template <int N>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin,
             int row_end) {
  const int nb = n_in / 64;
  pack_acts<N>(acts, nb, act_scratch);
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    float G[8], U[8];
    if constexpr (N <= 2) {
      float res[2][8];
      dot_2rows<N>(gate, gate + up_offset, nb, act_scratch, res);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        G[c] = res[0][c];
        U[c] = res[1][c];
      }
    } else {
      dot_1row<N>(gate, nb, act_scratch, G);
      dot_1row<N>(gate + up_offset, nb, act_scratch, U);
    }
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) outs[c][r] = fp4_gate_up(gate_scale * G[c], up_scale * U[c], *params);
  }
}

}  // namespace

void job_rows(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
              int n_cols, float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
    switch (n) {
      case 1: job_tile<1>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 2: job_tile<2>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 3: job_tile<3>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 4: job_tile<4>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 5: job_tile<5>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 6: job_tile<6>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      case 7: job_tile<7>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
      default: job_tile<8>(w, row_stride, n_in, scale, a, o, row_begin, row_end); break;
    }
  }
}

void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
             int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
#define TREVIK_GU(NN) gu_tile<NN>(w, row_stride, up_offset, n_in, gate_scale, up_scale, params, a, o, row_begin, row_end)
    switch (n) {
      case 1: TREVIK_GU(1); break;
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

std::size_t last_pack_bytes() { return pack_bytes; }

}  // namespace nvfp4_avx2

#if FP4_DOT_MODE < 2
// ================================================================ MXFP4

namespace mxfp4_avx2 {
namespace {

constexpr std::size_t record_bytes = 96;
alignas(32) thread_local std::uint8_t act_scratch[mxfp4_avx2_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

template <int N>
void pack_acts(const void* const* acts, int nk, std::uint8_t* scratch) {
  for (int k = 0; k < nk; ++k) {
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
      const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(k);
      std::uint8_t* rec = scratch + (static_cast<std::size_t>(k) * N + c) * record_bytes;
      std::memcpy(rec, a + 2, 32);
      std::memcpy(rec + 32, a + 36, 32);
      const float d[2] = {load_half(a), load_half(a + 34)};
      std::memcpy(rec + 64, d, 8);
    }
  }
  pack_bytes = static_cast<std::size_t>(nk) * N * record_bytes;
}

struct Chunk {
  WeightHalf w[2];
  float s[2];
};

inline WeightHalf decode_block(const std::uint8_t* codes) {
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m256i qq = _mm256_set_m128i(_mm_srli_epi16(q, 4), q);
  return weight_half(fp4_lookup(_mm256_and_si256(qq, _mm256_set1_epi8(0x0F))));
}

inline Chunk decode(const std::uint8_t* chunk) {
  Chunk c;
  c.w[0] = decode_block(chunk + 1);
  c.w[1] = decode_block(chunk + 18);
  c.s[0] = e8m0_half_table.v[chunk[0]];
  c.s[1] = e8m0_half_table.v[chunk[17]];
  return c;
}

inline void add_chunk(const Chunk& d, const std::uint8_t* rec, __m256& E, __m256& O) {
  float dd[2];
  std::memcpy(dd, rec + 64, 8);
  const __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(rec));
  const __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(rec + 32));
  const __m256i i0 = byte_dot(d.w[0], a0), i1 = byte_dot(d.w[1], a1);
  E = _mm256_fmadd_ps(_mm256_set1_ps(d.s[0] * dd[0]), _mm256_cvtepi32_ps(i0), E);
  O = _mm256_fmadd_ps(_mm256_set1_ps(d.s[1] * dd[1]), _mm256_cvtepi32_ps(i1), O);
}

// The halving fold: v = E + O, lanes l and l + 4, then (x0 + x2) + (x1 + x3).
inline float finish(__m256 E, __m256 O) {
  alignas(32) float v[8];
  _mm256_store_ps(v, _mm256_add_ps(E, O));
  const float x0 = v[0] + v[4], x1 = v[1] + v[5], x2 = v[2] + v[6], x3 = v[3] + v[7];
  return (x0 + x2) + (x1 + x3);
}

template <int N>
void dot_1row(const std::uint8_t* row, int nk, const std::uint8_t* scratch, float* out) {
  __m256 E[N], O[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) E[c] = O[c] = _mm256_setzero_ps();
  for (int k = 0; k < nk; ++k) {
    const Chunk d = decode(row + 34 * static_cast<std::size_t>(k));
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_chunk(d, scratch + (static_cast<std::size_t>(k) * N + c) * record_bytes, E[c], O[c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) out[c] = finish(E[c], O[c]);
}

template <int N>
void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int nk, const std::uint8_t* scratch, float out[2][8]) {
  __m256 E[2][N], O[2][N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) E[0][c] = O[0][c] = E[1][c] = O[1][c] = _mm256_setzero_ps();
  for (int k = 0; k < nk; ++k) {
    const Chunk d0 = decode(r0 + 34 * static_cast<std::size_t>(k));
    const Chunk d1 = decode(r1 + 34 * static_cast<std::size_t>(k));
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
      const std::uint8_t* rec = scratch + (static_cast<std::size_t>(k) * N + c) * record_bytes;
      add_chunk(d0, rec, E[0][c], O[0][c]);
      add_chunk(d1, rec, E[1][c], O[1][c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) {
    out[0][c] = finish(E[0][c], O[0][c]);
    out[1][c] = finish(E[1][c], O[1][c]);
  }
}

template <int N>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, const void* const* acts, float* const* outs,
              int row_begin, int row_end) {
  const int nk = n_in / 64;
  pack_acts<N>(acts, nk, act_scratch);
  int r = row_begin;
  if constexpr (N <= 2) {
    for (; r + 2 <= row_end; r += 2) {
      float res[2][8];
      dot_2rows<N>(w + r * stride, w + (r + 1) * stride, nk, act_scratch, res);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        outs[c][r] = res[0][c];
        outs[c][r + 1] = res[1][c];
      }
    }
  }
  for (; r < row_end; ++r) {
    float res[N];
    dot_1row<N>(w + r * stride, nk, act_scratch, res);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) outs[c][r] = res[c];
  }
}

template <int N>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in,
             const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin, int row_end) {
  const int nk = n_in / 64;
  pack_acts<N>(acts, nk, act_scratch);
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    float G[8], U[8];
    if constexpr (N <= 2) {
      float res[2][8];
      dot_2rows<N>(gate, gate + up_offset, nk, act_scratch, res);
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) {
        G[c] = res[0][c];
        U[c] = res[1][c];
      }
    } else {
      dot_1row<N>(gate, nk, act_scratch, G);
      dot_1row<N>(gate + up_offset, nk, act_scratch, U);
    }
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) outs[c][r] = fp4_gate_up(G[c], U[c], *params);
  }
}

}  // namespace

void job_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
              float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
#define TREVIK_JOB(NN) job_tile<NN>(w, row_stride, n_in, a, o, row_begin, row_end)
    switch (n) {
      case 1: TREVIK_JOB(1); break;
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

void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
             const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs, int row_begin,
             int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  for (int k = 0; 8 * k < n_cols; ++k) {
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;
    const void* const* a = acts + 8 * k;
    float* const* o = outs + 8 * k;
#define TREVIK_GU(NN) gu_tile<NN>(w, row_stride, up_offset, n_in, params, a, o, row_begin, row_end)
    switch (n) {
      case 1: TREVIK_GU(1); break;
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

std::size_t last_pack_bytes() { return pack_bytes; }

}  // namespace mxfp4_avx2
#endif
