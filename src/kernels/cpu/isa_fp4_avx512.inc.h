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

// The two high bytes of each half scale as a float (every half scale has at
// most three mantissa bits, so the two low bytes are 0): hi[c] and lo[c],
// indexed by the code's low seven bits (the byte permute ignores bit 7, the
// sign, by itself).
struct Ue4m3HalfBytes {
  alignas(64) std::uint8_t hi[128];
  alignas(64) std::uint8_t lo[128];
  constexpr Ue4m3HalfBytes() : hi{}, lo{} {
    for (int c = 0; c < 128; ++c) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(ue4m3_half_table.v[c]);
      hi[c] = static_cast<std::uint8_t>(bits >> 24);
      lo[c] = static_cast<std::uint8_t>(bits >> 16);
    }
  }
};
constexpr Ue4m3HalfBytes ue4m3_half_bytes;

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

// The doubled values plus 12 (0 to 24): unsigned bytes for the byte dot
// product.
struct Fp4ShiftedTable {
  alignas(64) std::uint8_t v[64];
  constexpr Fp4ShiftedTable() : v{} {
    for (int i = 0; i < 64; ++i) v[i] = static_cast<std::uint8_t>(fp4_value_table[i] + 12);
  }
};
constexpr Fp4ShiftedTable fp4_shifted_table;

// A decoded 64-value unit: its values w + 12 as unsigned bytes and its 16
// lane scales. A packed activation record holds, beside the signed bytes a,
// each lane's -12 x (sum of its four bytes), so one unsigned-by-signed dot
// product from that gives each lane's sum of value x activation exactly:
// -12 sum a + sum (w + 12) a = sum w a.
struct Unit {
  vec512i w;
  vec512 scale;
};

// The codes' low four bits pick the value (the table repeats every 16 bytes,
// so the byte permute's index bits 4 and 5 do not matter).
inline Unit lookup(vec512i codes, vec512 scale) {
  return Unit{_mm512_permutexvar_epi8(codes, _mm512_load_si512(fp4_shifted_table.v)), scale};
}

// A packed record: 64 activation bytes in the unit's lane order, the 16 lane
// activation scales, the 16 lane corrections.
inline constexpr std::size_t record_bytes = 192;

inline void add_record(const Unit& u, const std::uint8_t* rec, vec512& acc) {
  const vec512i s = _mm512_dpbusd_epi32(_mm512_load_si512(rec + 128), u.w, _mm512_load_si512(rec));
  acc = _mm512_fmadd_ps(_mm512_mul_ps(u.scale, _mm512_load_ps(reinterpret_cast<const float*>(rec + 64))),
                        _mm512_cvtepi32_ps(s), acc);
}

// Writes the record of the 64 activation bytes at a0 (lanes 0 to 7) and a1
// (lanes 8 to 15), dword p of each part holding lane lane_of[p]: the bytes,
// the scales d0 (lanes 0 to 7) and d1 (lanes 8 to 15), and the corrections.
inline void put_record(std::uint8_t* rec, const std::uint8_t* a0, const std::uint8_t* a1, float d0, float d1,
                       const int (&lane_of)[16]) {
  float d[16];
  std::int32_t corr[16];
  for (int p = 0; p < 16; ++p) {
    const int L = lane_of[p];
    const std::uint8_t* src = L < 8 ? a0 + 4 * L : a1 + 4 * (L - 8);
    std::memcpy(rec + 4 * p, src, 4);
    int sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<std::int8_t>(src[i]);
    corr[p] = -12 * sum;
    d[p] = L < 8 ? d0 : d1;
  }
  std::memcpy(rec + 64, d, 64);
  std::memcpy(rec + 128, corr, 64);
}

// Packs the records of N activation columns of G pairs of Q8_0 blocks:
// record g x N + c holds blocks 2g and 2g + 1 of column c. Returns the bytes
// written.
template <int N>
std::size_t pack_records(const void* const* acts, int G, std::uint8_t* scratch, const int (&lane_of)[16]) {
  for (int g = 0; g < G; ++g) {
    for (int c = 0; c < N; ++c) {
      const auto* a = static_cast<const std::uint8_t*>(acts[c]) + 68 * static_cast<std::size_t>(g);
      put_record(scratch + (static_cast<std::size_t>(g) * N + c) * record_bytes, a + 2, a + 36, load_half(a),
                 load_half(a + 34), lane_of);
    }
  }
  return static_cast<std::size_t>(G) * N * record_bytes;
}

}  // namespace

// ================================================================ NVFP4

namespace nvfp4_avx512 {
namespace {

// The decode leaves the 32 code bytes as they lie in the low 32 bytes and
// their high nibbles in the high 32, so register dword p holds lane
// lane_of[p] of the block (value 16j + i is the low nibble of code byte 8j + i,
// value 16j + 8 + i its high nibble).
constexpr int lane_of[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};

alignas(64) thread_local std::uint8_t scale_scratch[nvfp4_avx512_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

// The halving fold with lane L in register position p, lane_of[p] = L: lanes
// i and i + 8 sit 4 apart within a 256-bit half, lanes i and i + 4 (of the
// sums) 2 apart within a 128-bit quarter, and the last two sums in the two
// 128-bit quarters.
inline float halving_in_lane_order(vec512 acc) {
  const __m256 lo = _mm512_castps512_ps256(acc), hi = _mm512_extractf32x8_ps(acc, 1);
  // a = [s0, s1, s4, s5], b = [s2, s3, s6, s7]
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
  // [t0, t1] and [t2, t3]
  const __m128 ta = _mm_add_ps(a, _mm_movehl_ps(a, a));
  const __m128 tb = _mm_add_ps(b, _mm_movehl_ps(b, b));
  const __m128 v = _mm_add_ps(ta, tb);
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_movehdup_ps(v)));
}

// Record b x N + c: block b of column c (Q8_0 blocks 2b and 2b + 1).
template <int N>
void pack_acts(const void* const* acts, int B, std::uint8_t* scratch) {
  pack_bytes = pack_records<N>(acts, B, scratch, lane_of);
}

// Register lane p takes the scale byte of group (p / 2) mod 4 (in every
// 128-bit lane of the broadcast scale word).
struct Nvfp4Spread {
  alignas(64) std::uint8_t v[64];
  constexpr Nvfp4Spread() : v{} {
    for (int i = 0; i < 64; ++i) v[i] = static_cast<std::uint8_t>(((i / 4) / 2) % 4);
  }
};
constexpr Nvfp4Spread nvfp4_spread;

inline Unit decode(const std::uint8_t* blk) {
  // Words 0 to 15 keep the code bytes, words 16 to 31 bring the high nibbles down.
  const vec512i q = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 4)));
  const vec512i codes = _mm512_srlv_epi16(q, _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1));
  // The scale of register lane p is that of group (p / 2) mod 4: its code
  // spread to bytes 2 and 3 of the lane, which take the half scale's two high
  // bytes from the tables; bytes 0 and 1 stay 0.
  std::uint32_t sc;
  std::memcpy(&sc, blk, 4);
  const vec512i idx = _mm512_shuffle_epi8(_mm512_set1_epi32(static_cast<int>(sc)), _mm512_load_si512(nvfp4_spread.v));
  const vec512i hi = _mm512_maskz_permutex2var_epi8(0x8888888888888888ull, _mm512_load_si512(ue4m3_half_bytes.hi), idx,
                                                    _mm512_load_si512(ue4m3_half_bytes.hi + 64));
  const vec512i lo = _mm512_maskz_permutex2var_epi8(0x4444444444444444ull, _mm512_load_si512(ue4m3_half_bytes.lo), idx,
                                                    _mm512_load_si512(ue4m3_half_bytes.lo + 64));
  return lookup(codes, _mm512_castsi512_ps(_mm512_or_si512(hi, lo)));
}

inline const std::uint8_t* record(const std::uint8_t* scratch, int b, int N, int c) {
  return scratch + (static_cast<std::size_t>(b) * N + c) * record_bytes;
}

template <int N>
[[gnu::always_inline]] inline void dot_1row(const std::uint8_t* row, int B, const std::uint8_t* scratch, float* out) {
  vec512 acc[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) acc[c] = _mm512_setzero_ps();
  for (int b = 0; b < B; ++b) {
    const std::uint8_t* blk = row + 36 * static_cast<std::size_t>(b);
    prefetch_weights<36>(blk);
    const Unit u = decode(blk);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_record(u, record(scratch, b, N, c), acc[c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) out[c] = halving_in_lane_order(acc[c]);
}

template <int N>
[[gnu::always_inline]] inline void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int B, const std::uint8_t* scratch, float out[16]) {
  vec512 acc0[N], acc1[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) acc0[c] = acc1[c] = _mm512_setzero_ps();
  for (int b = 0; b < B; ++b) {
    const std::uint8_t* b0 = r0 + 36 * static_cast<std::size_t>(b);
    const std::uint8_t* b1 = r1 + 36 * static_cast<std::size_t>(b);
    prefetch_weights<36>(b0);
    prefetch_weights<36>(b1);
    const Unit u0 = decode(b0);
    const Unit u1 = decode(b1);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
      const std::uint8_t* rec = record(scratch, b, N, c);
      add_record(u0, rec, acc0[c]);
      add_record(u1, rec, acc1[c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) {
    out[c] = halving_in_lane_order(acc0[c]);
    out[8 + c] = halving_in_lane_order(acc1[c]);
  }
}

template <int N>
void job_tile(const std::uint8_t* w, std::uint64_t stride, int n_in, float scale, const void* const* acts,
              float* const* outs, int row_begin, int row_end) {
  const int B = n_in / 64;
  pack_acts<N>(acts, B, scale_scratch);
  int r = row_begin;
  for (; r + 2 <= row_end; r += 2) {
    float res[16];
    dot_2rows<N>(w + r * stride, w + (r + 1) * stride, B, scale_scratch, res);
    for (int c = 0; c < N; ++c) {
      outs[c][r] = scale * res[c];
      outs[c][r + 1] = scale * res[8 + c];
    }
  }
  if (r < row_end) {
    float res[N];
    dot_1row<N>(w + r * stride, B, scale_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = scale * res[c];
  }
}

template <int N>
void gu_tile(const std::uint8_t* w, std::uint64_t stride, std::uint64_t up_offset, int n_in, float gate_scale,
             float up_scale, const GateUpParams* params, const void* const* acts, float* const* outs, int row_begin,
             int row_end) {
  const int B = n_in / 64;
  pack_acts<N>(acts, B, scale_scratch);
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint8_t* gate = w + r * stride;
    float res[16];
    dot_2rows<N>(gate, gate + up_offset, B, scale_scratch, res);
    for (int c = 0; c < N; ++c) outs[c][r] = fp4_gate_up(gate_scale * res[c], up_scale * res[8 + c], *params);
  }
}

}  // namespace

std::size_t last_pack_bytes() { return pack_bytes; }

}  // namespace nvfp4_avx512

// ================================================================ MXFP4

namespace mxfp4_avx512 {
namespace {

// The decode holds the two blocks' code bytes as [q0, q1] in both 256-bit
// halves, the second half shifted down four bits, so register dword p holds
// lane lane_of[p] of the group: values 0 to 15 of the first block (lanes 0
// to 3), of the second (lanes 8 to 11), then values 16 to 31 of each (lanes
// 4 to 7, 12 to 15).
constexpr int lane_of[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};

alignas(64) thread_local std::uint8_t act_scratch[mxfp4_avx512_scratch_bytes];
thread_local std::size_t pack_bytes = 0;

// Record g x N + c: group g of column c (Q8_0 blocks 2g and 2g + 1), lanes in
// the unit's register order.
template <int N>
void pack_acts(const void* const* acts, int G, std::uint8_t* scratch) {
  pack_bytes = pack_records<N>(acts, G, scratch, lane_of);
}


// Each half scale four times, so that two loads give [e0 x 4, e1 x 4].
struct E8m0QuadTable {
  alignas(16) float v[256][4];
  constexpr E8m0QuadTable() : v{} {
    for (int e = 0; e < 256; ++e) v[e][0] = v[e][1] = v[e][2] = v[e][3] = e8m0_half_table.v[e];
  }
};
constexpr E8m0QuadTable e8m0_quad_table;

inline Unit decode(const std::uint8_t* group) {
  const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(group + 18),
                                        reinterpret_cast<const __m128i*>(group + 1));
  const vec512i codes =
      _mm512_srlv_epi16(_mm512_broadcast_i64x4(q), _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1));
  const __m256 s = _mm256_loadu2_m128(e8m0_quad_table.v[group[17]], e8m0_quad_table.v[group[0]]);
  return lookup(codes, _mm512_insertf32x8(_mm512_castps256_ps512(s), s, 1));
}

// The halving fold with lane L in register position p, lane_of[p] = L: lanes
// i and i + 8 sit 4 apart within a 256-bit half, then the two halves' sums
// are lanes i and i + 4 of the sums.
inline float halving_in_lane_order(vec512 acc) {
  const __m256 lo = _mm512_castps512_ps256(acc), hi = _mm512_extractf32x8_ps(acc, 1);
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));  // s0..s3
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));  // s4..s7
  const __m128 t = _mm_add_ps(a, b);                                                       // t0..t3
  const __m128 v = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_movehdup_ps(v)));
}

inline const std::uint8_t* record(const std::uint8_t* scratch, int g, int N, int c) {
  return scratch + (static_cast<std::size_t>(g) * N + c) * record_bytes;
}

template <int N>
[[gnu::always_inline]] inline void dot_1row(const std::uint8_t* row, int G, const std::uint8_t* scratch, float* out) {
  vec512 acc[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) acc[c] = _mm512_setzero_ps();
  for (int g = 0; g < G; ++g) {
    const std::uint8_t* grp = row + 34 * static_cast<std::size_t>(g);
    prefetch_weights<34>(grp);
    const Unit u = decode(grp);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) add_record(u, record(scratch, g, N, c), acc[c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) out[c] = halving_in_lane_order(acc[c]);
}

template <int N>
[[gnu::always_inline]] inline void dot_2rows(const std::uint8_t* r0, const std::uint8_t* r1, int G, const std::uint8_t* scratch, float out[2][8]) {
  vec512 acc0[N], acc1[N];
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) acc0[c] = acc1[c] = _mm512_setzero_ps();
  for (int g = 0; g < G; ++g) {
    const std::uint8_t* g0 = r0 + 34 * static_cast<std::size_t>(g);
    const std::uint8_t* g1 = r1 + 34 * static_cast<std::size_t>(g);
    prefetch_weights<34>(g0);
    prefetch_weights<34>(g1);
    const Unit u0 = decode(g0);
    const Unit u1 = decode(g1);
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
      const std::uint8_t* rec = record(scratch, g, N, c);
      add_record(u0, rec, acc0[c]);
      add_record(u1, rec, acc1[c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < N; ++c) {
    out[0][c] = halving_in_lane_order(acc0[c]);
    out[1][c] = halving_in_lane_order(acc1[c]);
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
