// The prompt attention's last fall-back, the decode attention, takes a chunk's queries in groups
// of the partials' rows: a chunk of 40 tokens runs a group of 32 and one of 8, and each group's
// rows must read their own queries, selections and positions. Held to the batch kernel's read of
// the same chunk over the same cells (one attention layer of the 2048-wide shape, 4-bit cells).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_attention.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/prompt_attention_model.h"

namespace qwen4exp_prompt_attention_groups_test {

namespace q = trevik::models::qwen4exp;
using K = q::PromptAttnKernel;
template <class T>
using DevV = trevik::testing_support::DeviceVector<T>;
using namespace trevik::test::prompt_attention_model;

// Past one group of the decode attention's 32 partials rows, within the session's 64 cells.
constexpr int kTokens = 40;

struct Read {
  bool ok = false;
  std::string error;
  int32_t kernel = -1;
  int64_t group_rows = 0;
  std::vector<float> out;  // the gated output rows (tokens x heads x 256)
};

// One read of kTokens tokens in one chunk over a fresh session of `kv` cells, with the kernels
// of `declines` made to decline.
Read read(const Model& m, const char* kv, uint32_t declines) {
  Read r;
  q::set_kv_format(kv);
  const q::ModelGeometry g = geometry_of(2048);
  const q::StateGeometry rows_geometry = q::state_geometry_from(g, kRows);
  q::NativeState session;
  DevV<uint8_t> block(static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, 0, 1)));
  EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, block.p, session, 0, 1), 0u);
  q::set_kv_format("f16");
  session.qsa_layers.front().reset_ring(rows_geometry, nullptr);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::vector<int64_t> ids(kTokens);
  for (int i = 0; i < kTokens; ++i) ids[static_cast<size_t>(i)] = (5 * i + 2 + i / 8) % kRows;
  q::set_prompt_attn_declines(declines);
  {
    q::Prefill p;
    r.ok = p.setup(&m.w.dense, &g, &session, nullptr, nullptr, kTokens, stream, r.error) &&
           p.run(ids.data(), kTokens, 0, r.error);
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const q::AttnRegions& A = p.state().attn;
    r.kernel = A.last_kernel;
    r.group_rows = A.partial_rows;
    if (r.ok) {
      std::vector<uint16_t> o(static_cast<size_t>(kTokens) * HQ * DH);
      EXPECT_EQ(cudaSuccess, cudaMemcpy(o.data(), A.out, o.size() * 2, cudaMemcpyDeviceToHost));
      for (const uint16_t h : o) r.out.push_back(trevik::testing_support::half_value(h));
    }
    p.stop();
  }
  q::set_prompt_attn_declines(0);
  cudaStreamDestroy(stream);
  return r;
}

struct Scope {
  Scope() { trevik::kernels::set_native_geometry(1); }
  ~Scope() {
    q::set_prompt_attn_declines(0);
    q::set_kv_format("f16");
    trevik::kernels::set_native_geometry(0);
  }
};

// Each row of the decode attention's read, the second group's too, against the batch kernel's:
// both hold each head's gated output within 2^-10 of its largest value of a double attention over
// the stored cells (the forms test's bound), so they lie within 2^-9 of each other. A group that
// reads the first group's queries, selections or positions moves its rows by about the head's size.
TEST(PromptAttentionGroups, EveryGroupOfTheDecodeAttentionReadsItsOwnQueries) {
  Scope scope;
  const Model m(false, 11, 0.2f);
  const Read batch = read(m, "q4_0", 0);
  ASSERT_TRUE(batch.ok) << batch.error;
  ASSERT_EQ(static_cast<int32_t>(K::kBatch), batch.kernel);
  const Read decode = read(m, "q4_0", 1u << static_cast<int>(K::kBatch));
  ASSERT_TRUE(decode.ok) << decode.error;
  ASSERT_EQ(static_cast<int32_t>(K::kDecode), decode.kernel);
  ASSERT_LT(decode.group_rows, kTokens) << "the chunk spans more than one group";
  ASSERT_EQ(batch.out.size(), decode.out.size());
  for (int t = 0; t < kTokens; ++t)
    for (int h = 0; h < HQ; ++h) {
      const size_t at = (static_cast<size_t>(t) * HQ + h) * DH;
      double head = 0, worst = 0;
      for (int d = 0; d < DH; ++d) head = std::max(head, std::fabs(static_cast<double>(batch.out[at + d])));
      for (int d = 0; d < DH; ++d)
        worst = std::max(worst, std::fabs(static_cast<double>(decode.out[at + d]) - batch.out[at + d]));
      ASSERT_LE(worst, 0x1p-9 * head) << "token " << t << " (group " << t / decode.group_rows << "), head " << h;
    }
}

}  // namespace qwen4exp_prompt_attention_groups_test
