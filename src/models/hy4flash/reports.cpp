// The tier reports and the settings line of a hy4flash session: the counters, expert homes and
// per-card slots of its expert tiers (the main card's, then the second card's on a split model)
// and the line the serve runtime prints at start.
#include <array>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "model/session_args.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"

namespace trevik::models::hy4flash {

std::vector<core::ExpertTier*> Session::part_tiers() {
  std::vector<core::ExpertTier*> out;
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    core::ExpertTier* t = p == cur_part ? live.tier.get() : parts[p].tier.get();
    if (t != nullptr) out.push_back(t);
  }
  return out;
}

std::array<uint64_t, 4> Session::tier_stats() {
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  for (const core::ExpertTier* t : part_tiers()) {
    // The tier's counters: 0 VRAM, 1 CPU, 3 promotions, 4 bus copies, 6 second card, 7 file.
    const uint64_t* c = t->counters;
    out[0] += c[0];
    out[1] += c[0] + c[1] + c[4];
    out[2] += c[6] + c[3];
    out[3] += c[7];
  }
  return out;
}

bool Session::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  return core::gather_expert_homes(part_tiers(), entries, homes, lookups);
}

std::vector<model::CardUsage> Session::tier_lists() {
  std::vector<model::CardUsage> out;
  for (const core::ExpertTier* t : part_tiers())
    for (const core::CardUsage& u : t->card_usage()) out.push_back({u.device, u.expert_slots, u.expert_bytes});
  return out;
}

std::string Session::settings_line() {
  // The cache form of the cells: 32-bit cells say so rather than passing for 16-bit ones.
  const std::string kv = model.kv_fp8 ? "kv=fp8" : model.kv_f32 ? "kv=f32" : "kv=fp16";
  int64_t slots = 0, primary = 0;
  uint64_t ram_mib = 0;
  model::SpillRecord spill;
  const std::vector<core::ExpertTier*> tiers = part_tiers();
  for (const core::ExpertTier* t : tiers) {
    slots += t->total_slots();
    primary += static_cast<int64_t>(t->layers) * t->side_slots + t->vram_slots;
    ram_mib += t->ram_place_bytes() >> 20;
    const core::ExpertTier::TableSizes s = t->table_sizes();
    spill.experts += s.file_entries;
    spill.total += s.pairs;
    spill.bytes += s.file_bytes;
  }
  if (tiers.empty()) return kv + " " + model::settings_spill_fields(spill);
  return "expert_slots=" + std::to_string(slots) + " expert_slots_primary=" + std::to_string(primary) +
         " ram_experts_mib=" + std::to_string(ram_mib) + " " + kv + " " + model::settings_spill_fields(spill);
}

}  // namespace trevik::models::hy4flash
