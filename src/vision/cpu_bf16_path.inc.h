// The AVX-512 BF16 product, written once over a small set of operations
// (`Ops`): the real instructions in one build, a portable model of them in
// another. Included inside an anonymous namespace.
//
// Ops provides: Vec (32 bf16 values), Acc (16 float lanes), zero(), load(p),
// load_masked(p, n) (n < 32 values, the rest zero), dot(acc, a, b) (the pair
// dot product: each lane adds its two products), reduce(acc) (upper half onto
// lower half down to one value) and convert(src, dst, n) (floats to bf16,
// round to nearest even, 16 at a time and the rest one by one).

template <class Ops>
void bf16_tile_4x4(const uint16_t* const* a, const uint16_t* const* w, int rows, int cols, int64_t K,
                   float* C, int64_t ldc) {
  typename Ops::Acc acc[4][4];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) acc[r][c] = Ops::zero();
  const int64_t full = K / 32 * 32;
  for (int64_t k = 0; k < full; k += 32) {
    typename Ops::Vec wv[4];
    for (int c = 0; c < 4; ++c) wv[c] = Ops::load(w[c] + k);
    for (int r = 0; r < 4; ++r) {
      const typename Ops::Vec av = Ops::load(a[r] + k);
      for (int c = 0; c < 4; ++c) acc[r][c] = Ops::dot(acc[r][c], av, wv[c]);
    }
  }
  if (K > full) {
    const int n = static_cast<int>(K - full);
    typename Ops::Vec wv[4];
    for (int c = 0; c < 4; ++c) wv[c] = Ops::load_masked(w[c] + full, n);
    for (int r = 0; r < 4; ++r) {
      const typename Ops::Vec av = Ops::load_masked(a[r] + full, n);
      for (int c = 0; c < 4; ++c) acc[r][c] = Ops::dot(acc[r][c], av, wv[c]);
    }
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) C[r * ldc + c] = Ops::reduce(acc[r][c]);
}

template <class Ops>
void bf16_path(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K, int threads) {
  if (M < 1 || N < 1 || K < 0) return;
  if (K == 0) {
    std::fill(C, C + M * N, 0.0f);
    return;
  }
  const int T = threads < 1 ? 1 : threads;
  std::vector<uint16_t> a16(static_cast<size_t>(M * K));
  Ops::convert(A, a16.data(), M * K);
  const int64_t groups = (N + 3) / 4;
  const int64_t blocks = (M + 31) / 32;

  // One tile: rows [r, r + 4) of A against column group g.
  auto tile = [&](int64_t r, int64_t g) {
    const int rows = static_cast<int>(std::min<int64_t>(4, M - r));
    const int cols = static_cast<int>(std::min<int64_t>(4, N - g * 4));
    const uint16_t* ap[4];
    const uint16_t* wp[4];
    for (int i = 0; i < 4; ++i) {
      ap[i] = a16.data() + (r + std::min(i, rows - 1)) * K;
      wp[i] = W + (g * 4 + std::min(i, cols - 1)) * K;
    }
    bf16_tile_4x4<Ops>(ap, wp, rows, cols, K, C + r * N + g * 4, N);
  };
  const bool by_rows = blocks >= 2 * static_cast<int64_t>(T);
  const int64_t units = by_rows ? blocks : groups;
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(units, T));
  run_parts(parts, [&](int64_t part) {
    const int64_t u0 = units * part / parts, u1 = units * (part + 1) / parts;
    if (by_rows) {
      for (int64_t b = u0; b < u1; ++b)
        for (int64_t g = 0; g < groups; ++g)
          for (int64_t r = b * 32; r < std::min(M, b * 32 + 32); r += 4) tile(r, g);
    } else {
      for (int64_t g = u0; g < u1; ++g)
        for (int64_t r = 0; r < M; r += 4) tile(r, g);
    }
  });
}
