// The screened Q8_0 head: bit-plane layout, exact products against a double model, the screen's
// guarantee on the top K of every column, and the two-card vocabulary split.
#include <algorithm>
#include <chrono>

#include "heads_common.h"
#include "kernels/heads/q80_vhead.h"
#include "../support/device_vector.h"

namespace tk = trevik::kernels;
using heads_test::card;
using heads_test::Head;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace {

// The q80p layout written straight from its description, value by value.
std::vector<uint8_t> model_pack(const Head& h) {
  const int B = h.n_in / 32;
  std::vector<uint8_t> out(h.bytes.size(), 0);
  for (int r = 0; r < h.n_out; ++r) {
    const uint8_t* src = &h.bytes[static_cast<size_t>(r) * 34 * B];
    uint8_t* row = &out[static_cast<size_t>(r) * 34 * B];
    for (int b = 0; b < B; ++b) {
      row[2 * b] = src[34 * b];
      row[2 * b + 1] = src[34 * b + 1];
      for (int v = 0; v < 32; ++v) {
        const unsigned u = static_cast<uint8_t>(src[34 * b + 2 + v] + 128);
        // middle nibble: word v / 8, byte v % 4, upper half for the second four values
        const int w = v / 8, j = v % 4, upper = (v % 8) / 4;
        row[2 * B + 16 * b + 4 * w + j] |= static_cast<uint8_t>(((u >> 2) & 15) << (4 * upper));
        // pairs: word v / 16, byte (v % 16) % 4, bit pair (v % 16) / 4
        const int k = v / 16, jj = (v % 16) % 4, i = (v % 16) / 4;
        row[18 * B + 8 * b + 4 * k + jj] |= static_cast<uint8_t>((u >> 6) << (2 * i));
        row[26 * B + 8 * b + 4 * k + jj] |= static_cast<uint8_t>((u & 3) << (2 * i));
      }
    }
  }
  return out;
}

std::vector<float> run_mmvq(const Dev<uint8_t>& rows, const Dev<uint8_t>& x, int n_in, int n_out, int ncols) {
  Dev<float> logits(static_cast<size_t>(n_out) * ncols, 7.f);
  tk::q80p_mmvq(rows.p, x.p, logits.p, n_in, n_out, ncols, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return logits.get();
}

// Every row among the K best exact logits of a column holds its exact logit; every other row holds
// its exact logit or a value below the K-th best. Returns how many rows hold something else.
int check_top_k(const std::vector<float>& got, const std::vector<float>& exact, int n_out, int ncols, int K,
                int screened) {
  int inexact = 0;
  const int keep = std::min(std::max(K, 1), 64);
  for (int c = 0; c < ncols; ++c) {
    std::vector<int> order(screened);
    for (int r = 0; r < screened; ++r) order[r] = r;
    const float* e = &exact[static_cast<size_t>(c) * n_out];
    const float* g = &got[static_cast<size_t>(c) * n_out];
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e[a] > e[b]; });
    const int top = std::min(keep, screened);
    const float kth = e[order[top - 1]];
    for (int i = 0; i < screened; ++i) {
      const int r = order[i];
      if (i < top || e[r] == kth) {
        EXPECT_EQ(g[r], e[r]) << "column " << c << " row " << r << " rank " << i;
      } else if (g[r] != e[r]) {
        ++inexact;
        EXPECT_LT(g[r], kth) << "column " << c << " row " << r;
      }
    }
    for (int r = screened; r < n_out; ++r) EXPECT_EQ(g[r], -INFINITY) << "column " << c << " row " << r;
  }
  return inexact;
}

}  // namespace

TEST(Q80pHead, PackFollowsTheLayoutAndUnpackRestoresEveryByte) {
  card("");
  for (const int n_in : {2048, 2560}) {
    std::mt19937 g(11 + n_in);
    Head h{n_in, 5, std::vector<uint8_t>(static_cast<size_t>(5) * n_in / 32 * 34)};
    for (auto& b : h.bytes) b = static_cast<uint8_t>(g());
    // The extremes of the int8 range in the first block of row 0.
    h.bytes[2] = 0x80;
    h.bytes[3] = 0x7f;
    Dev<uint8_t> rows(h.bytes);
    tk::q80p_pack(rows.p, n_in, h.n_out, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(rows.get(), model_pack(h)) << n_in;
    tk::q80p_unpack(rows.p, n_in, h.n_out, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(rows.get(), h.bytes) << n_in;
    tk::q80p_pack(rows.p, n_in, 0, nullptr);  // no rows: nothing happens
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(rows.get(), h.bytes);
  }
}

TEST(Q80pHead, ExactProductsMatchADoubleModel) {
  card("");
  struct Case {
    int n_in, ncols;
  };
  // 1..5 columns go by rows, 6 and more by 32-row tiles.
  for (const Case k : {Case{2048, 1}, Case{2560, 3}, Case{2048, 5}, Case{2560, 6}, Case{2048, 9}}) {
    std::mt19937 g(k.n_in + k.ncols);
    const int n_out = 45;
    Head h = heads_test::random_head(k.n_in, n_out, g);
    const auto x = heads_test::random_columns(k.n_in, k.ncols, g);
    Dev<uint8_t> rows(h.bytes), dx(x);
    tk::q80p_pack(rows.p, k.n_in, n_out, nullptr);
    const auto got = run_mmvq(rows, dx, k.n_in, n_out, k.ncols);
    for (int c = 0; c < k.ncols; ++c)
      for (int r = 0; r < n_out; ++r) {
        double mag = 0;
        const double want = heads_test::model_logit(h, x, r, c, &mag);
        EXPECT_NEAR(got[static_cast<size_t>(c) * n_out + r], want, 1e-5 * std::max(1.0, mag))
            << "width " << k.n_in << " columns " << k.ncols << " row " << r << " column " << c;
      }
  }
}

// A column's logits do not depend on how many columns share the product: the rows pass (1 to 5
// columns) and the 32-row tiles (6 and more) sum every logit in the same order, so a row of a
// batch window carries the bits of the same row in a window of its own. 33 rows: a tile past
// the last full one; 12 columns: two passes of 8 through a tile.
TEST(Q80pHead, AColumnHasTheSameBitsWhateverTheColumnCount) {
  card("");
  for (const int n_in : {2048, 2560}) {
    std::mt19937 g(n_in + 17);
    const int n_out = 33, most = 12;
    Head h = heads_test::random_head(n_in, n_out, g);
    const auto x = heads_test::random_columns(n_in, most, g);
    Dev<uint8_t> rows(h.bytes), dx(x);
    tk::q80p_pack(rows.p, n_in, n_out, nullptr);
    // Each column alone.
    std::vector<std::vector<float>> alone(most);
    const size_t column_bytes = static_cast<size_t>(n_in) / 32 * 36;
    for (int c = 0; c < most; ++c) {
      Dev<uint8_t> one(std::vector<uint8_t>(x.begin() + c * column_bytes, x.begin() + (c + 1) * column_bytes));
      alone[c] = run_mmvq(rows, one, n_in, n_out, 1);
    }
    for (const int ncols : {2, 5, 6, 8, 9, 12}) {
      const auto got = run_mmvq(rows, dx, n_in, n_out, ncols);
      for (int c = 0; c < ncols; ++c)
        for (int r = 0; r < n_out; ++r)
          ASSERT_EQ(got[static_cast<size_t>(c) * n_out + r], alone[c][r])
              << "width " << n_in << " columns " << ncols << " row " << r << " column " << c;
    }
  }
}

TEST(Q80pHead, WordAtZeroGivesTheExactProductBitForBit) {
  card("");
  struct Case {
    int n_in, ncols, screened;
  };
  for (const Case k : {Case{2048, 1, -1}, Case{2560, 4, 30}, Case{2048, 5, 1}}) {
    std::mt19937 g(k.n_in * 3 + k.ncols);
    const int n_out = 77;
    Head h = heads_test::random_head(k.n_in, n_out, g);
    const auto x = heads_test::random_columns(k.n_in, k.ncols, g);
    Dev<uint8_t> rows(h.bytes), dx(x);
    tk::q80p_pack(rows.p, k.n_in, n_out, nullptr);
    const auto want = run_mmvq(rows, dx, k.n_in, n_out, k.ncols);
    Dev<int32_t> word(1, 0);
    Dev<uint8_t> scratch(tk::vscratch_bytes(), 0);
    Dev<float> logits(static_cast<size_t>(n_out) * k.ncols, 3.f);
    tk::q80p_vhead(rows.p, dx.p, logits.p, k.n_in, n_out, k.ncols, word.p,
                   reinterpret_cast<tk::VScratch*>(scratch.p), nullptr, k.screened);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(logits.get(), want) << k.n_in << " " << k.ncols;
    EXPECT_EQ(scratch.get(), std::vector<uint8_t>(tk::vscratch_bytes(), 0));
  }
}

TEST(Q80pHead, ScreenKeepsEveryRowThatCanReachTheTopK) {
  struct Case {
    const char* card;
    int n_in, n_out, ncols, K, screened;
    bool expect_cut;  // the threshold must cut rows (false: too few blocks, every row exact)
  };
  const Case cases[] = {
      {"", 2048, 2600, 1, 1, -1, true},         {"", 2560, 2600, 3, 2, -1, true},
      {"5090:sm2", 2048, 2600, 2, 4, 2000, true}, {"5090:sm3", 2560, 2600, 8, 5, -1, true},
      {"5090:sm170", 2048, 2600, 2, 9, -1, true}, {"5090:sm170", 2048, 2600, 1, 64, -1, true},
      {"5090:sm170", 2560, 2600, 2, 100, -1, true}, {"5090:sm170", 2048, 40, 1, 64, -1, false},
  };
  for (const Case& k : cases) {
    card(k.card);
    std::mt19937 g(k.n_out + k.K * 7 + k.ncols);
    std::vector<float> xv;
    const auto x = heads_test::random_columns(k.n_in, k.ncols, g, &xv);
    Head h = heads_test::random_head(k.n_in, k.n_out, g, std::vector<float>(xv.begin(), xv.begin() + k.n_in), 40);
    Dev<uint8_t> rows(h.bytes), dx(x);
    tk::q80p_pack(rows.p, k.n_in, k.n_out, nullptr);
    // The exact logits of the rows pass: the head with the word at 0.
    Dev<int32_t> word(1, 0);
    Dev<uint8_t> scratch(tk::vscratch_bytes(), 0);
    Dev<float> logits(static_cast<size_t>(k.n_out) * k.ncols, 5.f);
    tk::q80p_vhead(rows.p, dx.p, logits.p, k.n_in, k.n_out, k.ncols, word.p,
                   reinterpret_cast<tk::VScratch*>(scratch.p), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto exact = logits.get();
    const int32_t K = k.K;
    cudaMemcpy(word.p, &K, sizeof K, cudaMemcpyHostToDevice);
    // Two windows through the same scratch: the first pass must leave it ready for the second.
    for (int pass = 0; pass < 2; ++pass) {
      tk::q80p_vhead(rows.p, dx.p, logits.p, k.n_in, k.n_out, k.ncols, word.p,
                     reinterpret_cast<tk::VScratch*>(scratch.p), nullptr, k.screened);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const int screened = k.screened < 0 ? k.n_out : k.screened;
      const int inexact = check_top_k(logits.get(), exact, k.n_out, k.ncols, k.K, screened);
      if (k.expect_cut) {
        EXPECT_GT(inexact, 0) << k.card << " K " << k.K << ": the screen cut nothing";
      } else {
        EXPECT_EQ(inexact, 0) << k.card << " K " << k.K;
      }
      const auto s = scratch.get();
      tk::VScratch vs;
      std::memcpy(&vs, s.data(), sizeof vs);
      EXPECT_EQ(vs.screen_done, 0u);
      for (int c = 0; c < 8; ++c) {
        for (int b = 0; b < 1024; ++b) ASSERT_EQ(vs.hist[c][b], 0u) << "histogram left behind";
      }
      if (!k.expect_cut) {
        EXPECT_EQ(vs.thr[0], -INFINITY);
      }
    }
  }
}

TEST(Q80pHead, AColumnWithAnInfiniteScaleIsNotScreened) {
  card("5090:sm2");
  std::mt19937 g(5);
  const int n_in = 2048, n_out = 1500, ncols = 2;
  std::vector<float> xv;
  auto x = heads_test::random_columns(n_in, ncols, g, &xv);
  Head h = heads_test::random_head(n_in, n_out, g, std::vector<float>(xv.begin(), xv.begin() + n_in), 30);
  // Column 1, block 3: an infinite scale.
  const uint16_t inf = heads_test::half_bits(INFINITY);
  std::memcpy(&x[(static_cast<size_t>(1) * n_in / 32 + 3) * 36], &inf, 2);
  Dev<uint8_t> rows(h.bytes), dx(x);
  tk::q80p_pack(rows.p, n_in, n_out, nullptr);
  Dev<int32_t> word(1, 1);
  Dev<uint8_t> scratch(tk::vscratch_bytes(), 0);
  Dev<float> logits(static_cast<size_t>(n_out) * ncols, 0.f);
  tk::q80p_vhead(rows.p, dx.p, logits.p, n_in, n_out, ncols, word.p, reinterpret_cast<tk::VScratch*>(scratch.p),
                 nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  tk::VScratch vs;
  std::memcpy(&vs, scratch.get().data(), sizeof vs);
  EXPECT_GT(vs.thr[0], -INFINITY);
  EXPECT_EQ(vs.thr[1], -INFINITY);
}

TEST(Q80pHead, BadShapesEndTheProcessWithTheirMessages) {
  card("");
  Dev<uint8_t> rows(2560 / 32 * 34, 0), x(8 * 2560 / 32 * 36, 0), scratch(tk::vscratch_bytes(), 0);
  Dev<float> logits(64, 0.f);
  Dev<int32_t> word(1, 1);
  auto* vs = reinterpret_cast<tk::VScratch*>(scratch.p);
  EXPECT_EXIT(tk::q80p_mmvq(rows.p, x.p, logits.p, 3072, 1, 1, nullptr), testing::ExitedWithCode(1),
              "q80p_mmvq: unsupported shape \\(n_in 3072, n_out 1, ncols 1\\)");
  EXPECT_EXIT(tk::q80p_mmvq(rows.p, x.p, logits.p, 2560, 1, 0, nullptr), testing::ExitedWithCode(1),
              "q80p_mmvq: unsupported shape");
  EXPECT_EXIT(tk::q80p_vhead(rows.p, x.p, logits.p, 2560, 1, 1, nullptr, vs, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead: no list length");
  EXPECT_EXIT(tk::q80p_vhead(rows.p, x.p, logits.p, 2560, 1, 9, word.p, vs, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead: unsupported shape \\(n_in 2560, n_out 1, ncols 9\\)");
  EXPECT_EXIT(tk::q80p_vhead(rows.p, x.p, logits.p, 2560, 1, 1, word.p, vs, nullptr, 2), testing::ExitedWithCode(1),
              "q80p_vhead: unsupported shape");
  EXPECT_EXIT(tk::q80p_vhead(rows.p, x.p, logits.p, 2560, 1, 1, word.p, nullptr, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead: unsupported shape");
}

TEST(Q80pHead, SizesOfTheSharedRecords) {
  EXPECT_EQ(tk::vscratch_bytes(), 32844u);
  EXPECT_EQ(tk::q80p_mailbox_bytes(), 256u);
  // 3 x 64 x 36 = 6912 (a multiple of 16), 1 x 80 x 36 = 2880, 5 x 80 x 36 = 14400
  EXPECT_EQ(tk::q80p_rows_bytes(2048, 3), 6912u + 16u);
  EXPECT_EQ(tk::q80p_rows_bytes(2560, 1), 2880u + 16u);
  EXPECT_EQ(tk::q80p_rows_bytes(2048, 1), 2304u + 16u);
  EXPECT_TRUE(tk::q80p_supported(2560, 8));
  EXPECT_FALSE(tk::q80p_supported(3072, 1));
  EXPECT_FALSE(tk::q80p_supported(2048, 9));
}
