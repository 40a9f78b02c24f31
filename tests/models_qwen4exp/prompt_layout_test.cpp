// The prompt reader's chunk buffers in a lent block: the Gemm's two workspaces at its front, then
// the chunk's regions in their order with one layer scratch that every per-layer phase overlays
// from its start, sized by the largest overlay; the attention's query chunk that doubles while its
// rows fit beside the other phases, a block of exactly the measured bytes against one byte less,
// and relayout into another lent block. On the one-attention-layer model of the 2048-wide shape
// the prompt attention tests share.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/gdn/gdn_prompt.h"
#include "kernels/gemm8/i8_gemm.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "prefill/kernels/prefill_kernels.h"
#include "tests/models_qwen4exp/prompt_attention_model.h"

namespace qwen4exp_prompt_layout_test {

namespace q = trevik::models::qwen4exp;
namespace hc = trevik::hostcuda;
template <class T>
using DevV = trevik::testing_support::DeviceVector<T>;
using namespace trevik::test::prompt_attention_model;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A region of b bytes as the layout takes it: b rounded up to 256, plus 256.
uint64_t R(uint64_t b) { return (b + 255) / 256 * 256 + 256; }

// The model's widths (geometry_of): 32 gated-delta-net value heads of 128, a mix of 8192, rank
// `kRank` hyper-connection products, a 512-wide feed-forward, 16 query heads of 256.
constexpr uint64_t kV = 32, kValue = 32 * 128, kMix = 2 * 16 * 128 + 32 * 128, kH = HQ * DH;

// The overlays' bytes for N tokens, from the regions each step writes.
uint64_t gdn_bytes(uint64_t N) {
  return R(N * kMix * 2) + R(N * kValue * 2) + R(N * kV * 8) + 2 * R(N * kV * 4) +
         R(static_cast<uint64_t>(trevik::kernels::gdn_prompt_scratch_bytes(static_cast<int64_t>(N), kV))) +
         2 * R(N * kValue * 2);
}
// The MoE overlay of the model (no routed experts, so no MMQ rows; the default 10 picks a
// token): the router's logits, four arrays of the picks, the pairs' gate/up rows between their
// f16 rows and SwiGLU rows, the expert outputs, the shared rows, the shared output and gate.
constexpr uint64_t kK = 10;
uint64_t moe_bytes(uint64_t N) {
  return R(N * 0 * 4) + 4 * R(N * kK * 4) + R(N * kK * W * 2) + R(4 * 2 * F * N * kK) + R(N * kK * F * 2) +
         R(4 * kK * W * N) + 2 * R(N * F * 2) + R(N * W * 2) + R(4 * N);
}
// The hyper-connection overlay: the down product's rows at the start, with the BF16 products
// their up rows and SiLU rows behind them and their input rows behind the MoE overlay; at least
// the embedding rows.
uint64_t hc_bytes(uint64_t N, uint64_t rank, bool bf16) {
  const uint64_t front = R(N * rank * 4) + (bf16 ? R(N * HC * 4) + R(N * rank * 2) : 0);
  return std::max({front, R(N * W * 4), bf16 ? moe_bytes(N) + R(N * HC * 2) : 0});
}
// The fused form's attention rows (16-bit cells, 256-wide heads, eight query heads a key head)
// with a query chunk of q over `blocks` blocks, each query selecting `span` cells.
uint64_t attention_bytes(uint64_t N, uint64_t q, uint64_t blocks, uint64_t span) {
  const uint64_t u = trevik::kernels::qsa_prompt_union_scratch_bytes(static_cast<int64_t>(N)) + 512;
  return 2 * R(N * HK * DH * 2) + R(N * kH * 4) + R(N * kH * 2) + R(N * DI * 4) + R(N * HI * DI * 4) +
         R(std::max(u, N * kH * 2)) + R(N * kH * 2) + R(N * span * 4) + R(blocks * q * 4);
}
// The query chunk: 256, doubled while the rows at twice the chunk fit in `others` and twice the
// chunk stays within N rounded up to 256 (at most 4096).
uint64_t query_chunk(uint64_t N, uint64_t others, const std::function<uint64_t(uint64_t)>& rows) {
  const uint64_t most = std::min<uint64_t>((N + 255) / 256 * 256, 4096);
  uint64_t q = 256;
  while (most >= 512 && rows(2 * q) <= others) {
    q *= 2;
    if (2 * q > most) break;
  }
  return q;
}

struct Scope {
  Scope() { trevik::kernels::set_native_geometry(1); }
  ~Scope() {
    hc::clear_faults();
    trevik::kernels::set_native_geometry(0);
  }
};

// A fresh session of kCells 16-bit cells for the one attention layer.
struct Session {
  q::StateGeometry rows_geometry;
  q::NativeState state;
  DevV<uint8_t> block;
  explicit Session(const q::ModelGeometry& g)
      : rows_geometry(q::state_geometry_from(g, kRows)),
        block(static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, 0, 1))) {
    EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, block.p, state, 0, 1), 0u);
    state.qsa_layers.front().reset_ring(rows_geometry, nullptr);
  }
};

// A device block of `bytes` that is freed with it.
struct Block {
  void* p = nullptr;
  uint64_t bytes = 0;
  explicit Block(uint64_t n) : bytes(n) { EXPECT_EQ(cudaSuccess, cudaMalloc(&p, n)); }
  ~Block() { cudaFree(p); }
  uint8_t* at(uint64_t offset) const { return static_cast<uint8_t*>(p) + offset; }
};

struct Stream {
  cudaStream_t s = nullptr;
  Stream() { EXPECT_EQ(cudaSuccess, cudaStreamCreate(&s)); }
  ~Stream() { cudaStreamDestroy(s); }
};

// The chunk's regions, each at its offset in a lent block of exactly the measured bytes: the Gemm's 16-bit workspace at
// its start, its cuBLAS workspace at 64 MiB + 256, then from 96 MiB + 512 the residual streams, the two coefficient
// arrays, the sublayer rows (f32, bf16, f16, output), the step records, the token ids, the int8 plane, the native
// products' f32 scratch (1024 rows of the widest product), the layer scratch, the eight dequant pairs, the ring slots
// and the width scratch; the measured bytes are their sum. The layer scratch is the largest overlay (the MoE overlay
// included), every overlay starts at its start, and the BF16 products' input rows start behind the MoE overlay, so they
// share no byte with it; without the BF16 products there are none. The attention's query chunk is 256 for 8 and 40
// tokens, and doubled for 300 tokens that select 2048 cells each and for 1024 tokens that select 64, as far as its rows
// fit beside the other phases. One byte less fails with the buffers' text; 96 MiB + 511 bytes cannot hold the Gemm's
// workspaces, and 96 MiB + 512 holds them but nothing more.
TEST(PromptLayout, ALentBlockOfTheMeasuredBytesHoldsTheLayoutAndOneByteLessDoesNot) {
  Scope scope;
  const Model m(false, 5, 0.2f);
  const uint64_t rank = static_cast<uint64_t>(geometry_of(2048).hc_rank);
  const uint64_t blob = static_cast<uint64_t>(trevik::prefill::blob_bytes(trevik::prefill::current_geometry()));
  Stream stream;
  int64_t doubled = 0;
  struct Case {
    int64_t n, top_k;
    bool bf16_hc;
  };
  for (const Case& c : {Case{40, 2048, true}, Case{300, 2048, true}, Case{1024, 64, true}, Case{8, 2048, false},
                        Case{40, 2048, false}}) {
    const int64_t n = c.n;
    SCOPED_TRACE(std::to_string(n) + " tokens, top-k " + std::to_string(c.top_k) +
                 (c.bf16_hc ? ", BF16 hyper-connection products" : ", no BF16 hyper-connection products"));
    const q::ModelGeometry g = geometry_of(c.top_k);
    const uint64_t span = static_cast<uint64_t>(c.top_k) + 4 - 1;
    Session session(g);
    const uint64_t N = static_cast<uint64_t>(n);
    q::LayoutFlags flags;
    flags.bf16_hc = c.bf16_hc;
    const uint64_t measured = q::Prefill::chunk_bytes(g, session.state, n, flags);
    if (c.bf16_hc) {
      EXPECT_EQ(measured, q::prefill_chunk_bytes(g, session.state, n));
    }

    // The layer scratch: the largest overlay, the attention's at the query chunk chosen first.
    const uint64_t blocks = kCells / 4 + 2;
    const uint64_t others = std::max({gdn_bytes(N), moe_bytes(N), hc_bytes(N, rank, c.bf16_hc)});
    const uint64_t qc = query_chunk(N, others, [&](uint64_t q) { return attention_bytes(N, q, blocks, span); });
    const uint64_t S = std::max(others, attention_bytes(N, qc, blocks, span));
    // The regions' offsets in the block, in their order.
    const uint64_t ring = 2 * std::min<uint64_t>(N / 32, 64) + 32;
    const uint64_t sizes[] = {R(N * HC * 4),
                              R(N * 4 * 4),
                              R(N * 4 * 4),
                              R(N * W * 4),
                              R(N * W * 2),
                              R(N * W * 2),
                              R(N * W * 2),
                              R(N * 16),
                              R(N * 4),
                              R(static_cast<uint64_t>(trevik::prefill::i8::i8_plane_bytes(n, HC))),
                              R(4 * 1024 * std::max<uint64_t>({kMix, 2 * kValue, W, F})),
                              R(S),
                              8 * (R(2 * F * W * 2) + R(F * W * 2)),
                              ring * R(blob),
                              R(4 * W * 4)};
    uint64_t at[std::size(sizes) + 1];
    at[0] = 96 * kMiB + 512;
    for (size_t i = 0; i < std::size(sizes); ++i) at[i + 1] = at[i] + sizes[i];
    EXPECT_EQ(at[std::size(sizes)], measured);

    Block block(measured);
    q::Prefill p;
    p.layout_flags = flags;
    std::string error;
    ASSERT_TRUE(p.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, n, stream.s, error, block.p, measured))
        << error;
    const q::PrefillState& s = p.state();
    EXPECT_EQ(measured, p.laid_bytes());
    EXPECT_EQ(static_cast<void*>(s.gemm_half), block.p);
    EXPECT_EQ(s.gemm_cublas, block.at(64 * kMiB + 256));
    EXPECT_EQ(q::kGemmScratchBytes, 96 * kMiB + 512);
    const q::LayerRegions& L = s.layers;
    const void* regions[] = {s.residual,        L.hc_coef_a,         L.hc_coef_b,          L.rows_f32,
                             L.rows_bf16,       L.rows_f16,          L.sublayer_out,       s.attn.steps,
                             s.token_ids,       L.act_plane,         L.dense_scratch,      s.layer_scratch,
                             s.pairs[0].gate_up, s.ring.slots.front(), L.width_scratch};
    static_assert(std::size(regions) == std::size(sizes));
    for (size_t i = 0; i < std::size(regions); ++i) EXPECT_EQ(regions[i], block.at(at[i])) << "region " << i;
    EXPECT_EQ(static_cast<int64_t>(ring), s.ring_slots);
    EXPECT_EQ(static_cast<int64_t>(1024 * kMix), L.dense_scratch_floats);

    // Every overlay from the layer scratch's start.
    EXPECT_EQ(S, s.layer_scratch_bytes);
    EXPECT_EQ(static_cast<int64_t>(qc), s.attn.q_chunk);
    EXPECT_TRUE(s.attn.fused);
    const uint8_t* scratch = s.layer_scratch;
    for (const void* start : {static_cast<const void*>(s.rows_out), static_cast<const void*>(L.gdn_proj),
                              static_cast<const void*>(s.attn.k16), static_cast<const void*>(s.moe.route_logits),
                              static_cast<const void*>(L.hc_down_out), static_cast<const void*>(L.ffn_gate)})
      EXPECT_EQ(start, scratch);
    // The MoE layer's shared rows are its overlay's; its output, the chunk's sublayer rows.
    EXPECT_EQ(L.shared_out, s.moe.shared_out);
    EXPECT_EQ(s.moe.sublayer_out, L.sublayer_out);
    // The overlay's last region (the shared gate) ends within the MoE overlay's bytes.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(s.moe.shared_gate), scratch + moe_bytes(N) - R(4 * N));
    if (c.bf16_hc) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(L.hc_in_bf16);
      EXPECT_EQ(in, scratch + moe_bytes(N));
      EXPECT_GE(in, reinterpret_cast<const uint8_t*>(s.moe.shared_gate) + 4 * N) << "shares bytes with the MoE rows";
      EXPECT_LE(in + R(N * HC * 2), scratch + S);
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(L.hc_up_out), scratch + R(N * rank * 4));
    } else {
      EXPECT_EQ(nullptr, L.hc_in_bf16);
      EXPECT_EQ(nullptr, L.hc_up_out);
      EXPECT_EQ(nullptr, L.hc_silu);
    }
    if (n <= 256) {
      EXPECT_EQ(256, s.attn.q_chunk);
    }
    doubled = std::max(doubled, s.attn.q_chunk);
    p.stop();

    q::Prefill small;
    small.layout_flags = flags;
    error.clear();
    EXPECT_FALSE(small.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, n, stream.s, error, block.p,
                             measured - 1));
    EXPECT_EQ("prefill: device buffers for a chunk of " + std::to_string(n) + " tokens do not fit", error);
    small.stop();
  }
  EXPECT_GE(doubled, 512) << "no chunk doubled the attention's query chunk";
  const q::ModelGeometry g = geometry_of(2048);
  Session session(g);
  Block block(96 * kMiB + 512);
  for (const uint64_t bytes : {96 * kMiB + 511, 64 * kMiB + 255, uint64_t{0}}) {
    q::Prefill p;
    std::string error;
    EXPECT_FALSE(p.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, 8, stream.s, error, block.p, bytes));
    EXPECT_EQ("prefill: GEMM scratch does not fit", error) << bytes;
    p.stop();
  }
  q::Prefill p;
  std::string error;
  EXPECT_FALSE(p.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, 8, stream.s, error, block.p, block.bytes));
  EXPECT_EQ("prefill: device buffers for a chunk of 8 tokens do not fit", error);
  p.stop();
}

// A model whose hyper-connection products are BF16 read by a reader laid out without their rows
// fails with the reader's text instead of writing through a missing region.
TEST(PromptLayout, ALayoutWithoutTheBf16ProductsRowsRefusesABf16Model) {
  Scope scope;
  const Model m(false, 5, 0.2f);
  const q::ModelGeometry g = geometry_of(2048);
  Stream stream;
  Session session(g);
  q::Prefill p;
  p.layout_flags.bf16_hc = false;
  std::string error;
  ASSERT_TRUE(p.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, 4, stream.s, error)) << error;
  std::vector<int64_t> ids = {1, 2, 3, 4};
  EXPECT_FALSE(p.run(ids.data(), 4, 0, error));
  EXPECT_NE(std::string::npos, error.find("are BF16 products, for which the chunk's layout holds no rows")) << error;
  p.stop();
}

// The doubling's rule on rows that grow by one byte a query: the chunk stops where the rows at
// twice it pass the other phases (equal still fits), and at N rounded up to 256, at most 4096.
TEST(PromptLayout, TheQueryChunkDoublesWhileItsRowsFitAndTheChunkHoldsTwiceIt) {
  const auto rows = [](int64_t c) { return static_cast<uint64_t>(c); };
  struct Case {
    int64_t tokens;
    uint64_t others;
    int64_t want;
  };
  for (const Case& c : {Case{1, 1 << 20, 256}, Case{256, 1 << 20, 256}, Case{257, 1 << 20, 512},
                        Case{300, 511, 256}, Case{300, 512, 512}, Case{1024, 1 << 20, 1024},
                        Case{1025, 1 << 20, 1024}, Case{1793, 1 << 20, 2048}, Case{2048, 1023, 512},
                        Case{2048, 1024, 1024}, Case{4096, 1 << 20, 4096}, Case{100000, 1 << 20, 4096}}) {
    EXPECT_EQ(c.want, q::attention_query_chunk(c.tokens, c.others, rows)) << c.tokens << " tokens, " << c.others;
  }
}

// relayout refuses a reader not set up in a lent block, a null block, a chunk of 0 or above the
// set-up chunk, a reader stopped since, and streams that cannot be waited for; a block too small
// for the chunk gives the buffers' text. A reader laid out again in a smaller block for a
// smaller chunk takes the new block's bytes.
TEST(PromptLayout, RelayoutRefusesWhatItCannotLayOut) {
  Scope scope;
  const Model m(false, 5, 0.2f);
  const q::ModelGeometry g = geometry_of(2048);
  Stream stream;
  Session session(g);
  const std::string precondition = "prefill: relayout needs borrowed buffers and a chunk of at most 40";
  const uint64_t measured = q::prefill_chunk_bytes(g, session.state, 40);
  Block block(measured), other(measured);
  std::string error;
  {
    q::Prefill own;
    ASSERT_TRUE(own.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, 40, stream.s, error)) << error;
    EXPECT_FALSE(own.relayout(40, other.p, other.bytes, error));
    EXPECT_EQ(precondition, error);
    own.stop();
  }
  q::Prefill p;
  ASSERT_TRUE(p.setup(&m.w.dense, &g, &session.state, nullptr, nullptr, 40, stream.s, error, block.p, measured))
      << error;
  struct Refusal {
    int64_t tokens;
    void* block;
  };
  for (const Refusal& r : {Refusal{41, other.p}, Refusal{0, other.p}, Refusal{20, nullptr}}) {
    error.clear();
    EXPECT_FALSE(p.relayout(r.tokens, r.block, other.bytes, error)) << r.tokens;
    EXPECT_EQ(precondition, error) << r.tokens;
  }
  hc::inject_fault(hc::FaultSite::wait, 1);
  error.clear();
  EXPECT_FALSE(p.relayout(40, other.p, other.bytes, error));
  EXPECT_EQ("prefill: relayout: the stream failed", error);
  hc::clear_faults();
  error.clear();
  EXPECT_FALSE(p.relayout(40, other.p, measured - 1, error));
  EXPECT_EQ("prefill: device buffers for a chunk of 40 tokens do not fit", error);
  const uint64_t smaller = q::prefill_chunk_bytes(g, session.state, 20);
  ASSERT_LT(smaller, measured);
  error.clear();
  EXPECT_TRUE(p.relayout(20, other.p, smaller, error)) << error;
  EXPECT_EQ(smaller, p.laid_bytes());
  EXPECT_EQ(20, p.state().chunk_tokens);
  EXPECT_EQ(static_cast<void*>(p.state().gemm_half), other.p);
  p.stop();
  error.clear();
  EXPECT_FALSE(p.relayout(20, other.p, smaller, error));
  EXPECT_EQ(precondition, error);
}

// A prompt read in a block, then the reader laid out again in another block (the old one then
// overwritten) and the same prompt read again over a fresh session: the final rows and the
// attention's gated output are the first read's, bit for bit, and the old block is left as it
// was overwritten.
TEST(PromptLayout, ARelaidReaderReadsTheSameRowsBitForBit) {
  Scope scope;
  const Model m(false, 7, 0.2f);
  const q::ModelGeometry g = geometry_of(2048);
  Stream stream;
  constexpr int64_t kTokens = 16;
  std::vector<int64_t> ids(kTokens);
  for (int i = 0; i < kTokens; ++i) ids[static_cast<size_t>(i)] = (3 * i + 1 + i / 8) % kRows;
  Session first_session(g);
  const uint64_t measured = q::prefill_chunk_bytes(g, first_session.state, kTokens);
  Block block(measured), other(measured);
  q::Prefill p;
  std::vector<float> rows;
  p.rows_hook = [&](const float* d, int64_t n, int64_t pos, std::string&) {
    rows.resize(static_cast<size_t>((pos + n) * HC));
    return cudaMemcpy(rows.data() + pos * HC, d, static_cast<size_t>(n) * HC * 4, cudaMemcpyDeviceToHost) ==
           cudaSuccess;
  };
  // The attention's gated output as the layer leaves it (the next phase reuses its bytes).
  std::vector<uint16_t> gated_rows;
  const void* gated_at = nullptr;
  p.attention_hook = [&](const q::AttnRegions& A, int64_t n) {
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    gated_rows.resize(static_cast<size_t>(n) * kH);
    gated_at = A.out;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(gated_rows.data(), A.out, gated_rows.size() * 2, cudaMemcpyDeviceToHost));
  };
  const auto gated = [&] { return gated_rows; };
  std::string error;
  ASSERT_TRUE(p.setup(&m.w.dense, &g, &first_session.state, nullptr, nullptr, kTokens, stream.s, error, block.p,
                      measured))
      << error;
  ASSERT_TRUE(p.run(ids.data(), kTokens, 0, error)) << error;
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream.s));
  const std::vector<float> first_rows = rows;
  const std::vector<uint16_t> first_out = gated();
  ASSERT_EQ(first_rows.size(), static_cast<size_t>(kTokens) * HC);

  ASSERT_TRUE(p.relayout(kTokens, other.p, other.bytes, error)) << error;
  ASSERT_EQ(cudaSuccess, cudaMemset(block.p, 0x7f, measured));
  Session second_session(g);
  p.bind_state(&second_session.state);
  rows.assign(rows.size(), 0.0f);
  ASSERT_TRUE(p.run(ids.data(), kTokens, 0, error)) << error;
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream.s));
  EXPECT_EQ(0, std::memcmp(first_rows.data(), rows.data(), rows.size() * 4)) << "the final rows moved";
  const std::vector<uint16_t> out = gated();
  EXPECT_EQ(first_out, out) << "the attention's gated output moved";
  const auto inside = [&](const void* at) {
    return static_cast<const uint8_t*>(at) >= other.at(0) && static_cast<const uint8_t*>(at) < other.at(other.bytes);
  };
  EXPECT_TRUE(inside(gated_at));
  EXPECT_TRUE(inside(p.state().attn.out));
  EXPECT_TRUE(inside(p.state().residual));
  // Nothing of the relaid read went to the old block (a lender's slots again by then).
  std::vector<uint8_t> old(measured);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(old.data(), block.p, measured, cudaMemcpyDeviceToHost));
  const size_t written = static_cast<size_t>(std::count_if(old.begin(), old.end(), [](uint8_t b) { return b != 0x7f; }));
  EXPECT_EQ(0u, written) << "bytes of the old block written by the relaid read";
  p.stop();
}

}  // namespace qwen4exp_prompt_layout_test
