// The DSpark drafter's blocks as captured graphs: a replay of the stages and head graphs gives the
// plain launches' drafts bit for bit for another anchor and position, and a capture that fails
// says so, leaves the stream out of capture and lets the next block capture again.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/deepseek41/dspark_drafter.h"
#include "tests/support/deepseek41/seeded.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41::dspark_graphs_test {
namespace {

// Experts a stage keeps and experts whose (zero) bytes exist: the router's biases put every pick
// among the first kLive, so the others' slices are never read.
constexpr int W = 5120, V = 512, kKept = 32, kLive = 4;

using testing_support::deepseek41::Rng;
using testing_support::deepseek41::floats;

// Q8_0 rows of seeded values (34-byte blocks: f16 scale, 32 int8).
std::vector<uint8_t> q8_0_rows(int k, int rows, uint64_t seed) {
  Rng r{seed * 0x9e3779b97f4a7c15ull + 7};
  std::vector<uint8_t> b(static_cast<size_t>(rows) * (k / 32) * 34);
  for (size_t at = 0; at < b.size(); at += 34) {
    const uint16_t d = kernels::cpu::float_to_half(r.uniform(0.001f, 0.004f));
    std::memcpy(&b[at], &d, 2);
    for (int i = 0; i < 32; ++i) b[at + 2 + i] = static_cast<uint8_t>(static_cast<int8_t>(r.uniform(-127, 127)));
  }
  return b;
}

// A drafter whose big products are zero matrices (their kernels run, their rows are zeros) and
// whose hyper-connections, norms, router, output matrix, Markov tables and confidence head are
// seeded: each block's drafts then follow its anchor row, its anchor token and its draw.
struct Weights {
  std::unique_ptr<DsparkWeights> w = std::make_unique<DsparkWeights>();

  void* zeros(uint64_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, bytes + 16), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0, bytes + 16), cudaSuccess);
    w->allocations.push_back(p);
    return p;
  }
  template <typename T>
  T* upload(const std::vector<T>& v) {
    void* p = zeros(v.size() * sizeof(T));
    EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<T*>(p);
  }
  DsparkMatrix q8_0_zeros(int k, int rows) {
    const uint64_t bytes = static_cast<uint64_t>(rows) * (k / 32) * 34;
    return {zeros(bytes), 8, bytes};
  }
  DsparkMatrix mxfp4_zeros(int k, int rows) {
    const uint64_t bytes = static_cast<uint64_t>(kLive) * rows * (k / 32) * 17;
    return {zeros(bytes), 39, bytes};
  }

  Weights() {
    w->target_layers = {1};
    const DsparkMatrix q_a = q8_0_zeros(W, 1280), q_b = q8_0_zeros(1280, 64 * 512), kv = q8_0_zeros(W, 512);
    const DsparkMatrix o_a = q8_0_zeros(4096, 8192), o_b = q8_0_zeros(8192, W);
    const DsparkMatrix sh_gu = q8_0_zeros(W, 2304), sh_down = q8_0_zeros(2304, W);
    const DsparkMatrix gate = mxfp4_zeros(W, 2304), up = mxfp4_zeros(W, 2304), down = mxfp4_zeros(2304, W);
    for (int s = 0; s < kDsparkStages; ++s) {
      DsparkStage& st = w->stages[static_cast<size_t>(s)];
      const uint64_t k = 10 + 20 * static_cast<uint64_t>(s);
      st.attn_q_a = q_a;
      st.attn_q_b = q_b;
      st.attn_kv = kv;
      st.attn_output_a = o_a;
      st.attn_output_b = o_b;
      st.ffn_gate_shexp = sh_gu;
      st.ffn_up_shexp = sh_gu;
      st.ffn_down_shexp = sh_down;
      st.ffn_gate_exps = gate;
      st.ffn_up_exps = up;
      st.ffn_down_exps = down;
      st.attn_q_a_norm = upload(floats(1280, k, 0.5f, 1.5f));
      st.attn_kv_a_norm = upload(floats(512, k + 1, 0.5f, 1.5f));
      st.attn_sinks = upload(floats(64, k + 2, -1.0f, 1.0f));
      st.attn_norm = upload(floats(W, k + 3, 0.5f, 1.5f));
      st.ffn_norm = upload(floats(W, k + 4, 0.5f, 1.5f));
      st.hc_attn_fn = upload(floats(24 * 4 * W, k + 5, -0.02f, 0.02f));
      st.hc_attn_scale = upload(floats(3, k + 6, 0.5f, 1.5f));
      st.hc_attn_base = upload(floats(24, k + 7, -1.0f, 1.0f));
      st.hc_ffn_fn = upload(floats(24 * 4 * W, k + 8, -0.02f, 0.02f));
      st.hc_ffn_scale = upload(floats(3, k + 9, 0.5f, 1.5f));
      st.hc_ffn_base = upload(floats(24, k + 10, -1.0f, 1.0f));
      st.ffn_gate_inp = upload(floats(static_cast<size_t>(kKept) * W, k + 11, -0.05f, 0.05f));
      std::vector<float> bias = floats(kKept, k + 12, -0.1f, 0.1f);
      for (int e = 0; e < kKept; ++e) bias[static_cast<size_t>(e)] += e < kLive ? 10.0f : -10.0f;
      st.exp_probs_b = upload(bias);
      st.window_store = zeros(static_cast<uint64_t>(kDsparkRing) * 512 * 2);
      st.selected = kKept;
    }
    w->output_norm = upload(floats(W, 3, 0.5f, 1.5f));
    w->enc_output_norm = upload(floats(W, 4, 0.5f, 1.5f));
    w->conf_proj = upload(floats(W + 256, 5, -0.05f, 0.05f));
    for (DsparkMatrix* m : {&w->markov_w1, &w->markov_w2}) {
      const std::vector<float> f = floats(static_cast<size_t>(V) * 256, m == &w->markov_w1 ? 6 : 7, -0.2f, 0.2f);
      std::vector<uint16_t> b(f.size());
      for (size_t i = 0; i < f.size(); ++i) b[i] = kernels::cpu::float_to_bf16(f[i]);
      *m = {upload(b), 30, b.size() * 2};
    }
  }
};

struct Block {
  int32_t token;
  int64_t position;
  int32_t drafts;
};

bool run(DsparkDrafter& d, const Block& b, DsparkDraft& out, std::string& err) {
  return d.draft_begin(0, b.token, b.position, b.drafts, err) && d.draft_end(out, err);
}

// Every field of a drafted block, bit for bit (the record is copied whole, unused entries zero).
void expect_same(const DsparkDraft& got, const DsparkDraft& want) {
  EXPECT_EQ(got.drafts, want.drafts);
  EXPECT_EQ(got.sampled, want.sampled);
  EXPECT_EQ(got.position, want.position);
  EXPECT_EQ(got.token, want.token);
  EXPECT_EQ(std::memcmp(got.ids, want.ids, sizeof(got.ids)), 0);
  EXPECT_EQ(std::memcmp(got.conf, want.conf, sizeof(got.conf)), 0);
  EXPECT_EQ(std::memcmp(got.cand_ids, want.cand_ids, sizeof(got.cand_ids)), 0);
  EXPECT_EQ(std::memcmp(got.cand_probs, want.cand_probs, sizeof(got.cand_probs)), 0);
}

// Captures that fail (the instantiation refused, a launch refused inside the capture) fail their
// block with the text and leave nothing in capture; the next block captures the stages and head
// graphs, a block with another anchor, token and position replays both, and the same block by
// plain launches drafts the same record bit for bit. (A block costs several CPU-s in the host
// flavour, its routed experts most: three blocks run, the failed ones run nothing.)
TEST(Ds41DsparkGraphs, ReplayedGraphsDraftWhatPlainLaunchesDraft) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  Weights weights;
  std::string err;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::from_weights(std::move(weights.w), 0, 1, err);
  ASSERT_NE(d, nullptr) << err;
  const std::vector<uint8_t> output = q8_0_rows(W, V, 11);
  void* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, output.size()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out, output.data(), output.size(), cudaMemcpyHostToDevice), cudaSuccess);
  const std::unique_ptr<void, decltype(&cudaFree)> owned(out, &cudaFree);
  ASSERT_TRUE(d->set_model_rows(DsparkMatrix{out, 8, output.size()}, V, floats(W, 12, -1.0f, 1.0f),
                                [](int32_t t, std::vector<float>& row, std::string&) {
                                  row = floats(W, 100 + static_cast<uint64_t>(t), -1.0f, 1.0f);
                                  return true;
                                },
                                err))
      << err;
  // One draft a block: the last stage runs the routed experts of one row only.
  const Block a{7, 40, 1}, b{300, 41, 1};
  DsparkDraft got;

  struct Case {
    hostcuda::FaultSite site;
    const char* text;
  };
  const Case cases[] = {
      {hostcuda::FaultSite::graph_instantiate, "dspark: graph capture: "},
      {hostcuda::FaultSite::kernel_launch, "dspark draft: "},
  };
  for (const Case& c : cases) {
    hostcuda::inject_fault(c.site, 1);
    EXPECT_FALSE(run(*d, a, got, err));
    hostcuda::clear_faults();
    EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    EXPECT_EQ(cudaStreamIsCapturing(d->stream(), &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone) << c.text;
    EXPECT_EQ(d->graphs_captured(), 0u) << c.text;
  }

  DsparkDraft first, replayed, plain;
  ASSERT_TRUE(run(*d, a, first, err)) << err;
  EXPECT_EQ(d->graphs_captured(), 2u);
  EXPECT_EQ(d->graphs_replayed(), 0u);
  ASSERT_TRUE(run(*d, b, replayed, err)) << err;
  EXPECT_EQ(d->graphs_captured(), 2u);
  EXPECT_EQ(d->graphs_replayed(), 2u);
  // The replay read the new block: another anchor drafts other tokens here.
  EXPECT_NE(first.ids[0], replayed.ids[0]);
  EXPECT_EQ(replayed.token, 300);
  EXPECT_EQ(replayed.position, 41);
  d->set_graphs(false);
  ASSERT_TRUE(run(*d, b, plain, err)) << err;
  EXPECT_EQ(d->graphs_captured(), 2u);
  EXPECT_EQ(d->graphs_replayed(), 2u);
  expect_same(replayed, plain);
}

}  // namespace
}  // namespace trevik::models::deepseek41::dspark_graphs_test
