// The MoE overlay's four group areas as a reader lays them out for a chunk's kernel paths: the
// gate/up rows (g0), the SwiGLU rows (g1), the sorted q8_1 rows (g2) and the q8_1 SwiGLU rows
// (g3), sized for the MMQ products and the NVFP4 batches of an unstreamed chunk, for the flat
// NVFP4 path of a streaming one, or for a streaming chunk on the fused int8 kernels; and the
// NVFP4 buffers placed inside those areas. The sums are this test's own, from each area's
// contents; the reader is laid out in one block, so each area's bytes are the distance to the
// region behind it. Ring threshold 64 (cap 33 with NVFP4 experts, so that 1,024 tokens stream).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/quiet_expert_source.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "prefill/fused/fused.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/prompt_bytes.h"

namespace qwen4exp_moe_group_areas_test {

namespace q = trevik::models::qwen4exp;
namespace cpu = trevik::kernels::cpu;
namespace fp4 = trevik::prefill::fp4;
namespace fused = trevik::prefill::fused;
using trevik::models::qwen4exp::testing_support::RingSettings;

// A region of b bytes as the layout takes it, and b rounded up to 256 (the offsets inside an area).
uint64_t R(uint64_t b) {
  return (b + 255) / 256 * 256 + 256;
}
uint64_t up(uint64_t b) {
  return (b + 255) / 256 * 256;
}
uint64_t q8(uint64_t rows, int64_t width) {
  return trevik::prefill::mmq::q8_1_bytes(rows, width);
}

class OneBlobSource : public trevik::test::QuietExpertSource {
 public:
  const void* blob(int64_t, int64_t) override { return blob_; }

 private:
  uint8_t blob_[256] = {};
};

struct Layout {
  ~Layout() { trevik::pack::clear_expert_layout(1); }
};

// The four areas' sizes (g0 f32 values, g1 32-bit values, g2 and g3 bytes).
struct Areas {
  uint64_t g0, g1, g2, g3;
};

// A reader set up for `tokens` in one block of the bytes it measures, with or without a source.
struct Laid {
  mutable q::Prefill reader;
  void* block = nullptr;
  bool ok = false;
  Laid(const q::MoeDims& dims, int64_t tokens, bool with_source, cudaStream_t stream) {
    static OneBlobSource source;
    std::string error;
    {
      q::Prefill sizing;
      q::DeviceScratch measure;
      measure.measuring = true;
      if (!sizing.setup_experts(with_source ? &source : nullptr, nullptr, dims, tokens, 256, false, stream,
                                measure, error)) {
        ADD_FAILURE() << error;
        return;
      }
      EXPECT_EQ(cudaSuccess, cudaMalloc(&block, measure.used));
      q::DeviceScratch scratch;
      scratch.base = static_cast<uint8_t*>(block);
      scratch.capacity = measure.used;
      ok = reader.setup_experts(with_source ? &source : nullptr, nullptr, dims, tokens, 256, false, stream,
                                scratch, error);
      EXPECT_TRUE(ok) << error;
    }
  }
  ~Laid() {
    reader.stop();
    cudaFree(block);
  }
  // Each area's bytes: the distance to the region laid behind it.
  Areas areas() const {
    const q::MoeRegions& m = reader.state().moe;
    const auto* gate_up = reinterpret_cast<const uint8_t*>(m.group_gate_up);
    const auto* behind = reinterpret_cast<const uint8_t*>(
        m.pair_mid_f16 ? static_cast<const void*>(m.pair_mid_f16) : static_cast<const void*>(m.expert_out));
    const auto* mid = reinterpret_cast<const uint8_t*>(m.group_mid);
    const auto* out = reinterpret_cast<const uint8_t*>(m.sublayer_out);
    return {static_cast<uint64_t>(behind - gate_up), static_cast<uint64_t>(m.group_q8_mid - mid),
            static_cast<uint64_t>(mid - m.group_q8_in), static_cast<uint64_t>(out - m.group_q8_mid)};
  }
};

cpu::ActivationFormat nvfp4_row(int64_t d, int64_t f) {
  cpu::ActivationFormat row{};
  std::string error;
  EXPECT_TRUE(cpu::check_native_experts(40, 40, d, f, &row, &error, 0.0f)) << error;
  return row;
}

// A published all-NVFP4 layout (one layer, 6 experts of 512 over 2048, 2 picks a token).
// - 40 tokens: the MMQ products and the FP4 batches: g0 2F Nk, g1 F Nk, g2 the larger of the
//   q8_1 rows and the NVFP4 token rows with their scales, g3 the larger of the q8_1 SwiGLU rows
//   and a run's coded intermediate (its tiles, scales and two offset arrays of 17).
// - 1,024 tokens without a source (no stream): the same with the batches' run rows
//   min(max(N, 1023 k), N k) = 2046 and the q8_1 rows of 1,023 tokens.
// - 1,024 tokens with a source: the flat path's areas, its grouping and plan in g0, its bf16
//   intermediate in g1 and its tiles and scales for every pick in g3.
// The batches' buffers and the flat path's sit at their offsets inside the areas and end within
// them; the flat path's only when it is laid out.
TEST(PromptLayout, TheMoeOverlaysGroupAreasHoldTheNvfp4BuffersOfTheChunksPaths) {
  constexpr int64_t D = 2048, F = 512, k = 2;
  constexpr int32_t E = 6;
  const RingSettings ring(64, 33);
  const Layout guard;
  const cpu::ActivationFormat row = nvfp4_row(D, F);
  std::string error;
  const std::string text = "# experts v7\n0 40 40 0 " + std::to_string(row.blob_bytes) + " 40\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, E, error, D, F, 0)) << error;
  ASSERT_TRUE(q::nvfp4_mmq_all_layers(trevik::pack::expert_layout(), q::mmq_prompt_path()));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const q::MoeDims dims{D, F, F, k, E};
  // A run's coded intermediate of r rows: tiles and row scales for 16 experts, two arrays of 17.
  const auto mid_bytes = [&](uint64_t r) {
    return up(4 * fp4::padded_rows(static_cast<int64_t>(r), 16)) +
           up(fp4::token_tile_bytes(static_cast<int64_t>(r), F, 16)) + 256;
  };
  struct Case {
    int64_t n;
    bool source, flat;
  };
  for (const Case& c : {Case{40, true, false}, Case{1024, false, false}, Case{1024, true, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.source ? " tokens with a source" : " tokens without a source"));
    const uint64_t N = static_cast<uint64_t>(c.n), P = N * k;
    const uint64_t L = N >= 1024 ? 1023 : N;
    const uint64_t r = N >= 1024 ? std::min(std::max<uint64_t>(N, 1023 * k), P) : P;
    const uint64_t tokens_q = up(4 * N) + up(fp4::quantized_bytes(N, D));
    Areas want{};
    if (c.flat) {
      want.g0 =
          std::max(2 * F * k * L, (up(12 * E + 12) + up(fused::group_bytes(static_cast<int64_t>(P), E))) / 4);
      want.g1 = std::max({F * k * L, r * F, (2 * F * P + 3) / 4});
      want.g2 = std::max(q8(L * k, D), tokens_q);
      want.g3 = std::max({q8(L * k, F), mid_bytes(r),
                          up(fp4::token_tile_bytes(static_cast<int64_t>(P), F, E)) +
                              up(4 * fp4::padded_rows(static_cast<int64_t>(P), E))});
    } else {
      want.g0 = 2 * F * r;
      want.g1 = F * r;
      want.g2 = std::max(q8(L * k, D), tokens_q);
      want.g3 = std::max(q8(L * k, F), mid_bytes(r));
    }
    const Laid laid(dims, c.n, c.source, stream);
    ASSERT_TRUE(laid.ok);
    const Areas got = laid.areas();
    EXPECT_EQ(R(4 * want.g0), got.g0) << "g0";
    EXPECT_EQ(R(4 * want.g1), got.g1) << "g1";
    EXPECT_EQ(R(want.g2), got.g2) << "g2";
    EXPECT_EQ(R(want.g3), got.g3) << "g3";
    EXPECT_EQ(R(4 * P * D),
              static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(laid.reader.state().moe.shared_gate_up) -
                                    reinterpret_cast<const uint8_t*>(laid.reader.state().moe.expert_out)))
        << "f32 expert outputs of every pick";

    const q::PrefillState& s = laid.reader.state();
    const uint8_t* g0 = reinterpret_cast<const uint8_t*>(s.moe.group_gate_up);
    const uint8_t* g1 = reinterpret_cast<const uint8_t*>(s.moe.group_mid);
    const uint8_t* g2 = s.moe.group_q8_in;
    const uint8_t* g3 = s.moe.group_q8_mid;
    // The batches' buffers.
    const auto& b = s.fp4;
    EXPECT_EQ(g2, b.tokens);
    EXPECT_EQ(g2 + up(fp4::quantized_bytes(N, D)), reinterpret_cast<const uint8_t*>(b.token_scales));
    EXPECT_LE(reinterpret_cast<const uint8_t*>(b.token_scales) + 4 * N, g2 + want.g2);
    EXPECT_EQ(g3, b.mid_q);
    const uint8_t* scales = g3 + up(fp4::token_tile_bytes(static_cast<int64_t>(r), F, 16));
    EXPECT_EQ(scales, reinterpret_cast<const uint8_t*>(b.mid_scales));
    const uint8_t* padded = scales + up(4 * fp4::padded_rows(static_cast<int64_t>(r), 16));
    EXPECT_EQ(padded, reinterpret_cast<const uint8_t*>(b.padded));
    EXPECT_EQ(padded + 68, reinterpret_cast<const uint8_t*>(b.rebased));
    EXPECT_LE(padded + 136, g3 + want.g3);
    EXPECT_EQ(static_cast<int64_t>(r), b.budget);
    // The flat path's.
    const q::Fp4GroupBuffers& f = s.fp4_groups;
    if (!c.flat) {
      EXPECT_EQ(nullptr, f.tokens);
      EXPECT_FALSE(f.hold(1, 1));
      continue;
    }
    EXPECT_TRUE(f.hold(c.n, static_cast<int64_t>(P)));
    EXPECT_EQ(g2, f.tokens);
    EXPECT_EQ(g2 + up(fp4::quantized_bytes(N, D)), reinterpret_cast<const uint8_t*>(f.token_scales));
    EXPECT_EQ(g0, f.workspace);
    const uint8_t* plan = g0 + up(fused::group_bytes(static_cast<int64_t>(P), E));
    EXPECT_EQ(plan, reinterpret_cast<const uint8_t*>(f.padded));
    EXPECT_EQ(plan + 4 * (E + 1), reinterpret_cast<const uint8_t*>(f.blocks));
    EXPECT_EQ(plan + 8 * (E + 1), reinterpret_cast<const uint8_t*>(f.first_tiles));
    EXPECT_LE(plan + 12 * (E + 1), g0 + 4 * want.g0);
    EXPECT_EQ(g1, reinterpret_cast<const uint8_t*>(f.mid));
    EXPECT_LE(2 * P * F, 4 * want.g1);
    EXPECT_EQ(g3, f.mid_q);
    const uint8_t* tile_scales = g3 + up(fp4::token_tile_bytes(static_cast<int64_t>(P), F, E));
    EXPECT_EQ(tile_scales, reinterpret_cast<const uint8_t*>(f.mid_scales));
    EXPECT_LE(tile_scales + 4 * fp4::padded_rows(static_cast<int64_t>(P), E), g3 + want.g3);
  }
  cudaStreamDestroy(stream);
}

// Planar experts at the fused kernels' geometry (2560 wide, experts of 640; 8 experts, 2 picks),
// no layout loaded. A streaming chunk of 64 tokens runs on the fused int8 kernels, so its areas
// hold the MMQ rows only for the unstreamed chunks of up to 63 tokens, and at least the fused
// grouping (g0), the picks' int8 hidden rows (g1) and the tokens' int8 rows (g2). Without a
// source the chunk does not stream: every pick's rows.
TEST(PromptLayout, AChunkOnTheFusedInt8KernelsSizesItsGroupAreasForTheChunksThatDoNotStream) {
  constexpr int64_t D = fused::kHidden, F = fused::kExpert, k = 2;
  constexpr int32_t E = 8;
  const RingSettings ring(64, 384);
  const Layout guard;
  trevik::pack::clear_expert_layout(1);
  ASSERT_TRUE(q::fused_experts_cover_all(trevik::pack::expert_layout()));
  ASSERT_TRUE(q::mmq_prompt_path().any_layer);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const q::MoeDims dims{D, F, F, k, E};
  struct Case {
    int64_t n;
    bool source;
  };
  for (const Case& c : {Case{64, true}, Case{64, false}, Case{40, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.source ? " tokens with a source" : " tokens without a source"));
    const uint64_t N = static_cast<uint64_t>(c.n), P = N * k;
    Areas want{};
    if (c.source && c.n >= 64) {
      const uint64_t m = std::min<uint64_t>(63, N);
      want.g0 = std::max(2 * k * F * m,
                         (static_cast<uint64_t>(fused::group_bytes(static_cast<int64_t>(P), E)) + 3) / 4);
      want.g1 =
          std::max(m * F * k, (static_cast<uint64_t>(fused::act_bytes(static_cast<int64_t>(P), F)) + 3) / 4);
      want.g2 = std::max(q8(m * k, D), static_cast<uint64_t>(fused::act_bytes(c.n, D)));
      want.g3 = q8(m * k, F);
    } else {
      want = {2 * F * P, F * P, q8(P, D), q8(P, F)};
    }
    const Laid laid(dims, c.n, c.source, stream);
    ASSERT_TRUE(laid.ok);
    const Areas got = laid.areas();
    EXPECT_EQ(R(4 * want.g0), got.g0) << "g0";
    EXPECT_EQ(R(4 * want.g1), got.g1) << "g1";
    EXPECT_EQ(R(want.g2), got.g2) << "g2";
    EXPECT_EQ(R(want.g3), got.g3) << "g3";
    EXPECT_EQ(nullptr, laid.reader.state().fp4.tokens) << "no NVFP4 layer";

    // The fused path's buffers at the start of their areas, each with its area's bytes and each
    // ending within it for the chunk: the tokens' int8 blocks (80 bytes per 64 values), the
    // grouping's tables and the picks' int8 hidden rows.
    const q::MoeRegions& m = laid.reader.state().moe;
    const q::FusedGroupBuffers& f = laid.reader.state().fused_groups;
    EXPECT_EQ(m.group_q8_in, f.act);
    EXPECT_EQ(want.g2, f.act_bytes);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(m.group_gate_up), f.workspace);
    EXPECT_EQ(4 * want.g0, f.workspace_bytes);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(m.group_mid), f.hidden);
    EXPECT_EQ(4 * want.g1, f.hidden_bytes);
    EXPECT_LE(N * (D / 64) * 80, got.g2) << "the tokens' int8 rows inside g2";
    EXPECT_LE(16 * E + 8 * ((P + 63) / 64) + 8 * E + 80, got.g0) << "the grouping inside g0";
    EXPECT_LE(P * (F / 64) * 80, got.g1) << "the hidden rows inside g1";
    EXPECT_TRUE(f.hold(c.n, static_cast<int64_t>(P), E));
  }
  cudaStreamDestroy(stream);
}

// A reader's streaming chunk at the fused kernels' geometry takes the fused int8 path in its
// group areas; a chunk whose reader laid out no such buffers, or too little room for its hidden
// rows, its tokens' rows or its grouping, keeps the Group path (nothing is allocated for it).
TEST(PromptLayout, AStreamingChunkRunsTheFusedInt8KernelsOnlyInTheBuffersItsReaderLaidOut) {
  constexpr int64_t D = fused::kHidden, F = fused::kExpert, k = 2, N = 64;
  constexpr int32_t E = 8;
  const RingSettings ring(64, 384);
  const Layout guard;
  trevik::pack::clear_expert_layout(1);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const q::MoeDims dims{D, F, F, k, E};
  {
    const Laid laid(dims, N, true, stream);
    ASSERT_TRUE(laid.ok);
    const q::FusedGroupBuffers laid_out = laid.reader.state().fused_groups;
    const int64_t P = N * k;
    struct Case {
      const char* what;
      q::FusedGroupBuffers buffers;
      bool fused;
    };
    q::FusedGroupBuffers short_hidden = laid_out, short_act = laid_out, short_group = laid_out;
    short_hidden.hidden_bytes = static_cast<uint64_t>(fused::act_bytes(P, F)) - 1;
    short_act.act_bytes = static_cast<uint64_t>(fused::act_bytes(N, D)) - 1;
    short_group.workspace_bytes = static_cast<uint64_t>(fused::group_bytes(P, E)) - 1;
    const Case cases[] = {
        {"the reader's buffers", laid_out, true},
        {"no buffers", q::FusedGroupBuffers{}, false},
        {"hidden rows one byte short", short_hidden, false},
        {"token rows one byte short", short_act, false},
        {"a grouping one byte short", short_group, false},
    };
    for (const Case& c : cases) {
      q::ExpertStream unstarted;  // the chunk is only decided
      q::ExpertsChunk chunk = laid.reader.experts_chunk(
          0, N, nullptr, [] { return static_cast<const float*>(nullptr); }, nullptr, nullptr, 256, nullptr,
          &unstarted);
      EXPECT_EQ(laid_out.act, chunk.fused_groups.act) << "the chunk gets the reader's buffers";
      chunk.fused_groups = c.buffers;
      q::Experts experts(chunk);
      experts.choose_path();
      EXPECT_EQ(c.fused, experts.fused_int8()) << c.what;
    }
  }
  cudaStreamDestroy(stream);
}

}  // namespace qwen4exp_moe_group_areas_test
