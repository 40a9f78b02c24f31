// The NVFP4 and MXFP4 AVX-512 rows. Included inside a build namespace after
// `vec512i`, `vec512` and `mask64` are defined: by the AVX-512 unit, and by a
// model unit that builds the same source over a portable form of the 512-bit
// instructions.

namespace {

alignas(64) constexpr std::int8_t fp4_value_table[64] = {
    0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12, 0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12,
    0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12, 0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

struct Ue4m3HalfTable {
  float v[128];
  constexpr Ue4m3HalfTable() : v{} {
    for (int c = 0; c < 127; ++c) {
      const int E = c >> 3, M = c & 7;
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
      v[e] = std::bit_cast<float>(bits);
    }
  }
};
constexpr E8m0HalfTable e8m0_half_table;

inline float load_half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// A decoded 64-value unit: magnitudes, sign mask and the 16 lane scales.
struct Unit {
  vec512i mag;
  mask64 neg;
  vec512 scale;
};

inline Unit lookup(vec512i codes, vec512 scale) {
  const vec512i w = _mm512_shuffle_epi8(_mm512_load_si512(fp4_value_table), codes);
  Unit u;
  u.mag = _mm512_abs_epi8(w);
  u.neg = _mm512_movepi8_mask(w);
  u.scale = scale;
  return u;
}

inline vec512i signed_acts(const Unit& u, vec512i a) {
  return _mm512_mask_sub_epi8(a, u.neg, _mm512_setzero_si512(), a);
}

inline void add_unit(const Unit& u, vec512i a, vec512 d, vec512& acc) {
  const vec512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), u.mag, signed_acts(u, a));
  acc = _mm512_fmadd_ps(_mm512_mul_ps(u.scale, d), _mm512_cvtepi32_ps(s), acc);
}

// The halving fold of the 16 lanes.
inline float halving(vec512 acc) {
  alignas(64) float A[16];
  _mm512_store_ps(A, acc);
  float s[8], t[4];
  for (int i = 0; i < 8; ++i) s[i] = A[i] + A[i + 8];
  for (int i = 0; i < 4; ++i) t[i] = s[i] + s[i + 4];
  const float v0 = t[0] + t[2], v1 = t[1] + t[3];
  return v0 + v1;
}

}  // namespace

// ================================================================ NVFP4

namespace nvfp4_avx512 {
namespace {

alignas(64) thread_local std::uint8_t scale_scratch[nvfp4_avx512_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

template <int N>
void pack_scales(const void* const* acts, int B, std::uint8_t* scratch) {
  for (int c = 0; c < N; ++c) {
    const auto* a = static_cast<const std::uint8_t*>(acts[c]);
    for (int b = 0; b < B; ++b) {
      const __m256 d0 = _mm256_set1_ps(load_half(a + 68 * static_cast<std::size_t>(b)));
      const __m256 d1 = _mm256_set1_ps(load_half(a + 68 * static_cast<std::size_t>(b) + 34));
      float* rec = reinterpret_cast<float*>(scratch + (static_cast<std::size_t>(c) * B + b) * 64);
      _mm256_store_ps(rec, d0);
      _mm256_store_ps(rec + 8, d1);
    }
  }
  pack_bytes = static_cast<std::size_t>(N) * B * 64;
}

inline Unit decode(const std::uint8_t* blk) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 4));
  const __m256i L = _mm256_and_si256(q, _mm256_set1_epi8(0x0F));
  const __m256i H = _mm256_and_si256(_mm256_srli_epi16(q, 4), _mm256_set1_epi8(0x0F));
  const vec512i z = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_unpacklo_epi64(L, H)), _mm256_unpackhi_epi64(L, H), 1);
  const vec512i codes = _mm512_shuffle_i64x2(z, z, 0xD8);
  const float s0 = ue4m3_half_table.v[blk[0] & 0x7F], s1 = ue4m3_half_table.v[blk[1] & 0x7F];
  const float s2 = ue4m3_half_table.v[blk[2] & 0x7F], s3 = ue4m3_half_table.v[blk[3] & 0x7F];
  const vec512 S = _mm512_setr_ps(s0, s0, s0, s0, s1, s1, s1, s1, s2, s2, s2, s2, s3, s3, s3, s3);
  return lookup(codes, S);
}

inline vec512i act_bytes(const void* act, int b) {
  const auto* a = static_cast<const std::uint8_t*>(act) + 68 * static_cast<std::size_t>(b);
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2))),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 36)), 1);
}

template <int N>
void dot_1row(const std::uint8_t* row, int B, const void* const* acts, const std::uint8_t* scratch, float* out) {
  vec512 acc[N];
  for (int c = 0; c < N; ++c) acc[c] = _mm512_setzero_ps();
  for (int b = 0; b < B; ++b) {
    const Unit u = decode(row + 36 * static_cast<std::size_t>(b));
    for (int c = 0; c < N; ++c)
      add_unit(u, act_bytes(acts[c], b),
               _mm512_load_ps(reinterpret_cast<const float*>(scratch + (static_cast<std::size_t>(c) * B + b) * 64)),
               acc[c]);
  }
  for (int c = 0; c < N; ++c) out[c] = halving(acc[c]);
}

template <int N>
void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int B, const void* const* acts,
               const std::uint8_t* scratch, float out[16]) {
  vec512 acc0[N], acc1[N];
  for (int c = 0; c < N; ++c) acc0[c] = acc1[c] = _mm512_setzero_ps();
  for (int b = 0; b < B; ++b) {
    const Unit u0 = decode(r0 + 36 * static_cast<std::size_t>(b));
    const Unit u1 = decode(r1 + 36 * static_cast<std::size_t>(b));
    for (int c = 0; c < N; ++c) {
      const vec512i a = act_bytes(acts[c], b);
      const vec512 d =
          _mm512_load_ps(reinterpret_cast<const float*>(scratch + (static_cast<std::size_t>(c) * B + b) * 64));
      add_unit(u0, a, d, acc0[c]);
      add_unit(u1, a, d, acc1[c]);
    }
  }
  for (int c = 0; c < N; ++c) {
    out[c] = halving(acc0[c]);
    out[8 + c] = halving(acc1[c]);
  }
}

template <int N>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, float scale, const void* const* acts,
              float* const* outs, int row_begin, int row_end) {
  const int B = n_in / 64;
  pack_scales<N>(acts, B, scale_scratch);
  int r = row_begin;
  for (; r + 2 <= row_end; r += 2) {
    float res[16];
    dot_2rows<N>(w + r * stride, w + (r + 1) * stride, B, acts, scale_scratch, res);
    for (int c = 0; c < N; ++c) {
      outs[c][r] = scale * res[c];
      outs[c][r + 1] = scale * res[8 + c];
    }
  }
  if (r < row_end) {
    float res[N];
    dot_1row<N>(w + r * stride, B, acts, scale_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = scale * res[c];
  }
}

template <int N>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin,
             int row_end) {
  const int B = n_in / 64;
  pack_scales<N>(acts, B, scale_scratch);
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    float res[16];
    dot_2rows<N>(gate, gate + up_offset, B, acts, scale_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = fp4_gate_up(gate_scale * res[c], up_scale * res[8 + c], *params);
  }
}

}  // namespace

std::size_t last_pack_bytes() { return pack_bytes; }

}  // namespace nvfp4_avx512

// ================================================================ MXFP4

namespace mxfp4_avx512 {
namespace {

alignas(64) thread_local std::uint8_t act_scratch[mxfp4_avx512_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

template <int N>
void pack_acts(const void* const* acts, int G, std::uint8_t* scratch) {
  for (int g = 0; g < G; ++g) {
    for (int c = 0; c < N; ++c) {
      const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(g);
      std::uint8_t* rec = scratch + (static_cast<std::size_t>(g) * N + c) * 128;
      std::memcpy(rec, a + 2, 32);
      std::memcpy(rec + 32, a + 36, 32);
      _mm256_store_ps(reinterpret_cast<float*>(rec + 64), _mm256_set1_ps(load_half(a)));
      _mm256_store_ps(reinterpret_cast<float*>(rec + 96), _mm256_set1_ps(load_half(a + 34)));
    }
  }
  pack_bytes = static_cast<std::size_t>(G) * N * 128;
}

inline Unit decode(const std::uint8_t* group) {
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 1));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 18));
  const __m256i b0 = _mm256_set_m128i(_mm_srli_epi16(q0, 4), q0);
  const __m256i b1 = _mm256_set_m128i(_mm_srli_epi16(q1, 4), q1);
  const vec512i codes =
      _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(b0), b1, 1), _mm512_set1_epi8(0x0F));
  const float e0 = e8m0_half_table.v[group[0]], e1 = e8m0_half_table.v[group[17]];
  return lookup(codes, _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_set1_ps(e0)), _mm256_set1_ps(e1), 1));
}

inline void add_record(const Unit& u, const std::uint8_t* rec, vec512& acc) {
  add_unit(u, _mm512_load_si512(rec), _mm512_load_ps(reinterpret_cast<const float*>(rec + 64)), acc);
}

template <int N>
void dot_1row(const std::uint8_t* row, int G, const std::uint8_t* scratch, float* out) {
  vec512 acc[N];
  for (int c = 0; c < N; ++c) acc[c] = _mm512_setzero_ps();
  for (int g = 0; g < G; ++g) {
    const Unit u = decode(row + 34 * static_cast<std::size_t>(g));
    for (int c = 0; c < N; ++c) add_record(u, scratch + (static_cast<std::size_t>(g) * N + c) * 128, acc[c]);
  }
  for (int c = 0; c < N; ++c) out[c] = halving(acc[c]);
}

template <int N>
void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int G, const std::uint8_t* scratch, float out[2][8]) {
  vec512 acc0[N], acc1[N];
  for (int c = 0; c < N; ++c) acc0[c] = acc1[c] = _mm512_setzero_ps();
  for (int g = 0; g < G; ++g) {
    const Unit u0 = decode(r0 + 34 * static_cast<std::size_t>(g));
    const Unit u1 = decode(r1 + 34 * static_cast<std::size_t>(g));
    for (int c = 0; c < N; ++c) {
      const std::uint8_t* rec = scratch + (static_cast<std::size_t>(g) * N + c) * 128;
      add_record(u0, rec, acc0[c]);
      add_record(u1, rec, acc1[c]);
    }
  }
  for (int c = 0; c < N; ++c) {
    out[0][c] = halving(acc0[c]);
    out[1][c] = halving(acc1[c]);
  }
}

template <int N>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, const void* const* acts, float* const* outs,
              int row_begin, int row_end) {
  const int G = n_in / 64;
  pack_acts<N>(acts, G, act_scratch);
  int r = row_begin;
  for (; r + 2 <= row_end; r += 2) {
    float res[2][8];
    dot_2rows<N>(w + r * stride, w + (r + 1) * stride, G, act_scratch, res);
    for (int c = 0; c < N; ++c) {
      outs[c][r] = res[0][c];
      outs[c][r + 1] = res[1][c];
    }
  }
  if (r < row_end) {
    float res[N];
    dot_1row<N>(w + r * stride, G, act_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = res[c];
  }
}

template <int N>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in,
             const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin, int row_end) {
  const int G = n_in / 64;
  pack_acts<N>(acts, G, act_scratch);
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    float res[2][8];
    dot_2rows<N>(gate, gate + up_offset, G, act_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = fp4_gate_up(res[0][c], res[1][c], *params);
  }
}

}  // namespace

std::size_t last_pack_bytes() { return pack_bytes; }

}  // namespace mxfp4_avx512

