// The EXL3 AVX-512 row kernels. Included inside an unnamed namespace after
// `vec512i` and `kernel_tables(k2)` are defined: by the AVX-512 unit, and by
// a model unit that builds the same source over a portable form of the
// 512-bit instructions.

#include "kernels/cpu/isa_exl3_sums.inc.h"

// The 16-byte window at `offset` of a tile; a negative offset (only code
// group 0 has one) wraps: the tile's last 4 bytes, then its first 12.
template <bool Wrap>
inline __m128i load_window(const std::uint8_t* tile, int offset, int tile_bytes) {
  if constexpr (Wrap) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + tile_bytes - 16));
    return _mm_alignr_epi8(first, last, 12);
  } else {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + offset));
  }
}

// Pair sums of the 16 codes of one record: group 2p in the lower 256 bits,
// group 2p + 1 in the upper.
inline vec512i decode_record(const Exl3Avx512Record& rec, __m128i w0, __m128i w1) {
  const vec512i win = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_broadcastsi128_si256(w0)),
                                         _mm256_broadcastsi128_si256(w1), 1);
  vec512i v = _mm512_shuffle_epi8(win, _mm512_load_si512(rec.control));
  v = _mm512_srlv_epi32(v, _mm512_load_si512(rec.shift));
  v = _mm512_and_si512(v, _mm512_set1_epi32(0xFFFF));
  v = _mm512_mullo_epi32(v, _mm512_set1_epi32(static_cast<int>(0x83DCD12Du)));
  return _mm512_maddubs_epi16(v, _mm512_set1_epi8(1));
}

// Sums of the code groups 4k .. 4k + 3 (rows k and k + 8) over the 8 tiles of
// one input group, one accumulator per token, its two halves added. One token
// meets each record's pair sums with its relaid input; more tokens first turn
// the pair sums of both records into 32 full code sums, then meet each
// token's input once.
template <int T, int W, bool Wrap>
inline void record_pair(const std::uint8_t* tiles, int tile_bytes, const Exl3Avx512Record& r0,
                        const Exl3Avx512Record& r1, const std::int16_t* relaid, const std::int16_t* const* q,
                        __m256i* sums) {
  vec512i acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_si512();
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* tile = tiles + i * tile_bytes;
    __m128i w[4];
    w[0] = load_window<Wrap>(tile, r0.offset[0], tile_bytes);
    if constexpr (W == 4) {
      w[1] = w[2] = w[3] = w[0];
    } else if constexpr (W == 2) {
      w[1] = w[0];
      w[2] = load_window<false>(tile, r1.offset[0], tile_bytes);
      w[3] = w[2];
    } else {
      w[1] = load_window<false>(tile, r0.offset[1], tile_bytes);
      w[2] = load_window<false>(tile, r1.offset[0], tile_bytes);
      w[3] = load_window<false>(tile, r1.offset[1], tile_bytes);
    }
    const vec512i p0 = decode_record(r0, w[0], w[1]);
    const vec512i p1 = decode_record(r1, w[2], w[3]);
    if constexpr (T == 1) {
      const std::int16_t* in = relaid + 64 * i;
      acc[0] = _mm512_add_epi32(acc[0], _mm512_add_epi32(_mm512_madd_epi16(p0, _mm512_load_si512(in)),
                                                         _mm512_madd_epi16(p1, _mm512_load_si512(in + 32))));
    } else {
      const vec512i ones16 = _mm512_set1_epi16(1);
      const vec512i v = _mm512_packs_epi32(_mm512_madd_epi16(p0, ones16), _mm512_madd_epi16(p1, ones16));
      for (int t = 0; t < T; ++t)
        acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(v, _mm512_load_si512(q[t] + 32 * i)));
    }
  }
  for (int t = 0; t < T; ++t)
    sums[t] = _mm256_add_epi32(_mm512_castsi512_si256(acc[t]), _mm512_extracti64x4_epi64(acc[t], 1));
}

template <int T, int W>
void kernel(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, float* const* outputs,
            int row_begin, int row_end) {
  const Exl3Avx512Table* tab = kernel_tables(k2);
  const int tile_bytes = 16 * k2;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  const int groups = n_in / 128;
  std::int16_t* relaid = nullptr;
  if constexpr (T == 1) {
    relaid = exl3_scratch()->relaid;
    exl3_relay_avx2(*inputs[0], n_in, relaid);
  }
  for (int rb = row_begin / 16; rb < row_end / 16; ++rb) {
    const std::uint8_t* block = base + static_cast<std::size_t>(rb) * n_in * k2;
    __m256 F[T][2];
    for (int t = 0; t < T; ++t) F[t][0] = F[t][1] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* tiles = block + static_cast<std::size_t>(8 * g) * tile_bytes;
      const std::int16_t* rl = T == 1 ? relaid + 512 * g : nullptr;
      const std::int16_t* q[T];
      for (int t = 0; t < T; ++t) q[t] = inputs[t]->q + 256 * g;
      __m256i sums[8][T];
      if (tab->records[0].offset[0] < 0) {
        record_pair<T, W, true>(tiles, tile_bytes, tab->records[0], tab->records[1], rl, q, sums[0]);
      } else {
        record_pair<T, W, false>(tiles, tile_bytes, tab->records[0], tab->records[1], rl, q, sums[0]);
      }
      for (int k = 1; k < 8; ++k)
        record_pair<T, W, false>(tiles, tile_bytes, tab->records[2 * k], tab->records[2 * k + 1], rl, q, sums[k]);
      for (int t = 0; t < T; ++t) {
        const __m256i acc[8] = {sums[0][t], sums[1][t], sums[2][t], sums[3][t],
                                sums[4][t], sums[5][t], sums[6][t], sums[7][t]};
        __m256i lo, hi;
        row_sums(acc, &lo, &hi);
        scale_in(lo, hi, inputs[t], g, F[t]);
      }
    }
    for (int t = 0; t < T; ++t) store_rows(F[t], inputs[t], outputs[t] + 16 * rb);
  }
}

using KernelFn = void (*)(int, const void*, int, const Exl3PreparedInput* const*, float* const*, int, int);

template <int W>
constexpr KernelFn members[8] = {kernel<1, W>, kernel<2, W>, kernel<3, W>, kernel<4, W>,
                                 kernel<5, W>, kernel<6, W>, kernel<7, W>, kernel<8, W>};

void rows_by_window(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                    float* const* outputs, int row_begin, int row_end) {
  const int W = kernel_tables(k2)->window_size;
  const KernelFn fn = W == 4 ? members<4>[tokens - 1] : W == 2 ? members<2>[tokens - 1] : members<1>[tokens - 1];
  fn(k2, weights, n_in, inputs, outputs, row_begin, row_end);
}
