// The expert split of a prompt chunk's MoE layer on fixed routings: the row counts, the peer
// pick, the CPU share, the sorted offsets and positions, the lists and the GPU offset table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/qwen4exp/prefill/expert_split.h"

namespace qwen4exp_expert_split_test {

using trevik::models::qwen4exp::ExpertSplit;
using trevik::models::qwen4exp::ExpertSplitInputs;
using trevik::models::qwen4exp::gpu_offset_table;
using trevik::models::qwen4exp::route_experts;

constexpr int32_t kTopK = 2;

// Pair ids for the given rows per expert, interleaved so that no expert's pairs are adjacent.
std::vector<int32_t> routing(const std::vector<int32_t>& rows) {
  std::vector<int32_t> left = rows, ids;
  for (bool any = true; any;) {
    any = false;
    for (size_t e = 0; e < left.size(); ++e)
      if (left[e] > 0) {
        ids.push_back(static_cast<int32_t>(e));
        --left[e];
        any = true;
      }
  }
  if (ids.size() % kTopK) ids.push_back(0);  // whole tokens
  return ids;
}

std::vector<int32_t> flagged(const std::vector<uint8_t>& flags) {
  std::vector<int32_t> out;
  for (size_t e = 0; e < flags.size(); ++e)
    if (flags[e]) out.push_back(static_cast<int32_t>(e));
  return out;
}

// The layout every split must have: GPU experts, then peer, then CPU experts, each ascending and
// contiguous; each pair at a position inside its expert's range, in pair order; positions a
// permutation; each position's row the pair's token.
void expect_layout(const ExpertSplitInputs& in, const ExpertSplit& s) {
  const int32_t E = in.experts;
  std::vector<int32_t> order;
  for (int round = 0; round < 3; ++round)
    for (int32_t e = 0; e < E; ++e) {
      const bool peer = !s.peer_flags.empty() && s.peer_flags[e], cpu = !s.cpu_flags.empty() && s.cpu_flags[e];
      if ((round == 0 && !peer && !cpu) || (round == 1 && peer) || (round == 2 && cpu)) order.push_back(e);
    }
  int32_t at = 0;
  for (int32_t e : order) {
    EXPECT_EQ(at, s.offsets[e]) << "expert " << e;
    at += s.counts[e];
  }
  EXPECT_EQ(in.pairs, s.offsets[E]);
  std::vector<int32_t> next(s.offsets.begin(), s.offsets.begin() + E);
  std::set<int32_t> seen;
  for (int64_t p = 0; p < in.pairs; ++p) {
    const int32_t q = s.pair_position[p], e = in.ids[p];
    EXPECT_EQ(next[e]++, q) << "pair " << p;
    EXPECT_EQ(p / in.top_k, s.position_row[q]) << "position " << q;
    seen.insert(q);
  }
  EXPECT_EQ(static_cast<size_t>(in.pairs), seen.size());
  int64_t gpu = 0;
  for (int32_t e : s.gpu_experts) gpu += s.counts[e];
  EXPECT_EQ(gpu, s.gpu_rows);
  int64_t cpu = 0;
  for (int32_t e : flagged(s.cpu_flags)) cpu += s.counts[e];
  EXPECT_EQ(cpu, s.cpu_rows);
}

// Rows per expert: e0 3 (resident), e1 1, e2 4, e3 6 (in the peer tier), e4 none, e5 4, e6 8 or
// 9, e7 none. The non-resident experts are e1, e2, e5 and e6; e2 and e5 tie on rows.
struct ShareCase {
  const char* name;
  int32_t e6_rows;
  double share;
  bool e1_in_file;
  std::vector<int32_t> cpu;
};

TEST(ExpertSplit, CpuShareTakesFewestRowsFirst) {
  const ShareCase cases[] = {
      {"share 0", 8, 0.0, false, {}},
      {"share 0.6: two of four, the tie by id", 8, 0.6, false, {1, 2}},
      {"share 1: every candidate, 8 rows included", 8, 1.0, false, {1, 2, 5, 6}},
      {"9 rows: no candidate", 9, 1.0, false, {1, 2, 5}},
      {"9 rows still count: llround(4 x 0.4) = 2", 9, 0.4, false, {1, 2}},
      {"a blob read from the pack is no candidate", 8, 0.6, true, {2, 5}},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = routing({3, 1, 4, 6, 0, 4, c.e6_rows, 0});
    ExpertSplitInputs in;
    in.experts = 8;
    in.top_k = kTopK;
    in.ids = ids.data();
    in.pairs = static_cast<int64_t>(ids.size());
    in.resident = [](int32_t e) { return e == 0; };
    in.in_peer_tier = [](int32_t e) { return e == 3; };
    in.needs_file_read = [&](int32_t e) { return c.e1_in_file && e == 1; };
    in.cpu_allowed = true;
    in.cpu_share = c.share;
    ExpertSplit s;
    std::string error;
    ASSERT_TRUE(route_experts(in, s, error)) << error;
    EXPECT_EQ(4, s.non_resident);
    EXPECT_EQ(c.cpu, flagged(s.cpu_flags));
    EXPECT_EQ(static_cast<int32_t>(c.cpu.size()), s.cpu_experts);
    EXPECT_TRUE(s.peer_flags.empty());
    EXPECT_TRUE(s.peer_experts.empty());
    std::vector<int32_t> gpu;
    for (int32_t e : {0, 1, 2, 3, 5, 6})
      if (std::find(c.cpu.begin(), c.cpu.end(), e) == c.cpu.end()) gpu.push_back(e);
    EXPECT_EQ(gpu, s.gpu_experts);
    expect_layout(in, s);
  }
}

// Without the CPU share allowed nothing goes to the CPU and no experts are counted.
TEST(ExpertSplit, NoCpuShareWhenNotAllowed) {
  const auto ids = routing({3, 1, 4});
  ExpertSplitInputs in;
  in.experts = 3;
  in.top_k = kTopK;
  in.ids = ids.data();
  in.pairs = static_cast<int64_t>(ids.size());
  in.cpu_share = 1.0;
  ExpertSplit s;
  std::string error;
  ASSERT_TRUE(route_experts(in, s, error));
  EXPECT_TRUE(s.cpu_flags.empty());
  EXPECT_EQ(0, s.non_resident);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), s.gpu_experts);
  EXPECT_EQ(in.pairs, s.gpu_rows);
  expect_layout(in, s);
}

// The peer pick is greedy in ascending id within the slot's row capacity: e3 (6 rows) would
// overflow 9 rows after e2 (4) and stays on the main card; e5 (4) still fits. A resident expert
// in the peer tier stays resident; the tier's unpicked expert is no CPU candidate.
TEST(ExpertSplit, PeerPickIsGreedyWithinCapacity) {
  const auto ids = routing({3, 1, 4, 6, 0, 4, 2});
  ExpertSplitInputs in;
  in.experts = 7;
  in.top_k = kTopK;
  in.ids = ids.data();
  in.pairs = static_cast<int64_t>(ids.size());
  in.resident = [](int32_t e) { return e == 0; };
  in.in_peer_tier = [](int32_t e) { return e == 0 || e == 2 || e == 3 || e == 5; };
  in.peer_pick = true;
  in.peer_capacity = 9;
  in.cpu_allowed = true;
  in.cpu_share = 1.0;
  ExpertSplit s;
  std::string error;
  ASSERT_TRUE(route_experts(in, s, error)) << error;
  EXPECT_EQ((std::vector<int32_t>{2, 5}), flagged(s.peer_flags));
  EXPECT_EQ((std::vector<int32_t>{2, 5}), s.peer_experts);
  EXPECT_EQ(2, s.non_resident) << "e1 and e6";
  EXPECT_EQ((std::vector<int32_t>{1, 6}), flagged(s.cpu_flags));
  EXPECT_EQ((std::vector<int32_t>{0, 3}), s.gpu_experts);
  EXPECT_EQ(in.pairs - 8 - 3, s.gpu_rows);
  // Hand-laid offsets: e0 0, e3 3 (GPU), e2 9, e5 13 (peer), e1 17, e6 18 (CPU); e4
  // sits at 9 with no rows, after the GPU experts.
  EXPECT_EQ((std::vector<int32_t>{0, 17, 9, 3, 9, 13, 18, 20}), s.offsets);
  expect_layout(in, s);
}

// A routed id of -1 or E stops the layer before any pick.
TEST(ExpertSplit, RoutedIdOutOfRange) {
  for (int32_t bad : {-1, 4}) {
    std::vector<int32_t> ids = {0, 1, 2, bad, 3, 0};
    ExpertSplitInputs in;
    in.experts = 4;
    in.top_k = kTopK;
    in.ids = ids.data();
    in.pairs = 6;
    bool asked = false;
    in.resident = [&](int32_t) { return asked = true; };
    in.peer_pick = true;
    in.peer_capacity = 100;
    in.cpu_allowed = true;
    ExpertSplit s;
    std::string error;
    EXPECT_FALSE(route_experts(in, s, error));
    EXPECT_EQ("prefill: routed id out of range", error);
    EXPECT_FALSE(asked) << "no pick before the ids are checked";
  }
}

// 17 GPU experts: 17 offsets, the GPU rows, then two batches of 17 relative offsets, the second
// clamped at the list's end.
TEST(ExpertSplit, GpuOffsetTableOfTwoBatches) {
  std::vector<int32_t> rows(20, 0);
  for (int e = 0; e < 17; ++e) rows[e] = e % 3 + 1;
  rows[18] = 5;  // on the peer
  const auto ids = routing(rows);
  ExpertSplitInputs in;
  in.experts = 20;
  in.top_k = kTopK;
  in.ids = ids.data();
  in.pairs = static_cast<int64_t>(ids.size());
  in.in_peer_tier = [](int32_t e) { return e == 18; };
  in.peer_pick = true;
  in.peer_capacity = 64;
  ExpertSplit s;
  std::string error;
  ASSERT_TRUE(route_experts(in, s, error)) << error;
  ASSERT_EQ(17u, s.gpu_experts.size()) ;
  const auto table = gpu_offset_table(s);
  ASSERT_EQ(17u + 2 * 17 + 1, table.size());
  int32_t at = 0;
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(at, table[i]) << i;
    at += s.counts[s.gpu_experts[i]];
  }
  EXPECT_EQ(s.gpu_rows, table[17]);
  EXPECT_EQ(at, s.gpu_rows);
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(table[i], table[18 + i]) << "first batch starts at 0";
  const int32_t base = table[16];
  EXPECT_EQ(0, table[35]);
  EXPECT_EQ(s.gpu_rows - base, table[36]);
  for (int i = 2; i <= 16; ++i) EXPECT_EQ(s.gpu_rows - base, table[35 + i]) << "clamped at the end";
  expect_layout(in, s);
}

}  // namespace qwen4exp_expert_split_test
