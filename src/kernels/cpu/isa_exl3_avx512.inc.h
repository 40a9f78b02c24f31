// The EXL3 AVX-512 row kernels. Included inside an unnamed namespace after
// `vec512i` and `kernel_tables(k2)` are defined: by the AVX-512 unit, and by
// a model unit that builds the same source over a portable form of the
// 512-bit instructions.

constexpr float out_factor = 0.00676727294921875f;

inline __m128i load_window(const std::uint8_t* tile, int offset, int tile_bytes) {
  if (offset < 0) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + tile_bytes - 16));
    return _mm_alignr_epi8(first, last, 12);
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + offset));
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

template <int T, int W>
void kernel(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, float* const* outputs,
            int row_begin, int row_end) {
  const Exl3Avx512Table* tab = kernel_tables(k2);
  const int tile_bytes = 16 * k2;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  const int groups = n_in / 128;
  const vec512i ones16 = _mm512_set1_epi16(1);
  for (int rb = row_begin / 16; rb < row_end / 16; ++rb) {
    const std::uint8_t* block = base + static_cast<std::size_t>(rb) * n_in * k2;
    float F[T][16];
    for (int t = 0; t < T; ++t)
      for (int r = 0; r < 16; ++r) F[t][r] = 0.0f;
    for (int g = 0; g < groups; ++g) {
      std::uint32_t N[T][16];
      vec512i lo[T == 1 ? 8 : 1], hi[T == 1 ? 8 : 1];
      if constexpr (T == 1) {
        for (int i = 0; i < 8; ++i) {
          const vec512i b = _mm512_load_si512(inputs[0]->q + 32 * (8 * g + i));
          lo[i] = _mm512_unpacklo_epi16(b, b);
          hi[i] = _mm512_unpackhi_epi16(b, b);
        }
      }
      for (int k = 0; k < 8; ++k) {
        vec512i acc[T];
        for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_si512();
        const Exl3Avx512Record& r0 = tab->records[2 * k];
        const Exl3Avx512Record& r1 = tab->records[2 * k + 1];
        for (int i = 0; i < 8; ++i) {
          const std::uint8_t* tile = block + static_cast<std::size_t>(8 * g + i) * tile_bytes;
          __m128i w[4];
          w[0] = load_window(tile, r0.offset[0], tile_bytes);
          if constexpr (W == 4) {
            w[1] = w[2] = w[3] = w[0];
          } else if constexpr (W == 2) {
            w[1] = w[0];
            w[2] = load_window(tile, r1.offset[0], tile_bytes);
            w[3] = w[2];
          } else {
            w[1] = load_window(tile, r0.offset[1], tile_bytes);
            w[2] = load_window(tile, r1.offset[0], tile_bytes);
            w[3] = load_window(tile, r1.offset[1], tile_bytes);
          }
          const vec512i p0 = decode_record(r0, w[0], w[1]);
          const vec512i p1 = decode_record(r1, w[2], w[3]);
          if constexpr (T == 1) {
            acc[0] = _mm512_add_epi32(acc[0], _mm512_add_epi32(_mm512_madd_epi16(p0, lo[i]), _mm512_madd_epi16(p1, hi[i])));
          } else {
            const vec512i v = _mm512_packs_epi32(_mm512_madd_epi16(p0, ones16), _mm512_madd_epi16(p1, ones16));
            for (int t = 0; t < T; ++t) {
              const vec512i b = _mm512_load_si512(inputs[t]->q + 32 * (8 * g + i));
              acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(v, b));
            }
          }
        }
        for (int t = 0; t < T; ++t) {
          const __m256i s = _mm256_add_epi32(_mm512_castsi512_si256(acc[t]), _mm512_extracti64x4_epi64(acc[t], 1));
          alignas(32) std::uint32_t lanes[8];
          _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
          N[t][k] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
          N[t][k + 8] = lanes[4] + lanes[5] + lanes[6] + lanes[7];
        }
      }
      for (int t = 0; t < T; ++t) {
        const std::uint32_t off510 = 510u * static_cast<std::uint32_t>(inputs[t]->isum[g]);
        const float sc = inputs[t]->scale[g];
        for (int r = 0; r < 16; ++r)
          F[t][r] = std::fmaf(static_cast<float>(static_cast<std::int32_t>(N[t][r] - off510)), sc, F[t][r]);
      }
    }
    for (int t = 0; t < T; ++t)
      for (int r = 0; r < 16; ++r) outputs[t][16 * rb + r] = std::fmaf(F[t][r], out_factor, inputs[t]->bias);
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
