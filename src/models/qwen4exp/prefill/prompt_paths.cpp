// The prompt path's expert kernel choices.
#include "models/qwen4exp/prefill/prompt_paths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "platform/device_caches.h"
#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_bytes.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr int32_t kQ2_0 = 42, kQ6_K = 14, kNvfp4 = 40;

}  // namespace

// Sorts each layer into one of three outcomes: on MMQ, stuck on Q6_K, or needing another path. The
// two byte maxima grow over MMQ layers only, and peer_share_config sizes its staging from them.
// With no layers at all, other_path keeps its default of true.
MmqPromptPath build_mmq_prompt_path(const pack::ExpertLayout& layout, int64_t width, int64_t ffn) {
  MmqPromptPath p;
  const int64_t layers = layout.present ? static_cast<int64_t>(layout.rows.size()) : layout.layers;
  if (layers > 0) p.layer_on_mmq.assign(static_cast<size_t>(layers), 0);
  if (layers >= 1) p.other_path = false;
  for (int64_t l = 0; l < layers; ++l) {
    int32_t g = kQ2_0, d = kQ2_0, u = kQ2_0;
    if (layout.present) {
      const kernels::cpu::ActivationFormat& row = layout.rows[static_cast<size_t>(l)];
      // A negative up_type means the up matrix shares the gate's type.
      g = row.gate_type;
      d = row.down_type;
      u = row.up_type < 0 ? row.gate_type : row.up_type;
    }
    // Gate and up of one type are looked up as a joint matrix of twice the rows: with ffn 1024 the
    // gate's tile must take 2048 rows, but 1024 when the types differ. One matrix without a tile
    // keeps the whole layer off MMQ.
    const int64_t gate_rows = g == u ? 2 * ffn : ffn;
    if (prefill::mmq::has_tile(g, gate_rows) && prefill::mmq::has_tile(u, ffn) && prefill::mmq::has_tile(d, width)) {
      p.layer_on_mmq[static_cast<size_t>(l)] = 1;
      p.any_layer = true;
      p.max_gate_up_bytes = std::max(p.max_gate_up_bytes, prefill::mmq::gate_up_bytes(g, u, ffn, width));
      p.max_down_bytes = std::max(p.max_down_bytes, prefill::mmq::matrix_bytes(d, width, ffn));
    } else if (g == kQ6_K || d == kQ6_K) {
      // Keeps the first such layer, which mmq_prompt_path names when it ends the process;
      // other_path is left as it was.
      if (p.q6k_layer < 0) p.q6k_layer = l;
    } else {
      p.other_path = true;
    }
  }
  return p;
}

namespace {

// What a record is built from: the layout's per-layer expert types, the geometry's widths and
// the cards (the kernels' tiles depend on their shared memory; a reconfiguration of the cards
// counts as new ones).
std::vector<int64_t> path_key(const pack::ExpertLayout& layout, const prefill::Geometry& g, uint64_t cards) {
  // Records are matched by comparing this whole vector, so whatever changes
  // build_mmq_prompt_path's result has to be in it. A loaded layout of 2 rows gives 5 + 2 x 3 = 11
  // entries, an absent one just 5.
  std::vector<int64_t> key = {layout.present ? 1 : 0, layout.layers, g.width, g.ffn, static_cast<int64_t>(cards)};
  if (layout.present)
    for (const kernels::cpu::ActivationFormat& row : layout.rows) {
      key.push_back(row.gate_type);
      key.push_back(row.down_type);
      key.push_back(row.up_type);
    }
  return key;
}

struct PathRecords {
  std::mutex mutex;
  // Atomic because the cache callback raises it without taking the mutex. A raised count matches
  // no earlier key, so the next lookup builds a new record.
  std::atomic<uint64_t> cards{0};
  // Every record made stays, so that a reference handed out never dangles; a process makes one
  // per model it loads.
  std::deque<std::pair<std::vector<int64_t>, MmqPromptPath>> made;
};

PathRecords& path_records() {
  static PathRecords* r = new PathRecords();  // lives until the process ends, like its records
  // The static initializer registers the callback once per process, however often this is called.
  // The lambda needs no capture since r is static.
  static const bool registered = platform::register_device_cache(+[] { r->cards.fetch_add(1); });
  (void)registered;
  return *r;
}

}  // namespace

const MmqPromptPath& mmq_prompt_path() {
  PathRecords& r = path_records();
  const prefill::Geometry g = prefill::current_geometry();
  const pack::ExpertLayout& layout = pack::expert_layout();
  std::vector<int64_t> key = path_key(layout, g, r.cards.load());
  // Held through the search, the build and the append, so two threads asking for the same key end
  // up with one record.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [made_for, path] : r.made)
    if (made_for == key) return path;
  MmqPromptPath p = build_mmq_prompt_path(layout, g.width, g.ffn);
  if (p.q6k_layer >= 0) {
    platform::log_error("trevik", "prefill: layer %lld has Q6_K experts and no MMQ kernel takes them",
                        static_cast<long long>(p.q6k_layer));
    std::exit(1);
  }
  // Appending to a deque leaves references to its earlier elements valid; a vector could move them
  // and break the references already returned.
  return r.made.emplace_back(std::move(key), std::move(p)).second;
}

bool any_layer_nvfp4(const pack::ExpertLayout& layout) {
  if (!layout.present) return false;
  for (const kernels::cpu::ActivationFormat& row : layout.rows)
    if (row.gate_type == kNvfp4 && row.down_type == kNvfp4 && row.tail_bytes != 0) return true;
  return false;
}

bool nvfp4_mmq_all_layers(const pack::ExpertLayout& layout, const MmqPromptPath& path) {
  // The size test keeps the loop's layer_on_mmq[l] in range when `path` was built for a layout
  // with fewer layers.
  if (!layout.present || layout.rows.empty() || !path.any_layer || path.layer_on_mmq.size() < layout.rows.size())
    return false;
  for (size_t l = 0; l < layout.rows.size(); ++l) {
    const kernels::cpu::ActivationFormat& row = layout.rows[l];
    if (!path.layer_on_mmq[l] || row.gate_type != kNvfp4 || row.down_type != kNvfp4 || row.tail_bytes == 0) return false;
  }
  return true;
}

bool fused_experts_cover_all(const pack::ExpertLayout& layout) {
  if (!prefill::fused::device_sm80()) return false;
  if (!layout.present) return true;
  if (layout.rows.empty()) return false;
  // up_type is passed on as stored, negative values included, unlike in build_mmq_prompt_path,
  // which replaces them with the gate's type.
  for (const kernels::cpu::ActivationFormat& row : layout.rows)
    if (!prefill::fused::supports(row.gate_type, row.down_type, row.up_type)) return false;
  return true;
}

namespace {

// The chunk's side of the flag; the ring is counted as for layers the fused kernels do not all
// take, which the flag needs anyway.
bool fp4_group_chunk(int64_t tokens, bool has_source) {
  // Exactly 32 slots is not enough. The token floor is the larger of the two limits: a ring
  // threshold of 512 still asks for 1024 tokens, one of 4096 asks for 4096.
  return has_source && prompt_ring_slots(tokens, false) > 32 &&
         tokens >= std::max<int64_t>(prompt_ring_threshold(), 1024);
}

}  // namespace

bool use_fp4_groups(int64_t tokens, bool has_source, const Fp4GroupLayers& layers) {
  return fp4_group_chunk(tokens, has_source) && layers.nvfp4_mmq_all_layers && !layers.fused_experts_cover_all;
}

bool use_fp4_groups(int64_t tokens, bool has_source) {
  // Tested first because mmq_prompt_path may have to build a record, and can end the process on a
  // Q6_K layer.
  if (!fp4_group_chunk(tokens, has_source)) return false;
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (!layout.present) return false;  // no NVFP4 layers: the MMQ path is not looked at
  Fp4GroupLayers layers;
  layers.nvfp4_mmq_all_layers = nvfp4_mmq_all_layers(layout, mmq_prompt_path());
  // The fused kernels are asked only if the first condition holds; otherwise the flag stays false,
  // which changes nothing as the result is already false.
  layers.fused_experts_cover_all = layers.nvfp4_mmq_all_layers && fused_experts_cover_all(layout);
  return use_fp4_groups(tokens, has_source, layers);
}

prefill::PeerShare::Config peer_share_config(int64_t tokens, int64_t width, int64_t ffn, int64_t top_k,
                                             int64_t experts, const MmqPromptPath& path) {
  prefill::PeerShare::Config c;
  const uint64_t t = static_cast<uint64_t>(tokens);
  c.width = static_cast<uint64_t>(width);
  c.expert_width = static_cast<uint64_t>(ffn);
  const uint64_t gate_up = static_cast<uint64_t>(path.max_gate_up_bytes), down = static_cast<uint64_t>(path.max_down_bytes);
  // Room for 16 experts, matching experts_per_group below. The gate/up part plus 4096 is rounded
  // up to a multiple of 256, so the down part starts aligned: with gate_up 1000, 16000 + 4096 =
  // 20096 becomes 20224.
  c.staging_bytes = (16 * gate_up + 4096 + 255) / 256 * 256 + 16 * down + 4352;
  c.activation_bytes = prefill::mmq::q8_1_bytes(t, width);
  c.tokens = t;
  // Every token picks top_k experts, so the chunk has that many token-expert rows: 4096 tokens
  // with 8 picks give 32768.
  c.rows = t * static_cast<uint64_t>(top_k);
  c.experts = static_cast<int32_t>(experts);
  c.experts_per_group = 16;
  c.launch_rows = t;
  c.staging_buffers = 1;
  c.launch_buffers = 2;
  return c;
}

}  // namespace trevik::models::qwen4exp
