// `trevik generate` on qwen35 packs against the CPU forward pass: the printed ids and every
// step's logits, with the prompt read in chunks and one token at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/cpu/scalar_numbers.h"
#include "model/loaded_model.h"
#include "models/qwen35/adapter.h"
#include "platform/gpu/device_scope.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/device_vector.h"
#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tests/support/qwen35/oracle.h"
#include "tests/support/served_logprobs.h"

namespace trevik::test {
namespace {

// Every compared row's logits are held to the forward pass's within a share of its largest
// |logit|; the engine's greedy pick is the forward pass's wherever its top two lie more than ten
// times that share apart. The packs are conditioned like trained weights (randomize_weights), and
// the forward pass takes the engine's side of the near ties it meets (Qwen35Oracle::kTieWindow,
// taken by follow_engine and counted in the test's output).

// Packs whose decode windows the forward pass models in full (Q8_0 matrices through MMQ on 8-bit
// input blocks, or F8_E4M3 and NVFP4-planes matrices on bf16 rows, bf16 residual rows, fp16
// cells, the decode attention's fp16 query and probabilities and its split merge): a row's
// logits follow within float rounding of the forward pass's double sums (1e-7 to 2.5e-7 of the
// largest seen). One head's value rows scaled by 1.01 moves every row by 1e-4 or more.
constexpr double kLogitBound = 1e-5;
// Open: a few single rows of the F8 packs are off by more (1e-4 to 1.8e-3 of the largest), none
// of the near ties within the window (the row's or the row before's) taking them back, and the
// next row is back within float rounding: roundings of the row after its cells are written,
// which reach no later row. Followed in process, the serial F8 pack's prompt row 12 has its q,
// k, v and cells within float rounding and its attention output 1e-3 apart: a probability
// 2^(s - m) of the decode attention lies 1e-5 of itself from an fp16 midpoint and is written
// the other way, its score a float sum whose terms cancel, so that the score's error follows
// its terms' size (some 13 float roundings of it) rather than itself. Near ties of the
// probabilities measured against that size (Qwen35Oracle::kTieWindow of it, times ln 2) take back four of the
// seven open rows (the serial pack's worst 3.6e-4), but then the row-scaled-head pack parts by
// 1.3e-3 at new token 4: the search, 24 ties a round, is led astray among the many more ties,
// and a window's probabilities cannot be read back from the engine. Row 13 has the same kind of
// rounding in a gated attention value (5.1e-6 of itself from a bf16 midpoint, its sum's terms
// cancelling). Such rows are held to kOpenRowBound, at most a quarter of a run's rows (4 of the
// serial F8 pack's 35); under the planted 1% fault every row is past kLogitBound.
constexpr double kOpenRowBound = 3e-3;
constexpr double kOpenRowShare = 0.25;

// Prompt chunks of a GDN layer: the forward pass reads them as the chunk kernels do (bf16 gate
// operands, float gate sums, bf16 q-hat, k-hat and state in the products, TF32 operands, bf16
// output and Delta rows). Followed from the logits alone, every replay of the prompt runs its
// whole chunk again and meets the ties of all its rows at once (7.3e-3 the worst row seen with
// an attention layer after the GDN layer); followed layer by layer (engine_prompt_stages, the
// hybrid and moe packs), and the GDN states the prompt call leaves after them, every row is held
// to kLogitBound (3.6e-7 the worst row of the hybrid pack).

// Bounds of roundings the forward pass does not follow:
// Prompt chunks of F8 and NVFP4-planes GDN packs multiply E4M3 or E2M1 rows, and their products
// add bf16 tiles into the residual rows; the forward pass rounds both so, and where the engine's
// bf16 rows (the GDN layer's qkv, gate and output rows, the attention projections) and its own
// differ by a step, a code of the coarse grid moves by a step (engine_rows takes the engine's
// side of those rows). Followed layer by layer, the F8 pack's stages meet within 3e-8 once one
// fp16 key cell's near tie is taken, and every row is held to kLogitBound (1.3e-7 the worst).
// The NVFP4-planes pack's E2M1 codes are taken in the quantizer's float steps (fp4_round: one
// quotient 5e-8 below a code midpoint lies on it in float and takes the even code, which moved
// about 90 residual values of its row by a bf16 step); followed layer by layer its stages meet
// within 3e-8 and the GDN states the prompt leaves within 5.3e-8. Its decode windows' GDN output
// values carry the float error of the recurrence's state and sums, up to 1.2e-6 of their head's
// rms (one value of 0.018, 2.0e-6 of itself below a bf16 midpoint, was written above it, and
// five residual values and one K/V cell of the second window after the prompt moved with it):
// the windows run in process too (engine_prompt_stages, the bits of the engine binary's) and
// hand the forward pass that bf16 row (engine_rows), and every row is held to kLogitBound
// (1.8e-7 the worst); one GDN head's write strength scaled by 1.01 moves its rows by 2.7e-3 to
// 7.7e-3 and its stages by 5.6e-2.

// Routed experts read in prompt chunks (the moe pack): the prompt form's two-term NVFP4 rows of
// the activations and SwiGLU values are followed, and its prompt rows layer by layer
// (engine_prompt_stages), the near ties of each row taken where its layers' rows differ: held to
// kLogitBound (2.2e-7 the worst row seen; 4.6e-3 when followed from the logits alone). One
// expert's down scale taken x1.01 in the forward pass (layer 0's expert 0) moves the staged rows
// by 5.0e-3 of their largest value and every row by 2.3e-3 to 3.5e-3 of the largest logit; read
// one token a time (moe_serial) the same plant moves the rows where the expert is routed by
// 3.8e-3 to 5.1e-3, and one head's value rows x1.01 every row by 8e-3 to 1.2e-2.

// The bound of a staged prompt row, and its near ties' search target, as a share of each
// stage's largest value: the rows of a layer the forward pass and the engine both round the same
// way lie within 3e-5 (the GDN output rows, whose chunk sums run in float; 8.1e-5 the worst
// stage of the hybrid pack), a near tie rounded the other way moves a bf16 or fp16 value of the
// row's size by a step (4e-3).
constexpr double kStageBound = 1e-4;
// The GDN states a prompt call leaves (engine_prompt_stages), a share of each state's largest
// value, their near ties taken and the u values near a TF32 midpoint on the side nearer the
// engine's state (Qwen35Oracle::engine_state): float sums of a chunk's bf16 products keep them
// within 5e-7, but a Delta value whose terms cancel (terms of 6.5e-3 to a value of 2.3e-5)
// moves its state column by 3.4e-6 to 6.4e-6 (the hybrid pack) where TF32 operands of those
// terms round the other way. A bf16 value of the closing update written the other way moves a
// column by 4e-5 to 6e-4; one GDN head's write strength scaled by 1.01 moves the states by
// 8.2e-3 to 8.9e-3 (the F8 and NVFP4-planes hybrid packs).
constexpr double kStateBound = 1e-5;

struct GenerateRun {
  RunResult result;
  std::vector<int32_t> ids;
};

GenerateRun run_generate(const std::string& pack, const std::vector<int32_t>& prompt, int new_tokens,
             const std::vector<std::string>& extra, const std::string& dir) {
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const std::string dump = dir + "/logits.bin";
  std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                std::to_string(new_tokens), "--diag-logits", dump};
  args.insert(args.end(), extra.begin(), extra.end());
  GenerateRun run;
  run.result = run_program(args, dir);
  std::istringstream out(run.result.out);
  std::string line;
  while (std::getline(out, line))
    if (line.rfind("T ", 0) == 0) run.ids.push_back(std::stoi(line.substr(2)));
  return run;
}

std::vector<std::vector<float>> read_rows(const std::string& path, size_t width) {
  const std::string bytes = slurp(path);
  std::vector<std::vector<float>> rows(bytes.size() / (4 * width), std::vector<float>(width));
  for (size_t r = 0; r < rows.size(); ++r) std::memcpy(rows[r].data(), bytes.data() + r * width * 4, width * 4);
  return rows;
}

int32_t argmax(const std::vector<double>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The gap between the best and the second best logit.
double top_gap(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<double>());
  return s[0] - s[1];
}

Qwen35Shape tiny() {
  return Qwen35Shape{};
}

// A GDN layer, then an attention layer, at width 2048.
Qwen35Shape hybrid() {
  Qwen35Shape s;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  s.heads = 2;
  return s;
}

// The tiny pack (or another shape) with F8_E4M3 or NVFP4-planes matrices.
Qwen35Shape typed_shape(Qwen35Shape s, uint32_t matrix_type, bool head_row_scales = false) {
  s.matrix_type = matrix_type;
  s.head_row_scales = head_row_scales;
  return s;
}

// NVFP4-planes matrices with a Q8_0 value projection (the Q/K/V triple runs as two products and
// re-prepares its input) and an F8_E4M3 gate beside the NVFP4-planes up (no fused SwiGLU pair).
Qwen35Shape mixed() {
  Qwen35Shape s = typed_shape(tiny(), 45);
  s.retyped = {{"blk.0.attn_v.weight", 8}, {"blk.0.ffn_gate.weight", 44}};
  return s;
}

// The engine's prompt read as one prompt call from position 0, run in process layer by layer on
// the emulated card the engine binary takes, with the rows every layer leaves read back after
// it: per prompt row and layer, in the order of Qwen35Oracle::layer_rows, a GDN layer's
// output-product input (float rows of Q8_0 packs; none where the row goes straight into E4M3 or
// E2M1 blocks) and the bf16 residual row, an attention layer's fp16 K and V cells and the
// residual row (none after the last layer, whose cells are all the chunk writes). Then the
// recurrent state of every GDN layer once the call has closed its last chunk, in the order of
// Qwen35Oracle::gdn_state, with the prompt's cells (EnginePrompt), and, as the session's decode
// window gives them, the logits of `last` at the position after the prompt and, where the last
// GDN layer's output product takes the window GEMM's rows, of every token of `next` after it,
// one window each.
using LayerParts = std::vector<std::vector<float>>;
struct StagedPrompt {
  std::vector<std::vector<LayerParts>> rows;  // [row][layer][part]
  EnginePrompt prompt;
  // F8_E4M3 and NVFP4-planes packs: per row the bf16 rows of its layers that
  // Qwen35Oracle::engine_rows takes, [row][layer][row kind].
  std::vector<std::vector<LayerParts>> engine;
  // The windows from `last` on: their logits, and for Qwen35Oracle::engine_rows the bf16 input
  // row of the last GDN layer's output product (the window's rows keep that layer's only).
  std::vector<std::vector<float>> window_logits;
  std::vector<std::vector<LayerParts>> window_rows;  // [window][layer][row kind]
};

void engine_prompt_stages(const std::string& pack, const Qwen35Shape& shape, const std::vector<int32_t>& ids,
                          int32_t last, const std::vector<int32_t>& next, StagedPrompt& out) {
  hostcuda::configure_cards("sm120:8g");
  trevik::platform::reset_device_caches();
  struct Cards {
    ~Cards() {
      hostcuda::configure_cards("");
      trevik::platform::reset_device_caches();
    }
  } cards;
  model::LoadRequest request;
  request.files = {pack};
  request.max_context = 256;
  request.kv_pool = 0;  // the whole context in the arena: a layer's cells one after another
  model::LoadedSessions loaded;
  testing::internal::CaptureStderr();
  const model::Result started = models::qwen35::Adapter(0).start_model(request, loaded);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(started.code, 0) << started.message;
  {
    dense::Session& s = static_cast<dense::Session&>(*loaded.sessions.at(0));
    dense::Model& m = *s.model_;
    dense::SessionCard& card = s.card;
    core::DeviceScope scope(m.device);
    const int32_t n = static_cast<int32_t>(ids.size());
    ASSERT_LE(n, m.prompt_chunk);
    ASSERT_EQ(s.back_positions(n + 1).code, 0);
    ASSERT_EQ(s.commit(0, false).code, 0);
    std::string error;
    ASSERT_TRUE(m.prepare_prompt(error)) << error;
    std::vector<int32_t> positions(static_cast<size_t>(3 * n));
    for (int32_t j = 0; j < 3 * n; ++j)
      positions[static_cast<size_t>(j)] = static_cast<int32_t>(card.pos_shift + j / 3);
    ASSERT_TRUE(m.chunk_inputs(card, ids.data(), nullptr, n, positions.data(), error)) << error;
    const size_t E = static_cast<size_t>(shape.embd),
                 cell = static_cast<size_t>(shape.kv_heads * shape.head_dim);
    const size_t gdn_width = static_cast<size_t>(shape.dt_rank) * static_cast<size_t>(shape.d_state);
    out.rows.assign(ids.size(), std::vector<LayerParts>(static_cast<size_t>(shape.layers)));
    out.engine.assign(ids.size(), std::vector<LayerParts>(static_cast<size_t>(shape.layers)));
    const bool low = shape.matrix_type == 44 || shape.matrix_type == 45;
    const auto read = [](const void* p, size_t count, auto unit) {
      std::vector<decltype(unit)> v(count);
      EXPECT_EQ(cudaMemcpy(v.data(), p, count * sizeof unit, cudaMemcpyDeviceToHost), cudaSuccess);
      return v;
    };
    // The engine's bf16 rows of layer `l` (width values a prompt row each) for
    // Qwen35Oracle::engine_rows.
    const auto take_rows = [&](int32_t l, const std::vector<std::pair<const void*, size_t>>& sources) {
      ASSERT_EQ(cudaStreamSynchronize(card.stream), cudaSuccess);
      for (const auto& [where, width] : sources) {
        const auto held = read(where, static_cast<size_t>(n) * width, uint16_t{});
        for (size_t r = 0; r < ids.size(); ++r) {
          std::vector<float> values(width);
          for (size_t i = 0; i < width; ++i)
            values[i] = testing_support::bf16_value(held[r * width + i]);
          out.engine[r][static_cast<size_t>(l)].push_back(std::move(values));
        }
      }
    };
    for (int32_t l = 0; l < shape.layers; ++l) {
      const bool attention = m.layer_kinds[static_cast<size_t>(l)] == 1;
      if (!attention && low) {
        // The layer as chunk_layers runs it, its GDN pass's bf16 rows read before the
        // feed-forward part writes over them.
        ASSERT_LT(l + 1, shape.layers) << "a GDN layer last";
        const dense::Layer& y = m.weights.layers[static_cast<size_t>(l)];
        m.gdn_chunk(card, y, m.gdn_index[static_cast<size_t>(l)], n, card.stream);
        const size_t channels = gdn_width + 2 * static_cast<size_t>(shape.groups * shape.d_state);
        std::vector<std::pair<const void*, size_t>> sources = {
            {m.pr.gdn_qkv, channels}, {m.pr.gdn_gate, gdn_width}, {m.pr.gdn_b, gdn_width}};
        if (shape.matrix_type == 45) sources.push_back({m.pr.gdn_c, gdn_width});
        take_rows(l, sources);
        m.ffn_chunk(y, n, card.stream);
        m.chunk_tap(card, l, n);
      } else {
        m.chunk_layers(card, n, 0, l, l + 1);
      }
      if (attention && low) {
        // The attention projections' bf16 rows stay where the layer left them.
        const size_t q_width = static_cast<size_t>(2 * shape.heads * shape.head_dim);
        std::vector<std::pair<const void*, size_t>> sources = {
            {m.pr.qg, q_width}, {m.pr.k, cell}, {m.pr.v, cell}};
        if (shape.matrix_type == 45) sources.push_back({m.pr.attn_gated, q_width / 2});
        take_rows(l, sources);
      }
      ASSERT_EQ(cudaStreamSynchronize(card.stream), cudaSuccess);
      const bool last_layer = l + 1 == shape.layers;
      const auto resid = read(m.pr.resid, static_cast<size_t>(n) * E, uint16_t{});
      std::vector<uint16_t> k, v;
      std::vector<float> gdn;
      if (attention) {
        const int32_t slot = m.kv_index[static_cast<size_t>(l)];
        k = read(card.k_layers[static_cast<size_t>(slot)], static_cast<size_t>(n) * cell, uint16_t{});
        v = read(card.v_layers[static_cast<size_t>(slot)], static_cast<size_t>(n) * cell, uint16_t{});
      } else if (shape.matrix_type == 8) {
        gdn = read(m.pr.gdn_c, static_cast<size_t>(n) * gdn_width, float{});
      }
      for (size_t r = 0; r < ids.size(); ++r) {
        LayerParts& parts = out.rows[r][static_cast<size_t>(l)];
        const auto halves = [&](const std::vector<uint16_t>& h) {
          std::vector<float> row(cell);
          for (size_t i = 0; i < cell; ++i) row[i] = kernels::cpu::half_to_float(h[r * cell + i]);
          return row;
        };
        if (attention) {
          parts = {halves(k), halves(v)};
        } else {
          parts = {gdn.empty()
                       ? std::vector<float>{}
                       : std::vector<float>(gdn.begin() + r * gdn_width, gdn.begin() + (r + 1) * gdn_width)};
        }
        std::vector<float> row;
        if (!last_layer)
          for (size_t i = 0; i < E; ++i)
            row.push_back(testing_support::bf16_value(resid[r * E + i]));
        parts.push_back(row);
      }
    }
    ASSERT_TRUE(m.chunk_finish(card, n, 0, error, positions.data())) << error;
    ASSERT_EQ(cudaStreamSynchronize(card.stream), cudaSuccess);
    read_engine_prompt(m, card, shape, ids.size(), false, out.prompt);
    if (::testing::Test::HasFatalFailure()) return;
    int32_t last_gdn = -1;
    for (int32_t l = 0; l < shape.layers; ++l)
      if (m.layer_kinds[static_cast<size_t>(l)] != 1) last_gdn = l;
    // The windows after the first only where they have a row to hand over.
    std::vector<int32_t> tokens = {last};
    if (last_gdn >= 0 &&
        dense::window_gemm_type(m.decode_weights.layers[static_cast<size_t>(last_gdn)].ssm_out.type))
      tokens.insert(tokens.end(), next.begin(), next.end());
    for (size_t k = 0; k < tokens.size(); ++k) {
      model::DecodeRequest r;
      r.tokens = &tokens[k];
      r.count = 1;
      r.position = n + static_cast<int64_t>(k);
      out.window_logits.emplace_back(static_cast<size_t>(shape.vocab), 0.0f);
      r.logits = out.window_logits.back().data();
      const model::Result w = s.decode_window(r);
      ASSERT_EQ(w.code, 0) << w.message;
      ASSERT_EQ(cudaStreamSynchronize(card.stream), cudaSuccess);
      out.window_rows.emplace_back(static_cast<size_t>(shape.layers));
      if (last_gdn < 0) continue;
      // The recurrence writes the output product's bf16 rows from these floats.
      const auto y = read(m.dec.gdn_out, gdn_width, float{});
      std::vector<float> packed(gdn_width);
      for (size_t i = 0; i < gdn_width; ++i) packed[i] = static_cast<float>(bf16_round(y[i]));
      out.window_rows.back()[static_cast<size_t>(last_gdn)] = {{}, {}, {}, packed};
    }
  }
  loaded = model::LoadedSessions{};
}

// A prompt row's stages side by side: the engine's parts and the forward pass's, each part over
// the largest |value| of the engine's, concatenated in order (parts the engine gives only).
std::vector<float> staged_row(const std::vector<LayerParts>& engine, std::vector<double>* scales) {
  std::vector<float> row;
  scales->clear();
  for (const LayerParts& parts : engine)
    for (const std::vector<float>& part : parts) {
      double scale = 0;
      for (float v : part) scale = std::max(scale, std::fabs(static_cast<double>(v)));
      scales->push_back(scale);
      if (scale > 0)
        for (float v : part) row.push_back(static_cast<float>(v / scale));
    }
  return row;
}

// The forward pass's GDN states beside the engine's (StagedPrompt::prompt), each over the
// engine's largest |value|.
std::vector<double> oracle_states(const Qwen35Oracle& o, int32_t layers, const std::vector<double>& scales) {
  std::vector<double> row;
  size_t k = 0;
  for (int32_t l = 0; l < layers; ++l) {
    const std::vector<double>& state = o.gdn_state(l);
    if (state.empty()) continue;
    const double scale = scales.at(k++);
    if (scale == 0) continue;
    for (double v : state) row.push_back(v / scale);
  }
  return row;
}

std::vector<double> oracle_staged_row(const Qwen35Oracle& o, const std::vector<double>& scales) {
  std::vector<double> row;
  size_t k = 0;
  for (const auto& parts : o.layer_rows())
    for (const std::vector<double>& part : parts) {
      const double scale = scales.at(k++);
      if (scale == 0) continue;
      for (double v : part) row.push_back(v / scale);
    }
  return row;
}

// The draws of a served GEN request of the same prompt (`trevik --serve`, the prompt read in a
// chunk and every draw a one-row window, as `trevik generate` reads them): each draw's printed
// log-probabilities of its pick and the runner-up against the forward pass's log-softmax of the
// row the generation check followed (the engine's side of its near ties taken). A
// log-probability is its logit less the log of the sum of exponentials, which moves by no more
// than the row's largest logit does: twice the row's bound, and half a unit of the six printed
// decimals. Where the row's top two lie more than ten times the bound apart, that lead too.
// Served on the tiny and the moe packs: the moe pack's 4 draws lie within 3.4e-7 of the largest
// logit; each row's first routed pick's output scaled by 1.01 (planted in the reference) puts its
// draws past the bound, as it does its chunked prompt's stages (6.6e-3 of their largest) and its
// rows (4.3e-3).
void served_draws(const std::string& pack, const std::vector<int32_t>& prompt,
                  const std::vector<int32_t>& ids, const std::vector<std::vector<double>>& rows, double bound,
                  const std::string& dir) {
  constexpr double kPrinted = 5e-7;
  // An end id the request never draws, so that it runs to its length.
  int32_t end = 0;
  while (std::find(ids.begin(), ids.end(), end) != ids.end()) ++end;
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--eos-ids", std::to_string(end),
                            "--max-running", "1", "--max-context", "256"},
                           dir + "/serve.err"));
  engine.read_through("READY", 180000);
  std::string done;
  std::vector<std::string> printed;
  const std::vector<int32_t> served = engine.gen(
      "GEN " + std::to_string(ids.size()) + " logprobs=2 " + tokens + "\n", done, 180000, &printed);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  EXPECT_EQ(served, ids) << done;
  ASSERT_EQ(printed.size(), ids.size()) << done;
  ASSERT_EQ(rows.size(), ids.size());
  double worst = 0;
  for (size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE("served draw " + std::to_string(i));
    const double scale = largest_magnitude(rows[i]);
    const double lead = top_two_gap(rows[i]) > 10 * bound * scale ? 10 * bound * scale : 0;
    worst = std::max(
        worst,
        expect_served_logprobs(printed[i], rows[i], ids[i], 2 * bound * scale + kPrinted, lead) / scale);
  }
  std::printf("%zu served draws' log-probabilities within %.2g of the largest logit\n", printed.size(),
              worst);
}

struct GenerateCase {
  const char* name;
  Qwen35Shape shape;
  bool serial;         // the prompt read one token a time through decode windows
  int prompt = 20;     // prompt tokens
  int new_tokens = 16;
  std::vector<std::string> flags = {};
  double bound = kLogitBound;  // share of the largest logit
  bool open_rows = false;      // some rows held to kOpenRowBound instead
  bool staged = false;         // the chunked prompt followed layer by layer (engine_prompt_stages)
  bool served = false;         // the same draws served (served_draws)
};

void PrintTo(const GenerateCase& c, std::ostream* out) {
  *out << c.name;
}

class Qwen35Generate : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(Qwen35Generate, IdsAndLogitsFollowTheForwardPass) {
  const GenerateCase& c = GetParam();
  PackFolder folder;
  const RandomPack written = random_pack(folder, c.shape, c.prompt);
  const pg::PackSpec& spec = written.spec;
  const std::string& pack = written.path;
  const std::vector<int32_t>& prompt = written.prompt;
  const int kNew = c.new_tokens;
  std::vector<std::string> flags = c.flags;
  if (c.serial) flags.push_back("--diag-serial-prompt");
  GenerateRun run = run_generate(pack, prompt, kNew, flags, folder.path(""));
  ASSERT_EQ(run.result.code, 0) << run.result.err;
  ASSERT_EQ(run.ids.size(), static_cast<size_t>(kNew)) << run.result.out;
  const auto rows = read_rows(folder.path("logits.bin"), static_cast<size_t>(c.shape.vocab));
  // Serial reads dump a row per prompt token; chunked reads one for the last prompt token.
  const size_t prompt_rows = c.serial ? prompt.size() : 1;
  ASSERT_EQ(rows.size(), prompt_rows + kNew - 1);

  Qwen35Oracle oracle(c.shape, spec);
  int compared = 0, ties = 0, close = 0, decisive = 0, open_count = 0;
  Qwen35Oracle before_previous = oracle;  // the forward pass before the previous compared row
  std::function<std::vector<double>(Qwen35Oracle&)> previous_run;
  double worst_seen = 0;
  // The reference's row of `run` (ties taken to the engine's side) within the case's bound of
  // its largest logit.
  auto check = [&](const std::function<std::vector<double>(Qwen35Oracle&)>& run, const std::vector<float>& got,
                   const std::string& where) {
    double scale = 0;
    for (float v : got) scale = std::max(scale, std::fabs(static_cast<double>(v)));
    const Qwen35Oracle start = oracle;
    // The ties are searched by squared differences first: a GDN recurrence may write several bf16
    // inputs of its output projection the other way at once, and only together do they take the
    // row back (the moe pack's first new token: six such values, whose residual rows then part
    // in a few bf16 steps and every later stage with them; by the largest difference alone the
    // search stopped at 3e-3 of the largest logit).
    std::vector<double> want =
        follow_engine<Qwen35Oracle>(oracle, run, got.data(), c.bound * scale, &ties, true);
    const auto distance = [&](const std::vector<double>& l) {
      double d = 0;
      for (size_t i = 0; i < l.size(); ++i) d = std::max(d, std::fabs(l[i] - got[i]));
      return d;
    };
    // A near tie of the previous row's cells shows first in this row: where this row's own ties
    // leave it off, both rows are replayed with the previous row's ties among those taken.
    if (distance(want) > c.bound * scale && previous_run) {
      Qwen35Oracle two = before_previous;
      const auto previous = previous_run;
      const std::function<std::vector<double>(Qwen35Oracle&)> both = [&](Qwen35Oracle& o) {
        previous(o);
        return run(o);
      };
      int taken = 0;
      std::vector<double> again = follow_engine<Qwen35Oracle>(two, both, got.data(), c.bound * scale, &taken);
      if (distance(again) < distance(want)) {
        oracle = std::move(two);
        want = std::move(again);
        ties += taken;
      }
    }
    before_previous = start;
    previous_run = run;
    double largest = 0, worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(want[i] - got[i]));
    }
    const bool open = c.open_rows && worst > c.bound * largest;
    EXPECT_LE(worst, (open ? kOpenRowBound : c.bound) * largest) << where;
    open_count += open ? 1 : 0;
    worst_seen = std::max(worst_seen, worst / largest);
    ++compared;
    return want;
  };
  // A staged prompt's windows (row 0 the prompt's last token) hand the forward pass their rows.
  StagedPrompt staged;
  auto step_run = [&staged](int32_t token, size_t window = 0) {
    return [token, window, &staged](Qwen35Oracle& o) {
      if (window < staged.window_rows.size()) o.engine_rows(staged.window_rows[window]);
      return o.step(token);
    };
  };
  std::vector<double> logits;
  size_t row = 0;
  if (c.serial) {
    for (size_t i = 0; i < prompt.size(); ++i, ++row)
      logits = check(step_run(prompt[i]), rows[row], "prompt token " + std::to_string(i));
  } else if (c.staged) {
    // The forward pass reads the prompt's rows as the prompt call, each row's near ties taken to
    // the engine's side where its layers' rows differ; then the last token as a window.
    const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);
    engine_prompt_stages(pack, c.shape, head, prompt.back(), {run.ids.begin(), run.ids.end() - 1}, staged);
    if (HasFatalFailure()) return;
    // The in-process run is the engine binary's: the same bits of every window's logits.
    ASSERT_LE(staged.window_logits.size(), rows.size());
    for (size_t k = 0; k < staged.window_logits.size(); ++k)
      ASSERT_EQ(staged.window_logits[k], rows[k])
          << "the staged prompt's window " << k << " is not the engine's";
    // The prompt's cells and the GDN states it leaves: the forward pass takes the engine's side
    // of their near ties (one chunk a GDN layer, whose close leaves the states).
    ASSERT_LE(head.size(), 16u);
    staged.prompt.cells_to(oracle);
    staged.prompt.states_to(oracle);
    oracle.set_phase(Phase::chunk);
    int stage_ties = 0;
    double stage_worst = 0;
    for (size_t i = 0; i < head.size(); ++i) {
      std::vector<double> scales;
      const std::vector<float> got = staged_row(staged.rows[i], &scales);
      const int32_t t = head[i];
      const auto& engine = staged.engine[i];
      const std::function<std::vector<double>(Qwen35Oracle&)> run = [t, &scales, &engine](Qwen35Oracle& o) {
        o.engine_rows(engine);
        o.step(t);
        return oracle_staged_row(o, scales);
      };
      const std::vector<double> want =
          follow_engine<Qwen35Oracle>(oracle, run, got.data(), kStageBound, &stage_ties, true);
      double worst = 0;
      for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::fabs(want[k] - got[k]));
      stage_worst = std::max(stage_worst, worst);
    }
    std::printf(
        "%s: %zu prompt rows followed layer by layer (worst stage %.2g of its largest value), %d near "
        "ties taken, %lld values of the engine's bf16 rows and cells\n",
        c.name, head.size(), stage_worst, stage_ties, static_cast<long long>(oracle.engine_sides()));
    EXPECT_LE(stage_worst, kStageBound) << "the prompt rows layer by layer";
    // The GDN states the call leaves as it closes its last chunks: a bf16 value of the closing
    // update written the other way moves a column of its head's state.
    std::vector<double> state_scales;
    LayerParts engine_states;
    for (const auto& layer_state : staged.prompt.states) engine_states.push_back(layer_state.second);
    const std::vector<float> states = staged_row({engine_states}, &state_scales);
    const int32_t layers = c.shape.layers;
    const std::function<std::vector<double>(Qwen35Oracle&)> close = [layers, &state_scales](Qwen35Oracle& o) {
      o.end_prompt_call();
      return oracle_states(o, layers, state_scales);
    };
    int state_ties = 0;
    const std::vector<double> closed =
        follow_engine<Qwen35Oracle>(oracle, close, states.data(), kStateBound, &state_ties, true);
    double state_worst = 0;
    for (size_t k = 0; k < closed.size(); ++k)
      state_worst = std::max(state_worst, std::fabs(closed[k] - states[k]));
    std::printf(
        "%s: the GDN states the prompt call leaves within %.2g of their largest value, %d near ties "
        "taken, %lld values the engine's in all\n",
        c.name, state_worst, state_ties, static_cast<long long>(oracle.engine_sides()));
    EXPECT_LE(state_worst, kStateBound) << "the GDN states the prompt call leaves";
    stage_ties += state_ties;
    ties += stage_ties;
    oracle.set_phase(Phase::window);
    logits = check(step_run(prompt.back(), row), rows[row], "the prompt's last token");
    ++row;
  } else {
    // A chunked read takes every prompt token but the last through the prompt products.
    auto prompt_run = [&prompt](Qwen35Oracle& o) {
      std::vector<double> l;
      for (size_t i = 0; i < prompt.size(); ++i) {
        o.set_phase(i + 1 < prompt.size() ? Phase::chunk : Phase::window);
        l = o.step(prompt[i]);
      }
      return l;
    };
    logits = check(prompt_run, rows[row++], "the prompt's last token");
  }
  std::vector<std::vector<double>> draws;  // the followed row of every draw
  for (int k = 0; k < kNew; ++k) {
    draws.push_back(logits);
    double largest = 0;
    for (double v : logits) largest = std::max(largest, std::fabs(v));
    // Where the reference's winner leads by more than ten times the bound, the engine must pick
    // it; elsewhere its pick is one within twice the bound of the top, and the reference follows
    // the engine's pick.
    const int32_t id = run.ids[static_cast<size_t>(k)];
    if (top_gap(logits) > 10 * c.bound * largest) {
      EXPECT_EQ(id, argmax(logits)) << "new token " << k;
      ++decisive;
    } else {
      ++close;
      EXPECT_GE(logits[static_cast<size_t>(id)], logits[static_cast<size_t>(argmax(logits))] - 2 * c.bound * largest)
          << "new token " << k;
    }
    if (k + 1 == kNew) break;
    logits = check(step_run(id, row), rows[row], "new token " + std::to_string(k + 1));
    ++row;
  }
  std::printf("%s: %d rows within %.2g of the largest logit (worst %.2g; %d open rows), %d near ties taken to the "
              "engine's side, %d close picks taken from the engine\n",
              c.name, compared, c.bound, worst_seen, open_count, ties, close);
  EXPECT_LE(open_count, kOpenRowShare * compared) << open_count << " of " << compared << " rows past " << c.bound;
  EXPECT_GE(decisive, 1) << "the pack gives no clear choice to check";
  if (c.served) served_draws(pack, prompt, run.ids, draws, c.bound, folder.path(""));
}

INSTANTIATE_TEST_SUITE_P(
    Packs, Qwen35Generate,
    ::testing::Values(
        GenerateCase{"tiny", tiny(), false, 20, 16, {}, kLogitBound, false, false, true},
        GenerateCase{"tiny_serial", tiny(), true, 20, 16, {}, kLogitBound},
        GenerateCase{
            "tiny_own_cells", tiny(), false, 20, 16, {"--kv-pool", "off", "--max-running", "2"}, kLogitBound},
        GenerateCase{"hybrid", hybrid(), false, 12, 6, {}, kLogitBound, false, true},
        GenerateCase{"hybrid_serial", hybrid(), true, 3, 3, {}, kLogitBound},
        GenerateCase{"moe", moe_shape(), false, 10, 4, {}, kLogitBound, false, true, true},
        GenerateCase{"moe_serial", moe_shape(), true, 3, 4, {}, kLogitBound},
        GenerateCase{"f8", typed_shape(tiny(), 44), false, 20, 16, {}, kLogitBound, true},
        GenerateCase{"f8_serial", typed_shape(tiny(), 44), true, 20, 16, {}, kLogitBound, true},
        GenerateCase{"f8_row_scaled_head", typed_shape(tiny(), 44, true), false, 12, 8, {}, kLogitBound},
        GenerateCase{"mixed", mixed(), false, 20, 16, {}, kLogitBound},
        GenerateCase{"mixed_serial", mixed(), true, 20, 16, {}, kLogitBound},
        GenerateCase{"nvfp4", typed_shape(tiny(), 45), false, 20, 16, {}, kLogitBound},
        GenerateCase{"nvfp4_serial", typed_shape(tiny(), 45), true, 20, 16, {}, kLogitBound},
        GenerateCase{"f8_hybrid", typed_shape(hybrid(), 44), false, 8, 4, {}, kLogitBound, false, true},
        GenerateCase{"nvfp4_hybrid", typed_shape(hybrid(), 45), false, 8, 4, {}, kLogitBound, false, true},
        GenerateCase{"nvfp4_hybrid_serial", typed_shape(hybrid(), 45), true, 3, 3, {}, kLogitBound}),
    [](const ::testing::TestParamInfo<GenerateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The check's own loop is the same for every family; the routed-expert pack's batch windows are
// held to its solo windows in DenseWindows.RoutedExpertWindowsFollowTheForwardPassAndBatchBitForBit,
// over the member shapes this check would give it (rows 1 to 3, both orders, repeated shapes).
class Qwen35BatchCheck : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(Qwen35BatchCheck, BatchWindowsOfTwoSessionsGiveTheBitsOfSingleWindows) {
  PackFolder folder;
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  const std::string pack = folder.write(spec);
  std::string tokens;
  for (int i = 0; i < 30; ++i) tokens += (tokens.empty() ? "" : ",") + std::to_string((37 * i + 11) % shape.vocab);
  const RunResult r = run_program({TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                   "4", "--diag-batch-check", "--max-running", "2"},
                                  folder.path(""));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(": PASSED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35BatchCheck,
                         ::testing::Values(GenerateCase{"tiny", tiny(), false},
                                           GenerateCase{"f8", typed_shape(tiny(), 44), false},
                                           GenerateCase{"nvfp4", typed_shape(tiny(), 45), false}),
                         [](const ::testing::TestParamInfo<GenerateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace trevik::test
