// Drivers, switches and the IQ4_NL body of the 256-bit IQ builds (AVX2 and
// AVX-VNNI). Included after isa_iq_rows.inc.h inside the build's namespace;
// the public forms below are defined in the build's namespace itself.

namespace {

using Tile = void (*)(const std::uint8_t*, int, const void* const*, float*);

// Decoders whose tiles take their activations split by
// iq4xs_split_activation.
template <class D>
constexpr bool splits_acts = false;
template <>
constexpr bool splits_acts<Iq4xs> = true;

// The split activations of a pass's tokens, in a buffer of the calling
// thread's that is kept from call to call, from a 64-byte boundary on: the
// tiles' 32-byte loads of them then never straddle two cache lines (at an
// odd multiple of 16 every other one did, a tenth slower at two tokens).
inline void split_pass(const void* const* acts, int k, int nb, const std::uint8_t** split) {
  thread_local std::vector<std::uint8_t> buffer;
  const std::size_t row = static_cast<std::size_t>(nb) * iq4xs_split_bytes;
  const std::size_t bytes = row * static_cast<std::size_t>(k) + 64;
  if (buffer.size() < bytes) buffer.resize(bytes);
  std::uint8_t* const base = buffer.data() + (-reinterpret_cast<std::uintptr_t>(buffer.data()) & 63);
  for (int t = 0; t < k; ++t) {
    iq4xs_split_activation(static_cast<const std::uint8_t*>(acts[t]), nb, base + row * t);
    split[t] = base + row * t;
  }
}

// Decoders whose tiles read two rows in step (each with its own sums) at
// K tokens.
template <class D, int K>
constexpr bool pairs_rows = false;
template <int K>
constexpr bool pairs_rows<Iq4xs, K> = K <= 2;

// Decoders whose passes walk their rows with walk (the ones that prepare
// ahead), and the streams walked in step at K tokens: two while the sums of
// two rows fit the registers beside the decoding (for gate/up rows, whose
// eight superblocks leave less exposed, two measured no faster than one
// from two tokens on).
template <class D>
constexpr bool walks_rows = prepares_ahead<D>;
template <int K>
constexpr int job_streams = K <= 2 ? 2 : 1;
template <int K>
constexpr int gu_streams = K == 1 ? 2 : 1;

// The job rows [row_start, row_end) of a decoder that walks its rows: with
// two streams the range goes as its two halves side by side (row
// row_start + i with row row_start + h + i), the odd row last on its own.
template <class D, int F, int K>
IQ_INLINE void walk_job_rows(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* a,
                             float* const* outs, int row_start, int row_end) {
  if constexpr (job_streams<K> == 2) {
    const int h = (row_end - row_start) / 2;
    if (h > 0) {
      const std::uint8_t* first[2] = {base + static_cast<std::uint64_t>(row_start) * stride,
                                      base + static_cast<std::uint64_t>(row_start + h) * stride};
      walk<D, 2, K, F, D::ahead_at(K)>(first, stride, h, nb, a, [&](int j, const float (&res)[2][K]) {
#pragma GCC unroll 8
        for (int t = 0; t < K; ++t) {
          outs[t][row_start + j] = res[0][t];
          outs[t][row_start + h + j] = res[1][t];
        }
      });
    }
    row_start += 2 * h;
  }
  if (row_start < row_end) {
    const std::uint8_t* first = base + static_cast<std::uint64_t>(row_start) * stride;
    const auto done = [&](int j, const float (&res)[1][K]) {
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) outs[t][row_start + j] = res[0][t];
    };
    walk<D, 1, K, F, D::ahead_at(K)>(&first, stride, row_end - row_start, nb, a, done);
  }
}

// The gate/up rows [row_start, row_end) of a decoder that walks its rows,
// where gate rows and up rows go as two streams in step. A function of its
// own, as job_pass is: inlined into the driver beside the other passes, its
// loop would lose registers to them.
template <class D, int K>
__attribute__((noinline)) void walk_gu_rows(const std::uint8_t* base, std::uint64_t stride,
                                            std::uint64_t up_offset, int nb, const void* const* a,
                                            float* const* outs, int row_start, int row_end) {
  static_assert(gu_streams<K> == 2, "gate and up rows are walked in step only where two streams pay");
  const std::uint8_t* first[2] = {base + static_cast<std::uint64_t>(row_start) * stride,
                                  base + static_cast<std::uint64_t>(row_start) * stride + up_offset};
  const auto done = [&](int j, const float (&res)[2][K]) {
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) outs[t][row_start + j] = silu_mul(res[0][t], res[1][t]);
  };
  walk<D, 2, K, block_family, D::gu_ahead_at(K)>(first, stride, row_end - row_start, nb, a, done);
}

// A pass of K tokens over the rows [row_start, row_end): the row loop sits
// inside the tile's instantiation, so what the tile sets up once (shuffle
// patterns, masks) stays out of the loop. Each pass is a function of its
// own: folded into the driver beside the other token counts' passes, its
// loop lost registers to them and spilled. Where the tile reads two rows in
// step the range goes as its two halves side by side (row row_start + i
// with row row_start + h + i), the odd row last on its own.
template <class D, int F, int K>
__attribute__((noinline)) void job_pass(const std::uint8_t* base, std::uint64_t stride, int nb, const void* const* a,
              const std::uint8_t* const* split, float* const* outs, int row_start, int row_end) {
  if constexpr (walks_rows<D>) {
    walk_job_rows<D, F, K>(base, stride, nb, a, outs, row_start, row_end);
    return;
  }
  if constexpr (pairs_rows<D, K>) {
    const int h = (row_end - row_start) / 2;
    for (int i = 0; i < h; ++i) {
      const int r0 = row_start + i, r1 = row_start + h + i;
      const std::uint8_t* rows[2] = {base + static_cast<std::uint64_t>(r0) * stride,
                                     base + static_cast<std::uint64_t>(r1) * stride};
      float res[2 * K];
      iq4xs_tiles<2, K, F>(rows, nb, a, split, res);
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        outs[t][r0] = res[t];
        outs[t][r1] = res[K + t];
      }
    }
    row_start += 2 * h;
  }
  for (int r = row_start; r < row_end; ++r) {
    float res[K];
    if constexpr (splits_acts<D>) {
      iq4xs_tile<K, F>(base + static_cast<std::uint64_t>(r) * stride, nb, a, split, res);
    } else {
      tile<D, K, F>(base + static_cast<std::uint64_t>(r) * stride, nb, a, res);
    }
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) outs[t][r] = res[t];
  }
}

template <class D, int K>
void gu_pass(const std::uint8_t* base, std::uint64_t stride, std::uint64_t up_offset, int nb, const void* const* a,
             const std::uint8_t* const* split, float* const* outs, int row_start, int row_end) {
  // Where one stream is walked, gate and up rows go row by row below.
  if constexpr (walks_rows<D> && gu_streams<K> == 2) {
    walk_gu_rows<D, K>(base, stride, up_offset, nb, a, outs, row_start, row_end);
    return;
  }
  for (int r = row_start; r < row_end; ++r) {
    const std::uint8_t* gate = base + static_cast<std::uint64_t>(r) * stride;
    float g[K], u[K];
    if constexpr (pairs_rows<D, K>) {
      // Gate row and up row in step.
      const std::uint8_t* rows[2] = {gate, gate + up_offset};
      float res[2 * K];
      iq4xs_tiles<2, K, block_family>(rows, nb, a, split, res);
#pragma GCC unroll 8
      for (int t = 0; t < K; ++t) {
        g[t] = res[t];
        u[t] = res[K + t];
      }
    } else if constexpr (splits_acts<D>) {
      iq4xs_tile<K, block_family>(gate, nb, a, split, g);
      iq4xs_tile<K, block_family>(gate + up_offset, nb, a, split, u);
    } else {
      tile<D, K, block_family>(gate, nb, a, g);
      tile<D, K, block_family>(gate + up_offset, nb, a, u);
    }
#pragma GCC unroll 8
    for (int t = 0; t < K; ++t) outs[t][r] = silu_mul(g[t], u[t]);
  }
}

// Calls fn(Tokens<k>{}) for a pass of k tokens, 1 <= k <= MaxK.
template <int N>
struct Tokens {
  static constexpr int value = N;
};
template <int MaxK, class Fn>
void for_pass(int k, Fn&& fn) {
  switch (k) {
    case 1:
      fn(Tokens<1>{});
      break;
    case 2:
      fn(Tokens<2>{});
      break;
    case 3:
      fn(Tokens<3>{});
      break;
    case 4:
      fn(Tokens<4>{});
      break;
    case 5:
      if constexpr (MaxK >= 5) fn(Tokens<5>{});
      break;
    case 6:
      if constexpr (MaxK >= 6) fn(Tokens<6>{});
      break;
    case 7:
      if constexpr (MaxK >= 7) fn(Tokens<7>{});
      break;
    case 8:
      if constexpr (MaxK >= 8) fn(Tokens<8>{});
      break;
    default:
      break;
  }
}

// Job-row and block-row drivers: passes of 4 while 7 or more remain, then the
// rest (variant 0); at most 4 a pass (variant 1).
template <class D, int F, int V>
void rows_driver(const void* weights, std::uint64_t stride, int n, const void* const* acts, int n_tokens,
                 float* const* outs, int row_start, int row_end) {
  if (n_tokens <= 0 || row_start >= row_end) return;
  const int nb = n / 256;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int done = 0; done < n_tokens;) {
    const int k = iq256_row_pass(V, n_tokens - done);
    const void* const* a = acts + done;
    float* const* o = outs + done;
    const std::uint8_t* sp[8] = {};
    if constexpr (splits_acts<D>) split_pass(a, k, nb, sp);
    for_pass<V == 0 ? 6 : 4>(k, [&](auto K) {
      job_pass<D, F, decltype(K)::value>(base, stride, nb, a, sp, o, row_start, row_end);
    });
    done += k;
  }
}

// Gate/up driver: passes of 8 while 8 remain, then the rest; block-row tiles.
template <class D>
void gu_driver(const void* weights, std::uint64_t stride, std::uint64_t up_offset, int n,
               const void* const* acts, int n_tokens, float* const* outs, int row_start, int row_end) {
  if (n_tokens <= 0 || row_start >= row_end) return;
  const int nb = n / 256;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int done = 0; done < n_tokens;) {
    const int k = iq256_gu_pass(n_tokens - done);
    const void* const* a = acts + done;
    float* const* o = outs + done;
    const std::uint8_t* sp[8] = {};
    if constexpr (splits_acts<D>) split_pass(a, k, nb, sp);
    for_pass<8>(k, [&](auto K) {
      gu_pass<D, decltype(K)::value>(base, stride, up_offset, nb, a, sp, o, row_start, row_end);
    });
    done += k;
  }
}

// Switch key 4 x (type - 16) + variant; the variant counts only for 18, 21, 22.
inline std::uint32_t switch_key(int variant, std::uint32_t type) {
  if (type != 18 && type != 21 && type != 22) variant = 0;
  return 4 * (type - 16) + static_cast<std::uint32_t>(variant);
}

template <int F>
void rows_switch(int variant, std::uint32_t type, const void* w, std::uint64_t s, int n, const void* const* a,
                 int nt, float* const* o, int rs, int re) {
  switch (switch_key(variant, type)) {
    case 0:
      rows_driver<Iq2xxs, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    case 4:
      rows_driver<Iq2xs, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    case 8:
      rows_driver<Iq3xxs0, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    case 9:
      rows_driver<Iq3xxs1, F, 1>(w, s, n, a, nt, o, rs, re);
      break;
    case 20:
      rows_driver<Iq3s0, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    case 21:
      rows_driver<Iq3s1, F, 1>(w, s, n, a, nt, o, rs, re);
      break;
    case 24:
      rows_driver<Iq2s0, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    case 25:
      rows_driver<Iq2s1, F, 1>(w, s, n, a, nt, o, rs, re);
      break;
    case 28:
      rows_driver<Iq4xs, F, 0>(w, s, n, a, nt, o, rs, re);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- IQ4_NL

template <int T>
struct NlTile {
  static constexpr int R = T == 1 ? 4 : (T == 4 ? 1 : 2);
  const std::uint8_t* base;
  std::uint64_t stride;
  int nb;
  const std::uint8_t* a[T];
  float scale[T][64];
#if IQ_DOT != 0
  __m256i corr[T][64];
#endif
  std::uintptr_t pf;

  template <int RR>
  void step(int r, float* const* outs) {
    __m256 acc[RR][T];
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) acc[i][t] = _mm256_setzero_ps();
    const std::uint8_t* first = base + static_cast<std::uint64_t>(r) * stride;
#if IQ_DOT == 0
    const __m256i kv = iq4nl_table();
    const __m256i ones = _mm256_set1_epi16(1);
#else
    const __m128i kv128 = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_iq4nl)),
                                       _mm_set1_epi8(static_cast<char>(0x80)));
    const __m256i kv = _mm256_set_m128i(kv128, kv128);
#endif
    const __m256i shifts = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    const __m256i nib = _mm256_set1_epi8(0x0F);
    for (int k = 0; k < nb; ++k) {
      const std::uintptr_t until = reinterpret_cast<std::uintptr_t>(first) + 2048 + 18u * RR * (k + 1);
      while (pf < until) {
        prefetch(reinterpret_cast<const std::uint8_t*>(pf));
        pf += 64;
      }
      __m256i x[T];
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) x[t] = load32(a[t] + 34 * k + 2);
      for (int i = 0; i < RR; ++i) {
        const std::uint8_t* blk = first + static_cast<std::uint64_t>(i) * stride + 18 * k;
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2));
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set_m128i(b, b), shifts), nib);
        const __m256i w = _mm256_shuffle_epi8(kv, idx);
        const float d = half_at(blk);
#if IQ_DOT == 0
        const __m256i mag = _mm256_abs_epi8(w);
#endif
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
#if IQ_DOT == 0
          const __m256i lanes = _mm256_madd_epi16(_mm256_maddubs_epi16(mag, _mm256_sign_epi8(x[t], w)), ones);
#else
          const __m256i lanes = dot_u8s8(corr[t][k], w, x[t]);
#endif
          const float c = scale[t][k] * d;
          acc[i][t] = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(lanes), acc[i][t]);
        }
      }
    }
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) outs[t][r + i] = sum_block(acc[i][t]);
  }

  void run(const void* const* acts, float* const* outs, int n, int first_row, int end_row) {
    nb = n / 32;
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      a[t] = static_cast<const std::uint8_t*>(acts[t]);
      for (int k = 0; k < nb; ++k) {
        scale[t][k] = half_at(a[t] + 34 * k);
#if IQ_DOT != 0
        const __m256i neg = dot_u8s8(_mm256_setzero_si256(), _mm256_set1_epi8(static_cast<char>(0x80)),
                                     load32(a[t] + 34 * k + 2));
        corr[t][k] = _mm256_sub_epi32(_mm256_setzero_si256(), neg);
#endif
      }
    }
    pf = (reinterpret_cast<std::uintptr_t>(base + static_cast<std::uint64_t>(first_row) * stride) + 2048) &
         ~static_cast<std::uintptr_t>(63);
    int r = first_row;
    for (; r + R <= end_row; r += R) step<R>(r, outs);
    for (; r < end_row; ++r) step<1>(r, outs);
  }
};

template <int T>
void nl_tile(const void* weights, std::uint64_t stride, int n, const void* const* acts, float* const* outs,
             int first_row, int end_row) {
  NlTile<T> tile;
  tile.base = static_cast<const std::uint8_t*>(weights);
  tile.stride = stride;
  tile.run(acts, outs, n, first_row, end_row);
}

}  // namespace

void iq_job_rows(int variant, std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                 const void* const* acts, int n_tokens, float* const* outputs, int row_start, int row_end) {
  rows_switch<job_family>(variant, type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
}

void iq_block_rows(int variant, std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                   const void* const* acts, int n_tokens, float* const* outputs, int row_start, int row_end) {
  rows_switch<block_family>(variant, type, weights, row_stride, n, acts, n_tokens, outputs, row_start,
                            row_end);
}

void iq_gu_rows(int variant, std::uint32_t type, const void* w, std::uint64_t s, std::uint64_t up, int n,
                const void* const* a, int nt, float* const* o, int rs, int re) {
  switch (switch_key(variant, type)) {
    case 0:
      gu_driver<Iq2xxs>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 4:
      gu_driver<Iq2xs>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 8:
      gu_driver<Iq3xxs0>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 9:
      gu_driver<Iq3xxs1>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 20:
      gu_driver<Iq3s0>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 21:
      gu_driver<Iq3s1>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 24:
      gu_driver<Iq2s0>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 25:
      gu_driver<Iq2s1>(w, s, up, n, a, nt, o, rs, re);
      break;
    case 28:
      gu_driver<Iq4xs>(w, s, up, n, a, nt, o, rs, re);
      break;
    default:
      break;
  }
}

void iq4nl_down_rows(const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                     int n_tokens, float* const* outputs, int first_row, int end_row) {
  if (n_tokens <= 0) return;
  if (n < 0 || n % 32 != 0 || n >= 2080) {
    platform::log_error("trevik", "iq4nl256_down_rows: rows of %d values; at most %d, in blocks of %d", n,
                        2048, 32);
    std::exit(1);
  }
  for (int g = 0; g < n_tokens; g += 4) {
    const int T = n_tokens - g < 4 ? n_tokens - g : 4;
    const void* a[4];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) a[t] = acts[g + t];
    float* const* o = outputs + g;
    switch (T) {
      case 1:
        nl_tile<1>(weights, row_stride, n, a, o, first_row, end_row);
        break;
      case 2:
        nl_tile<2>(weights, row_stride, n, a, o, first_row, end_row);
        break;
      case 3:
        nl_tile<3>(weights, row_stride, n, a, o, first_row, end_row);
        break;
      default:
        nl_tile<4>(weights, row_stride, n, a, o, first_row, end_row);
        break;
    }
  }
}

void iq1_driver(int type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_tokens, float* const* outputs, int row_start, int row_end) {
  if (n_tokens <= 0 || row_start >= row_end) return;
  const int nb = n / 256;
  if (type != 19 && type != 29) return;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int done = 0; done < n_tokens;) {
    const int rest = n_tokens - done;
    const int k = iq1_pass(rest);
    const void* a[6];
    for (int t = 0; t < k; ++t) a[t] = acts[done + t];
    for (int r = row_start; r < row_end; ++r) {
      float res[6];
      run_iq1<6>(type == 29, k, base + static_cast<std::uint64_t>(r) * row_stride, nb, a, res);
      for (int t = 0; t < k; ++t) outputs[done + t][r] = res[t];
    }
    done += k;
  }
}
