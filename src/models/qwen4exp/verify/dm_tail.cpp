// The sizing helpers of the device-planned MoE tail: the window's token limit and the staged
// share's split table.
#include "models/qwen4exp/verify/dm_tail.h"

#include <algorithm>

#include "kernels/decode_moe/forms.h"
#include "models/qwen4exp/state/window_dispatch.h"

namespace trevik::models::qwen4exp {

// Without peers the limit keeps tokens times picks within 128: 10 picks give 12 tokens, 8 picks
// give 16. A pick count of 0 is treated as 1.
int32_t tail_token_limit(bool peers, int32_t routed_k) {
  if (peers) return 12;
  return std::min<int32_t>(16, 128 / std::max<int32_t>(1, routed_k));
}

std::array<int32_t, 129> staged_share_table(int64_t blob_bytes, int32_t max_moves, double rate) {
  std::array<int32_t, 129> table{};
  // Costs in microseconds: an expert on the CPU, an expert over the bus (a bus of no rate
  // moves nothing).
  if (rate <= 0.0 || blob_bytes <= 0) return table;
  const double c = static_cast<double>(blob_bytes) / 45000.0;
  const double e = static_cast<double>(blob_bytes) / (rate * 1000.0);
  // The CPU and the bus work side by side, so a split costs the slower of the two. With c = e =
  // 100 and two misses, moving none costs 215, one max(135, 115) = 135 and two 235, so the entry
  // is 1.
  for (int32_t n = 1; n <= 128; ++n) {
    int32_t kept = 0;
    double best = n * c + 15.0;
    for (int32_t k = 1; k <= std::min(max_moves, n); ++k) {
      const double cost = std::max(k * e + 35.0, (n - k) * c + 15.0);
      // Strictly less, so a tie keeps the smaller number of moves.
      if (cost < best) {
        best = cost;
        kept = k;
      }
    }
    table[static_cast<size_t>(n)] = kept;
  }
  return table;
}

int32_t staged_min_misses(const std::array<int32_t, 129>& table) {
  // In the example above one miss moves nothing and two move one, which gives 2. An all-zero table
  // gives 128.
  for (int32_t n = 1; n < 128; ++n)
    if (table[static_cast<size_t>(n)] != 0) return n;
  return 128;
}

int32_t shared_peer_blocks(int32_t blocks, const std::vector<int32_t>& cards, int32_t card) {
  // A card listed twice runs two kernels: 8 blocks with cards {1, 1, 2} give card 1 four each.
  const auto on_card = static_cast<int32_t>(std::count(cards.begin(), cards.end(), card));
  return std::max<int32_t>(1, blocks / std::max<int32_t>(1, on_card));
}

const char* tail_off_reason(const TailChecks& c) {
  if (!c.native_pack) return "the experts are not a native pack";
  if (c.all_resident) return "every expert is resident";
  if (!c.residency_table) return "no host residency table";
  // Only the peer limit can exceed 128 here: 12 tokens with 11 picks make 132, unless a smaller
  // capacity lowers the count.
  const int64_t tokens = std::min(tail_token_limit(c.peers, c.routed_k), c.capacity);
  if (tokens * c.routed_k > 128) return "the window is too large";
  if (!c.layers_covered) return "an expert format the kernels do not cover";
  return "";
}

namespace {
// packed_moe_choice compares this by address, so the reason must be returned as this constant and
// not as an equal literal.
constexpr const char* kGlueOff = "glue off for the layer's experts";
}  // namespace

const char* packed_moe_off_reason(const PackedMoeChecks& c) {
  if (!c.route_on_side) return "the route does not run on the route stream";
  if (!c.glue_table) return "the tail has no glue table";
  if (!c.fused_read) return "the FFN-side read is not the fused read";
  if (!c.built_shape) return "the router is not the 512-expert, 10-pick shape";
  if (c.rows < 1) return "the window has no rows";
  if (c.rows > 8) return "the window has more than 8 rows";
  // Checked last, so this reason implies that every other need is met.
  if (!c.forms) return kGlueOff;
  return "";
}

bool packed_moe_choice(const PackedMoeChecks& c, int32_t gate_type, int32_t down_type) {
  const char* why = packed_moe_off_reason(c);
  // An empty reason means packed.
  if (*why == 0) return true;
  if (why == kGlueOff) report_fallback(why, gate_type, down_type);
  return false;
}

}  // namespace trevik::models::qwen4exp
