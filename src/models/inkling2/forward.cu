// The inkling2 window forward: the walk over the session's card segments with the hand-offs of
// a layer split, one visit of one layer (the mix of saved states, the projections, the attention
// over the visit's cache, the output projection and the post-attention block, the routing, the
// card's and the CPU's experts, their sum and the second convolution), then the output mix and
// the LM head.
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/moe/moe.h"
#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/attn_inputs.h"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/route.h"
#include "models/inkling2/session.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int32_t kMxfp8 = 46;

template <class T = float>
T* entry(const Scratch& s, int i) {
  return static_cast<T*>(s.entry[i]);
}

void check_cuda(cudaError_t status, const char* what) {
  if (status == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(std::string("inkling2: ") + what + ": " + cudaGetErrorString(status));
}

}  // namespace

namespace {
std::atomic<Session::ForwardStandIn> forward_stand_in_for_tests{nullptr};
std::atomic<Session::PassStandIn> pass_stand_in_for_tests{nullptr};
}  // namespace

void Session::set_forward_for_tests(ForwardStandIn stand_in) { forward_stand_in_for_tests.store(stand_in); }
void Session::set_pass_for_tests(PassStandIn stand_in) { pass_stand_in_for_tests.store(stand_in); }

void Session::forward(int32_t n, int32_t e, int64_t span) {
  if (const ForwardStandIn stand_in = forward_stand_in_for_tests.load(std::memory_order_relaxed)) {
    stand_in(*this, n, e, span);
    return;
  }
  const InklingGeometry& g = *geometry_;
  const uint64_t W = static_cast<uint64_t>(g.width);
  const uint64_t rows_bytes = static_cast<uint64_t>(n) * W * 4;
  // A window hands the drafters the states entering the visits they read and the final normed
  // state of every row (a batch window's members commit theirs when their picks are taken).
  const bool features = drafter_.active() && n <= drafter_.feature_rows();
  for (size_t si = 0; si < visit_plan_.size(); ++si) {
    const CardSegment& seg = visit_plan_[si];
    CardLane& lane = lanes_[seg.card];
    if (si > 0) {
      const CardSegment& prev = visit_plan_[si - 1];
      CardLane& from = lanes_[prev.card];
      cudaSetDevice(from.device);
      lane_join(from);
      for (size_t j = 0; j < seg.needs.size(); ++j) {
        float* pinned = shared_->handoff_rows + j * W * static_cast<uint64_t>(shared_->rows);
        check_cuda(cudaMemcpyAsync(pinned, from.scratch->entry[seg.needs[j]], rows_bytes, cudaMemcpyDeviceToHost,
                                   from.stream),
                   "the hand-off copy failed");
      }
      check_cuda(cudaEventRecord(from.handoff, from.stream), "the hand-off event failed");
      cudaSetDevice(lane.device);
      check_cuda(cudaStreamWaitEvent(lane.stream, from.handoff, 0), "the hand-off wait failed");
      for (size_t j = 0; j < seg.needs.size(); ++j) {
        const float* pinned = shared_->handoff_rows + j * W * static_cast<uint64_t>(shared_->rows);
        check_cuda(cudaMemcpyAsync(lane.scratch->entry[seg.needs[j]], pinned, rows_bytes, cudaMemcpyHostToDevice,
                                   lane.stream),
                   "the hand-off copy failed");
      }
    }
    cudaSetDevice(lane.device);
    for (uint64_t k = seg.first; k < seg.end; ++k) {
      const ForwardStep& step = blocks_.steps[k];
      const Visit& v = g.visits[static_cast<size_t>(step.visit)];
      const Scratch& s = *lane.scratch;
      const float* slice = nullptr;
      if (step.loop_flag) {
        if (seg.pass_changes[k - seg.first] != 0) {
          MixNorm m;
          m.states[0] = entry(s, step.prev_mid_state);
          m.states[1] = entry(s, step.prev_end_state);
          m.count = 2;
          m.query = static_cast<const float*>(model_.loop_queries[seg.card]);
          m.raw_out = entry(s, 10);
          m.raw_stride = static_cast<int64_t>(n) * static_cast<int64_t>(W);
          m.eps = g.rms_eps;
          mix_norm(m, (g.loop_end - g.loop_start) * 4, n, lane.stream);
        }
        slice = entry(s, 10) + static_cast<uint64_t>(v.layer - g.loop_start) * static_cast<uint64_t>(n) * W * 4;
      }
      const float* mix[kMaxMixStates] = {};
      for (int32_t i = 0; i < step.mix_count; ++i) mix[i] = entry(s, step.mix_states[i]);
      // The drafter's feature t is the state entering visit t: the step's input rows, taken before
      // the step runs (a step may write the state it reads).
      if (features) {
        const int32_t slot = drafter_.target_layer(step.visit);
        if (slot >= 0)
          check_cuda(cudaMemcpyAsync(drafter_.feature_plane(slot), entry(s, step.read_state), rows_bytes,
                                     cudaMemcpyDefault, lane.stream),
                     "the drafter's feature copy failed");
      }
      if (const PassStandIn stand_in = pass_stand_in_for_tests.load(std::memory_order_relaxed))
        stand_in(*this, k, n, entry(s, step.write_state));
      else
        pass_step(step.visit, entry(s, step.read_state), mix, step.mix_count, slice, n, span,
                  entry(s, step.write_state), nullptr);
    }
  }
  // The output mix and the head run on the main card.
  CardLane& lane = lanes_[0];
  cudaSetDevice(lane.device);
  if (e <= 0 && !features) return;
  const Scratch& s = *lane.scratch;
  // The output mix of the rows that take logits, or of every row when the drafter takes them.
  const int32_t d = features ? 0 : n - e;
  const uint64_t off = static_cast<uint64_t>(d) * W;
  MixNorm m;
  for (int32_t i = 0; i < blocks_.final_count; ++i) m.states[i] = entry(s, blocks_.final_reads[i]) + off;
  m.states[blocks_.final_count] = entry(s, blocks_.final_state) + off;
  m.count = blocks_.final_count + 1;
  m.query = static_cast<const float*>(model_.output_res_query);
  m.norm_weight[0] = static_cast<const float*>(model_.output_norm);
  m.q8_out[0] = s.entry[21];
  m.f32_out = features ? drafter_.feature_plane(3) : entry(s, 19);
  m.eps = g.rms_eps;
  mix_norm(m, 1, n - d, lane.stream);
  if (e > 0) {
    const auto* rows = static_cast<const kernels::Q81Block*>(s.entry[21]) + static_cast<uint64_t>(n - e - d) * (W / 32);
    kernels::native_q8_planes_mmvq_pair(static_cast<const int8_t*>(model_.lm_head_q8), rows, entry(s, 47), g.width,
                                        g.n_vocab, e, lane.stream, g.logit_softcap);
    check_launch("the LM head");
  }
  if (features && batch_ == nullptr) drafter_.take_features(entry<int32_t>(s, 50), n, lane.stream, 0);
}

void Session::pass_step(int32_t visit, const float* x, const float* const* mix, int32_t mix_count,
                        const float* slice, int32_t n, int64_t span, float* y, float* u) {
  const InklingGeometry& g = *geometry_;
  const Visit& v = g.visits[static_cast<size_t>(visit)];
  const int32_t l = v.layer;
  const int card = model_.on_second_card(l) ? 1 : 0;
  CardLane& lane = lanes_[card];
  const Scratch& s = *lane.scratch;
  cudaStream_t st = lane.stream;
  const InklingLayer& L = model_.layers[static_cast<size_t>(l)];
  const bool sliding = g.window_pattern[static_cast<size_t>(l)];
  const KvCache& c = caches_[static_cast<size_t>(v.cache)];
  const uint64_t W = static_cast<uint64_t>(g.width);
  const uint64_t nW = static_cast<uint64_t>(n) * W;
  const int32_t E = g.expert_count, K = g.expert_used;
  const int32_t* positions = entry<int32_t>(s, 50);

  // 1. The attention inputs: the mix of the saved states and x, normalised into q8_1 rows.
  const float* norms[3] = {static_cast<const float*>(sliding ? L.attn_norm : L.q_norm),
                           static_cast<const float*>(sliding ? L.attn_norm : L.k_norm),
                           static_cast<const float*>(sliding ? L.attn_norm : L.v_norm)};
  MixNorm m;
  for (int32_t i = 0; i < mix_count; ++i) m.states[i] = mix[i];
  m.states[mix_count] = x;
  m.count = mix_count + 1;
  m.query = static_cast<const float*>(L.attn_res_query);
  m.eps = g.rms_eps;
  const int outputs = sliding ? 1 : 3;
  if (slice != nullptr) {
    m.raw_out = entry(s, 9);
    m.raw_stride = static_cast<int64_t>(nW);
    mix_norm(m, outputs, n, st);
    CtrlArgs a;
    for (int q = 0; q < 3; ++q) {
      a.x0[q] = entry(s, 9) + (sliding ? 0 : static_cast<uint64_t>(q) * nW);
      a.x1[q] = slice + static_cast<uint64_t>(q) * nW;
      a.down_weight[q] = static_cast<const uint16_t*>(L.ctrl_down[q]);
      a.up_weight[q] = static_cast<const uint16_t*>(L.ctrl_gain_forget[q]);
      a.norm_weight[q] = norms[q];
      a.q8_out[q] = s.entry[21 + q];
    }
    a.scratch = entry(s, 11);
    a.rank = g.loop_gate_rank;
    a.eps = g.rms_eps;
    controllers(a, 3, n, st);
  } else {
    for (int q = 0; q < outputs; ++q) {
      m.norm_weight[q] = norms[q];
      m.q8_out[q] = s.entry[21 + q];
    }
    mix_norm(m, outputs, n, st);
  }

  // 2. The projections into #13.
  float* proj = entry(s, 13);
  const bool fused = sliding && slice == nullptr;
  const auto* planes = static_cast<const int8_t*>(L.qkv);
  if (fused) {
    kernels::native_q8_planes_mmvq_pair(planes, static_cast<const kernels::Q81Block*>(s.entry[21]), proj, g.width,
                                        static_cast<int32_t>(kStackRows), n, st, 0.0f);
  } else {
    kernels::PlaneSegList segs{};
    segs.count = 3;
    const int32_t first[3] = {0, static_cast<int32_t>(kStackGroup1), static_cast<int32_t>(kStackGroup2)};
    const int32_t rows[3] = {static_cast<int32_t>(kStackGroup1), static_cast<int32_t>(kStackGroup2 - kStackGroup1),
                             static_cast<int32_t>(kStackRows - kStackGroup2)};
    uint64_t at = 0;
    for (int q = 0; q < 3; ++q) {
      segs.first_row[q] = first[q];
      segs.rows[q] = rows[q];
      segs.x[q] = static_cast<const kernels::Q81Block*>(s.entry[21 + q]);
      segs.y[q] = proj + at;
      at += static_cast<uint64_t>(n) * static_cast<uint64_t>(rows[q]);
    }
    kernels::native_q8_planes_mmvq_segments(planes, static_cast<int32_t>(kStackRows), &segs, g.width, n, st);
  }
  check_launch("the projections");

  // 3. Attention over the visit's cache into q8_1 rows of 3072 values (#28).
  AttnPrep prep;
  prep.rows_a = proj;
  if (fused) {
    prep.rows_b = proj + kStackGroup1;
    prep.rows_c = proj + kStackGroup2;
    prep.stride_a = prep.stride_b = prep.stride_c = kStackRows;
  } else {
    prep.rows_b = proj + static_cast<uint64_t>(n) * kStackGroup1;
    prep.rows_c = prep.rows_b + static_cast<uint64_t>(n) * (kStackGroup2 - kStackGroup1);
    prep.stride_a = kStackGroup1;
    prep.stride_b = prep.stride_c = kStackGroup2 - kStackGroup1;
  }
  prep.positions = positions;
  set_layer_inputs(prep, model_, L, g, c, sliding);
  prep.k_cache = c.k;
  prep.v_cache = c.v;
  prep.ring_len = c.rows;
  prep.q_out = entry(s, 14);
  prep.pos_coef_out = entry(s, 15);
  prep.sinks_out = entry(s, 16);
  AttnArgs a;
  a.q = prep.q_out;
  a.pos_coef = prep.pos_coef_out;
  a.sinks = prep.sinks_out;
  a.pos_table = static_cast<const float*>(L.rel_bias);
  a.positions = positions;
  a.k_cache = c.k;
  a.v_cache = c.v;
  a.ring_len = c.rows;
  a.kv_fp8 = prep.kv_fp8;
  a.kv_int8 = prep.kv_int8;
  a.kv_nvfp4 = prep.kv_nvfp4;
  a.window = sliding ? g.sliding_window : 0;
  a.gate = proj + 3456;
  a.gate_stride = prep.stride_a;
  a.out_q8 = entry<Q81>(s, 28);
  const int64_t attn_span = sliding ? std::min<int64_t>(span, std::max<int64_t>(g.sliding_window, 1024)) : span;
  if (batch_ != nullptr) {
    batch_segments(prep.segs, v.cache);
    a.segs = prep.segs;
  }
  a.early_positions = attention_early_positions(n, attn_span, model_.kv_int8, batch_ != nullptr);
  attention_window(prep, a, n, attn_span, entry(s, 20), st);

  // 4. The output projection (#17) and the post-attention block: the new state (#18) and the
  // FFN input f.
  kernels::native_q8_planes_mmvq_pair(static_cast<const int8_t*>(L.attn_out),
                                      static_cast<const kernels::Q81Block*>(s.entry[28]), entry(s, 17), kAttnOutCols,
                                      g.width, n, st, 0.0f);
  check_launch("the output projection");
  float* f = n <= 2 ? entry(s, 40) + static_cast<uint64_t>(visit) * W * 2 : entry(s, 12);
  const bool block_start = g.block_size > 0 && l % g.block_size == 0;
  PostAttn p;
  p.attn_out = entry(s, 17);
  p.positions = positions;
  p.conv_weight = static_cast<const float*>(L.attn_post_conv);
  p.ring = static_cast<float*>(c.width[0]);
  p.block_input = x;
  p.input_is_state = block_start ? 1 : 0;
  p.block_out = entry(s, 18);
  for (int32_t i = 0; i < mix_count; ++i) p.finished[i] = mix[i];
  p.finished_count = mix_count;
  p.query = static_cast<const float*>(L.ffn_res_query);
  p.norm_weight = static_cast<const float*>(L.ffn_norm);
  p.eps = g.rms_eps;
  p.out16 = s.entry[27];
  p.out16_bf16 = L.gate_up_type == kMxfp8 ? 1 : 0;
  if (batch_ != nullptr) p.segs = prep.segs;
  if (slice != nullptr) {
    p.raw_out = entry(s, 9);
    post_attn(p, n, st);
    CtrlArgs ca;
    ca.x0[0] = entry(s, 9);
    ca.x1[0] = slice + 3 * nW;
    ca.down_weight[0] = static_cast<const uint16_t*>(L.ctrl_down[3]);
    ca.up_weight[0] = static_cast<const uint16_t*>(L.ctrl_gain_forget[3]);
    ca.norm_weight[0] = static_cast<const float*>(L.ffn_norm);
    ca.q8_out[0] = s.entry[22];
    ca.out16 = s.entry[27];
    ca.out16_bf16 = p.out16_bf16;
    ca.f32_out = f;
    ca.scratch = entry(s, 11);
    ca.rank = g.loop_gate_rank;
    ca.eps = g.rms_eps;
    controllers(ca, 1, n, st);
  } else {
    p.f32_out = f;
    post_attn(p, n, st);
  }

  // 5. The CPU fork, the routing and the plan of the card's experts.
  CpuExperts* cpu = shared_->cpu_experts.get();
  const bool cpu_work = cpu != nullptr && card == 0 && ((cpu_layers_ >> (l % 64)) & 1u) != 0;
  if (cpu_work) {
    cpu_fork_open_ = 1;
    cpu->fork(l, n, f, st);
  }
  int32_t* ids = lane.route_ids != nullptr
                     ? static_cast<int32_t*>(lane.route_ids) +
                           static_cast<uint64_t>(visit) * static_cast<uint64_t>(shared_->rows) * K
                     : entry<int32_t>(s, 31);
  float* weights = entry(s, 30);
  kernels::RouterGeom geom;
  geom.n_expert = E;
  geom.hidden = g.width;
  geom.top_k = K;
  geom.scale = g.expert_weights_scale;
  geom.score_mode = 1;
  kernels::router_route(f, static_cast<const float*>(L.router), static_cast<const float*>(L.router_bias), n, &geom,
                        entry(s, 29), ids, weights, st);
  uint32_t* counts = static_cast<uint32_t*>(lane.lookup_counts) + static_cast<uint64_t>(l) * E;
  kernels::moe_plan(ids, n, K, E, static_cast<const uint64_t*>(L.expert_table), entry<uint64_t>(s, 32),
                    entry<int32_t>(s, 33), entry<int32_t>(s, 34), entry<int32_t>(s, 35), entry<int32_t>(s, 36), st,
                    counts);
  if (cpu_work) cpu->join(l, n, ids, st);

  // 6. The card's experts into the per-pair rows (#39), the CPU's merged in, their weighted sum.
  kernels::native_quantize_q8_1(f, static_cast<kernels::Q81Block*>(s.entry[21]), g.width, n, st);
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, L.gate_up_type, L.down_type, g.width, g.expert_ff, 0.0f);
  layout.gate_softcap = g.gate_softcap;
  layout.up_softcap = g.up_softcap;
  const int64_t pairs = static_cast<int64_t>(n) * K;
  kernels::native_expert_grouped(layout, entry<uint64_t>(s, 32), entry<int32_t>(s, 33), entry<int32_t>(s, 34),
                                 entry<int32_t>(s, 35), entry<int32_t>(s, 36), std::min<int64_t>(E, pairs), pairs,
                                 s.entry[21], s.entry[37], entry(s, 39), st);
  if (cpu_work) {
    fork_projection_fill(lane, visit);
    cpu->merge(l, n, ids, entry(s, 39), counts, st);
    cpu_fork_open_ = 0;
  }
  float* moe = entry(s, 24);
  moe_combine(entry(s, 39), weights, n, K, moe, st, ids);
  if (batch_ == nullptr) {
    post_conv(moe, positions, static_cast<const float*>(L.ffn_post_conv), static_cast<float*>(c.width[1]),
              entry(s, 18), n, y, st);
  } else {
    // The convolution reads the rows before a session's first row from that session's ring.
    for (const model::BatchRowEntry& b : batch_->table->entries) {
      const Session* owner = static_cast<const Session*>(batch_->sessions[&b - batch_->table->entries.data()]);
      const uint64_t off = static_cast<uint64_t>(b.row_offset) * W;
      post_conv(moe + off, positions + b.row_offset, static_cast<const float*>(L.ffn_post_conv),
                static_cast<float*>(owner->caches_[static_cast<size_t>(v.cache)].width[1]), entry(s, 18) + off,
                b.rows, y + off, st);
    }
  }
  if (u != nullptr)
    check_cuda(cudaMemcpyAsync(u, y, nW * 4, cudaMemcpyDeviceToDevice, st), "the drafter's copy failed");
}

void Session::batch_segments(AttnSegs& segs, int32_t cache) const {
  const std::vector<model::BatchRowEntry>& entries = batch_->table->entries;
  const int32_t count = static_cast<int32_t>(entries.size());
  if (count > kMaxEntries) throw std::runtime_error("inkling2: a batch window of more than 64 sessions");
  segs = AttnSegs{};
  segs.count = count;
  segs.entries = count;
  for (int32_t i = 0; i < count; ++i) {
    const model::BatchRowEntry& b = entries[static_cast<size_t>(i)];
    const Session* owner = static_cast<const Session*>(batch_->sessions[i]);
    const KvCache& c = owner->caches_[static_cast<size_t>(cache)];
    segs.row_begin[i] = b.row_offset;
    segs.max_rows = std::max(segs.max_rows, b.rows);
    void* const own[6] = {c.k, c.v, c.state[0], c.state[1], c.width[0], c.width[1]};
    for (int j = 0; j < 6; ++j) segs.entry[i][j] = own[j];
  }
  segs.row_begin[count] = batch_->table->total_rows;
}

void Session::fork_projection_fill(CardLane& lane, int32_t visit) {
  const InklingGeometry& g = *geometry_;
  if (lane.fill_blocks <= 0 || lane.fill_stream == nullptr) return;
  if (static_cast<size_t>(visit) + 1 >= g.visits.size()) return;
  const int32_t next = g.visits[static_cast<size_t>(visit) + 1].layer;
  const int this_card = model_.on_second_card(g.visits[static_cast<size_t>(visit)].layer) ? 1 : 0;
  if ((model_.on_second_card(next) ? 1 : 0) != this_card) return;
  lane.fill_unconfirmed = 1;
  lane.fill_pending = 1;
  if (cudaEventRecord(lane.fill_start, lane.stream) != cudaSuccess ||
      cudaStreamWaitEvent(lane.fill_stream, lane.fill_start, 0) != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("inkling2: the projection fill's fork failed");
  }
  const uint64_t bytes = static_cast<uint64_t>(g.width) / 32 * 34 * static_cast<uint64_t>(kStackRows);
  l2_fill(model_.layers[static_cast<size_t>(next)].qkv, bytes, lane.fill_blocks,
          static_cast<uint32_t*>(lane.scratch->entry[44]), lane.fill_stream);
}

void Session::lane_join(CardLane& lane) {
  bool ok = true;
  if (lane.side_a_pending)
    ok = ok && cudaEventRecord(lane.side_a_done, lane.side_a) == cudaSuccess &&
         cudaStreamWaitEvent(lane.stream, lane.side_a_done, 0) == cudaSuccess;
  if (lane.side_b_pending)
    ok = ok && cudaEventRecord(lane.side_b_done, lane.side_b) == cudaSuccess &&
         cudaStreamWaitEvent(lane.stream, lane.side_b_done, 0) == cudaSuccess;
  lane.side_a_pending = lane.side_b_pending = 0;
  if (!ok) {
    cudaGetLastError();
    throw std::runtime_error("inkling2: a side stream's join failed");
  }
  if (lane.fill_pending) {
    lane.fill_pending = 0;
    if (cudaEventRecord(lane.fill_done, lane.fill_stream) != cudaSuccess ||
        cudaStreamWaitEvent(lane.stream, lane.fill_done, 0) != cudaSuccess) {
      cudaGetLastError();
      throw std::runtime_error("inkling2: the projection fill's join failed");
    }
    lane.fill_unconfirmed = 0;
  }
}

}  // namespace trevik::models::inkling2
