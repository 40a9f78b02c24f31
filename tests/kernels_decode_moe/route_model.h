// A plain CPU model of the decode MoE routing: kinds, groups, staging, published plans, the
// doorbell values and the q8_1 rows, written entry by entry from the rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/dec_moe.h"

namespace dm_model {

namespace tk = trevik::kernels;

// The input of one routing step. Entry e belongs to token e / picks, and the residency tables are
// indexed by expert id, a negative value meaning not resident. At most two further peer tables
// fit, as Plan counts only two.
struct Layer {
  int tokens = 1, picks = 1, n_embd = 256, n_expert = 8, layer = 0;
  std::vector<int32_t> ids, res, peer_res;
  std::vector<std::vector<int32_t>> further_res;  // one table per further peer
  std::vector<uint64_t> slot_offsets;             // empty: evenly spaced slots
  int64_t slot_bytes = 4096;
  uint64_t arena = 0x100000;
  int peer_cap = 0;
  bool publish_rows = false;
  std::vector<uint64_t> stage_src;  // empty: staging off
  // Indexed by the number of distinct CPU experts, so it needs one element more than the largest
  // such number.
  std::vector<int32_t> stage_budget;
  uint32_t seq = 1;
};

struct Plan {
  // -1 is the CPU or an invalid entry, 0 a resident expert, 1 a staged one, 2 the first peer, 3
  // and 4 the further peers.
  std::vector<int32_t> kind;
  int n_groups = 0, n_entries = 0, n_peer = 0, n_cpu = 0, n_gpu = 0, n_peer1 = 0;
  int n_further[2] = {0, 0};
  std::vector<int32_t> gstart, ent, tok;
  std::vector<uint64_t> blob;
  // Staged part as the stage kernel writes it (source addresses instead of slot addresses).
  int s_groups = 0, s_entries = 0;
  std::vector<int32_t> s_gstart, s_ent, s_tok;
  std::vector<uint64_t> s_src;
};

// A repeated id within one token counts once: with 2 picks and ids {5, 5}, entry 0 is valid and
// entry 1 is not.
inline bool valid(const Layer& L, int e) {
  const int id = L.ids[e];
  if (id < 0 || id >= L.n_expert) return false;
  for (int j = e - e % L.picks; j < e; ++j)
    if (L.ids[j] == id) return false;
  return true;
}

// Experts are ordered by first appearance and their entries ascend. With 2 picks and ids {3, 1, 1,
// 3}, all of kind k, experts is {3, 1}, ent {0, 3, 1, 2}, tok {0, 1, 0, 1} and gstart {0, 2, 4}.
// The output vectors must come in empty.
inline void group(const std::vector<int32_t>& kind, const Layer& L, int k, std::vector<int32_t>& gstart,
                  std::vector<int32_t>& ent, std::vector<int32_t>& tok, std::vector<int32_t>& experts) {
  const int n = L.tokens * L.picks;
  for (int e = 0; e < n; ++e) {
    if (kind[e] != k) continue;
    bool seen = false;
    for (int x : experts) seen |= x == L.ids[e];
    if (!seen) experts.push_back(L.ids[e]);
  }
  for (int x : experts) {
    gstart.push_back(static_cast<int32_t>(ent.size()));
    for (int e = 0; e < n; ++e)
      if (kind[e] == k && L.ids[e] == x) {
        ent.push_back(e);
        tok.push_back(e / L.picks);
      }
  }
  gstart.push_back(static_cast<int32_t>(ent.size()));
}

// Kind -1 entries of the last `budget` stageable experts become kind 1.
inline void stage(std::vector<int32_t>& kind, const Layer& L) {
  const int n = L.tokens * L.picks;
  std::vector<int> first_cpu;  // entries that are the first CPU entry of their expert
  for (int e = 0; e < n; ++e) {
    // Invalid entries also have kind -1, so the kind alone does not make a candidate.
    if (kind[e] != -1 || !valid(L, e)) continue;
    bool earlier = false;
    for (int f : first_cpu) earlier |= L.ids[f] == L.ids[e];
    if (!earlier) first_cpu.push_back(e);
  }
  // The lookup counts all distinct CPU experts, including those that turn out not to be stageable.
  int budget = L.stage_budget[first_cpu.size()];
  budget = budget > 16 ? 16 : budget;
  std::vector<int> stageable;
  for (int e : first_cpu) {
    // The expert needs a nonzero source and no second pick in the token of its first entry. Later
    // picks count too, so ids {5, 5} rule out expert 5 although entry 0 is valid.
    bool alone = L.stage_src[static_cast<size_t>(L.ids[e])] != 0;
    for (int j = e - e % L.picks; j < e - e % L.picks + L.picks; ++j) alone &= j == e || L.ids[j] != L.ids[e];
    if (alone) stageable.push_back(e);
  }
  std::vector<int> chosen;
  // Taken from the back: stageable experts {4, 7, 2} with a budget of 2 give 2 and 7.
  for (int i = static_cast<int>(stageable.size()) - 1; i >= 0 && static_cast<int>(chosen.size()) < budget; --i)
    chosen.push_back(L.ids[stageable[static_cast<size_t>(i)]]);
  for (int e = 0; e < n; ++e)
    for (int x : chosen)
      if (kind[e] == -1 && valid(L, e) && L.ids[e] == x) kind[e] = 1;
}

inline Plan route(const Layer& L) {
  const int n = L.tokens * L.picks;
  Plan p;
  p.kind.assign(static_cast<size_t>(n), -1);
  for (int e = 0; e < n; ++e) {
    if (!valid(L, e)) continue;
    const size_t id = static_cast<size_t>(L.ids[e]);
    // The first table that holds the expert wins: resident, then the first peer, then the further
    // peers in order.
    if (L.res[id] >= 0) {
      p.kind[e] = 0;
    } else if (!L.peer_res.empty() && L.peer_res[id] >= 0) {
      p.kind[e] = 2;
    } else {
      for (size_t j = 0; j < L.further_res.size(); ++j)
        if (L.further_res[j][id] >= 0) {
          p.kind[e] = 3 + static_cast<int>(j);
          break;
        }
    }
  }
  // Experts past the cap, in order of first appearance, go back to the CPU and are not tried on
  // further peers. With a cap of 1 and peer experts {6, 2}, the entries of 2 become -1.
  if (L.peer_cap >= 1) {
    std::vector<int32_t> order;
    for (int e = 0; e < n; ++e) {
      if (p.kind[e] != 2) continue;
      bool seen = false;
      for (int x : order) seen |= x == L.ids[e];
      if (!seen) order.push_back(L.ids[e]);
    }
    for (size_t r = static_cast<size_t>(L.peer_cap); r < order.size(); ++r)
      for (int e = 0; e < n; ++e)
        if (p.kind[e] == 2 && L.ids[e] == order[r]) p.kind[e] = -1;
  }
  // This follows the cap so that experts it sent back can still be staged, and precedes the counts
  // so that n_cpu leaves staged entries out.
  if (!L.stage_src.empty()) stage(p.kind, L);
  for (int e = 0; e < n; ++e) {
    const int k = p.kind[e];
    p.n_cpu += k < 0;
    p.n_gpu += k == 0;
    p.n_peer1 += k == 2;
    if (k >= 3) ++p.n_further[k - 3];
  }
  p.n_peer = p.n_peer1 + p.n_further[0] + p.n_further[1];
  std::vector<int32_t> experts;
  group(p.kind, L, 0, p.gstart, p.ent, p.tok, experts);
  p.n_groups = static_cast<int>(experts.size());
  p.n_entries = static_cast<int>(p.ent.size());
  for (int x : experts) {
    const int slot = L.res[static_cast<size_t>(x)];
    // With even slots, slot 3 at the default arena and size gives 0x100000 + 3 * 4096 = 0x103000.
    p.blob.push_back(L.arena + (L.slot_offsets.empty() ? static_cast<uint64_t>(slot) * L.slot_bytes
                                                        : L.slot_offsets[static_cast<size_t>(slot)]));
  }
  return p;
}

// The stage kernel sees no peer tables.
inline Plan stage_only(const Layer& L) {
  // Entries that route would give to a peer stay -1 here and compete for the stage budget. Just
  // the kinds and the s_ fields are filled, and the layer must have its stage tables set.
  const int n = L.tokens * L.picks;
  Plan p;
  p.kind.assign(static_cast<size_t>(n), -1);
  for (int e = 0; e < n; ++e)
    if (valid(L, e) && L.res[static_cast<size_t>(L.ids[e])] >= 0) p.kind[e] = 0;
  stage(p.kind, L);
  std::vector<int32_t> experts;
  group(p.kind, L, 1, p.s_gstart, p.s_ent, p.s_tok, experts);
  p.s_groups = static_cast<int>(experts.size() < 16 ? experts.size() : 16);
  p.s_entries = static_cast<int>(p.s_ent.size());
  for (int g = 0; g < p.s_groups; ++g) p.s_src.push_back(L.stage_src[static_cast<size_t>(experts[g])]);
  return p;
}

// Sequence 3, 2 tokens and entries present give 0x10020003. The sequence wraps at 16 bits, and
// tokens must stay below 4096 to keep clear of bit 28.
inline uint32_t doorbell(const Layer& L, bool has_entries) {
  return (L.seq & 0xFFFFu) | (static_cast<uint32_t>(L.tokens) << 16) | (has_entries ? 1u << 28 : 0u) |
         (L.publish_rows ? 1u << 29 : 0u);
}

// A warp's xor butterfly sum as every lane ends with it.
inline float butterfly_sum(std::vector<float> v) {
  // Float sums depend on the order, so a plain loop over the 32 values could differ in the last
  // bits. Each round reads the old lanes, hence the separate next.
  for (int d = 16; d > 0; d >>= 1) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ d];
    v = next;
  }
  return v[0];
}

inline uint16_t half_bits(float f) {
  // Round to nearest even through the double value (exact for the halves used here).
  if (f == 0) return std::signbit(f) ? 0x8000 : 0;
  const uint16_t sign = f < 0 ? 0x8000 : 0;
  double a = std::fabs(static_cast<double>(f));
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  int exp = e - 1;    // a = 1.x * 2^exp
  if (exp < -14) {
    // Subnormal halves count in steps of 2^-24; rounding up to 1024 yields 0x0400, the smallest
    // normal, without a special case.
    const double q = std::nearbyint(a * std::ldexp(1.0, 24));
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(q));
  }
  double mant = std::nearbyint((a / std::ldexp(1.0, exp) - 1.0) * 1024.0);
  // A mantissa rounded up to 1024 would spill into the exponent bits, so it carries: 1.9998
  // becomes 2.0.
  if (mant == 1024) {
    mant = 0;
    ++exp;
  }
  return static_cast<uint16_t>(sign | ((exp + 15) << 10) | static_cast<uint16_t>(mant));
}

inline tk::block_q8_1 quantize(const float* x) {
  tk::block_q8_1 b{};
  std::vector<float> amax(32), sum(32);
  for (int l = 0; l < 32; ++l) {
    amax[l] = std::fabs(x[l]);
    sum[l] = x[l];
  }
  float m = 0;
  for (float a : amax) m = std::fmax(m, a);
  const float s = butterfly_sum(sum);
  // The values are divided by this float, not by its rounded half. Once d is capped, quotients can
  // pass 127, which is why q is clamped below.
  float d = m / 127.0f;
  if (d > 65504.0f) d = 65504.0f;
  for (int l = 0; l < 32; ++l) {
    // An all-zero block would divide 0 by 0. std::round takes ties away from zero, unlike the ties
    // to even in half_bits.
    float q = m == 0 ? 0 : std::round(x[l] / d);
    q = q > 127 ? 127 : (q < -127 ? -127 : q);
    b.qs[l] = static_cast<int8_t>(q);
  }
  b.d = half_bits(d);
  // The sum is of the float inputs, not of the quantized values.
  b.s = half_bits(s > 65504.0f ? 65504.0f : (s < -65504.0f ? -65504.0f : s));
  return b;
}

}  // namespace dm_model
