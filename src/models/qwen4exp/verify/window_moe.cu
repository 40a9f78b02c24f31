// The routed-expert layer of a decode window: the router and the expert plan (a VRAM plan built
// on the card when every expert is resident, else the routed rows published to the host, which
// plans the layer), the router and the shared expert on the side branch, the expert inputs, the grouped expert
// products over the resident and the staged lists, the host's CPU rows and the combine into the
// block output.
#include <algorithm>
#include <exception>

#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/glue.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/decode_moe/shared_expert.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/gdn_split.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "pack/expert_layout.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

namespace {

static_assert(sizeof(kernels::DmPlan) <= kTailPlanWork, "the tail's plan buffer holds the route's plan");
static_assert(sizeof(kernels::DmHostPlan) == kTailPlanBytes, "a published plan is one layer's slice");

// Word offsets of the plan block for O = k x capacity entries (the host plan and the VRAM plan
// share the layout).
struct PlanWords {
  int64_t O;
  int64_t P() const { return (3 * O + 6) / 2 * 2; }
  int64_t job_first() const { return 4; }
  int64_t entry_row() const { return O + 5; }
  int64_t entry_token() const { return 2 * O + 5; }
  int64_t resident_list() const { return P(); }
  int64_t staged_list() const { return P() + 2 * O; }
  int64_t staged_first() const { return P() + 4 * O; }
};

// Runs with dependent launches off and puts the thread's launch state back on every way out.
class PlainLaunches {
 public:
  PlainLaunches() : saved_(kernels::pdl_save()) { kernels::pdl_restore(kernels::PdlSaved{}); }
  ~PlainLaunches() { kernels::pdl_restore(saved_); }
  PlainLaunches(const PlainLaunches&) = delete;
  PlainLaunches& operator=(const PlainLaunches&) = delete;

 private:
  kernels::PdlSaved saved_;
};

// Sets the thread's launch state for a section and puts the saved one back on every way out.
class LaunchState {
 public:
  LaunchState(bool allowed, int32_t plain) : saved_(kernels::pdl_save()) {
    kernels::PdlSaved s;
    s.allowed = allowed;
    s.plain_left = plain;
    kernels::pdl_restore(s);
  }
  ~LaunchState() { kernels::pdl_restore(saved_); }
  LaunchState(const LaunchState&) = delete;
  LaunchState& operator=(const LaunchState&) = delete;

 private:
  kernels::PdlSaved saved_;
};

template <class T>
T* addr(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

bool WindowBuilder::route_side_ready() const {
  const VerifyEngine& e = *engine;
  return tail_on && !e.layer_clock && e.mix_stream != nullptr && e.fork_event != nullptr && e.join_event != nullptr &&
         e.route_fork_event != nullptr &&
         e.side_streams[0] != nullptr && e.route_stream != nullptr && e.route_events[0] != nullptr &&
         e.route_events[1] != nullptr;
}

bool WindowBuilder::staged_share() const {
  const VerifyEngine& e = *engine;
  const auto* t = static_cast<const DmTail*>(e.tail);
  return e.batch_recording && t != nullptr && t->staged_dev != nullptr && t->split_table_dev != nullptr &&
         t->staged_stream != nullptr && e.pieces.stage_table != nullptr;
}

bool WindowBuilder::ffn_read(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  auto* mix_a = static_cast<float*>(p.hc_mix_a);
  auto* mix_b = static_cast<float*>(p.hc_mix_b);
  route_fused = false;
  packed = false;
  shexp_in_route = false;
  glue_args.reset();
  const char* names[4] = {"hc_ffn_norm.weight", "hc_ffn_down.weight", "hc_ffn_up.weight", "hc_ffn_inject.weight"};
  const pack::DenseTensor* w[4] = {};
  for (int i = 0; i < 4; ++i)
    if ((w[i] = weight(layer, names[i])) == nullptr) return false;
  const auto* down = addr<const uint16_t>(w[1]->address);
  // A layer without the fused read's forms keeps the per-row read.
  if (!fused_read_takes(down, addr<const uint16_t>(w[2]->address), addr<const uint16_t>(w[3]->address)))
    return hc_read_rows(layer, 1, true, mix_a, mix_b);
  const bool fp8 = hidden == 2048 && kernels::hc_fp8_has(down);

  // The route fused into the read: the 512-expert, 10-pick router at the width its part is built
  // for, whose picks' weights are renormalised over the 10 as the read leaves them.
  const pack::DenseTensor* router = dense->find(block_tensor_name(layer, "ffn_gate_inp.weight"));
  const bool built_shape = experts == 512 && k == 10;
  const bool route_here = built_shape && hidden == 2560 && !fp8 && router != nullptr && router->address != 0 &&
                          geometry.expert_weights_norm != 0;
  if (route_here && tail_on && e.tail != nullptr) {
    const auto* t = static_cast<const DmTail*>(e.tail);
    kernels::NativeExpertLayout layout;
    int64_t blob_bytes = 0;
    if (!layer_layout(layer, layout, blob_bytes)) return false;
    const kernels::cpu::ActivationFormat& row = pack::expert_layout().rows[static_cast<size_t>(layer)];
    PackedMoeChecks c;
    c.route_on_side = route_side_ready();
    c.glue_table = t->entry_words != nullptr;
    c.fused_read = true;
    c.built_shape = true;
    c.rows = rows;
    c.forms = kernels::pk_moe_eligible(layout);
    // The staged share's copies read the device plan right after the route, which the glue
    // kernels only write in the layer's back half: a staged window keeps the plain route.
    packed = !staged_share() && t->layer_words != nullptr && packed_moe_choice(c, row.gate_type, row.down_type);
  }

  const int64_t H = hc_count, E = hidden;
  kernels::HcFusedArgs a = hc_read_args(w, true, mix_a, mix_b);
  // The read's q8_1 rows of the mixer input (its router part always writes them).
  a.q8_out = static_cast<kernels::block_q8_1*>(p.act_q8);
  if (route_here) {
    a.router_w = addr<const uint16_t>(router->address);
    a.router_logits = static_cast<float*>(p.router_logits);
    a.topk_ids = static_cast<int32_t*>(p.route_ids);
    a.topk_weights = static_cast<float*>(p.route_weights);
    route_fused = true;
  }
  if (packed) {
    // The expert inputs straight from the read, and the layer's readiness word that the glue
    // kernels wait on; the kernel after the read may start while it loads its weights.
    const auto* t = static_cast<const DmTail*>(e.tail);
    a.q8_out = static_cast<kernels::block_q8_1*>(p.expert_scratch);
    a.published = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(t->layer_words) + (layer - e.first_layer) * 16);
    a.dep_early = true;
    // The shared expert's gate with the route: the read leaves the gate's sigmoid for the
    // combine and the shared expert's own q8_1 rows, which it reads on the side branch.
    const pack::DenseTensor* gate = dense->find(block_tensor_name(layer, "ffn_gate_inp_shexp.weight"));
    shexp_in_route = gate != nullptr && gate->address != 0 && gate->bytes == static_cast<uint64_t>(2 * E) &&
                     gate->address % 16 == 0 && e.side_streams[1] != nullptr && e.side_event != nullptr;
    if (shexp_in_route) {
      a.shared_gate_w = addr<const uint16_t>(gate->address);
      a.shared_gate_out = static_cast<float*>(p.shared_out);
      a.q8_out2 = static_cast<kernels::block_q8_1*>(p.act_q8_b);
    }
  }
  // The next read's norm weight into L2 while this read runs.
  const std::string next =
      layer + 1 < geometry.layers ? block_tensor_name(layer + 1, "hc_attn_norm.weight") : "output_hc_norm.weight";
  if (const pack::DenseTensor* n = dense->find(next); n != nullptr && n->address != 0) {
    a.prefetch_ptr[0] = addr<const void>(n->address);
    a.prefetch_bytes[0] = static_cast<uint64_t>(H * E * 4);
  }
  if (layer + 1 < geometry.layers)
    hc_prefetch_next(a, dense->find(block_tensor_name(layer + 1, "hc_attn_down.weight")),
                     dense->find(block_tensor_name(layer + 1, "hc_attn_up.weight")));
  LaunchState section(pdl, 0);
  kernels::hc_fused_read(a, stream);
  ++e.fused_hc_reads;
  return true;
}

kernels::DmGlueArgs packed_glue_record(const DmTail& t, const kernels::DmRouteArgs& route, int64_t layer,
                                       int64_t step0, const kernels::block_q8_1* q8) {
  kernels::DmGlueArgs g{};
  g.ids = route.ids;
  g.glue_table = t.entry_words != nullptr ? t.entry_words + layer * route.n_expert : nullptr;
  g.tokens = route.tokens;
  g.picks = route.picks;
  g.n_expert = route.n_expert;
  g.plan = route.plan;
  g.q8 = q8;
  g.ring = 1;
  g.route = route;
  g.route.mode = 2;
  g.route.plan_kinds = 1;
  g.route.ready = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(t.layer_words) + step0 * 16);
  g.route.ready_count = kPackedReadyCount;
  if (t.host_words != nullptr && t.layer_counts != nullptr) {
    g.landed = reinterpret_cast<const int32_t*>(t.layer_counts + step0);
    g.landed_target = reinterpret_cast<const int32_t*>(t.layer_counts + t.stage_layers);
    g.release = static_cast<const uint32_t*>(t.words_dev) + kTailReleaseWord;
  }
  return g;
}

void WindowBuilder::peer_mix_publish(int64_t layer, bool combine, bool q8_ready) {
  VerifyEngine& e = *engine;
  const auto* split = static_cast<const GdnSplit*>(e.gdn_split);
  const auto* t = static_cast<const DmTail*>(e.tail);
  const int64_t step = layer - e.first_layer;
  auto* act = static_cast<kernels::Q81Block*>(e.pieces.act_q8);
  const auto* mix = static_cast<const float*>(e.pieces.mix_rows);
  if (!q8_ready) quantize_rows_q8_1(mix, act, static_cast<int32_t>(hidden), rows, stream);
  kernels::dec_moe_mix_publish(
      reinterpret_cast<const kernels::block_q8_1*>(act), mix, rows, static_cast<int>(hidden),
      reinterpret_cast<kernels::block_q8_1*>(static_cast<uint8_t*>(split->exchange_a_dev) + step * t->q8_per_layer),
      static_cast<float*>(split->exchange_b_dev) + step * t->rows_per_layer,
      static_cast<uint32_t*>(t->words_dev) + kTailMixBellWord, static_cast<uint32_t>(step + 1), combine, stream);
}

void WindowBuilder::peer_mix_join(int64_t layer, bool combine) {
  VerifyEngine& e = *engine;
  const auto* split = static_cast<const GdnSplit*>(e.gdn_split);
  const auto* done = static_cast<const uint32_t*>(static_cast<const DmTail*>(e.tail)->words_dev) + kTailMixDoneWord;
  const auto step = static_cast<uint32_t>(layer - e.first_layer + 1);
  if (combine)
    kernels::dec_moe_mix_combine(done, step, static_cast<const float*>(split->exchange_c_dev),
                                 static_cast<float*>(e.pieces.ffn_rows), rows * static_cast<int>(hidden), stream);
  else
    kernels::dec_moe_mix_wait(done, step, stream);
}

bool WindowBuilder::layer_layout(int64_t layer, kernels::NativeExpertLayout& out, int64_t& blob_bytes) {
  const pack::ExpertLayout& l = pack::expert_layout();
  if (!l.present || layer < 0 || layer >= static_cast<int64_t>(l.rows.size()) ||
      layer >= static_cast<int64_t>(l.blob_bytes.size()))
    return fail("verify layer " + std::to_string(layer) + ": the expert layout does not cover the layer");
  const kernels::cpu::ActivationFormat& row = l.rows[static_cast<size_t>(layer)];
  kernels::native_expert_layout(out, row.gate_type, row.down_type, row.n_in, row.n_ff, row.activation.limit,
                                row.up_type);
  blob_bytes = static_cast<int64_t>(l.blob_bytes[static_cast<size_t>(layer)]);
  if (out.n_embd != hidden || out.blob_bytes <= 0 || out.gate_row_bytes <= 0 || out.down_row_bytes <= 0)
    return fail("verify layer " + std::to_string(layer) + ": the layer's experts have no native product");
  return true;
}

bool WindowBuilder::moe_front(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  const std::string at_layer = "verify layer " + std::to_string(layer) + ": ";
  // Without the tail a batch window routes and publishes its rows like any window: the host
  // serves them by row, whatever slot they belong to.
  if (state == nullptr || k < 1 || experts < 1 || rows * k > e.plan_rows)
    return fail(at_layer + "the session routes no experts");
  const bool doorbell = !e.zero_doorbell();
  if (tail_on && (e.tail == nullptr || rows > e.tail_tokens || rows * k > kernels::kDmMaxEntries))
    return fail(at_layer + "the window has more rows than the device-planned MoE tail");
  if (!tail_on && (e.tier.vram_table_dev == nullptr || (!doorbell && e.tier.slot_base == 0)))
    return fail(at_layer + "the window has no residency table");
  const pack::DenseTensor* router = weight(layer, "ffn_gate_inp.weight");
  if (router == nullptr) return false;
  const pack::DenseTensor* gate_vec = weight(layer, "ffn_gate_inp_shexp.weight");
  if (gate_vec == nullptr) return false;
  const pack::DenseTensor *sh_gate = nullptr, *sh_up = nullptr, *sh_down = nullptr;
  if (!require_native(layer, "ffn_gate_shexp.weight", sh_gate) || !require_native(layer, "ffn_up_shexp.weight", sh_up) ||
      !require_native(layer, "ffn_down_shexp.weight", sh_down))
    return false;
  kernels::NativeExpertLayout layout;
  int64_t blob_bytes = 0;
  if (!layer_layout(layer, layout, blob_bytes)) return false;

  const int32_t T = rows;
  const auto* mix = static_cast<const float*>(p.mix_rows);
  // The router and the shared expert run as a side branch on the first side stream (the mixer
  // stream when there is none): forked after the FFN-side read, the compute stream takes the
  // picks once the router is done, and the shared expert's row is joined before the combine
  // (the layer back). With the layer clock, or without the streams and events, both run on the
  // compute stream.
  side_open = !e.layer_clock && e.mix_stream != nullptr && e.fork_event != nullptr && e.join_event != nullptr &&
              e.route_fork_event != nullptr;
  cudaStream_t side = side_open ? (e.side_streams[0] != nullptr ? e.side_streams[0] : e.mix_stream) : stream;
  if (side_open) {
    if (cudaEventRecord(e.fork_event, stream) != cudaSuccess || cudaStreamWaitEvent(side, e.fork_event, 0) != cudaSuccess) {
      cudaGetLastError();
      side_open = false;
      return fail(at_layer + "the side branch's fork failed");
    }
    ++e.side_branches;
  }
  // The shared expert's second side stream (its up projection) joins the branch too.
  const bool shexp_split = side_open && shexp_in_route;
  if (shexp_split && cudaStreamWaitEvent(e.side_streams[1], e.fork_event, 0) != cudaSuccess) {
    cudaGetLastError();
    return fail(at_layer + "the side branch's fork failed");
  }
  if (shexp_in_route) ++e.shexp_routes;

  // The router of every row: the plan (or the publication) and the experts after it read its
  // picks. The built router shapes take all rows at once and, in a window without the host
  // hand-off, plan the VRAM experts themselves. Where the layer allows it, one projection
  // computes the router logits and the shared expert's gate logit together.
  const auto* slot_row = e.tier.vram_table_dev + layer * experts;
  auto* ids = static_cast<int32_t*>(p.route_ids);
  auto* weights = static_cast<float*>(p.route_weights);
  auto* logits = static_cast<float*>(p.router_logits);
  const int32_t n = static_cast<int32_t>(T * k);
  const auto X = static_cast<int32_t>(experts), K = static_cast<int32_t>(k);
  const bool native = kernels::native_router_built_for(X, K);
  const bool device_plan = !route_fused && native && !doorbell && !tail_on && n <= 1024;
  const bool gate_pair = !route_fused && native && gate_vec->bytes == static_cast<uint64_t>(2 * hidden) &&
                         gate_vec->address % 4 == 0 &&
                         !shexp_dots_own_gate(T, static_cast<int32_t>(sh_gate->alt_form), sh_up->alt_form,
                                              sh_down->alt_form, hidden, geometry.expert_ffn);
  if (route_fused) {
    // The FFN-side read left the logits, the picks and their weights.
  } else if (native) {
    LaunchState section(pdl, 0);
    try {
      const auto* rw = reinterpret_cast<const uint16_t*>(router->address);
      if (gate_pair)
        bf16_rows_pair(mix, hidden, rw, logits, experts, reinterpret_cast<const uint16_t*>(gate_vec->address),
                       static_cast<float*>(p.shared_out), T, side);
      else
        bf16_rows(mix, hidden, rw, logits, experts, T, side);
      const bool norm = geometry.expert_weights_norm != 0;
      if (device_plan) {
        const kernels::ResidentPlanArgs plan{slot_row,
                                             X,
                                             reinterpret_cast<const uint8_t*>(e.tier.slot_base),
                                             e.slot_offsets_dev,
                                             e.tier.slot_bytes,
                                             static_cast<int32_t*>(p.plan_dev),
                                             e.plan_rows,
                                             static_cast<uint32_t*>(e.resident_flag.dev)};
        kernels::native_route_plan(logits, ids, weights, T, X, K, norm, plan, side);
      } else {
        kernels::native_route_multi(logits, ids, weights, T, X, K, side, norm);
      }
    } catch (const std::exception& ex) {
      return fail(std::string("verify router: ") + ex.what());
    }
  } else {
    for (int32_t t = 0; t < T; ++t) {
      FfnScratch ffn;
      ffn.buffers[2] = logits + t * experts;
      ffn.buffers[3] = ids + t * k;
      ffn.buffers[4] = weights + t * k;
      std::string why;
      if (!moe_route(*dense, geometry, layer, k, ffn, mix + t * hidden, side, why, nullptr))
        return fail("verify router: " + why);
    }
  }
  // The compute stream takes the picks (and, with the plan variant, the plan) from the branch.
  if (side_open && !route_fused) {
    if (cudaEventRecord(e.route_fork_event, side) != cudaSuccess ||
        cudaStreamWaitEvent(stream, e.route_fork_event, 0) != cudaSuccess) {
      cudaGetLastError();
      return fail(at_layer + "the router's hand-back to the compute stream failed");
    }
  }
  if (tail_on) {
    // The device plan of the picks and its publication for the host.
    if (!tail_front(layer)) return false;
  } else if (!doorbell && !device_plan) {
    // Every expert sits in a VRAM slot: the VRAM plan of the picks, built on the card; a pick
    // that is not resident raises the engine's resident flag.
    kernels::resident_plan(ids, n, static_cast<int>(k), slot_row, static_cast<int>(experts),
                           reinterpret_cast<const uint8_t*>(e.tier.slot_base), e.slot_offsets_dev,
                           e.tier.slot_bytes, static_cast<int32_t*>(p.plan_dev), e.plan_rows, nullptr, 0, stream,
                           static_cast<volatile uint32_t*>(e.resident_flag.dev));
  } else if (doorbell) {
    if (e.hidden_map.dev == nullptr || e.expert_ids_map.dev == nullptr || e.ring_word.dev == nullptr)
      return fail(at_layer + "the window's doorbell words are not set up");
    // The host reads the picks (and the rows, when a pick is not resident) and plans the layer.
    kernels::doorbell_publish_res(mix, ids, slot_row, static_cast<int32_t>(experts), static_cast<int32_t>(T * hidden),
                                  n, static_cast<float*>(e.hidden_map.dev), static_cast<int32_t*>(e.expert_ids_map.dev),
                                  static_cast<unsigned*>(e.ring_word.dev), stream);
  }
  stamp(layer, 17);
  // The shared expert, after the router on the side branch.
  {
    PlainLaunches plain;
    try {
      kernels::SharedExpertNative nv{};
      nv.gate_type = static_cast<uint32_t>(sh_gate->alt_form);
      nv.up_type = sh_up->alt_form;
      nv.down_type = sh_down->alt_form;
      nv.gate = reinterpret_cast<const void*>(sh_gate->alt_address);
      nv.up = reinterpret_cast<const void*>(sh_up->alt_address);
      nv.down = reinterpret_cast<const void*>(sh_down->alt_address);
      nv.act_q8_1 = static_cast<kernels::block_q8_1*>(side_open || shexp_in_route ? p.act_q8_b : p.act_q8);
      if (shexp_in_route) {
        // The read wrote the input rows and the gate; the combine applies the gate.
        cudaStream_t up = shexp_split ? e.side_streams[1] : nullptr;
        kernels::shared_expert_multi_rows(T, &nv, static_cast<float*>(p.shared_gate), static_cast<float*>(p.shared_up),
                                          static_cast<float*>(p.moe_in), hidden, geometry.expert_ffn, side, up,
                                          up != nullptr ? e.side_event : nullptr);
        // The second stream rejoins the branch whichever products it ran.
        if (shexp_split && (cudaEventRecord(e.side_event, e.side_streams[1]) != cudaSuccess ||
                            cudaStreamWaitEvent(side, e.side_event, 0) != cudaSuccess)) {
          cudaGetLastError();
          return fail(at_layer + "the side branch's join event failed");
        }
      } else {
        // With the pair projection the gate logit is already in `shared_out`, on this stream.
        const auto* gv = gate_pair ? nullptr : reinterpret_cast<const uint16_t*>(gate_vec->address);
        kernels::shared_expert_multi(T, mix, &nv, gv, static_cast<float*>(p.shared_gate),
                                     static_cast<float*>(p.shared_up), static_cast<float*>(p.shared_out),
                                     static_cast<float*>(p.moe_in), hidden, geometry.expert_ffn, side, nullptr);
      }
    } catch (const std::exception& ex) {
      return fail(std::string("verify shared expert: ") + ex.what());
    }
  }
  if (side_open && cudaEventRecord(e.join_event, side) != cudaSuccess) {
    cudaGetLastError();
    return fail(at_layer + "the side branch's join event failed");
  }
  // The expert inputs in the layer's activation form (on the packed route the read wrote them).
  if (!packed) {
    PlainLaunches plain;
    kernels::quantize_expert_inputs(pack::expert_layout().rows[static_cast<size_t>(layer)], mix, T, p.expert_scratch,
                                    stream);
  }
  stamp(layer, 18);
  return true;
}

bool WindowBuilder::grouped_experts(int64_t layer, const uint64_t* blobs, const int32_t* starts,
                                    const int32_t* count, float* out) {
  kernels::NativeExpertLayout layout;
  int64_t blob_bytes = 0;
  if (!layer_layout(layer, layout, blob_bytes)) return false;
  VerifyEngine::Pieces& p = engine->pieces;
  const PlanWords w{engine->plan_rows};
  const auto* plan = static_cast<const int32_t*>(p.plan_dev);
  const int64_t pairs = rows * k;
  kernels::native_expert_grouped(layout, blobs, starts, count, plan + w.entry_row(), plan + w.entry_token(), pairs,
                                 pairs, p.expert_scratch, p.moe_scratch, out, stream);
  return true;
}

bool WindowBuilder::moe_back(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  if (tail_on) return tail_back(layer);
  const PlanWords w{e.plan_rows};
  auto* plan = static_cast<int32_t*>(p.plan_dev);
  auto* expert_rows = static_cast<float*>(p.expert_rows);
  auto* resident_rows = static_cast<float*>(p.expert_rows_b);
  const auto step = static_cast<unsigned>(layer - e.first_layer + 1);
  const int64_t pairs = rows * k;
  {
    PlainLaunches plain;
    if (e.zero_doorbell()) {
      stamp(layer, 19);
      if (!grouped_experts(layer, reinterpret_cast<const uint64_t*>(plan + w.resident_list()), plan + w.job_first(),
                           plan, expert_rows))
        return false;
      stamp(layer, 20);
    } else {
      kernels::NativeExpertLayout layout;
      int64_t blob_bytes = 0;
      if (!layer_layout(layer, layout, blob_bytes)) return false;
      if (e.plan_word.dev == nullptr || e.copies_word.dev == nullptr || e.served_word.dev == nullptr ||
          e.plan_map.dev == nullptr || e.routed_rows_map.dev == nullptr || p.stage_table == nullptr ||
          blob_bytes > e.layout_blob_bytes)
        return fail("verify layer " + std::to_string(layer) + ": the window's host hand-off is not set up");
      // 1. The host's plan of the layer.
      kernels::wait_flag_ge(static_cast<const unsigned*>(e.plan_word.dev), step, stream);
      kernels::copy_i32_from_mapped(plan, static_cast<const int32_t*>(e.plan_map.dev), e.plan_words, stream);
      // 2. The VRAM-resident experts.
      stamp(layer, 19);
      if (!grouped_experts(layer, reinterpret_cast<const uint64_t*>(plan + w.resident_list()), plan + w.job_first(),
                           plan, resident_rows))
        return false;
      stamp(layer, 20);
      // 3-4. The blobs the host lists for a read over PCIe, gathered into the stage table.
      kernels::wait_flag_ge(static_cast<const unsigned*>(e.copies_word.dev), step, stream);
      auto* staged = reinterpret_cast<uint64_t*>(plan + w.staged_list());
      kernels::fetch_blobs(staged, plan + 2, p.stage_table, blob_bytes, 48, stream);
      kernels::rebase_ptrs(staged, plan + 2, reinterpret_cast<uint64_t>(p.stage_table), blob_bytes, stream);
      stamp(layer, 21);
      // 5. The staged experts' rows join the resident ones: the copy of the host's rows below
      // zeroes every listed entry of the expert rows, so rows written there before it would be
      // lost.
      if (!grouped_experts(layer, staged, plan + w.staged_first(), plan + 2, resident_rows)) return false;
      stamp(layer, 22);
      // 6. The host's CPU rows (listed entries zero), then 7. every listed entry's row added.
      kernels::wait_flag_ge(static_cast<const unsigned*>(e.served_word.dev), step, stream);
      stamp(layer, 23);
      kernels::copy_rows_from_mapped(expert_rows, static_cast<const float*>(e.routed_rows_map.dev), pairs, hidden,
                                     plan + w.entry_row(), plan + 1, stream);
      kernels::moe_hit_add(expert_rows, resident_rows, plan + w.entry_row(), plan + 1, static_cast<int32_t>(pairs),
                           static_cast<int32_t>(hidden), stream);
    }
  }
  // The shared expert's side branch.
  if (side_open) {
    cudaStreamWaitEvent(stream, e.join_event, 0);
    side_open = false;
  }
  // The combine: the weighted expert rows and the shared expert's row. A single row's combine is
  // left to the next layer of the stage when the fused reads can fold it in there.
  if (rows == 1 && layer + 1 < e.end_layer && !steered(layer) && fused_hc && k <= 16) {
    combine_due = true;
    ++e.deferred_combines;
    stamp(layer, 24);
    return true;
  }
  try {
    PlainLaunches plain;
    auto* out = static_cast<float*>(p.ffn_rows);
    const auto* weights = static_cast<const float*>(p.route_weights);
    const auto* shared = static_cast<const float*>(p.moe_in);
    if (rows == 1) {
      FfnScratch ffn;
      ffn.buffers[4] = const_cast<float*>(weights);
      ffn.buffers[5] = const_cast<float*>(shared);
      std::string why;
      if (!moe_finish(geometry, layer, k, ffn, expert_rows, out, stream, why)) return fail("verify combine: " + why);
    } else {
      kernels::native_moe_combine_multi(expert_rows, weights, shared, out, hidden, k, rows, stream);
    }
  } catch (const std::exception& ex) {
    return fail(std::string("verify combine: ") + ex.what());
  }
  stamp(layer, 24);
  return true;
}

bool WindowBuilder::combine_deferred() {
  VerifyEngine::Pieces& p = engine->pieces;
  combine_due = false;
  try {
    PlainLaunches plain;
    kernels::native_moe_combine_multi(static_cast<const float*>(p.expert_rows),
                                      static_cast<const float*>(p.route_weights), static_cast<const float*>(p.moe_in),
                                      static_cast<float*>(p.ffn_rows), hidden, k, rows, stream);
  } catch (const std::exception& ex) {
    return fail(std::string("verify combine: ") + ex.what());
  }
  return true;
}

bool WindowBuilder::tail_front(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  auto* t = static_cast<DmTail*>(e.tail);
  const int64_t at = layer - e.first_layer;
  if (e.ring_word.dev == nullptr || t->route_work == nullptr || t->plans_dev == nullptr)
    return fail("verify layer " + std::to_string(layer) + ": the window's doorbell words are not set up");
  // Route prior and route-tail skip against the card's residency: the prior re-ranks the picks
  // of the built router shape towards held experts, the skip drops tail picks no card holds.
  if ((e.prior_lambda > 0.0f || e.tail_skip > 0) && rows * k <= kernels::kDmMaxEntries && t->route_stats != nullptr) {
    kernels::ResidentTabs tabs;
    tabs.tables[0] = t->plan_table + layer * experts;
    tabs.n_tables = 1;
    auto* stats = reinterpret_cast<kernels::RouteStats*>(t->route_stats);
    auto* ids = static_cast<int32_t*>(p.route_ids);
    auto* weights = static_cast<float*>(p.route_weights);
    PlainLaunches plain;
    if (e.prior_lambda > 0.0f && experts == 512 && k == 10) {
      try {
        kernels::native_route_prior(static_cast<const float*>(p.router_logits), tabs, e.prior_lambda, ids, weights,
                                    rows, stats, stream);
      } catch (const std::exception& ex) {
        return fail(std::string("verify route-prior: ") + ex.what());
      }
    }
    if (e.tail_skip > 0)
      kernels::route_tail_skip(ids, weights, tabs, static_cast<int32_t>(rows * k), static_cast<int32_t>(k), e.tail_skip,
                               static_cast<int32_t>(experts), stats, stream);
  }
  kernels::DmRouteArgs a{};
  a.ids = static_cast<const int32_t*>(p.route_ids);
  a.x = static_cast<const float*>(p.mix_rows);
  a.tokens = rows;
  a.picks = static_cast<int32_t>(k);
  a.n_embd = static_cast<int32_t>(hidden);
  a.n_expert = static_cast<int32_t>(experts);
  a.layer = static_cast<int32_t>(layer);
  a.res = t->plan_table + layer * experts;
  // The peer cards' residency: their entries go to their persistent kernels, which find the
  // layer's plan and rows in their mapped blocks once the route rings their doorbells.
  if (t->peer.view.device >= 0) a.peer_res = t->peer.table_main + layer * experts;
  a.n_further = static_cast<int32_t>(t->further.size());
  for (size_t j = 0; j < t->further.size(); ++j) {
    const TailPeerTables& f = t->further[j];
    a.further_res[j] = f.table_main + layer * experts;
    a.further_plan[j] =
        reinterpret_cast<kernels::DmHostPlan*>(static_cast<uint8_t*>(f.plans_dev) + at * kTailPlanBytes);
    a.further_doorbell[j] = static_cast<uint32_t*>(f.words_dev) + kTailBellWord;
  }
  a.arena = e.tier.slot_base;
  a.slot_offsets = t->slot_offsets;
  a.slot_bytes = e.tier.slot_bytes;
  a.plan = static_cast<kernels::DmPlan*>(t->route_work);
  // The route's own q8_1 rows: the expert kernels read the layer's activation form, which the
  // expert inputs below write as in every window.
  a.q8 = static_cast<kernels::block_q8_1*>(t->tail_q8);
  a.host_plan = reinterpret_cast<kernels::DmHostPlan*>(static_cast<uint8_t*>(t->plans_dev) + at * kTailPlanBytes);
  a.cpu_rows = static_cast<float*>(t->rows_dev) + at * t->rows_per_layer;
  a.q8_mirror = reinterpret_cast<kernels::block_q8_1*>(static_cast<uint8_t*>(t->q8_dev) + at * t->q8_per_layer);
  a.publish_rows = t->publish_rows ? 1 : 0;
  a.seq_word = static_cast<uint32_t*>(e.ring_word.dev);
  a.doorbell = static_cast<uint32_t*>(t->words_dev);
  a.seq = static_cast<uint32_t>(at + 1);
  a.grid_counter = t->route_words;
  a.mode = 0;
  // With wait statistics the route stamps the doorbell's time into the block's first word.
  a.stamp = reinterpret_cast<uint64_t*>(t->wait_stats);
  // Batch windows with the staged share: some CPU-missed experts go over the bus into the stage
  // table, copied on the stage stream while the card runs its own experts.
  const bool staged = staged_share();
  if (staged) {
    a.stage_src = t->staged_dev + layer * experts;
    a.stage_budget = t->split_table_dev;
  }
  // The packed route records no route here: the glue kernels of the back half route and publish
  // the layer once the read's readiness word says its rows and picks are final.
  if (packed) {
    glue_args = std::make_shared<kernels::DmGlueArgs>(
        packed_glue_record(*t, a, layer, at, static_cast<const kernels::block_q8_1*>(p.expert_scratch)));
    return true;
  }
  PlainLaunches plain;
  // The route on the route stream (the shared expert's side branch is open and the engine keeps
  // its side streams and route stream): the compute stream only plans the picks, which its
  // experts read, and a publish-only copy on the route stream writes the host's plan, the CPU
  // rows and the peers' q8_1 rows and rings the doorbells while the card runs its experts. Only
  // the copy publishes, so the layer is published once and the grid counter in `route_words`
  // has a single user.
  const bool route_on_side = side_open && route_side_ready();
  if (route_on_side) {
    if (cudaEventRecord(e.route_events[0], stream) != cudaSuccess ||
        cudaStreamWaitEvent(e.route_stream, e.route_events[0], 0) != cudaSuccess) {
      cudaGetLastError();
      return fail("verify layer " + std::to_string(layer) + ": the route stream's fork failed");
    }
    kernels::DmRouteArgs publish = a;
    publish.mode = 2;
    publish.q8_publish = static_cast<kernels::block_q8_1*>(t->tail_q8);
    publish.plan_kinds = 0;
    kernels::dec_moe_route(publish, e.route_stream);
    if (cudaEventRecord(e.route_events[1], e.route_stream) != cudaSuccess) {
      cudaGetLastError();
      return fail("verify layer " + std::to_string(layer) + ": the route stream's join event failed");
    }
    route_open = true;
    ++t->side_routes;
    // The plan-only route quantizes every row; it gets scratch rows of its own (the expert
    // inputs overwrite them next on this stream) so that it never writes the copy's rows.
    a.mode = 1;
    a.q8 = static_cast<kernels::block_q8_1*>(p.expert_scratch);
  }
  kernels::dec_moe_route(a, stream);
  if (staged) {
    kernels::NativeExpertLayout layout;
    int64_t blob_bytes = 0;
    if (!layer_layout(layer, layout, blob_bytes)) return false;
    if (cudaEventRecord(t->staged_events[0], stream) != cudaSuccess ||
        cudaStreamWaitEvent(t->staged_stream, t->staged_events[0], 0) != cudaSuccess) {
      cudaGetLastError();
      return fail("verify layer " + std::to_string(layer) + ": the staged share's fork failed");
    }
    kernels::dec_moe_stage(a, static_cast<uint8_t*>(p.stage_table), t->stride, blob_bytes, t->staged_ways,
                           t->staged_stream);
    cudaEventRecord(t->staged_events[1], t->staged_stream);
    staged_open = true;
  }
  return true;
}

bool WindowBuilder::tail_back(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  auto* t = static_cast<DmTail*>(e.tail);
  kernels::NativeExpertLayout layout;
  int64_t blob_bytes = 0;
  if (!layer_layout(layer, layout, blob_bytes)) return false;
  if (e.served_word.dev == nullptr || e.routed_rows_map.dev == nullptr)
    return fail("verify layer " + std::to_string(layer) + ": the window's host hand-off is not set up");
  auto* plan = static_cast<kernels::DmPlan*>(t->route_work);
  auto* expert_rows = static_cast<float*>(p.expert_rows);
  const auto step = static_cast<uint32_t>(layer - e.first_layer + 1);
  const int64_t pairs = rows * k;
  lazy_commit_next(layer);
  {
    PlainLaunches plain;
    // The VRAM-resident experts of the device plan; on the packed route the glue kernels also
    // classify, publish and ring the layer first.
    stamp(layer, 19);
    if (packed) {
      if (glue_args == nullptr)
        return fail("verify layer " + std::to_string(layer) + ": the packed layer has no glue record");
      kernels::dec_moe_glue(&layout, glue_args.get(), static_cast<float*>(p.moe_scratch), expert_rows,
                            static_cast<int32_t>(pairs), stream);
      packed = false;
      ++t->packed_layers;
    } else {
      kernels::native_expert_grouped(layout, plan->blob, plan->gstart, &plan->n_groups, plan->ent, plan->tok, pairs,
                                     pairs, p.expert_scratch, p.moe_scratch, expert_rows, stream);
    }
    stamp(layer, 20);
    // The staged experts, once their blobs are in the stage table.
    if (staged_open) {
      cudaStreamWaitEvent(stream, t->staged_events[1], 0);
      staged_open = false;
      kernels::DmStagedPart* part = &plan->staged;
      kernels::native_expert_grouped(layout, part->blob, part->gstart, &part->n_groups, part->ent, part->tok, pairs,
                                     pairs, p.expert_scratch, p.moe_scratch, expert_rows, stream);
    }
    stamp(layer, 23);
  }
  if (side_open) {
    cudaStreamWaitEvent(stream, e.join_event, 0);
    side_open = false;
  }
  if (route_open) {
    cudaStreamWaitEvent(stream, e.route_events[1], 0);
    route_open = false;
  }
  // The combine takes each entry's row by its kind: the card's rows, the host's CPU rows once the
  // served word reaches the step (waited for only when the plan has CPU entries), the peers'.
  // The combine itself waits on the peer card's done word; each further peer raises its own,
  // for every layer, so the stream waits for those first.
  try {
    PlainLaunches plain;
    for (const TailPeerTables& f : t->further)
      kernels::wait_flag_ge(static_cast<const unsigned*>(f.words_dev) + kTailDoneWord, step, stream);
    const auto* words = static_cast<const uint32_t*>(t->words_dev);
    const auto* served = static_cast<const uint32_t*>(e.served_word.dev);
    // With wait statistics a wait of its own stamps when the peer's and the host's rows arrived;
    // the combine then leaves the host's word to it.
    if (t->wait_stats != nullptr) {
      const bool skip_peer = t->peer_rows_poisoned && !t->further.empty();
      kernels::dec_moe_wait(plan, words + 16, served, step, stream, t->wait_stats, static_cast<int>(layer), true,
                            skip_peer);
    }
    kernels::dec_moe_combine(expert_rows, static_cast<const float*>(t->peer_rows_dev),
                             static_cast<const float*>(e.routed_rows_map.dev), plan,
                             static_cast<const float*>(p.route_weights), static_cast<const float*>(p.moe_in),
                             static_cast<float*>(p.ffn_rows), hidden, k, rows, words + 16,
                             t->wait_stats != nullptr ? nullptr : served, step, stream, false, nullptr, nullptr,
                             nullptr, shexp_in_route ? static_cast<const float*>(p.shared_out) : nullptr);
  } catch (const std::exception& ex) {
    return fail(std::string("verify combine: ") + ex.what());
  }
  stamp(layer, 24);
  return true;
}

}  // namespace trevik::models::qwen4exp
