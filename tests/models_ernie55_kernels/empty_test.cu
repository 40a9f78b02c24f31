// No rows, no work: every launcher returns without launching (null buffers would fault a
// kernel that ran) and leaves no error.
#include "models/ernie55/kernels/handoff.h"
#include "models/ernie55/kernels/hca.h"
#include "models/ernie55/kernels/mla.h"
#include "models/ernie55/kernels/q8x.h"
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

TEST(ErnieEmpty, NoRowsLaunchNothing) {
  float* f = nullptr;
  Q81* q = nullptr;
  int32_t* i = nullptr;
  uint32_t* u = nullptr;
  uint16_t* h = nullptr;
  const RopeTable table = rope_table_plain(10000.0f);
  const std::vector<std::function<void()>> calls = {
      [&] { mhc_mixes(f, f, f, f, 0, 64, 1e-6f, 1e-6f, 1, f, f, nullptr); },
      [&] { broadcast_streams(f, 0, 64, f, nullptr); },
      [&] { mhc_pre(f, f, 24, 0, 64, f, nullptr); },
      [&] { mhc_post(f, f, f, 24, 0, 64, f, nullptr); },
      [&] { mhc_pre_norm(f, f, f, f, 0, 1024, 1e-6f, 1e-6f, 1, f, 1e-6f, f, u, f, f, q, nullptr); },
      [&] { mhc_contract(f, f, f, f, 0, 64, 1e-6f, 1e-6f, f, f, f, nullptr); },
      [&] { rms_norm_q8(f, f, 0, 1024, 1e-6f, f, q, nullptr); },
      [&] { rms_norm_q8_ptrs(nullptr, f, 0, 1024, 1e-6f, f, q, nullptr, f, 1); },
      [&] { vha_postmix(f, f, 0, 4, 64, f, nullptr); },
      [&] { merge_gate_q8(f, f, 0, 2, 64, q, nullptr); },
      [&] { hca_group_split(f, 0, 2, 0, 64, f, nullptr); },
      [&] { hca_group_merge(f, 0, 2, 0, 64, f, nullptr); },
      [&] { hadamard_128(f, 0, nullptr); },
      [&] { layernorm(f, f, f, 0, 128, 1e-5f, f, nullptr); },
      [&] { split_sigmoid_route(f, f, f, 0, 64, 8, true, i, f, nullptr); },
      [&] { situ_glu(f, f, 0, 64, 5.0f, 0.0f, f, nullptr); },
      [&] { situ_glu_q8(f, f, 0, 64, 5.0f, 0.0f, q, nullptr); },
      [&] { weighted_sum(f, f, 0, 2, 64, f, nullptr); },
      [&] { weighted_sum_mapped(f, i, f, 0, 2, 64, f, nullptr); },
      [&] { add_f32(f, f, 0, nullptr); },
      [&] { sigmoid_gate_mul(f, f, 0, nullptr); },
      [&] { bf16_widen(h, f, 0, nullptr); },
      [&] { multimax(f, f, f, 0, 64, nullptr); },
      [&] { put_words(i, i, 0, nullptr); },
      [&] { hca_q_norm_rope(f, i, 0, 4, 512, 1e-6f, table, nullptr); },
      [&] { hca_kv_norm_rope(f, f, i, 0, 512, 1e-6f, table, f, nullptr); },
      [&] { hca_inv_rope(f, i, 0, 4, 512, table, nullptr); },
      [&] { hca_win_commit(f, i, 0, 512, 8, nullptr, true, nullptr); },
      [&] { hca_qkv_rope_commit(f, f, f, i, 0, 4, 512, 1e-6f, table, f, 8, nullptr, true, nullptr); },
      [&] { hca_compress(f, f, f, f, i, 0, 4, 512, 1e-6f, table, f, f, nullptr, true, nullptr, -1); },
      [&] { hca_attention(f, nullptr, nullptr, f, f, i, 0, 8, 512, 8, 4, true, f, nullptr); },
      [&] { hca_attention_split(f, nullptr, nullptr, f, f, i, 0, 8, 8, 4, true, f, f, nullptr); },
      [&] { hca_post_rope_q8(f, f, i, 0, 8, 512, 2, table, q, nullptr); },
      [&] { dsa_kv_store(f, f, f, i, 0, 4, 192, 64, 512, 1e-6f, table, nullptr, true, nullptr); },
      [&] { dsa_index_keys(f, f, f, f, i, 0, 4, 128, 64, 1e-5f, table, nullptr, true, nullptr); },
      [&] { dequant_q8_0_to_f16(nullptr, h, 0, nullptr); },
      [&] { dsa_dequant_idx_k_bf16(nullptr, 0, 0, 128, true, h, nullptr); },
      [&] { dsa_indexer_select(f, 64, i, 0, 8, 64, i, nullptr, nullptr); },
      [&] { dsa_indexer_topk(f, f, nullptr, i, 0, 4, 128, 8, 64, true, i, nullptr, f, 64, nullptr); },
      [&] { dsa_indexer_reduce_tile(f, f, i, 0, 4, 128, 8, 64, 0, 100, f, 64, nullptr); },
      [&] { EXPECT_TRUE(dsa_mla_attention_absorbed(f, nullptr, nullptr, f, i, i, 0, 4, 192, 64, 512, 256, 8, true, f, f, f, nullptr)); },
      [&] { dsa_mla_attention(f, nullptr, nullptr, f, i, 0, 4, 192, 64, 512, 256, 8, true, f, nullptr); },
      [&] { dsa_pack_q_nope_f16(f, h, 0, 4, 192, 64, nullptr); },
      [&] { dsa_mla_attention_preabsorbed(f, f, nullptr, f, i, 0, 4, 192, 64, 512, 8, true, h, nullptr); },
  };
  for (const auto& call : calls) call();
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

}  // namespace
}  // namespace trevik::models::ernie55::test
