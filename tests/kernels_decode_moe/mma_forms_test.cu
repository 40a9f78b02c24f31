// The tensor-core gate/up (IQ3_XXS) and IQ3_S products against a double reference of the
// reference decoders and against the scalar expert and matrix-vector kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "dm_test_support.h"
#include "kernels/decode_moe/mma_forms.h"
#include "kernels/mmvq/native_mmvq.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::half_value;

// Random blocks of `block` bytes with a moderate positive fp16 scale in their first two bytes.
void fill_blocks(uint8_t* p, int64_t blocks, int block, std::mt19937& rng) {
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* q = p + b * block;
    for (int i = 2; i < block; ++i) q[i] = static_cast<uint8_t>(rng());
    const uint16_t d = static_cast<uint16_t>(0x1C00 + rng() % 0x0800);
    std::memcpy(q, &d, 2);
  }
}

// `rows` q8_1 rows of k values.
std::vector<tk::block_q8_1> q8_rows(int rows, int k, std::mt19937& rng) {
  std::vector<tk::block_q8_1> x(static_cast<size_t>(rows) * (k / 32));
  for (auto& b : x) {
    b.d = static_cast<uint16_t>(0x2000 + rng() % 0x0400);
    b.s = 0;
    for (auto& q : b.qs) q = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  }
  return x;
}

// The exact product of a decoded row with one q8_1 row, and the sum of the terms' magnitudes.
struct Ref {
  double value = 0, scale = 0;
};
Ref reference(int type, const uint8_t* row, const tk::block_q8_1* x, int k) {
  const std::vector<float> w = dm_test::decode(type, row, k);
  Ref r;
  for (int i = 0; i < k; ++i) {
    const double term = static_cast<double>(w[i]) * half_value(x[i / 32].d) * x[i / 32].qs[i % 32];
    r.value += term;
    r.scale += std::fabs(term);
  }
  return r;
}

constexpr float kGuard = -7.25f;

struct Iq3sCase {
  int k, rows, tokens;
  bool unaligned;  // weights and activations 2 bytes past an aligned address: plain staging
};

TEST(DecodeMoeMmaForms, Iq3sMatchesReferenceAndScalarKernel) {
  const Iq3sCase cases[] = {{256, 16, 1, false}, {512, 40, 2, false}, {1024, 33, 1, true}, {2048, 7, 2, true}};
  std::mt19937 rng(41);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " rows " << c.rows << " tokens " << c.tokens);
    const int64_t rb = c.k / 256 * 110;
    const int off = c.unaligned ? 2 : 0;
    std::vector<uint8_t> w(off + rb * c.rows);
    fill_blocks(w.data() + off, c.k / 256 * c.rows, 110, rng);
    const auto x = q8_rows(c.tokens, c.k, rng);
    std::vector<uint8_t> xb(off + x.size() * 36);
    std::memcpy(xb.data() + off, x.data(), x.size() * 36);
    Dev<uint8_t> dw(w), dx(xb);
    const size_t n = static_cast<size_t>(c.tokens) * c.rows;
    Dev<float> y(n + 16, kGuard), ys(n, kGuard);
    const auto* xq = reinterpret_cast<const tk::block_q8_1*>(dx.p + off);
    tk::dm_iq3s_mma(dw.p + off, rb, xq, y.p, c.k, c.tokens, c.rows, stream);
    if (!c.unaligned) tk::native_mmvq(21, dw.p, xq, ys.p, c.k, c.rows, c.tokens, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const auto got = y.get(), scalar = ys.get();
    for (int t = 0; t < c.tokens; ++t)
      for (int r = 0; r < c.rows; ++r) {
        const Ref ref = reference(21, w.data() + off + r * rb, x.data() + t * (c.k / 32), c.k);
        const float v = got[t * c.rows + r];
        ASSERT_NEAR(v, ref.value, 1e-5 * ref.scale + 1e-6) << "token " << t << " row " << r;
        if (!c.unaligned) {
          ASSERT_NEAR(v, scalar[t * c.rows + r], 2e-5 * ref.scale + 1e-6);
        }
      }
    for (size_t i = n; i < n + 16; ++i) ASSERT_EQ(got[i], kGuard) << "written past the last row";
  }
  cudaStreamDestroy(stream);
}

struct GuCase {
  int64_t n_embd, n_ff;
  std::vector<int32_t> group_sizes;
  unsigned grid_groups;  // below the group count: blocks walk several groups
};

TEST(DecodeMoeMmaForms, GateUpMatchesReferenceAndScalarKernel) {
  const GuCase cases[] = {{256, 32, {3}, 1}, {512, 64, {9, 1, 4}, 2}, {256, 96, {8, 2}, 2}};
  std::mt19937 rng(4141);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n_embd " << c.n_embd << " n_ff " << c.n_ff);
    tk::NativeExpertLayout l;
    tk::native_expert_layout(l, 18, 8, c.n_embd, c.n_ff, 0.f);
    const int groups = static_cast<int>(c.group_sizes.size());
    std::vector<int32_t> starts{0};
    for (int32_t s : c.group_sizes) starts.push_back(starts.back() + s);
    const int entries = starts.back(), tokens = 5;
    std::vector<int32_t> rows(entries);
    for (auto& r : rows) r = static_cast<int32_t>(rng() % tokens);
    std::vector<std::vector<uint8_t>> blob(groups, std::vector<uint8_t>(l.blob_bytes));
    const int64_t bpr = c.n_embd / 256;
    for (auto& b : blob) {
      fill_blocks(b.data(), bpr * c.n_ff, 98, rng);
      fill_blocks(b.data() + l.up_offset, bpr * c.n_ff, 98, rng);
    }
    std::vector<std::unique_ptr<Dev<uint8_t>>> dblob;
    std::vector<uint64_t> addr;
    for (auto& b : blob) {
      dblob.push_back(std::make_unique<Dev<uint8_t>>(b));
      addr.push_back(reinterpret_cast<uint64_t>(dblob.back()->p));
    }
    const auto x = q8_rows(tokens, static_cast<int>(c.n_embd), rng);
    Dev<uint64_t> daddr(addr);
    Dev<int32_t> dstarts(starts), dcount(std::vector<int32_t>{groups}), drows(rows);
    Dev<tk::block_q8_1> dx(x);
    const size_t n = static_cast<size_t>(entries) * c.n_ff;
    Dev<float> gate(n, kGuard), up(n, kGuard), sgate(n, kGuard), sup(n, kGuard);
    tk::GateUpArgs a{daddr.p, dstarts.p, dcount.p, drows.p, dx.p, gate.p, up.p};
    tk::dm_gu_mma(l, a, c.grid_groups, nullptr);
    tk::GateUpArgs s{daddr.p, dstarts.p, dcount.p, drows.p, dx.p, sgate.p, sup.p};
    tk::launch_gu_multi(18, true, 0, l, s, static_cast<unsigned>(groups), nullptr);
    const auto g = gate.get(), u = up.get(), sg = sgate.get(), su = sup.get();
    for (int grp = 0; grp < groups; ++grp)
      for (int e = starts[grp]; e < starts[grp + 1]; ++e)
        for (int64_t r = 0; r < c.n_ff; ++r)
          for (int which = 0; which < 2; ++which) {
            const uint8_t* row = blob[grp].data() + (which ? l.up_offset : 0) + r * l.gate_row_bytes;
            const Ref ref = reference(18, row, x.data() + rows[e] * (c.n_embd / 32), static_cast<int>(c.n_embd));
            const size_t i = static_cast<size_t>(e) * c.n_ff + r;
            const float v = which ? u[i] : g[i], sv = which ? su[i] : sg[i];
            ASSERT_NEAR(v, ref.value, 1e-5 * ref.scale + 1e-6) << "entry " << e << " row " << r << " up " << which;
            ASSERT_NEAR(v, sv, 2e-5 * ref.scale + 1e-6) << "entry " << e << " row " << r << " up " << which;
          }
  }
}

TEST(DecodeMoeMmaFormsDeathTest, RefusesShapesItCannotCompute) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tk::NativeExpertLayout xxs, s3;
  tk::native_expert_layout(xxs, 18, 8, 256, 40, 0.f);
  tk::native_expert_layout(s3, 21, 8, 256, 32, 0.f);
  const tk::GateUpArgs a{};
  EXPECT_EXIT(tk::dm_gu_mma(s3, a, 1, nullptr), testing::ExitedWithCode(1), "gate type 21 up type 21");
  EXPECT_EXIT(tk::dm_gu_mma(xxs, a, 1, nullptr), testing::ExitedWithCode(1), "n_embd 256 n_ff 40 not supported");
  EXPECT_EXIT(tk::dm_iq3s_mma(nullptr, 110, nullptr, nullptr, 300, 1, 16, nullptr), testing::ExitedWithCode(1),
              "k 300 tokens 1 rows 16 not supported");
  EXPECT_EXIT(tk::dm_iq3s_mma(nullptr, 110, nullptr, nullptr, 256, 3, 16, nullptr), testing::ExitedWithCode(1),
              "k 256 tokens 3 rows 16 not supported");
  EXPECT_EXIT(tk::dm_iq3s_mma(nullptr, 100, nullptr, nullptr, 256, 1, 16, nullptr), testing::ExitedWithCode(1),
              "row bytes 100 below the 110 of a row");
}

}  // namespace
