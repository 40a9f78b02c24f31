// The chunk's look-ahead routing and expert prefetch: a MoE layer's step also routes the next
// layer on its own input rows, and once the layer's experts have run, the next layer's likely
// experts are copied into the ring's spare slots while the next layer's mixer runs.
#include <cuda_runtime.h>

#include <algorithm>
#include <string>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/prefill_run.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

namespace {

// The first ring slot past the per-layer ring.
constexpr int32_t kSpareSlots = 32;

}  // namespace

// The layout's own size counts when it has both a row and a size for the layer; otherwise the size
// follows from the current geometry.
uint64_t expert_blob_bytes(int64_t layer) {
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (layout.present && layer >= 0 && static_cast<size_t>(layer) < layout.rows.size() &&
      static_cast<size_t>(layer) < layout.blob_bytes.size())
    return layout.blob_bytes[static_cast<size_t>(layer)];
  return static_cast<uint64_t>(prefill::blob_bytes(prefill::current_geometry()));
}

// Routes layer l + 1 on layer l's input rows, so the picks are a forecast: the next layer's real
// input also carries what layer l adds. Giving up at any point just leaves lookahead_layer_ unset
// for l + 1, and bind_lookahead then passes null ids.
void Prefill::Run::Chunk::route_ahead(int64_t l) {
  PrefillState::ExpertPrefetch& a = s_.prefetch;
  const int64_t E = s_.dims.experts, k = s_.dims.top_k;
  if (beside_ <= 0 || l + 1 >= p_.layer_end_ || !a.ids || !a.host_view || a.entries < n_ * k ||
      !s_.moe.route_logits)
    return;
  const LayerTensors next{p_.dense_, l + 1};
  const pack::DenseTensor* router = layer_tensor(next, "ffn_gate_inp.weight");
  if (!router || router->ne1 != E || router->ne0 != width()) return;
  // The layer's own logits are routed already: their buffer takes the next layer's.
  std::string ignored;
  LayerRegions& L = s_.layers;
  // A failed product ends the look-ahead, not the chunk, so its error text is dropped.
  if (!dense_product(*s_.gemm, router, L.rows_f16, L.rows_bf16, s_.moe.route_logits, n_,
                     next.full_name("ffn_gate_inp.weight"), ignored))
    return;
  prefill::route(s_.moe.route_logits, a.ids, a.weights, n_, E, k, s_.main_stream,
                 p_.geometry_->expert_weights_norm);
  // The copy is queued on the main stream, so the host sees the ids once that stream has reached
  // it.
  prefill::copy_i32(a.host_view, a.ids, n_ * k, s_.main_stream);
  lookahead_layer_ = l + 1;
}

void Prefill::Run::Chunk::prefetch_experts(int64_t l) {
  PrefillState::ExpertPrefetch& a = s_.prefetch;
  // The marker names the layer the counts were made for; counts of another layer would pick the
  // wrong experts.
  if (beside_ <= 0 || l >= p_.layer_end_ || a.marker != l) return;
  const ModelGeometry& g = *p_.geometry_;
  // With an interval of 4 this holds for layers 3, 7, 11. Such a layer gets no prefetch when its
  // K/V store is in streamed mode.
  if (g.attn_interval > 0 && l % g.attn_interval == g.attn_interval - 1) {
    const NativeState* session = p_.session_;
    const int64_t index = attn_before_ - (session ? session->qsa_first : 0);
    if (session && index >= 0 && index < static_cast<int64_t>(session->qsa_layers.size()) &&
        session->qsa_layers[static_cast<size_t>(index)].mode == kKvStreamed)
      return;
  }
  if (!a.event && cudaEventCreateWithFlags(&a.event, cudaEventDisableTiming) != cudaSuccess) {
    (void)cudaGetLastError();
    a.event = nullptr;
    return;
  }
  const int32_t E = static_cast<int32_t>(s_.dims.experts);
  // Two slot maps and two spare ranges alternate by layer parity, so filling layer l's leaves
  // those of layer l - 1 intact.
  const int32_t parity = static_cast<int32_t>(l & 1);
  std::vector<int32_t>& map = a.slots[parity];
  ExpertRing& ring = s_.ring;
  core::ExpertSource* source = s_.source;
  if (!source || static_cast<int64_t>(map.size()) < E || static_cast<int64_t>(a.counts.size()) < E ||
      ring.size() < kSpareSlots + 2 * beside_)
    return;
  const core::ExpertCache* cache = s_.cache;
  const core::PeerExperts* share =
      s_.peer_share && s_.peer_share_enabled && n_ <= s_.peer_share->tokens ? s_.peer_share->tier : nullptr;
  const core::PeerExperts* tier = s_.peer_tier && s_.peer_tier->is_open() ? s_.peer_tier : nullptr;
  // Experts the cache, the peer share or the peer tier already hold need no copy and are passed
  // over.
  const std::vector<int32_t> picks = prefetch_candidates(a.counts.data(), E, [&](int32_t e) {
    return (cache && cache->slot_of(l, e) >= 0) || (share && share->slot_for(l, e) >= 0) ||
           (tier && tier->slot_for(l, e) >= 0);
  });
  std::fill(map.begin(), map.end(), -1);
  a.layer[parity] = l;
  // The copies start after the work queued so far.
  (void)cudaEventRecord(a.event, s_.main_stream);
  (void)cudaStreamWaitEvent(s_.copy_stream, a.event, 0);
  const uint64_t bytes = expert_blob_bytes(l);
  ExpertCounters& counters = p_.stats_.experts;
  int32_t k = 0;
  for (const int32_t e : picks) {
    if (k >= beside_) break;
    const void* blob = source->blob(l, e);
    if (!blob) continue;
    // With beside_ = 8, the third copy (k = 2) of an odd layer goes to slot 32 + 8 + 2 = 42, and
    // an even layer's to 34.
    const int32_t slot = kSpareSlots + parity * beside_ + k;
    const size_t at = static_cast<size_t>(slot);
    // A slot used before may still be read by queued products; the copy waits for the free event
    // its order entry names before overwriting it.
    if (ring.used[at])
      (void)cudaStreamWaitEvent(s_.copy_stream, ring.free[static_cast<size_t>(ring.order[at])], 0);
    (void)cudaMemcpyAsync(ring.slots[at], blob, bytes, cudaMemcpyHostToDevice, s_.copy_stream);
    (void)cudaEventRecord(ring.ready[at], s_.copy_stream);
    ring.used[at] = 1;
    // The map entry leads from the expert to its slot; experts that were not copied keep -1.
    map[static_cast<size_t>(e)] = slot;
    ++counters.experts_streamed;
    ++counters.experts_by_dma;
    ++k;
  }
}

void Prefill::Run::Chunk::bind_lookahead(ExpertsChunk& c, int64_t l) {
  c.ple_on = r_.ple_on_;
  c.lookahead.beside = beside_;
  if (beside_ <= 0) return;
  PrefillState::ExpertPrefetch& a = s_.prefetch;
  // The host ids are handed over when route_ahead ran for exactly the next layer; stale ids of an
  // earlier layer become null.
  c.lookahead.next_ids = lookahead_layer_ == l + 1 ? a.host_ids : nullptr;
  c.lookahead.next_counts = a.counts.data();
  c.lookahead.marker = &a.marker;
  c.lookahead.prepare = [this](int32_t next) { prefetch_experts(next); };
}

}  // namespace trevik::models::qwen4exp
