/*
 * Turns the ascending split points of a layer split into stage numbers, layer ranges and per-stage
 * pair lists, and picks a stage's PCIe share. Stage 0 is the main card, so stage n starts at split
 * point n - 1.
 */
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"

namespace trevik::models::qwen4exp::generate {

int stage_of_layer(const std::vector<int64_t>& split_points, int64_t layer) {
  int stage = 0;
  // Counts the points at or below the layer: with points 16 and 32, layer 15 gives 0, layer 16
  // gives 1 and layer 40 gives 2.
  while (static_cast<size_t>(stage) < split_points.size() && split_points[static_cast<size_t>(stage)] <= layer)
    ++stage;
  return stage;
}

std::vector<std::pair<int64_t, int64_t>> stage_ranges(const std::vector<int64_t>& split_points, int64_t layers) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t i = 0; i < split_points.size(); ++i)
    out.emplace_back(split_points[i], i + 1 < split_points.size() ? split_points[i + 1] : layers);
  return out;
}

std::vector<std::vector<core::ExpertPair>> divide_pairs(const std::vector<core::ExpertPair>& pairs,
                                                        const std::vector<int64_t>& split_points) {
  std::vector<std::vector<core::ExpertPair>> out(split_points.size() + 1);
  for (const core::ExpertPair& p : pairs) out[static_cast<size_t>(stage_of_layer(split_points, p.first))].push_back(p);
  return out;
}

double stage_pcie_frac(double main_frac, double rate_gbps, bool fixed_experts) {
  return rate_gbps > 0 && !fixed_experts ? pcie_frac_of(rate_gbps) : main_frac;
}

}  // namespace trevik::models::qwen4exp::generate
