// The EXL3 AVX-512 row kernels. Included inside an unnamed namespace after
// `vec512i` and `kernel_tables(k2)` are defined: by the AVX-512 unit, and by
// a model unit that builds the same source over a portable form of the
// 512-bit instructions.

#include "kernels/cpu/isa_exl3_shared.inc.h"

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

// The sums of code groups 4k .. 4k + 3 over the 8 tiles of one input group,
// each accumulator's two halves added. One token meets each record's pair
// sums with its relaid input; more tokens first turn the pair sums of both
// records into 32 full code sums, then meet each token's input once.
template <int T, int W>
struct Avx512Kernel {
  template <bool Wrap>
  void run(const std::uint8_t* tiles, int tile_bytes, const Exl3Avx512Record& r0, const Exl3Avx512Record& r1,
           const std::int16_t* relaid, const std::int16_t* const* q, __m256i* sums) const {
    vec512i acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_si512();
    for (int i = 0; i < 8; ++i) {
      __m128i w[4];
      load_windows<W, Wrap>(tiles + i * tile_bytes, r0, r1, tile_bytes, w);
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

  static void rows(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
                   float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid) {
    rows_of<T>(kernel_tables(k2), k2, weights, n_in, inputs, outputs, row_begin, row_end, Avx512Kernel{}, relaid);
  }
};

void rows_by_window(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                    float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid = nullptr) {
  kernel_for<Avx512Kernel>(kernel_tables(k2)->window_size, tokens)(k2, weights, n_in, inputs, outputs, row_begin,
                                                                    row_end, relaid);
}
