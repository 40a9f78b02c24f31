// The sparse indexer: the general kernel bit for bit against its model, the bfloat16 tensor-core
// kernel and the prompt path (bfloat16 key tiles, cuBLAS, the tile reduction) within the
// rounding of their operands, rows without enough candidates, and the selection that follows.
#include <cublas_v2.h>

#include "models/ernie55/kernels/mla.h"
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/ernie55/hca_model.h"
#include "tests/support/ernie55/mla_model.h"

namespace trevik::models::ernie55::test {
namespace {

// Index keys of `count` positions in either form, and their decoded values.
struct IdxKeys {
  std::vector<uint8_t> rows;
  std::vector<std::vector<float>> values;
  IdxKeys(int count, int key_len, bool fp4, uint32_t seed) {
    const auto v = random_floats(size_t(count) * key_len, seed, -2, 2);
    for (int j = 0; j < count; ++j) {
      const float* x = v.data() + size_t(j) * key_len;
      const auto r = fp4 ? model::encode_idx_fp4(x) : model::encode_row(x, key_len, false);
      rows.insert(rows.end(), r.begin(), r.end());
      std::vector<float> d(key_len);
      for (int i = 0; i < key_len; ++i)
        d[i] = fp4 ? model::fp4_decode(r.data(), i) : model::decode_row(r.data(), key_len, false)[i];
      values.push_back(d);
    }
  }
};

// The general kernel's score: per head the dot in order, relu, times the scaled weight, in order.
float score_ref(const float* q, const float* w, const std::vector<float>& key, int n_head, int key_len) {
  const float scale = kernels::fast_rsqrt(float(128 * n_head));
  float sum = 0.0f;
  for (int h = 0; h < n_head; ++h) {
    float dot = 0.0f;
    for (int i = 0; i < key_len; ++i) dot = std::fmaf(q[h * key_len + i], key[i], dot);
    if (dot > 0.0f) sum = std::fmaf(dot, w[h] * scale, sum);
  }
  return sum;
}

constexpr float kUnwritten = -12345.0f;

TEST(ErnieIndexer, GeneralAndTensorCoreScores) {
  const int window = 8, top_k = 4, stride = 320, count = 300;
  const std::vector<int32_t> pos = {299, 10, 150};  // row 1: 3 candidates <= top_k, no scores
  const int rows = int(pos.size());
  for (const bool fp4 : {false, true}) {
    SCOPED_TRACE(fp4);
    IdxKeys keys(count, 128, fp4, 900);
    Dev<uint8_t> cache(keys.rows);
    for (const int n_head : {65, 16}) {  // 65 heads: the general kernel; 16: tensor cores
      SCOPED_TRACE(n_head);
      auto q = random_floats(size_t(rows) * n_head * 128, 901 + n_head);
      const auto w = random_floats(size_t(rows) * n_head, 902, 0.1f, 1.0f);
      // Candidate 7 of row 0 is the opposite of every head's query direction: exactly 0.
      std::vector<float> neg = keys.values[7];
      for (int h = 0; h < n_head; ++h)
        for (int i = 0; i < 128; ++i) q[(0 * n_head + h) * 128 + i] = std::fabs(q[h * 128 + i]) * (neg[i] > 0 ? -1 : 1);
      Dev<float> qd(q), wd(w), sd(std::vector<float>(rows * stride, kUnwritten));
      Dev<int32_t> pd(pos), out(rows * (top_k + window));
      Dev<uint8_t> ws(dsa_select_workspace_bytes(rows));
      dsa_indexer_topk(qd.get(), wd.get(), cache.get(), pd.get(), rows, n_head, 128, top_k, window, fp4, out.get(),
                       nullptr, sd.get(), stride, ws.get());
      const auto got = sd.download();
      const auto list = out.download();
      for (int t = 0; t < rows; ++t) {
        const int n = std::max(0, pos[t] + 1 - window);
        for (int j = 0; j < stride; ++j) {
          const float g = got[t * stride + j];
          if (n <= top_k || j >= n) {
            ASSERT_EQ(kUnwritten, g) << t << " " << j;
            continue;
          }
          const float want = score_ref(q.data() + size_t(t) * n_head * 128, w.data() + t * n_head, keys.values[j],
                                       n_head, 128);
          if (n_head > 64) {
            ASSERT_EQ(want, g) << t << " " << j;
          } else {
            // bfloat16 queries and keys: 2^-8 of each product, summed over 128 values and 16 heads.
            ASSERT_NEAR(want, g, 5e-3f * (1.0f + std::fabs(want))) << t << " " << j;
          }
        }
        EXPECT_EQ(0.0f, got[7]);
        const auto want_list = model::select_row(got.data() + t * stride, pos[t], top_k, window);
        EXPECT_TRUE(std::equal(want_list.begin(), want_list.end(), list.begin() + t * (top_k + window))) << t;
      }
    }
  }
  float* p = nullptr;
  expect_refusal([=] { dsa_indexer_topk(p, p, nullptr, nullptr, 1, 4, 256, 4, 8, false, nullptr, nullptr, p + 1, 1, nullptr); },
                 "ernie55 dsa_indexer_topk: key_len");
  expect_refusal([=] { dsa_indexer_topk(p, p, nullptr, nullptr, 1, 4, 64, 4, 8, true, nullptr, nullptr, p + 1, 1, nullptr); },
                 "ernie55 dsa_indexer_topk: key_len");
  expect_refusal([=] { dsa_indexer_topk(p, p, nullptr, nullptr, 1, 257, 128, 4, 8, false, nullptr, nullptr, p + 1, 1, nullptr); },
                 "ernie55 dsa_indexer_topk: n_head");
}

TEST(ErnieIndexer, PromptTilesThroughCublas) {
  const int window = 4, top_k = 2, n_head = 3, stride = 200;
  const std::vector<int32_t> pos = {150, 90};
  const int rows = 2;
  IdxKeys keys(160, 128, true, 910);
  Dev<uint8_t> cache(keys.rows);
  const auto q = random_floats(size_t(rows) * n_head * 128, 911), w = random_floats(rows * n_head, 912, 0.1f, 1.0f);
  std::vector<uint16_t> qb(q.size());
  for (size_t i = 0; i < q.size(); ++i) qb[i] = __bfloat16_as_ushort(__float2bfloat16_rn(q[i]));
  Dev<uint16_t> qbd(qb);
  Dev<float> wd(w), sd(std::vector<float>(rows * stride, kUnwritten));
  Dev<int32_t> pd(pos);
  cublasHandle_t h;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate(&h));
  const float one = 1.0f, zero = 0.0f;
  // Tiles of 100 candidates from 0: the second tile runs past row 1's 87 candidates.
  for (int first = 0; first < 150; first += 100) {
    const int tile_len = 100;
    Dev<uint16_t> K(size_t(tile_len) * 128);
    Dev<float> S(size_t(tile_len) * rows * n_head);
    dsa_dequant_idx_k_bf16(cache.get(), first, std::min(tile_len, 160 - first), 128, true, K.get(), nullptr);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, tile_len, rows * n_head, 128, &one, K.get(), CUDA_R_16BF, 128,
                           qbd.get(), CUDA_R_16BF, 128, &zero, S.get(), CUDA_R_32F, tile_len, CUBLAS_COMPUTE_32F,
                           CUBLAS_GEMM_DEFAULT));
    dsa_indexer_reduce_tile(S.get(), wd.get(), pd.get(), rows, n_head, 128, top_k, window, first, tile_len, sd.get(),
                            stride, nullptr);
  }
  cublasDestroy(h);
  const auto got = sd.download();
  for (int t = 0; t < rows; ++t) {
    const int n = pos[t] + 1 - window;
    for (int j = 0; j < stride; ++j) {
      if (j >= n) {
        ASSERT_EQ(kUnwritten, got[t * stride + j]) << t << " " << j;
        continue;
      }
      const float want = score_ref(q.data() + size_t(t) * n_head * 128, w.data() + t * n_head, keys.values[j], n_head, 128);
      ASSERT_NEAR(want, got[t * stride + j], 5e-3f * (1.0f + std::fabs(want))) << t << " " << j;
    }
  }
}

TEST(ErnieEarlyStart, IndexerWaitsBeforeReading) {
  IdxKeys keys(100, 128, false, 920);
  Dev<uint8_t> cache(keys.rows);
  const auto q = random_floats(2 * 8 * 128, 921);
  Dev<float> q_src(q), qd(q.size()), wd(random_floats(16, 922, 0.1f, 1.0f)), sd(2 * 128);
  const std::vector<int32_t> pos = {99, 80};
  Dev<int32_t> pd(pos), out(2 * 12);
  Dev<uint8_t> ws(dsa_select_workspace_bytes(2));
  expect_waits({{"dsa_indexer_topk", {qd.get(), q.size() * 4}, q_src.get(), {{sd.get(), sd.size() * 4}, {out.get(), 2 * 12 * 4}},
                 [&](cudaStream_t s) {
                   dsa_indexer_topk(qd.get(), wd.get(), cache.get(), pd.get(), 2, 8, 128, 4, 8, false, out.get(), s,
                                    sd.get(), 128, ws.get());
                 }}});
}

}  // namespace
}  // namespace trevik::models::ernie55::test
