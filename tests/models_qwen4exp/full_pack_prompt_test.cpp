// The prompt reader on the full-weight test pack as the start loads it (FP8 hyper-connection rows
// from the pack's hc_fp8 table, the dense matrices natively): a prompt read in one chunk into the
// started session gives the final streams of the independent reference forward pass, the
// session's LM head over the last token's streams gives the reference's logits and next greedy
// id, and the same prompt read through the decode windows gives that id and the reader's
// attention cells. The reader's buffers are measured, and the read takes exactly those bytes of a
// lent block. `trevik generate` reads a prompt of several chunks through the reader and decodes
// the reference's ids.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../support/device_vector.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_capture.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "pack/weight_loader.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_prompt_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

// The 16-bit keys then values of the session's first attention layer at cells [0, count), in
// logical order (cell c, head h at row (ring_table[c / 4] x heads + h) x 4 + c % 4), as floats.
std::vector<float> attention_cells(const q::NativeState& s, int64_t heads, int64_t width, int64_t count) {
  std::vector<float> out;
  if (s.qsa_layers.empty()) return out;
  const q::QsaLayerState& layer = s.qsa_layers.front();
  std::vector<int32_t> table(static_cast<size_t>(layer.blocks));
  const size_t rows = static_cast<size_t>(layer.blocks * heads * 4);
  std::vector<uint16_t> k(rows * static_cast<size_t>(width)), v(k.size());
  if (cudaMemcpy(table.data(), layer.ring_table, table.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(k.data(), layer.k_half, k.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(v.data(), layer.v_half, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess)
    return out;
  for (const std::vector<uint16_t>* plane : {&k, &v})
    for (int64_t c = 0; c < count; ++c)
      for (int64_t h = 0; h < heads; ++h) {
        const size_t row = static_cast<size_t>((table[static_cast<size_t>(c / 4)] * heads + h) * 4 + c % 4);
        for (int64_t d = 0; d < width; ++d)
          out.push_back(trevik::testing_support::half_value((*plane)[row * static_cast<size_t>(width) + static_cast<size_t>(d)]));
      }
  return out;
}

// The session's LM head over `count` rows of streams from `streams` (4 x hidden floats each):
// each row into the head read's residual row, the head read, then the head's rows, appended to
// `logits`; false (with `why` where the head says) when a step fails.
bool head_rows(gen::Context& c, const float* streams, int64_t count, cudaStream_t stream,
               std::vector<std::vector<float>>& logits, std::string& why) {
  if (c.tensors == nullptr || c.head == nullptr) return false;
  const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
  const int64_t width = 4 * c.shape.hidden;
  void* block = nullptr;
  float* out = nullptr;
  q::HcScratch hc;
  bool ok = cudaMalloc(&block, q::hc_scratch_bytes(g)) == cudaSuccess &&
            cudaMalloc(&out, static_cast<size_t>(c.n_vocab) * 4) == cudaSuccess;
  if (ok) q::hc_scratch_carve(g, block, hc);
  for (int64_t t = 0; ok && t < count; ++t) {
    std::vector<float>& row = logits.emplace_back(static_cast<size_t>(c.n_vocab));
    ok = cudaMemcpy(hc.residual(), streams + t * width, static_cast<size_t>(width) * 4, cudaMemcpyHostToDevice) ==
             cudaSuccess &&
         q::lm_head(*c.tensors, g, hc, stream, why) &&
         static_cast<q::NativeHead*>(c.head)->launch(hc.input_row(), out, stream, why) &&
         cudaStreamSynchronize(stream) == cudaSuccess &&
         cudaMemcpy(row.data(), out, row.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  cudaFree(block);
  cudaFree(out);
  return ok;
}

class FullPackPrompt : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(FullPackPrompt, APromptReadInOneChunkFollowsTheReferenceAndTheDecodeWindows) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41};
  o.max_new = 1;
  const std::vector<int64_t> ids = {7, 22, 41};
  std::vector<float> rows, logits, prompt_cells, window_cells;
  std::vector<int64_t> generated;
  std::string why;
  bool reached = false;
  // The measured bytes (for the prompt, then for 0, 1, 3, 64, 256 and 2048 tokens), what the
  // set-up took of them, its own allocations, the guard behind the lent block after the read,
  // and a set-up in one byte less.
  constexpr size_t kGuard = 4096;
  uint64_t measured = 0, laid = 0;
  std::vector<uint64_t> sizes;
  size_t own_allocations = 99;
  std::vector<uint8_t> guard;
  void* lent = nullptr;
  bool short_ok = true;
  std::string short_error;
  const auto read = [&](gen::Context& c) {
    reached = true;
    if (c.native_state == nullptr || c.tensors == nullptr) {
      why = "no session";
      return 1;
    }
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    const int64_t n = static_cast<int64_t>(ids.size()), width = 4 * c.shape.hidden;
    p.rows_hook = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      rows.resize(static_cast<size_t>((pos + count) * width));
      return cudaMemcpy(rows.data() + pos * width, d, static_cast<size_t>(count * width) * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    // The reader's buffers in a lent block of exactly the measured bytes, a guard behind it.
    auto* session = static_cast<q::NativeState*>(c.native_state);
    measured = q::prefill_chunk_bytes(c.shape, *session, n);
    for (const int64_t t : {int64_t{0}, int64_t{1}, n, int64_t{64}, int64_t{256}, int64_t{2048}})
      sizes.push_back(q::prefill_chunk_bytes(c.shape, *session, t));
    std::vector<uint8_t> pattern(kGuard, 0xA5);
    bool ok = measured > 0 && cudaMalloc(&lent, measured + kGuard) == cudaSuccess &&
              cudaMemcpy(static_cast<uint8_t*>(lent) + measured, pattern.data(), kGuard, cudaMemcpyHostToDevice) ==
                  cudaSuccess;
    ok = ok && p.check_layer_range(c.shape.layers, why) &&
         p.setup(c.tensors, &c.shape, session, nullptr, nullptr, n, stream, why, lent, measured) &&
         p.run(ids.data(), n, 0, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    laid = p.laid_bytes();
    own_allocations = p.state().allocations.size();
    if (ok) {
      guard.resize(kGuard);
      ok = cudaMemcpy(guard.data(), static_cast<uint8_t*>(lent) + measured, kGuard, cudaMemcpyDeviceToHost) ==
           cudaSuccess;
    }
    p.stop();
    // One byte less does not hold them.
    if (ok) {
      q::Prefill small;
      small.set_layer_range(0, -1, nullptr);
      short_ok = small.check_layer_range(c.shape.layers, short_error) &&
                 small.setup(c.tensors, &c.shape, session, nullptr, nullptr, n, stream, short_error, lent,
                             measured - 1);
      small.stop();
    }
    cudaFree(lent);
    // The session's LM head over the last token's streams.
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    std::vector<std::vector<float>> last;
    bool head = ok && head_rows(c, rows.data() + (n - 1) * width, 1, stream, last, why);
    if (head) logits = last.front();
    // The same prompt through the decode windows on the session cleared again: its cells of the
    // prompt's positions and its first greedy id.
    auto& state = *static_cast<q::NativeState*>(c.native_state);
    prompt_cells = attention_cells(state, c.shape.kv_heads, c.shape.head_width, n);
    state.reset_layers(g, stream);
    cudaStreamSynchronize(stream);
    if (head) {
      auto* const was = c.generated;
      c.generated = &generated;
      const int code = gen::prefill(c);
      c.generated = was;
      if (code != 0) head = false;
      window_cells = attention_cells(state, c.shape.kv_heads, c.shape.head_width, n);
    }
    cudaStreamDestroy(stream);
    return ok && head ? 0 : 1;
  };
  // A store set and cleared before the read records nothing of it.
  std::vector<q::PromptCapture> captured;
  q::prompt_capture(&captured);
  q::prompt_capture(nullptr);
  const auto [code, err] = run_stages(o, prompt_read_chain(read));
  EXPECT_TRUE(captured.empty()) << captured.size() << " captures without a store";
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << why << "\n" << err;
  // The measuring pass counts exactly what the set-up carves: the read took all of the lent
  // block, allocated nothing of its own on the card and wrote nothing behind it; one byte less
  // is refused. The bytes grow with the chunk, and a chunk of no tokens needs none.
  EXPECT_EQ(laid, measured);
  EXPECT_EQ(own_allocations, 0u) << "device allocations beside the lent block";
  EXPECT_EQ(guard, std::vector<uint8_t>(kGuard, 0xA5)) << "the bytes behind the lent block";
  EXPECT_FALSE(short_ok);
  EXPECT_EQ(short_error, "prefill: device buffers for a chunk of 3 tokens do not fit");
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[2], measured);
  for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_LT(sizes[i], sizes[i + 1]) << "sizes " << i << " and " << i + 1;
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  std::vector<double> want;
  const std::vector<double> lg = f.logits(std::vector<int32_t>(ids.begin(), ids.end()), &want);
  const size_t last = (ids.size() - 1) * want.size();
  ASSERT_EQ(rows.size(), ids.size() * want.size());
  double worst = 0, sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double e = std::fabs(rows[last + i] - want[i]);
    worst = std::max(worst, e / std::max(std::fabs(want[i]), 0.125));
    sum += e;
  }
  // The reference rounds the products' inputs to 8-bit blocks as the decode windows do, where the
  // prompt path reads f16 rows natively and its hyper-connection inputs through E4M3 planes: that
  // leaves about 1% of the streams' mean size (0.6) on average, 5.7e-3 here, and up to 0.17 of
  // max(|value|, 1/8). The same token read without the two before it (the state and cells not
  // carried) is 0.39 away on average, a different last id 0.77.
  EXPECT_LT(sum / static_cast<double>(want.size()), 1.5e-2) << "the mean error of the last token's streams";
  EXPECT_LT(worst, 0.35) << "of max(|value|, 1/8), the last token's streams";
  // The head over those streams: the last row's logits (of order one, up to 1.2 here) carry the
  // streams' 1% on, 1.9e-2 at most here; every one within 4e-2 of the reference's.
  ASSERT_EQ(logits.size(), 64u);
  const double* row = lg.data() + (ids.size() - 1) * 64;
  double logit_error = 0;
  for (int v = 0; v < 64; ++v) logit_error = std::max(logit_error, std::fabs(logits[static_cast<size_t>(v)] - row[v]));
  EXPECT_LT(logit_error, 4e-2) << "the last row's logits";
  // The next greedy id: the reference's largest logit of the last row, or its second where the
  // two lie within 1e-2.
  int best = 0, second = 1, got = 0;
  if (row[1] > row[0]) std::swap(best, second);
  for (int v = 2; v < 64; ++v) {
    if (row[v] > row[best]) {
      second = best;
      best = v;
    } else if (row[v] > row[second]) {
      second = v;
    }
  }
  for (int v = 1; v < 64; ++v)
    if (logits[static_cast<size_t>(v)] > logits[static_cast<size_t>(got)]) got = v;
  EXPECT_TRUE(got == best || (got == second && row[best] - row[second] < 1e-2))
      << "the engine's " << got << ", the reference's " << best << " (" << row[best] << ") then " << second << " ("
      << row[second] << ")";
  // The decode windows over the same prompt: their first id is the head's over the prompt
  // reader's streams, and their cells of the prompt's positions are the reader's.
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(got, generated[0]) << "the decode windows' first id";
  ASSERT_EQ(prompt_cells.size(), window_cells.size());
  ASSERT_FALSE(prompt_cells.empty());
  const int64_t dh = 256;
  double cell_error = 0;
  for (size_t r = 0; r < prompt_cells.size() / dh; ++r) {
    double top = 0, e = 0;
    for (int64_t d = 0; d < dh; ++d) {
      top = std::max(top, std::fabs(static_cast<double>(window_cells[r * dh + d])));
      e = std::max(e, std::fabs(static_cast<double>(prompt_cells[r * dh + d]) - window_cells[r * dh + d]));
    }
    cell_error = std::max(cell_error, e / top);
  }
  // The decode windows round the projections' inputs to 8-bit blocks where the prompt reader
  // reads f16 rows, and the three layers before carry their 1% on: each stored key and value is
  // within 3e-2 of its row's largest (1.4e-2 here); a cell at the wrong position or head, or
  // one never written, is off by the row's size.
  EXPECT_LT(cell_error, 3e-2) << "the attention cells of the prompt's positions against their rows' largest";
}

// `trevik generate` with a prompt of two chunks: the prompt reader reads the 10 tokens before the
// last in chunks of 8 and 2, the decode window goes on from the cells and states it left, and the
// greedy id is the reference's and that of the same prompt read through decode windows only (the
// session cleared in between, on the same start). One id: the next ones come from the decode
// windows' own cells whichever way the prompt was read, and each window costs about a second here
// (the windows-only read takes windows of up to 8 rows: two windows, not five of 2).
TEST_F(FullPackPrompt, GenerateReadsALongPromptInChunksThenDecodes) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 2, 33};
  o.max_new = 1;
  o.spec = 8;  // the windows-only read: windows of 8 and 2 rows
  o.prefill_chunk = 8;
  o.prefill_given = true;
  std::vector<int64_t> chunked, windows;
  int chunked_code = -1;
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&](gen::Context& c) {
    auto* const was = c.generated;
    c.generated = &chunked;
    chunked_code = gen::dispatch(c);
    // The session cleared, the same prompt through decode windows only.
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    static_cast<q::NativeState*>(c.native_state)->reset_layers(g, nullptr);
    cudaDeviceSynchronize();
    const int64_t read = static_cast<int64_t>(c.options->tokens.size()) - 1;
    c.generated = &windows;
    const int code = gen::decode(c, read, static_cast<int32_t>(c.options->tokens[static_cast<size_t>(read)]), false);
    c.generated = was;
    return code;
  };
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(chunked_code, 0) << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  // The prompt reader read the prompt once, in two chunks; the windows-only read did not use it.
  const size_t line = r.err.find("trevik generate: prefill 10 tokens in 2 chunks");
  EXPECT_NE(line, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("trevik generate: prefill ", line + 1), std::string::npos) << r.err;
  EXPECT_TRUE(r.has("prompt path allocates its own buffers (no cache slots to borrow)")) << r.err;
  ASSERT_EQ(chunked.size(), 1u) << out;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  expect_reference(prompt, std::vector<int32_t>(chunked.begin(), chunked.end()));
  EXPECT_EQ(windows, chunked) << "the prompt read through decode windows only";
}

// The MoE pack with experts 0 and 1 of each layer profiled into the card's cache and 2 and 3 in
// RAM, --prefill left automatic: the chunk follows the prompt (256 tokens, one chunk), the prompt
// reader reads the 10 tokens with the cached experts on the card and the others from the source
// (the cache is too small to lend slots), and the decode window's id is the reference's (the tie
// tolerance of the generate runs on this pack). One greedy id does not see the experts' rows: on
// the same start the prompt reader then reads the generated id after the prompt, with the
// generate read's tiers (cache, source, CPU pool and share), on the cells and states the read and
// the decode window left, and that token's streams and the head's logits over them are held to
// the reference's.
TEST_F(FullPackPrompt, GenerateReadsALongPromptOnTheMoePackInAnAutomaticChunk) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 2, 33};
  o.max_new = 1;
  o.expert_cache = -1;
  o.expert_profile = tree_.path("experts.prof");
  o.pool_workers = 1;
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t e : {0, 1}) ranked.emplace_back(l, e);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
  std::vector<int64_t> generated;
  std::vector<float> rows, logits;
  std::string why;
  int generate_code = -1;
  const gen::StageList chain = dispatch_then(generated, generate_code, [&](gen::Context& c) {
    if (c.native_state == nullptr || c.tensors == nullptr || c.head == nullptr || generated.size() != 1) {
      why = "no session or no generated id";
      return 1;
    }
    auto& state = *static_cast<q::NativeState*>(c.native_state);
    // The generated id at the position after the prompt.
    const int64_t at = static_cast<int64_t>(c.options->tokens.size()), width = 4 * c.shape.hidden;
    const int64_t id = generated[0];
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    if (c.pool != nullptr) {
      p.set_expert_pool(c.pool);
      p.set_cpu_share(c.options->prefill_cpu_share);
    }
    p.rows_hook = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      rows.resize(static_cast<size_t>(count * width));
      return pos == at && cudaMemcpy(rows.data(), d, rows.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    bool ok = cudaDeviceSynchronize() == cudaSuccess && p.check_layer_range(c.shape.layers, why) &&
              p.setup(c.tensors, &c.shape, &state, c.expert_source, c.cache, 1, stream, why, nullptr, 0) &&
              p.run(&id, 1, at, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    p.stop();
    ok = ok && rows.size() == static_cast<size_t>(width);
    // The session's LM head over that token's streams.
    std::vector<std::vector<float>> one;
    ok = ok && head_rows(c, rows.data(), 1, stream, one, why);
    if (ok) logits = one.front();
    cudaStreamDestroy(stream);
    return ok ? 0 : 1;
  });
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(generate_code, 0) << r.err << out;
  ASSERT_EQ(r.code, 0) << why << "\n" << r.err;
  EXPECT_TRUE(r.has("trevik generate: prompt chunk auto: 256 tokens")) << r.err;
  EXPECT_TRUE(r.has("trevik generate: prompt path allocates its own buffers (no cache slots to borrow)")) << r.err;
  EXPECT_TRUE(r.has("trevik generate: prefill 10 tokens in 1 chunks")) << r.err;
  ASSERT_EQ(generated.size(), 1u) << out;
  EXPECT_EQ(qwen4exp_ref::output_ids(out), std::vector<int32_t>{static_cast<int32_t>(generated[0])}) << out;
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  std::vector<int32_t> ids(o.tokens.begin(), o.tokens.end());
  ids.push_back(static_cast<int32_t>(generated[0]));
  std::vector<double> want;
  const std::vector<double> lg = f.logits(ids, &want);
  const size_t prompt = o.tokens.size();
  qwen4exp_ref::expect_reference_id(lg.data() + (prompt - 1) * 64, 64, generated[0], 1e-2, "the generated id");
  EXPECT_GT(f.route_margin(), 1e-3);
  ASSERT_EQ(rows.size(), want.size());
  double worst = 0, sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double e = std::fabs(rows[i] - want[i]);
    worst = std::max(worst, e / std::max(std::fabs(want[i]), 0.125));
    sum += e;
  }
  // Beside the dense pack's differences (f16 rows and E4M3 hyper-connection planes where the
  // reference rounds to 8-bit blocks, about 6e-3 on average), every layer's experts run on
  // products that round their sorted rows and SwiGLU rows to q8_1 blocks of their own scales,
  // the RAM experts' CPU share at the pool's rounding, and 11 positions carry that on through the
  // cells and states: 2e-2 of the streams' mean here, up to 0.64 of max(|value|, 1/8). Wrong rows
  // of the layout-table experts in the 10-token read alone leave 0.41 on average (12.9 at
  // worst), one GPU expert's rows zeroed 0.50 (14.9).
  EXPECT_LT(sum / static_cast<double>(want.size()), 4e-2) << "the mean error of the generated id's streams";
  EXPECT_LT(worst, 1.0) << "of max(|value|, 1/8), the generated id's streams";
  // The head over them: logits of order one carry the streams' 2% on, 3.6e-2 at most here; those
  // faults move them by 0.75 and more (the generated id stayed the reference's under both).
  ASSERT_EQ(logits.size(), 64u);
  const double* row = lg.data() + prompt * 64;
  double logit_error = 0;
  for (int v = 0; v < 64; ++v) logit_error = std::max(logit_error, std::fabs(logits[static_cast<size_t>(v)] - row[v]));
  EXPECT_LT(logit_error, 7e-2) << "the generated id's logits";
}

// The conditioned MoE pack (gains near 1 / sqrt(fan-in), block scales that vary, norms near 1,
// conditioned expert blobs), every expert in a VRAM slot: a 6-token prompt read through the prompt
// reader in one chunk, the session's head over each position's rows, each row held to the
// reference's at kRowBound of its largest logit, its pick the reference's best with the top two
// ten times the bound apart. The reference rounds as the reader does (Forward::prompt_reader:
// BF16 streams and block outputs, one E4M3 scale a row in the reads, fp16 inputs and weights
// with BF16 outputs in the mixers' and the shared expert's products, the GDN's chunked delta
// rule, fp16 attention weights, the experts' float-scaled 8-bit rows) and takes the engine's
// side of every such code within its reader window from the reader's captures (prompt_capture:
// each sublayer's streams, float input row and block output, the GDN's 16-bit rows, queries and
// keys, the attention's gated output). What is left is float against double sums: 1.3e-7 of the
// largest logit measured, hence the bound (some eight times that). Within the windows' 1e-5 of a
// value's own size instead, rows lie up to 1.4e-3 apart (the reader's rows are followed to their
// roundings, not to every near tie: the GDN's TF32 operands, the attention's fp16 weights, the
// reads' E4M3 codes, the experts' SwiGLU codes). The prompt's fifth token, 2 after 7 22 41 30,
// meets a BF16 code of layer 0's GDN output before the gated norm (value head 26, column 94)
// that lies 7.2e-8 of its row's largest from its midpoint, 1.5 float ulps of its own value, and
// that the engine's float sums round the other way: the reference takes such codes from the
// reader's capture of those rows within kReaderWindow (1e-4 of the largest of their 128 values,
// 840 to 1,680 float ulps of it), counted on a line of their own (4 taken on this prompt, the
// widest 1.7e-6 of its row's largest). Without their engine's side the fifth row lies 7.5e-3
// apart and the sixth 1.3e-2 (the first four rows are those of the prompt 7 22 41 30 63,
// all five of which are within 1.1e-7, as are those of the endings 5 and 12). Layer 0's routed
// expert 0 scaled by 1.01 (in the reference) moves the rows after the first by 5.5e-3 to
// 1.5e-2, KV head 0's value rows scaled by 1.01 every row by 3.6e-3 to 7.3e-3, layer 0's GDN
// value head 26's value rows scaled by 1.01 every row by 7.7e-3 to 1.5e-2 (the fifth by 7.8e-3).
// The capture itself: two a layer in order, every part the sublayer makes of its rows' width,
// and nothing recorded once the store is cleared.
TEST_F(FullPackPrompt, ConditionedPackPromptRowsFollowTheReference) {
  constexpr double kRowBound = 1e-6;
  const std::string pack = tree_.path("conditioned.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_moe_name(), qwen4exp_conditioned_moe_description, pack, error))
      << error;
  q::Options o = full_generate_options(pack);
  o.expert_cache = -1;
  o.expert_profile = tree_.path("experts.prof");
  o.pool_workers = 1;
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, 4, 4, error)) << error;
  const std::vector<int64_t> ids = {7, 22, 41, 30, 2, 63};
  o.tokens = ids;
  const int64_t n = static_cast<int64_t>(ids.size());
  std::vector<float> rows;
  std::vector<std::vector<float>> logits;
  std::vector<q::PromptCapture> captures, cleared;
  std::string why;
  // The stages up to the dispatch, then the read in one chunk with the captures on, and the
  // session's head over every position's rows.
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&](gen::Context& c) {
    auto* session = static_cast<q::NativeState*>(c.native_state);
    if (session == nullptr || c.tensors == nullptr || c.head == nullptr) {
      why = "no session";
      return 1;
    }
    const int64_t width = 4 * c.shape.hidden;
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    p.rows_hook = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      rows.resize(static_cast<size_t>((pos + count) * width));
      return cudaMemcpy(rows.data() + pos * width, d, static_cast<size_t>(count * width) * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    q::prompt_capture(&captures);
    bool ok = cudaDeviceSynchronize() == cudaSuccess && p.check_layer_range(c.shape.layers, why) &&
              p.setup(c.tensors, &c.shape, session, c.expert_source, c.cache, n, stream, why, nullptr, 0) &&
              p.run(ids.data(), n, 0, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    q::prompt_capture(&cleared);
    q::prompt_capture(nullptr);
    p.stop();
    ok = ok && rows.size() == static_cast<size_t>(n * width) && head_rows(c, rows.data(), n, stream, logits, why);
    cudaStreamDestroy(stream);
    return ok ? 0 : 1;
  };
  const StagesRun r = run_stages(o, chain);
  ASSERT_EQ(r.code, 0) << why << "\n" << r.err;
  EXPECT_TRUE(cleared.empty()) << "a store set after the read got " << cleared.size() << " captures";
  // Two sublayers a layer in order, each part of its rows' width where the sublayer makes it.
  ASSERT_EQ(captures.size(), 8u);
  const size_t W = 2048;
  for (size_t k = 0; k < captures.size(); ++k) {
    const q::PromptCapture& c = captures[k];
    SCOPED_TRACE("capture " + std::to_string(k));
    EXPECT_EQ(c.layer, static_cast<int64_t>(k / 2));
    EXPECT_EQ(c.ffn, k % 2 == 1);
    EXPECT_EQ(c.tokens, n);
    EXPECT_EQ(c.streams.size(), n * 4 * W);
    EXPECT_EQ(c.input.size(), n * W);
    EXPECT_EQ(c.output.size(), n * W);
    const bool gdn = k % 2 == 0 && k != 6, attention = k == 6;
    EXPECT_EQ(c.qkv.size(), gdn ? n * 8192 : 0u);
    EXPECT_EQ(c.o.size(), gdn ? n * 4096 : 0u);
    EXPECT_EQ(c.normed.size(), gdn ? n * 4096 : 0u);
    EXPECT_EQ(c.attended.size(), attention ? n * 16 * 256 : 0u);
    EXPECT_EQ(c.shared.size(), k % 2 == 1 ? n * W : 0u);
  }
  qwen4exp_ref::Forward f(qwen4exp_conditioned_moe_description(), qwen4exp_full_moe_shape());
  const qwen4exp_ref::Forward::ReaderSide side = reader_side_of(captures, rows);
  f.prompt_reader(true);
  f.take_reader_side(&side);
  std::vector<int32_t> picks;
  for (const std::vector<float>& row : logits)
    picks.push_back(static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
  const qwen4exp_ref::Followed seen = qwen4exp_ref::expect_followed(
      f, std::vector<int32_t>(ids.begin(), ids.end()), 0, picks, logits, 64, kRowBound,
      "the prompt reader's rows", [](size_t i) { return "position " + std::to_string(i); });
  print_side_counts(f.side_counts());
  f.take_reader_side(nullptr);
  f.prompt_reader(false);
  EXPECT_GT(f.route_margin(), 1e-3);
  (void)seen;
}

}  // namespace
}  // namespace full_pack_prompt_cases
}  // namespace trevik::test
