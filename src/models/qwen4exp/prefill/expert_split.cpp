// The expert split of a prompt chunk's MoE layer.
#include "models/qwen4exp/prefill/expert_split.h"

#include "models/qwen4exp/prefill/chunk_sizes.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevik::models::qwen4exp {

namespace {

// Assigns the experts that got rows to the main card, the peer or the CPU, then lays the chunk's
// pairs out group by group with a counting sort. route_experts fills the split and calls
// pick_cpu_share after the peer pick, since that step reads counts and peer_flags and lowers
// gpu_rows. gpu_offset_table reads the finished split, while prefetch_candidates needs only row
// counts. An unset predicate answers no.
bool holds(const std::function<bool(int32_t)>& f, int32_t e) { return f && f(e); }

}  // namespace

void pick_cpu_share(const ExpertSplitInputs& in, ExpertSplit& s) {
  if (!in.cpu_allowed) return;
  std::vector<std::pair<int32_t, int32_t>> candidates;  // (rows, expert)
  for (int32_t e = 0; e < in.experts; ++e) {
    const int32_t c = s.counts[e];
    if (c <= 0) continue;
    if (holds(in.resident, e)) continue;
    if (!s.peer_flags.empty() && s.peer_flags[e]) continue;
    if (holds(in.in_peer_tier, e)) continue;
    // Counted ahead of the row limit and the file check, so the share is taken of all non-resident
    // experts. With 10 of them, a clamped share of 0.6 and 4 candidates, llround gives 6 and the
    // next line cuts it to 4.
    ++s.non_resident;
    if (c > 8 || holds(in.needs_file_read, e)) continue;
    candidates.emplace_back(c, e);
  }
  std::sort(candidates.begin(), candidates.end());
  const double share = clamp_cpu_share(in.cpu_share);
  int64_t n = std::llround(static_cast<double>(s.non_resident) * share);
  n = std::min<int64_t>(n, static_cast<int64_t>(candidates.size()));
  if (n <= 0) return;
  // Allocated only once an expert is really taken; route_experts reads an empty vector as no CPU
  // experts.
  s.cpu_flags.assign(static_cast<size_t>(in.experts), 0);
  for (int64_t i = 0; i < n; ++i) {
    s.cpu_flags[candidates[i].second] = 1;
    s.cpu_rows += candidates[i].first;
  }
  s.cpu_experts = static_cast<int32_t>(n);
  s.gpu_rows -= s.cpu_rows;
}

bool route_experts(const ExpertSplitInputs& in, ExpertSplit& s, std::string& error) {
  s = ExpertSplit{};
  const int32_t E = in.experts;
  s.counts.assign(static_cast<size_t>(std::max(E, 0)), 0);
  for (int64_t p = 0; p < in.pairs; ++p) {
    const int32_t e = in.ids[p];
    if (e < 0 || e >= E) {
      error = "prefill: routed id out of range";
      return false;
    }
    ++s.counts[e];
  }
  s.gpu_rows = in.pairs;
  if (in.peer_pick) {
    s.peer_flags.assign(static_cast<size_t>(E), 0);
    const auto& tier = in.share_tier ? in.share_tier : in.in_peer_tier;
    int64_t total = 0;
    for (int32_t e = 0; e < E; ++e) {
      const int32_t c = s.counts[e];
      if (c <= 0 || holds(in.resident, e) || !holds(tier, e)) continue;
      // Greedy in id order: with room for 10 and rows 6, 5, 4, the 6 and the 4 go to the peer and
      // the 5 stays.
      if (total + c > in.peer_capacity) continue;  // stays on the main card; smaller ones may follow
      s.peer_flags[e] = 1;
      total += c;
    }
    s.gpu_rows = in.pairs - total;
  }
  pick_cpu_share(in, s);
  auto peer = [&](int32_t e) { return !s.peer_flags.empty() && s.peer_flags[e]; };
  auto cpu = [&](int32_t e) { return !s.cpu_flags.empty() && s.cpu_flags[e]; };
  s.offsets.assign(static_cast<size_t>(E) + 1, 0);
  int32_t sum = 0;
  for (int round = 0; round < 3; ++round)
    for (int32_t e = 0; e < E; ++e) {
      // Experts without rows fall into round 0 and add nothing. With counts {3, 2, 4}, expert 0 on
      // the CPU and expert 1 on the peer, the offsets are {6, 4, 0, 9}, so neighbouring offsets
      // don't give a row count.
      const bool here = round == 0 ? (!peer(e) && !cpu(e)) : round == 1 ? peer(e) : cpu(e);
      if (!here) continue;
      s.offsets[e] = sum;
      sum += s.counts[e];
    }
  s.offsets[E] = static_cast<int32_t>(in.pairs);
  // A copy is advanced so that offsets stays intact. Pairs are visited in order, so each expert's
  // token rows come out ascending.
  std::vector<int32_t> cursor(s.offsets.begin(), s.offsets.begin() + E);
  s.pair_position.assign(static_cast<size_t>(in.pairs), 0);
  s.position_row.assign(static_cast<size_t>(in.pairs), 0);
  for (int64_t p = 0; p < in.pairs; ++p) {
    const int32_t e = in.ids[p];
    s.pair_position[p] = cursor[e];
    s.position_row[cursor[e]] = static_cast<int32_t>(p / in.top_k);
    ++cursor[e];
  }
  for (int32_t e = 0; e < E; ++e) {
    if (s.counts[e] <= 0 || cpu(e)) continue;
    (peer(e) ? s.peer_experts : s.gpu_experts).push_back(e);
  }
  return true;
}

std::vector<int32_t> gpu_offset_table(const ExpertSplit& s) {
  const int64_t count = static_cast<int64_t>(s.gpu_experts.size());
  std::vector<int32_t> table;
  for (int32_t e : s.gpu_experts) table.push_back(s.offsets[e]);
  table.push_back(static_cast<int32_t>(s.gpu_rows));
  // Any index past the list yields gpu_rows. With 18 experts the second batch starts at 16, and
  // its entries from the third on all hold the batch's row total.
  auto offset_at = [&](int64_t i) { return i < count ? s.offsets[s.gpu_experts[i]] : static_cast<int32_t>(s.gpu_rows); };
  for (int64_t first = 0; first < count; first += 16) {
    const int32_t base = offset_at(first);
    for (int64_t i = 0; i <= 16; ++i) table.push_back(offset_at(std::min(first + i, count)) - base);
  }
  return table;
}

std::vector<int32_t> prefetch_candidates(const int32_t* counts, int32_t experts,
                                         const std::function<bool(int32_t)>& skip) {
  std::vector<std::pair<int32_t, int32_t>> ranked;  // (-rows, expert)
  for (int32_t e = 0; counts && e < experts; ++e)
    if (counts[e] > 8 && !holds(skip, e)) ranked.emplace_back(-counts[e], e);
  // Rows are negated, so the ascending sort puts 20 rows (-20) before 9 (-9) and still breaks ties
  // by ascending id.
  std::sort(ranked.begin(), ranked.end());
  std::vector<int32_t> out;
  out.reserve(ranked.size());
  for (const auto& [rows, e] : ranked) out.push_back(e);
  return out;
}

}  // namespace trevik::models::qwen4exp
