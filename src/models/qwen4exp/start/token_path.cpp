/*
 * Prepares what token generation shares and then runs the next start stage inside its own call.
 * token_path checks option combinations, builds the hit path and the buffers in a local frame,
 * lets a measurement mode end the start early, and stages the residency table that tells which
 * experts sit in VRAM. It then lends pointers to these through the context, calls next_stage, and
 * clears the pointers before the frame goes. The frame's destructor releases whatever was made, so
 * an early return needs no cleanup of its own.
 */
#include "models/qwen4exp/start/token_path.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/measure.h"
#include "models/qwen4exp/start/measure_capture.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/start/tier_peers.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/replays.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

// Sets the caller's pointer to null after the free, so a second call does nothing; the frame
// relies on this when a measurement has already released a buffer. The cast removes const because
// cudaFree takes a plain void pointer.
template <typename T>
void device_free(T*& p) {
  if (p != nullptr) cudaFree(const_cast<std::remove_const_t<T>*>(p));
  p = nullptr;
}

// What the stage made, released in reverse order whichever way the chain returns.
struct TokenPathFrame {
  // The peer tier outlives everything else of the frame: card 1, the further cards, their hooks.
  std::unique_ptr<core::PeerExperts> first_peer = std::make_unique<core::PeerExperts>();
  std::vector<std::unique_ptr<core::PeerExperts>> more_peers;
  // Holds references to the two members above, so it is declared after them and reset before them.
  std::unique_ptr<engine_local::TierPeers> tier_peers =
      std::make_unique<engine_local::TierPeers>(*first_peer, more_peers);
  std::unique_ptr<TokenHitPath> hit;
  std::FILE* dump = nullptr;
  float* embedding = nullptr;
  int32_t* sampled = nullptr;
  std::vector<int64_t> generated;
  std::vector<int32_t> residency;
  int32_t* residency_dev = nullptr;
  std::vector<std::pair<int32_t, int32_t*>> stage_tables;  // (card, table) of each split stage
  MeasureRig measure;   // what the measurements' graphs read, released after them
  ReplayGraphs replay;  // the session's per-layer graphs, when a measurement flag is set

  ~TokenPathFrame() {
    // The graphs go first, while the buffers they may read still exist. The body ends before any
    // member's own destructor runs, so measure is released later still.
    replay.destroy();
    for (auto& [card, table] : stage_tables) {
      core::DeviceScope scope(card);
      device_free(table);
    }
    device_free(residency_dev);
    device_free(sampled);
    device_free(embedding);
    // The hit path holds the dump's file handle too, so it goes before the file is closed.
    hit.reset();
    if (dump != nullptr) std::fclose(dump);
    tier_peers.reset();
    for (auto it = more_peers.rbegin(); it != more_peers.rend(); ++it) it->reset();
    more_peers.clear();
    first_peer.reset();
  }
};

}  // namespace

double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int refuse(int code, const std::string& text) {
  platform::log_error(kGenerateTag, "%s", text.c_str());
  return code;
}

TokenHitPath::~TokenHitPath() {
  if (probe != nullptr) cudaEventDestroy(probe);
  device_free(topk_weights);
  device_free(topk_ids);
  device_free(q8_scales);
  device_free(q8_row);
  device_free(out_rows);
}

// On failure the buffers already made stay with the object, and its destructor frees them.
bool TokenHitPath::create(int64_t top_k, int64_t width, std::string& error) {
  out_floats = top_k * width;
  // A width of 2048 gives 64 blocks: 2176 bytes in q8_row and 256 bytes of scales. The division
  // drops a remainder, so the width must be a multiple of 32.
  const size_t blocks = static_cast<size_t>(width / 32);
  bool ok = cudaMalloc(reinterpret_cast<void**>(&out_rows), static_cast<size_t>(out_floats) * sizeof(float)) ==
            cudaSuccess;
  ok = ok && cudaMalloc(&q8_row, blocks * 34) == cudaSuccess;
  ok = ok && cudaMalloc(reinterpret_cast<void**>(&q8_scales), blocks * sizeof(float)) == cudaSuccess;
  ok = ok && cudaMalloc(reinterpret_cast<void**>(&topk_ids), static_cast<size_t>(top_k) * 4) == cudaSuccess;
  ok = ok && cudaMalloc(reinterpret_cast<void**>(&topk_weights), static_cast<size_t>(top_k) * 4) == cudaSuccess;
  if (!ok) {
    error = "the hit path could not allocate its device buffers";
    return false;
  }
  ids.assign(static_cast<size_t>(top_k), 0);
  weights.assign(static_cast<size_t>(top_k), 0.0f);
  if (cudaEventCreateWithFlags(&probe, cudaEventDisableTiming) != cudaSuccess) {
    probe = nullptr;
    error = "the hit path could not create its probe event";
    return false;
  }
  return true;
}

// An empty refusal carries code 0, which lets token_path go on. Peer mode with a single card
// passes, because no peer takes part.
Refusal peer_card_refusal(const Options& o, bool profile, bool source) {
  if (o.cards.mode != core::kGpuModePeer || o.cards.cards.size() < 2) return {};
  if (profile && source && o.expert_cache >= 1) return {};
  return {1, "a peer card (gpu-mode peer) needs an expert profile and the expert cache; run on one GPU (--gpu 0)"};
}

// Stage timing needs --no-capture, which in turn needs --no-pool, so a run that passes these
// checks with stage timing has no expert pool and no hit path.
Refusal stage_timing_refusal(const Options& o) {
  if (!o.stage_timing || o.no_capture) return {};
  return {2,
          "--stage-timing records CUDA events inside the layer path, and an event record inside a stream capture is "
          "silently dropped. Pass --no-capture as well."};
}

// Together with no_capture_refusal this rules out a routing dump with --no-capture: with --no-pool
// this check refuses, and without it the other one does.
Refusal routing_dump_refusal(const Options& o) {
  if (o.dump_routing.empty() || !o.no_pool) return {};
  return {2,
          "--dump-routing needs the expert pool; the routed ids reach the host through the doorbell the pool reads. "
          "Drop --no-pool."};
}

Refusal no_capture_refusal(const Options& o) {
  if (!o.no_capture || o.no_pool) return {};
  return {2,
          "--no-capture runs `session_token`, which has NO CPU expert pool hook, so the routed experts would silently "
          "contribute nothing. Pass --no-pool as well if the GPU-only floor is what you want."};
}

std::vector<int32_t> residency_table(int64_t layers, int64_t experts,
                                     const std::function<const core::ExpertCache*(int64_t layer)>& serving) {
  std::vector<int32_t> table(static_cast<size_t>(layers * experts), -1);
  for (int64_t l = 0; l < layers; ++l) {
    const core::ExpertCache* cache = serving(l);
    if (cache == nullptr) continue;
    // Rows follow one another by layer: with 128 experts, expert 5 of layer 2 sits at index 261 (2
    // times 128, plus 5). The slot counts within the cache of the card that runs the layer, and a
    // negative value means not resident.
    for (int64_t e = 0; e < experts; ++e) table[static_cast<size_t>(l * experts + e)] = cache->slot_of(l, e);
  }
  return table;
}

int64_t resident_count(const std::vector<int32_t>& table) {
  int64_t n = 0;
  for (int32_t s : table) n += s >= 0 ? 1 : 0;
  return n;
}

namespace {

// Names the stage slots of the uncaptured layer path.
int enable_stage_timing() {
  if (!stage_timing_enable()) return refuse(1, "stage_timing_enable failed");
  static const std::pair<int, const char*> kNames[] = {
      {0, "gr_read (attn)"},     {1, "attention block"},         {2, "gr_write (attn)"},    {3, "gr_read (ffn)"},
      {4, "moe_route"},          {5, "moe_finish"},              {6, "gr_write (ffn)"},     {8, "  gdn: quantize x"},
      {9, "  gdn: qkv gemv"},    {10, "  gdn: conv+silu"},       {11, "  gdn: l2 norms"},   {12, "  gdn: alpha/beta/gate"},
      {13, "  gdn: gdn_step"},   {14, "  gdn: z + out_norm"},    {15, "  gdn: out gemv"}};
  for (const auto& [slot, name] : kNames) stage_timing_name(slot, name);
  return 0;
}

}  // namespace

int token_path(Context& c) {
  Options& o = *c.options;
  const bool profile = c.profile_pairs != nullptr && !c.profile_pairs->empty();
  // 1. A peer card needs the profile, the source and the cache.
  const Refusal peer = peer_card_refusal(o, profile, c.expert_source != nullptr);
  if (peer.code != 0) return refuse(peer.code, peer.text);

  TokenPathFrame frame;
  const int64_t width = c.shape.hidden;
  // 2. The hit path: the VRAM-held experts of a layer run on the card.
  const bool armed = o.expert_cache >= 1 && !o.no_pool && c.cache != nullptr;
  if (armed) {
    frame.hit = std::make_unique<TokenHitPath>();
    TokenHitPath& h = *frame.hit;
    std::string error;
    if (!h.create(c.top_k, width, error)) return refuse(1, error);
    h.source = c.expert_source;
    h.experts = c.shape.experts;
    h.cache = c.cache;
    // The hit path borrows the cache's slot base and offset array, so the cache must not be moved
    // or its offsets resized while the path is in use.
    h.slot0 = c.cache->slot_ptr(0);
    h.largest_blob = c.cache->slot_bytes;
    h.slot_offsets = c.cache->slot_offsets.empty() ? nullptr : c.cache->slot_offsets.data();
    platform::log_info(kGenerateTag, "R4 hit path ON - resident experts are computed on the GPU");
  }
  // 3. Stage timing.
  const Refusal timing = stage_timing_refusal(o);
  if (timing.code != 0) return refuse(timing.code, timing.text);
  if (o.stage_timing) {
    const int r = enable_stage_timing();
    if (r != 0) return r;
  }
  // 4. The routing dump.
  const Refusal dump = routing_dump_refusal(o);
  if (dump.code != 0) return refuse(dump.code, dump.text);
  if (!o.dump_routing.empty()) {
    frame.dump = std::fopen(o.dump_routing.c_str(), "wb");
    if (frame.dump == nullptr) return refuse(1, "cannot write " + o.dump_routing);
    if (frame.hit) frame.hit->routing_dump = frame.dump;
  }
  // 5. The uncaptured path has no pool hook.
  const Refusal capture = no_capture_refusal(o);
  if (capture.code != 0) return refuse(capture.code, capture.text);
  // 6. The generation buffers and the clock.
  platform::log_info(kGenerateTag, "session is up (engine %s)", "0.7.1");
  if (cudaMalloc(reinterpret_cast<void**>(&frame.embedding), static_cast<size_t>(width) * sizeof(float)) !=
      cudaSuccess) {
    // Reset on failure so that the frame does not free a pointer cudaMalloc may not have set.
    frame.embedding = nullptr;
    return refuse(1, "the embedding buffer failed");
  }
  if (cudaMalloc(reinterpret_cast<void**>(&frame.sampled), sizeof(int32_t)) != cudaSuccess) {
    frame.sampled = nullptr;
    return refuse(1, "the sampler output buffer failed");
  }
  c.start_ms = steady_ms();
  c.prompt_count = static_cast<int64_t>(o.tokens.size());
  c.first_prompt_id = o.tokens.empty() ? -1 : o.tokens.front();
  // 7. The measurement modes replace generation.
  MeasureSetup measure;
  measure.gpu_stages = o.gpu_stages;
  measure.graph_only = o.graph_only;
  measure.gpu_only_full = o.gpu_only_full;
  measure.geometry = state_geometry_from(c.shape, vocab_rows());
  measure.state = static_cast<NativeState*>(c.native_state);
  measure.replay = &frame.replay;
  measure.position = c.prompt_count;
  measure.rows = 1;
  // The lambdas capture the context and frame by reference, so they may run only while this
  // function is active.
  measure.head = [&c, &frame](cudaStream_t stream, std::string& error) {
    auto* head = static_cast<NativeHead*>(c.head);
    if (head == nullptr || !head->loaded() || c.logits == nullptr) {
      error = "the session has no LM head on the card";
      return false;
    }
    return head->launch(frame.embedding, c.logits, stream, error);
  };
  measure.release = [&frame] { device_free(frame.sampled); };
  // Only the replay measurements capture the session's layers (the normal run pays nothing for
  // them); --gpu-stages cuts each layer into its stages.
  if (measure.gpu_stages || measure.graph_only || measure.gpu_only_full) {
    const int32_t id = o.tokens.empty() ? 0 : static_cast<int32_t>(o.tokens.back());
    const int captured = capture_measured_layers(c, frame.measure, id, measure.position, frame.replay);
    if (captured != 0) return captured;
    measure.stream = frame.measure.engine->stream;
  }
  const int measured = run_measurement(measure);
  // A result of -1 means that no measurement took over and generation goes on; other values, 0
  // included, end the start here with that code.
  if (measured != -1) return measured;
  // 9. The residency table of the captured path.
  c.hit_path_on = armed && profile;
  std::function<int(int32_t*)> upload;
  if (c.hit_path_on && !o.no_capture) {
    const int64_t layers = c.shape.layers, experts = c.shape.experts;
    frame.residency = residency_table(layers, experts, [&](int64_t layer) -> const core::ExpertCache* {
      // Stage 0 is the main card; stage n maps to entry n - 1 of the split stages, so stage 1
      // reads entry 0. A stage beyond the list yields null and its layers count as not resident.
      const int stage = c.stage_of_layer ? c.stage_of_layer(layer) : 0;
      if (stage < 1) return c.cache;
      if (c.split_stages == nullptr || static_cast<size_t>(stage) > c.split_stages->size()) return nullptr;
      return &(*c.split_stages)[static_cast<size_t>(stage - 1)]->cache;
    });
    // The upload keeps a pointer to the frame's table and a fixed byte count. Entries may be
    // changed in place and sent again, but the table must not be resized, and the function must
    // not be called after the frame is gone.
    std::vector<int32_t>* table = &frame.residency;
    const size_t bytes = table->size() * sizeof(int32_t);
    upload = [table, bytes](int32_t* device) {
      cudaError_t e = cudaMemcpy(device, table->data(), bytes, cudaMemcpyHostToDevice);
      if (e == cudaSuccess && core::any_integrated_gpu()) e = cudaDeviceSynchronize();
      return static_cast<int>(e);
    };
    if (cudaMalloc(reinterpret_cast<void**>(&frame.residency_dev), bytes) != cudaSuccess) {
      frame.residency_dev = nullptr;
      return refuse(1, "the device residency table could not be staged");
    }
    if (upload(frame.residency_dev) != 0) return refuse(1, "the device residency table could not be staged");
    if (c.split_stages != nullptr) {
      for (const std::unique_ptr<SplitStage>& st : *c.split_stages) {
        // Both the allocation and the copy go to the current card, so the scope must cover them.
        core::DeviceScope scope(st->device);
        int32_t* t = nullptr;
        const bool ok = cudaMalloc(reinterpret_cast<void**>(&t), bytes) == cudaSuccess;
        // Recorded before the upload, so the frame frees the table even when the copy fails. Each
        // card gets the full table, which keeps one layer and expert index valid on all of them.
        if (ok) frame.stage_tables.emplace_back(st->device, t);
        if (!ok || upload(t) != 0)
          return refuse(1, "layer split: CUDA" + std::to_string(st->device) + " residency table failed");
      }
    }
    platform::log_info(kGenerateTag, "token graph hit path: %lld resident experts, decided on the device",
                       static_cast<long long>(resident_count(frame.residency)));
  }
  // 10. Publish and go on.
  c.hit_path = frame.hit.get();
  c.routing_dump = frame.dump;
  c.embedding_buffer = frame.embedding;
  c.sampler_output = frame.sampled;
  c.generated = &frame.generated;
  c.residency = &frame.residency;
  c.residency_device = frame.residency_dev;
  c.upload_residency = upload;
  c.stage_residency = &frame.stage_tables;
  c.peer_experts = frame.first_peer.get();
  c.more_peer_experts = &frame.more_peers;
  c.tier_peers = frame.tier_peers.get();
  const int r = next_stage(c);
  // The frame is destroyed on return, so a pointer left in the context would dangle; this runs
  // whatever code next_stage gave.
  c.peer_experts = nullptr;
  c.more_peer_experts = nullptr;
  c.tier_peers = nullptr;
  c.hit_path = nullptr;
  c.routing_dump = nullptr;
  c.embedding_buffer = nullptr;
  c.sampler_output = nullptr;
  c.generated = nullptr;
  c.residency = nullptr;
  c.residency_device = nullptr;
  c.upload_residency = nullptr;
  c.stage_residency = nullptr;
  return r;
}

}  // namespace trevik::models::qwen4exp::generate
