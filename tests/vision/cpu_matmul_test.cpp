/*
 * Holds the CPU matrix products to scalar models of their arithmetic, mostly bit for bit, and
 * checks the helpers around them: the work plan, the rounding to bf16, the thread split and the
 * processor probe. A is M x K, the second operand is N x K with one row for each output column,
 * and C is M x N. The tile paths follow an eight-lane model and the pair dot product path a
 * sixteen-lane one, so those two agree with each other only within a tolerance. Shapes are chosen
 * to leave partial groups, blocks and tails.
 */
#include "vision/cpu_matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "kernels/cpu/cpu_features.h"

namespace trevik::vision {
namespace {

std::vector<float> randoms(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Rounds before dropping the low half, which is then zero, so the shift loses nothing. 0x3F818000
// is stored as 0x3F82; a bare shift would cut it to 0x3F81.
std::vector<uint16_t> bf16_of(const std::vector<float>& v) {
  std::vector<float> r(v.size());
  round_to_bf16(v.data(), r.data(), static_cast<int64_t>(v.size()));
  std::vector<uint16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &r[i], 4);
    out[i] = static_cast<uint16_t>(bits >> 16);
  }
  return out;
}

float widen_bf16(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The stated dot product: eight fmaf lanes, the fixed lane sum, then the tail.
float model_dot(const float* a, const float* b, int64_t K) {
  float l[8] = {};
  // K = 77 sends 72 values through the lanes and 5 through the tail. With K = 7 the lanes stay
  // zero and the tail does everything.
  const int64_t full = K / 8 * 8;
  // fmaf rounds once for each step; a separate multiply and add could differ in the last bit and
  // break the exact comparison.
  for (int64_t k = 0; k < full; ++k) l[k % 8] = std::fmaf(a[k], b[k], l[k % 8]);
  // Float addition depends on its order, so these brackets are part of the result and must not be
  // rearranged.
  float s = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  for (int64_t k = full; k < K; ++k) s += a[k] * b[k];
  return s;
}

std::vector<float> model_f32(const std::vector<float>& A, const std::vector<float>& B, int64_t M, int64_t N,
                             int64_t K) {
  std::vector<float> C(static_cast<size_t>(M * N));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) C[m * N + n] = model_dot(&A[m * K], &B[n * K], K);
  return C;
}

// Rounds A, widens the weights without loss, and then reuses the float model, so both tile
// products share one definition of the sum.
std::vector<float> model_bf16(const std::vector<float>& A, const std::vector<uint16_t>& W, int64_t M,
                              int64_t N, int64_t K) {
  std::vector<float> a(A.size()), w(W.size());
  round_to_bf16(A.data(), a.data(), static_cast<int64_t>(A.size()));
  for (size_t i = 0; i < W.size(); ++i) w[i] = widen_bf16(W[i]);
  return model_f32(a, w, M, N, K);
}

// The pair dot product path's arithmetic, one output at a time.
float model_pair_dot(const uint16_t* a, const uint16_t* w, int64_t K) {
  float l[16] = {};
  // Rounds K up to whole blocks of 32 and treats the missing values as zero. K = 70 takes three
  // blocks, the last with six real values.
  const int64_t blocks = (K + 31) / 32;
  for (int64_t b = 0; b < blocks; ++b)
    for (int j = 0; j < 16; ++j)
      for (int odd = 1; odd >= 0; --odd) {
        // A lane takes two neighbouring values from each block, the odd one first: block 1, lane 2
        // adds value 37 and then 36. Swapping them can change the last bits.
        const int64_t k = b * 32 + 2 * j + odd;
        const float x = k < K ? widen_bf16(a[k]) : 0.0f, y = k < K ? widen_bf16(w[k]) : 0.0f;
        l[j] = l[j] + x * y;
      }
  float h[8], q[4];
  // Folds the sixteen lanes by halves to eight and then four; as in model_dot, the order decides
  // the exact bits.
  for (int i = 0; i < 8; ++i) h[i] = l[i] + l[i + 8];
  for (int i = 0; i < 4; ++i) q[i] = h[i] + h[i + 4];
  return (q[0] + q[2]) + (q[1] + q[3]);
}

struct Shape {
  int64_t M, N, K;
  int threads;
};

// N = 5 (a second group with one valid column), K = 7 (tail only), both splits.
const Shape kShapes[] = {
    {5, 5, 7, 1},    {100, 5, 7, 3}, {100, 5, 7, 2}, {7, 9, 77, 4},    {49, 13, 40, 8},
    {1, 37, 129, 8}, {97, 4, 16, 8}, {3, 1, 1, 2},   {50, 5, 1000, 3},
};

TEST(CpuMatmul, PlanChoosesTheSplit) {
  MatmulPlan p = matmul_plan(1, 4608, 1152, 8);
  EXPECT_FALSE(p.row_split);
  // Columns are handled four at a time, so 4608 of them make 1152 groups.
  EXPECT_EQ(p.groups, 1152);
  EXPECT_EQ(p.parts, 8);
  EXPECT_EQ(p.kb, 8);
  p = matmul_plan(4096, 4, 1152, 8);
  EXPECT_TRUE(p.row_split);
  // 4096 rows in blocks of 48 come to 85.3, hence 86 with a short last block.
  EXPECT_EQ(p.row_blocks, 86);
  EXPECT_EQ(p.parts, 8);
  // Five columns make two groups, enough for two threads but not for three, while 100 rows make
  // three blocks. One more thread therefore turns the split from columns to rows.
  EXPECT_TRUE(matmul_plan(100, 5, 7, 3).row_split);
  EXPECT_FALSE(matmul_plan(100, 5, 7, 2).row_split);
  // A thread count of zero still gives one part, and a very long K still leaves kb at 1.
  EXPECT_EQ(matmul_plan(4, 4, 100000, 0).kb, 1);
  EXPECT_EQ(matmul_plan(4, 4, 100000, 0).parts, 1);
}

TEST(CpuMatmul, FloatTilesEqualTheModel) {
  for (const Shape& s : kShapes) {
    const auto A = randoms(static_cast<size_t>(s.M * s.K), 1);
    const auto B = randoms(static_cast<size_t>(s.N * s.K), 2);
    const auto want = model_f32(A, B, s.M, s.N, s.K);
    for (TileLevel level : {TileLevel::portable, TileLevel::avx2}) {
      // Without AVX2 only that level is left out; the portable one is still compared.
      if (level == TileLevel::avx2 && !kernels::cpu::cpu_has_avx2()) continue;
      // One guard row past the end: nothing may be written beyond M x N.
      std::vector<float> C(static_cast<size_t>(s.M * s.N + s.N), -7.0f);
      matmul_f32_tiles(level, A.data(), B.data(), C.data(), s.M, s.N, s.K, s.threads);
      for (int64_t i = 0; i < s.M * s.N; ++i)
        ASSERT_EQ(C[i], want[i]) << s.M << "x" << s.N << "x" << s.K << " level " << static_cast<int>(level);
      for (int64_t i = s.M * s.N; i < s.M * s.N + s.N; ++i) ASSERT_EQ(C[i], -7.0f);
    }
  }
}

TEST(CpuMatmul, Bf16TilesEqualTheModel) {
  for (const Shape& s : kShapes) {
    const auto A = randoms(static_cast<size_t>(s.M * s.K), 3);
    const auto W = bf16_of(randoms(static_cast<size_t>(s.N * s.K), 4));
    const auto want = model_bf16(A, W, s.M, s.N, s.K);
    for (TileLevel level : {TileLevel::portable, TileLevel::avx2}) {
      if (level == TileLevel::avx2 && !kernels::cpu::cpu_has_avx2()) continue;
      std::vector<float> C(static_cast<size_t>(s.M * s.N + s.N), -7.0f);
      matmul_bf16_tiles(level, A.data(), W.data(), C.data(), s.M, s.N, s.K, s.threads);
      for (int64_t i = 0; i < s.M * s.N; ++i) ASSERT_EQ(C[i], want[i]) << s.M << "x" << s.N << "x" << s.K;
      for (int64_t i = s.M * s.N; i < s.M * s.N + s.N; ++i) ASSERT_EQ(C[i], -7.0f);
    }
  }
  // The rounding split of A (M * K >= 65536 with several threads) gives the same bits.
  const int64_t M = 64, N = 6, K = 1100;
  // 64 * 1100 = 70400 values, just over the threshold.
  const auto A = randoms(static_cast<size_t>(M * K), 5);
  const auto W = bf16_of(randoms(static_cast<size_t>(N * K), 6));
  std::vector<float> one(static_cast<size_t>(M * N)), many(static_cast<size_t>(M * N));
  // No level is named here, so this compares the general entry point with itself across thread
  // counts, not with a model.
  matmul_bf16(A.data(), W.data(), one.data(), M, N, K, 1);
  matmul_bf16(A.data(), W.data(), many.data(), M, N, K, 5);
  EXPECT_EQ(one, many);
}

TEST(CpuMatmul, PairDotPathEqualsItsModelAndTheTilesUpToOrder) {
  // K = 7 and 70 end in a partly filled block of 32, while 96 and 1152 fill their blocks exactly.
  const Shape shapes[] = {{5, 5, 7, 1}, {100, 5, 70, 2}, {100, 5, 70, 3}, {9, 13, 96, 4}, {33, 6, 1152, 8}};
  for (const Shape& s : shapes) {
    const auto A = randoms(static_cast<size_t>(s.M * s.K), 7);
    const auto W = bf16_of(randoms(static_cast<size_t>(s.N * s.K), 8));
    // The model wants both sides in bf16, whereas the function under test takes A as floats and
    // has to round it itself.
    const auto a16 = bf16_of(A);
    std::vector<float> C(static_cast<size_t>(s.M * s.N + s.N), -7.0f);
    matmul_bf16_avx512_model(A.data(), W.data(), C.data(), s.M, s.N, s.K, s.threads);
    const auto tiles = model_bf16(A, W, s.M, s.N, s.K);
    for (int64_t m = 0; m < s.M; ++m)
      for (int64_t n = 0; n < s.N; ++n) {
        const float want = model_pair_dot(&a16[m * s.K], &W[n * s.K], s.K);
        ASSERT_EQ(C[m * s.N + n], want) << s.M << "x" << s.N << "x" << s.K << " at " << m << "," << n;
        // The two paths add in different orders, so here they need only be close. The bound grows
        // with the root of K: about 0.0034 for K = 1152.
        ASSERT_NEAR(C[m * s.N + n], tiles[m * s.N + n], 1e-4f * std::sqrt(static_cast<float>(s.K)));
      }
    for (int64_t i = s.M * s.N; i < s.M * s.N + s.N; ++i) ASSERT_EQ(C[i], -7.0f);
  }
}

TEST(CpuMatmul, RealPairDotPathEqualsTheModel) {
  if (!cpu_has_avx512_bf16()) GTEST_SKIP() << "this processor lacks AVX-512 BF16";
  const Shape shapes[] = {{5, 5, 7, 1}, {100, 5, 70, 2}, {100, 5, 70, 3}, {33, 6, 1152, 8}};
  for (const Shape& s : shapes) {
    const auto A = randoms(static_cast<size_t>(s.M * s.K), 9);
    const auto W = bf16_of(randoms(static_cast<size_t>(s.N * s.K), 10));
    std::vector<float> model(static_cast<size_t>(s.M * s.N)), real(model.size());
    // The previous test ties this model to the scalar one on any processor, so equality here
    // carries that over to the real instructions.
    matmul_bf16_avx512_model(A.data(), W.data(), model.data(), s.M, s.N, s.K, s.threads);
    matmul_bf16_avx512(A.data(), W.data(), real.data(), s.M, s.N, s.K, s.threads);
    EXPECT_EQ(real, model);
  }
}

TEST(CpuMatmul, EmptyShapes) {
  std::vector<float> C(6, 3.0f);
  const float a[2] = {1, 2};
  // With K = 0 each output is a sum over nothing, so all six must be written as zero and not left
  // alone.
  matmul_f32(a, a, C.data(), 2, 3, 0, 2);
  EXPECT_EQ(C, std::vector<float>(6, 0.0f));
  C.assign(6, 3.0f);
  matmul_f32(a, a, C.data(), 0, 3, 2, 2);
  // With no rows or no columns there is nothing to write, so C keeps its marker. The null weights
  // are allowed because N = 0 leaves none to read.
  matmul_bf16(a, nullptr, C.data(), 2, 0, 2, 2);
  EXPECT_EQ(C, std::vector<float>(6, 3.0f));
}

TEST(CpuMatmul, RoundToBf16) {
  // Pairs of input bits and expected bits. The low 16 bits decide: 0x8001 is just above half and
  // rounds up, 0x7FFF is just below and rounds down. The last pair shows that a negative tie
  // follows the same rule in magnitude.
  const uint32_t cases[][2] = {
      {0x3F808000u, 0x3F800000u},  // tie, even stays
      {0x3F818000u, 0x3F820000u},  // tie, odd rounds up
      {0x3F808001u, 0x3F810000u}, {0x3F807FFFu, 0x3F800000u}, {0xBF818000u, 0xBF820000u},
  };
  for (const auto& c : cases) {
    float in, out;
    std::memcpy(&in, &c[0], 4);
    round_to_bf16(&in, &out, 1);
    uint32_t bits;
    std::memcpy(&bits, &out, 4);
    EXPECT_EQ(bits, c[1]) << std::hex << c[0];
  }
}

TEST(ParallelFor, PartsAndThreads) {
  std::mutex m;
  std::map<int64_t, int64_t> ranges;
  std::set<std::thread::id> ids;
  parallel_for(3, 10, [&](int64_t b, int64_t e) {
    // The parts run at the same time on several threads, and the map and set need the lock.
    std::lock_guard<std::mutex> lock(m);
    ranges[b] = e;
    ids.insert(std::this_thread::get_id());
  });
  // Ten items in three parts do not divide evenly; the ranges must still meet without gap or
  // overlap, here as 3, 3 and 4.
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, 3}, {3, 6}, {6, 10}}));
  EXPECT_EQ(ids.size(), 3u);
  // The calling thread runs none of the parts itself.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  // With zero or one thread the whole range runs on the caller, so the callback needs no lock.
  for (int t : {0, 1}) {
    ranges.clear();
    ids.clear();
    parallel_for(t, 10, [&](int64_t b, int64_t e) {
      ranges[b] = e;
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, 10}}));
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

struct FakeCpuid : kernels::cpu::CpuidReader {
  std::map<std::pair<uint32_t, uint32_t>, kernels::cpu::CpuidRegs> regs;
  uint64_t xcr0 = 0xE7;
  kernels::cpu::CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) const override {
    // Uses find, since the method is const and cannot insert; a leaf that was not set reads as all
    // zeros.
    auto it = regs.find({leaf, subleaf});
    return it == regs.end() ? kernels::cpu::CpuidRegs{} : it->second;
  }
  uint64_t xgetbv0() const override { return xcr0; }
};

TEST(CpuFeatures, Avx512Bf16Probe) {
  FakeCpuid r;
  r.regs[{0, 0}].eax = 0xD;
  r.regs[{1, 0}].ecx = (1u << 12) | (1u << 27) | (1u << 28);
  // The highest subleaf of leaf 7. It must be at least 1 for the next subleaf, which holds the
  // BF16 bit, to count.
  r.regs[{7, 0}].eax = 1;
  r.regs[{7, 0}].ebx = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  r.regs[{7, 1}].eax = 1u << 5;
  EXPECT_TRUE(probe_avx512_bf16(r));
  // Each refusal starts from a copy of the accepted set and changes a single register, so only
  // that one can cause the answer.
  FakeCpuid no_bf16 = r;
  no_bf16.regs[{7, 1}].eax = 0;
  EXPECT_FALSE(probe_avx512_bf16(no_bf16));
  FakeCpuid no_zmm = r;
  // Drops the AVX-512 state bits from XCR0: the processor has the instructions, but the operating
  // system does not save their registers.
  no_zmm.xcr0 = 0x7;
  EXPECT_FALSE(probe_avx512_bf16(no_zmm));
  FakeCpuid no_cd = r;
  no_cd.regs[{7, 0}].ebx &= ~(1u << 28);
  EXPECT_FALSE(probe_avx512_bf16(no_cd));
  FakeCpuid no_subleaf = r;
  // The BF16 bit is still set in subleaf 1, but with a highest subleaf of 0 the probe must not
  // rely on it.
  no_subleaf.regs[{7, 0}].eax = 0;
  EXPECT_FALSE(probe_avx512_bf16(no_subleaf));
}

}  // namespace
}  // namespace trevik::vision
