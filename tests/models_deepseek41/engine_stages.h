// The engine's decode windows stage by stage, for the reference checks that follow the engine's
// own rows: a pack loaded on one emulated card, and every stage's rows of a run of one-row
// windows read back after it under the names of ForwardRef::Stages.
#pragma once

#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/session_args.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_scope.h"
#include "program/serve/request.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
inline namespace engine_stages_run {

namespace sref = testing_support::deepseek41;

// Where a staged run's experts are, frozen (no promotions) and with one pool worker: `vram` of
// a layer's experts in VRAM and `ram` in RAM, the rest read from the file, the picks outside
// VRAM run on the CPU. By default every expert in VRAM (nothing runs on the CPU).
struct Placement {
  int32_t vram = 1 << 16;
  int32_t ram = 0;
};

// A pack loaded on one emulated card with its experts placed so, and its one session.
struct StagedEngine {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  std::unique_ptr<DsModel> model = std::make_unique<DsModel>();
  model::SessionList sessions;

  void open(const std::string& path, const std::string& kv, Placement place = {}) {
    core::LoadPlan plan;
    model::LoadRequest r;
    r.files = {path};
    r.max_context = 8192;
    r.kv = kv;
    r.diag_tier_frozen = true;
    r.diag_tier_vram = place.vram;
    r.diag_tier_ram = place.ram;
    r.pool_workers = 1;
    testing::internal::CaptureStderr();
    model::Result res = model->plan(r, plan, sessions);
    if (res.code == 0) {
      std::string error;
      pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
      if (!pack::load_weights(*loader, plan, error)) res = {model::Result::kFailed, error};
    }
    if (res.code == 0) res = model->finish_load(r, sessions);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(res.code, 0) << res.message << "\n" << log;
    ASSERT_EQ(sessions.size(), 1u);
  }
  Session& session() { return *static_cast<Session*>(sessions[0].get()); }
};

template <typename T>
inline sref::Vec device_values(const T* p, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return sref::Vec(v.begin(), v.end());
}

// A cache cell of the 8-bit form read back: its bytes (`bytes`) and the cell itself.
template <typename Cell>
inline Cell device_cell(const Cell* p, sref::Vec& bytes) {
  bytes = device_values(reinterpret_cast<const uint8_t*>(p), sizeof(Cell));
  Cell cell;
  for (size_t i = 0; i < sizeof(Cell); ++i) reinterpret_cast<uint8_t*>(&cell)[i] = static_cast<uint8_t>(bytes[i]);
  return cell;
}

// The decoded values of an f16 row of the 16-bit form.
inline sref::Vec device_f16_row(const uint16_t* p, size_t n) {
  sref::Vec row = device_values(p, n);
  for (double& v : row) v = f16_decode(static_cast<uint16_t>(v));
  return row;
}

// The values of q8_1 rows (36-byte blocks: f16 d, f16 sum, 32 int8).
inline sref::Vec q8_1_values(const void* p, size_t n) {
  std::vector<uint8_t> b(n / 32 * 36);
  EXPECT_EQ(cudaMemcpy(b.data(), p, b.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  sref::Vec v(n);
  for (size_t k = 0; k < n / 32; ++k) {
    const double d = f16_decode(static_cast<uint16_t>(b[36 * k] | (b[36 * k + 1] << 8)));
    for (size_t i = 0; i < 32; ++i) v[32 * k + i] = d * static_cast<int8_t>(b[36 * k + 4 + i]);
  }
  return v;
}

// The engine's decode windows of one row over `tokens` from position `from` on (the caches
// holding the rows of the positions before it) on the session's card, as the session's step runs
// them, with every stage's rows read back after it: the names of ForwardRef::Stages.
// With lossy routing the picks are those its tail skip leaves. In the 8-bit form a window row
// also gives its cell's bytes ("kv_cell") and a finished compressed row ("cmp_row", in both
// forms) its bytes ("cmp_cell").
// With `read`, the stages of a prompt read that ran each layer's attention and shared expert as
// the windows do but its routed experts otherwise: `read(layer, position)` gives the read's own
// rows of that layer "ffn_out" and "x" (its four streams after it), which stand in the stages in
// place of the window's routed experts, and each later layer starts from the read's streams.
using ReadRows = std::function<std::pair<sref::Vec, sref::Vec>(int32_t layer, int64_t position)>;
inline void engine_stages(DsModel& m, Session& s, const std::vector<int32_t>& tokens, sref::ForwardRef::Stages& out,
                          size_t from = 0, const ReadRows& read = nullptr) {
  core::DeviceScope scope(s.ops().device());
  KernelOps& ops = s.ops();
  WindowRows& w = s.rows();
  const CardScratch& cs = *ops.scratch();
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  std::string error;
  std::vector<float> emb;
  const size_t n = 5120;  // the model width
  for (size_t p = from; p < tokens.size(); ++p) {
    const int64_t pos = static_cast<int64_t>(p);
    if (p == 0) ops.clear_compress_state();
    ASSERT_TRUE(ops.stage_window(pos, 1, st, error)) << error;
    ASSERT_NE(ops.tier(error), nullptr) << error;
    ASSERT_TRUE(read_embedding_row(m, tokens[p], emb, error)) << error;
    std::vector<float> x4(4 * n);
    for (size_t k = 0; k < 4; ++k) std::copy_n(emb.data(), n, x4.data() + k * n);
    ASSERT_EQ(cudaMemcpy(w.x, x4.data(), x4.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    // The Engram reads of the row, as the session's window makes them.
    ASSERT_TRUE(s.set_history(tokens.data(), pos + 1).code == 0);
    s.start_engram_reads(&tokens[p], 1, pos, 0, 1, true);
    s.start_engram_reads(&tokens[p], 1, pos, 0, 1, false);
    for (int32_t l = 0; l < m.pack.layers; ++l) {
      const std::string at = "layer " + std::to_string(l) + " ";
      const int32_t slot = s.engram_slot(l);
      if (slot >= 0) {
        ASSERT_TRUE(s.engram_layer(slot, l, 1, w.x, st, error)) << error;
        ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
        out.emplace_back(at + "engram_kv", device_values(s.engram_projection(slot), 5 * n));
        out.emplace_back(at + "engram_out", device_values(w.x, 4 * n));
      }
      ASSERT_TRUE(attention_half(m, ops, w, l, pos, 1, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      out.emplace_back(at + "in", device_values(w.in, n));
      out.emplace_back(at + "in_norm", device_values(w.in_norm, n));
      out.emplace_back(at + "attn_coef", device_values(w.attn_coef, 24));
      const bool fp8 = !ops.fp16_cache();
      if (fp8) {
        sref::Vec bytes;
        const RowFp8 cell = device_cell(static_cast<const RowFp8*>(ops.ring(l)) + p % kRingRows, bytes);
        out.emplace_back(at + "kv_cell", bytes);
        out.emplace_back(at + "kv_row", sref::decode_fp8_row(cell));
      } else {
        out.emplace_back(at + "kv_row",
                         device_f16_row(static_cast<const uint16_t*>(ops.ring(l)) + (p % kRingRows) * kLatent, kLatent));
      }
      const int32_t ratio = m.pack.compress_ratios[static_cast<size_t>(l)];
      if (ratio > 0 && (pos + 1) % ratio == 0) {
        const size_t r = static_cast<size_t>(pos / ratio);
        if (fp8) {
          sref::Vec bytes;
          const RowFp4 cell = device_cell(static_cast<const RowFp4*>(ops.compressed_cache(l)) + r, bytes);
          out.emplace_back(at + "cmp_cell", bytes);
          out.emplace_back(at + "cmp_row", sref::decode_fp4_row(cell));
        } else {
          out.emplace_back(at + "cmp_row",
                           device_f16_row(static_cast<const uint16_t*>(ops.compressed_cache(l)) + r * kLatent, kLatent));
        }
      }
      out.emplace_back(at + "lat", q8_1_values(cs.lat_q8, 1280));
      out.emplace_back(at + "q", device_values(cs.q, 64 * 512));
      out.emplace_back(at + "attn", device_values(cs.attn, 64 * 512));
      out.emplace_back(at + "mid", device_values(cs.out_tmp, 8192));
      out.emplace_back(at + "attn_out", device_values(w.attn_out, n));
      out.emplace_back(at + "hc_mid", device_values(w.hc_mid, 4 * n));
      ASSERT_TRUE(ffn_read(m, ops, w, l, 1, st, error, false, ops.lossy_routing())) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      out.emplace_back(at + "ffn_coef", device_values(w.ffn_coef[l & 1], 24));
      out.emplace_back(at + "ffn_in_norm", device_values(w.in_norm, n));
      out.emplace_back(at + "route_ids", device_values(w.route_ids, static_cast<size_t>(w.used)));
      out.emplace_back(at + "route_w", device_values(w.route_w, static_cast<size_t>(w.used)));
      out.emplace_back(at + "shexp_act", device_values(cs.sh_act, static_cast<size_t>(cs.shared_width)));
      out.emplace_back(at + "shexp_out", device_values(w.shexp_out, n));
      if (read) {
        std::pair<sref::Vec, sref::Vec> rows = read(l, pos);
        ASSERT_EQ(rows.second.size(), 4 * n);
        const std::vector<float> x(rows.second.begin(), rows.second.end());
        ASSERT_EQ(cudaMemcpy(w.x, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
        out.emplace_back(at + "ffn_out", std::move(rows.first));
        out.emplace_back(at + "x", std::move(rows.second));
        continue;
      }
      ops.stage_hidden_rows(1, w.in_norm, st);
      ops.stage_expert_ids(1, w.route_ids, st);
      ASSERT_TRUE(ops.experts_token_mapped(l, w.route_w, w.ffn_out, w.shexp_out, st, error)) << error;
      ASSERT_TRUE(layer_tail(m, w, l, 1, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      out.emplace_back(at + "ffn_out", device_values(w.ffn_out, n));
      out.emplace_back(at + "x", device_values(w.x, 4 * n));
    }
    ASSERT_TRUE(head_rows(m, w, 1, st, error)) << error;
    ops.land_all();
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    out.emplace_back("hc_out", device_values(w.in, n));
    out.emplace_back("result_norm", device_values(w.in_norm, n));
    out.emplace_back("logits", device_values(w.logits, static_cast<size_t>(w.vocab)));
    out.emplace_back("argmax", device_values(w.am, 1));
  }
  cudaStreamDestroy(st);
}

// What a prompt read dumped into `dir` (its diagnostic dump) of each position from `from` to
// `to` and each layer: the float sum of its routed and
// shared experts' rows (the read adds them so), the stage "layer L ffn_out", and the layer's
// four streams after it, "layer L x".
inline sref::ForwardRef::Stages dumped_layer_rows(const std::string& dir, int32_t layers, int64_t from, int64_t to) {
  sref::ForwardRef::Stages out;
  const auto load = [&](const std::string& name, int32_t l, int64_t p, size_t n) {
    const std::string file = dir + "/" + name + "." + std::to_string(l) + "." + std::to_string(p) + ".bin";
    std::vector<float> v(n, 0.0f);
    FILE* f = std::fopen(file.c_str(), "rb");
    EXPECT_NE(f, nullptr) << file;
    if (f != nullptr) {
      EXPECT_EQ(std::fread(v.data(), 4, v.size(), f), v.size()) << file;
      std::fclose(f);
    }
    return v;
  };
  for (int64_t p = from; p < to; ++p)
    for (int32_t l = 0; l < layers; ++l) {
      const std::string at = "layer " + std::to_string(l) + " ";
      const std::vector<float> moe = load("ffn_moe_out", l, p, 5120), shared = load("ffn_shexp", l, p, 5120);
      sref::Vec row(moe.size());
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<double>(moe[i] + shared[i]);
      out.emplace_back(at + "ffn_out", std::move(row));
      const std::vector<float> x = load("l_out", l, p, 4 * 5120);
      out.emplace_back(at + "x", sref::Vec(x.begin(), x.end()));
    }
  return out;
}

// The ReadRows of engine_stages from such rows of positions from `from`.
inline std::pair<sref::Vec, sref::Vec> read_rows_of(const sref::ForwardRef::Stages& rows, int32_t layers, int64_t from,
                                                   int32_t layer, int64_t position) {
  const size_t at = 2 * static_cast<size_t>((position - from) * layers + layer);
  EXPECT_LT(at + 1, rows.size());
  if (at + 1 >= rows.size()) return {};
  return {rows[at].second, rows[at + 1].second};
}

// The log-probability line the server prints for `logits` drawn as `id` with two alternatives
// ("id logprob id1:logprob1 id2:logprob2"), made by the session's own log-probability kernel and
// written by the server's own text of it.
inline std::string served_line(Session& s, const sref::Vec& logits, int32_t id) {
  core::DeviceScope scope(s.ops().device());
  const std::vector<float> row(logits.begin(), logits.end());
  EXPECT_EQ(cudaMemcpy(s.rows().logits, row.data(), row.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  std::vector<model::TokenLogprob> out(model::kLogprobPairs);
  const model::Result r = s.row_logprobs(0, 1, &id, 2, out.data());
  EXPECT_EQ(r.code, 0) << r.message;
  return trevik::program::serve::logprob_text(out.data(), 2).substr(1);  // the words after its leading space
}

// The ties the reference's follows took since `before` (a copy of
// ForwardRef::ties_taken_by_kind), by kind: " ( kind n ... )".
inline std::string taken_by_kind_since(const sref::ForwardRef& forward,
                                       const std::map<std::string, int64_t>& before) {
  std::string text = " (";
  for (const auto& [kind, n] : forward.ties_taken_by_kind()) {
    const int64_t was = before.count(kind) ? before.at(kind) : 0;
    if (n > was) text += " " + kind + " " + std::to_string(n - was);
  }
  return text + " )";
}

// The reference's logits of each of `tokens` fed from its current state on the engine's staged
// run, taking the engine's side of the near ties it meets and nothing else
// (ForwardRef::ties_only); the ties met and taken are printed.
inline std::vector<sref::Vec> feed_on_ties(sref::ForwardRef& forward, const sref::ForwardRef::Stages& stages,
                                           const std::vector<int32_t>& tokens) {
  const int64_t taken = forward.ties_taken();
  const std::map<std::string, int64_t> kinds = forward.ties_taken_by_kind();
  forward.follow = &stages;
  forward.ties_only = true;
  std::vector<sref::Vec> logits;
  for (const int32_t t : tokens) logits.push_back(forward.feed(t));
  forward.follow = nullptr;
  forward.ties_only = false;
  std::printf(
      "near ties met %lld, the engine's side taken of %lld%s\n", static_cast<long long>(forward.ties_met()),
      static_cast<long long>(forward.ties_taken() - taken), taken_by_kind_since(forward, kinds).c_str());
  return logits;
}

// The largest difference of `got` (the engine's float row or another run's) from the reference's
// `want` over want's largest magnitude.
template <class Row>
inline double apart_of_largest(const sref::Vec& want, const Row& got) {
  double apart = 0;
  for (size_t v = 0; v < want.size() && v < got.size(); ++v) apart = std::max(apart, std::fabs(want[v] - got[v]));
  const double big = sref::largest_of(want);
  return big > 0 ? apart / big : apart;
}

// The reference's logits of `tokens` fed from position 0 on the engine's staged run of a prompt
// read (`stages`: its first `mmq` positions' routed experts through the MMQ launches), taking the
// engine's side of the near ties it meets and nothing else (ForwardRef::ties_only), the MMQ
// positions' routed experts on the launches' grid (ForwardRef::mmq_experts). Every layer's
// experts' output row of the MMQ positions is held to the staged one within `bound` of its
// largest. The last token's logits; the ties met and taken are printed.
inline sref::Vec feed_on_read(sref::ForwardRef& forward, const sref::ForwardRef::Stages& stages,
                              const std::vector<int32_t>& tokens, size_t mmq, double bound) {
  sref::ForwardRef::Stages traced;
  const std::map<std::string, int64_t> kinds = forward.ties_taken_by_kind();
  forward.trace = &traced;
  forward.follow = &stages;
  forward.ties_only = true;
  sref::Vec logits;
  for (size_t p = 0; p < tokens.size(); ++p) {
    forward.mmq_experts = p < mmq;
    if (p == mmq) forward.trace = nullptr;
    logits = forward.feed(tokens[p]);
  }
  forward.mmq_experts = false;
  forward.follow = nullptr;
  forward.ties_only = false;
  forward.trace = nullptr;
  std::printf("near ties met %lld, the engine's side taken of %lld%s\n",
              static_cast<long long>(forward.ties_met()), static_cast<long long>(forward.ties_taken()),
              taken_by_kind_since(forward, kinds).c_str());
  size_t at = 0, position = 0;
  for (const auto& [name, row] : traced) {
    if (name == "logits") ++position;
    if (name.size() < 8 || name.compare(name.size() - 8, 8, " ffn_out") != 0) continue;
    while (at < stages.size() && stages[at].first != name) ++at;
    EXPECT_LT(at, stages.size()) << name;
    if (at == stages.size()) break;
    const sref::Vec& engine = stages[at++].second;
    double big = 0, off = 0;
    for (size_t i = 0; i < row.size() && i < engine.size(); ++i) {
      big = std::max(big, std::fabs(row[i]));
      off = std::max(off, std::fabs(row[i] - engine[i]));
    }
    EXPECT_LT(off, bound * big) << name << " at position " << position;
  }
  EXPECT_EQ(position, std::min(mmq, tokens.size()));
  return logits;
}

// How a session's layer-0 16-bit window cells lay from the reference's own rows of a state
// that `take_window_cells` gave them to.
struct CellsTaken {
  size_t cells_apart = 0;  // cells not the reference's value
  size_t rows_past_step = 0;  // rows with a cell more than one f16 step off
  std::vector<double> row_apart;  // per row, the largest difference over the row's largest
};

// The first `rows` window cells of layer 0 in the session's cache, decoded, put in place of the
// reference state's own window rows; how far they lay from them.
inline CellsTaken take_window_cells(Session& s, sref::ForwardRef::State& state, size_t rows) {
  CellsTaken out;
  std::vector<uint16_t> ring(rows * kLatent);
  EXPECT_EQ(cudaMemcpy(ring.data(), s.ops().ring(0), ring.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_GE(state.layers[0].window.size(), rows);
  for (size_t p = 0; p < rows && p < state.layers[0].window.size(); ++p) {
    double big = 0, off = 0;
    bool past = false;
    for (size_t i = 0; i < static_cast<size_t>(kLatent); ++i) {
      double& own = state.layers[0].window[p][i];
      const double cell = f16_decode(ring[p * kLatent + i]);
      big = std::max(big, std::fabs(own));
      off = std::max(off, std::fabs(cell - own));
      past = past || std::fabs(cell - own) > std::max(std::ldexp(std::fabs(own), -10), std::ldexp(1.0, -24));
      out.cells_apart += cell != own;
      own = cell;
    }
    out.rows_past_step += past;
    out.row_apart.push_back(big > 0 ? off / big : off);
  }
  std::printf("cache cells apart from the reference's %zu, rows past one f16 step %zu\n", out.cells_apart,
              out.rows_past_step);
  return out;
}

}  // namespace engine_stages_run
}  // namespace trevik::models::deepseek41
