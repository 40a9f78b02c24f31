// What one card's expert tier is told about the ernie55 experts it serves.
#include <algorithm>

#include "core/expert_pool_workers.h"
#include "kernels/cpu/expert_pool.h"
#include "models/ernie55/model.h"

namespace trevik::models::ernie55 {

// Builds the spec from the config, the load request and the split state. Without a split, one tier
// serves every layer from first_k_dense_replace on; with one, card 0 takes the layers below
// split_cut and card 1 the rest. With 43 blocks, one dense layer and a cut at 20, card 0 serves
// layers 1 to 19 and card 1 layers 20 to 42.
core::ExpertTierSpec ErnieModel::tier_spec(int card) {
  core::ExpertTierSpec s;
  const bool split = split_cut >= 1;
  const int first_moe = cfg.first_k_dense_replace;
  int first = first_moe, end = cfg.block_count;
  if (split && card == 0) end = split_cut;
  if (split && card == 1) first = split_cut;
  // A cut inside the dense layers would put first past end on card 0; clamping gives zero layers
  // instead of a negative count.
  first = std::min(first, end);
  s.tag = "trevik ernie55";
  s.name = "ernie55";
  s.layers = end - first;
  s.experts = cfg.n_expert;
  s.top_k = cfg.n_expert_used;
  s.hidden = cfg.expert_latent_length;
  s.intermediate = cfg.expert_ff_length;
  // Entries are pushed in layer order, so entry i describes model layer first + i.
  for (int l = first; l < end; ++l) {
    const ErnieExpertLayer& e = cfg.expert_layout[static_cast<size_t>(l)];
    core::ExpertLayerEntry entry;
    entry.gate_type = e.gate_up_type;
    entry.down_type = e.down_type;
    entry.offset = e.offset;
    entry.blob_bytes = e.stride;
    entry.swiglu_limit = 0.0f;
    entry.gate_softcap = cfg.expert_gate_softcap;
    entry.up_softcap = cfg.expert_up_softcap;
    entry.gelu = 0;
    s.layer_entries.push_back(entry);
  }
  s.experts_path = model_path;
  s.experts_fd = pack_fd;
  s.experts_section = cfg.experts_section;
  if (split) {
    model::GpuCards one;
    one.mode = 0;
    // Under a split each tier sees a single card: the first configured entry is copied for its
    // other settings and only its device number is replaced.
    model::GpuCardEntry entry = gpus.cards.empty() ? model::GpuCardEntry{} : gpus.cards[0];
    entry.cuda = card == 1 && second_device >= 0 ? second_device : main_device;
    one.cards.push_back(entry);
    s.gpus = one;
  } else {
    s.gpus = gpus;
  }
  s.diag_tier_ram = request.diag_tier_ram;
  s.diag_tier_vram = request.diag_tier_vram;
  s.diag_tier_frozen = request.diag_tier_frozen ? 1 : 0;
  s.route_tail_skip = request.route_tail_skip;
  s.route_prior = request.route_prior;
  s.vram_reserve_mib = request.vram_reserve_set ? request.vram_reserve_mib : 0;
  s.peer_reserve_mib = request.peer_reserve_mib;
  s.expert_cache = request.expert_cache;
  s.resident_budget = request.resident_budget;
  s.pool_affinity = request.pool_affinity;
  s.pool_affinity_set = request.pool_affinity_set ? 1 : 0;
  s.expert_profile = request.expert_profile;
  if (!split) {
    s.pool_workers = request.pool_workers;
  } else {
    // Both cards share one CPU pool, made by the first call.
    if (!cpu_pool) {
      const int32_t mode = request.pool_affinity_set ? request.pool_affinity : 2;
      cpu_pool = std::make_shared<kernels::cpu::ExpertPool>(
          core::expert_pool_workers(request.pool_workers, request.pool_affinity_set, mode), mode);
    }
    s.pool = cpu_pool;
    s.pool_workers = request.pool_workers;
  }
  s.model_layers = cfg.block_count - first_moe;
  // Counted from the first expert layer, not from block 0: in the 43-block example card 1 gets 19,
  // out of 42 model_layers.
  s.first_layer = first - first_moe;
  s.staging_slots = 2;
  s.promotions_per_token = 128;
  s.use_margin = 2;
  s.use_halving_tokens = 256;
  s.vram_segment_bytes = 134217728;
  s.file_ring_entries = 24;
  s.largest_blob = expert_blob_stride();
  s.peer_chunk_tokens = 32768;
  // The drafter's experts and Markov rows live in host memory beside the tier (card 0 only).
  if (card == 0 && dspark) {
    const uint64_t held = dspark->host_bytes();
    // The lambda captures the number, not the drafter, so it stays valid without it but does not
    // follow later changes. The drafter must exist before this call for its bytes to be counted.
    s.held_host_bytes = [held] { return held; };
  }
  const std::vector<float>& table = ernie55_layer_weights();
  // The table is indexed from the first expert layer and used only for 42 such layers of 512
  // experts; each card copies its own slice, entries 19 to 41 for card 1 above. Other shapes leave
  // layer_weights as it was.
  if (cfg.n_expert == 512 && cfg.block_count - first_moe == 42 && s.layers >= 1)
    s.layer_weights.assign(table.begin() + (first - first_moe), table.begin() + (end - first_moe));
  return s;
}

}  // namespace trevik::models::ernie55
