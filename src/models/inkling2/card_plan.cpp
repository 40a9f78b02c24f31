// The inkling2 card plan: how the main card's memory is shared between the routed experts, the KV
// pool and the serve slots, the placement of every layer's experts, and each card's KV pool.
#include <cuda_runtime.h>

#include <algorithm>
#include <stdexcept>

#include "kernels/sampler/sampler.h"
#include "models/inkling2/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_cards.h"
#include "platform/gpu/vmm.h"
#include "platform/log.h"
#include "core/expert_profile.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kTag = "trevik inkling2";

model::Result fail(const std::string& m) { return {2, "inkling2: " + m}; }
// Rounds n up to a multiple of a, so 4097 with a = 4096 gives 8192. An alignment of 0 or 1 returns
// n unchanged, which also avoids a division by zero.
uint64_t round_up(uint64_t n, uint64_t a) { return a <= 1 ? n : (n + a - 1) / a * a; }
double gib(uint64_t n) { return static_cast<double>(n) / static_cast<double>(kGiB); }
double mib(uint64_t n) { return static_cast<double>(n) / static_cast<double>(kMiB); }

// Headroom on top of a pool of p bytes: 2% plus 16 MiB, capped at 128 MiB. A 1000 MiB pool gets 36
// MiB, and the two branches meet at 5600 MiB, where 2% is 112 MiB.
uint64_t margin(uint64_t p) { return p / 50 < 112 * kMiB ? p / 50 + 16 * kMiB : 128 * kMiB; }

}  // namespace

// Takes the largest padding that either weight type needs, and at least 16 bytes. The gate and up
// rows are n_embd long and the down rows n_ff, so each type is asked with its own row length.
uint64_t expert_pad(const InklingLayer& layer, int64_t n_embd, int64_t n_ff) {
  int64_t pad = 16;
  if (prefill::mmq::covers(layer.gate_up_type))
    pad = std::max(pad, prefill::mmq::row_pad_bytes(layer.gate_up_type, n_embd));
  if (prefill::mmq::covers(layer.down_type)) pad = std::max(pad, prefill::mmq::row_pad_bytes(layer.down_type, n_ff));
  return static_cast<uint64_t>(pad);
}

// Bytes of one visit's sliding-window ring, or 0 for a full-attention layer. The ring holds 16
// rows beyond the window, and a context shorter than the window shrinks it. With fp16 and a window
// of 512, that is 528 rows of 4096 bytes. NVFP4 caches use the fp8 width here, unlike in kv_bytes.
uint64_t InklingModel::window_bytes(int32_t layer, int64_t ctx) const {
  const InklingGeometry& g = pack.geometry;
  if (!g.window_pattern[static_cast<size_t>(layer)]) return 0;
  const uint64_t w_win = kv_int8 ? 144 : (kv_fp8 || kv_nvfp4) ? 128 : 256;
  return w_win * (static_cast<uint64_t>(std::min<int64_t>(ctx, g.sliding_window)) + 16) * 16;
}

// Sums the full-attention caches by visit, not by layer, so a looped layer is charged once per
// pass. The two planes of a visit are rounded to align separately. In fp8, 8192 positions take 8
// MiB a plane and 16 MiB a visit.
uint64_t InklingModel::kv_bytes(int32_t card, int64_t positions, uint64_t align) const {
  const uint64_t w_pos = kv_nvfp4 ? 80 : kv_fp8 ? 128 : kv_int8 ? 144 : 256;
  uint64_t total = 0;
  for (const Visit& v : pack.geometry.visits) {
    if ((on_second_card(v.layer) ? 1 : 0) != card || pack.geometry.window_pattern[static_cast<size_t>(v.layer)])
      continue;
    total += 2 * round_up(static_cast<uint64_t>(positions) * w_pos * 8, align);
  }
  // The drafter's full-context caches live on the main card (int8 with --kv int8, else fp16).
  if (card == 0 && drafter) total += DrafterPlan{pack.geometry}.cache_bytes(positions, align, kv_int8);
  return total;
}

// The part of a shared pool that does not grow with positions: rings and small per-visit buffers.
// The 155648 bytes are two state buffers of 0x13000, and 152 per unit of width is two buffers of
// 76. Without a shared pool this is 0, and the same bytes are counted through own_bytes instead.
uint64_t InklingModel::pool_fixed(int32_t card, int64_t ctx) const {
  if (request.kv_pool == 0) return 0;
  const uint64_t visit_fixed = static_cast<uint64_t>(pack.geometry.width) * 152 + 155648;
  uint64_t total = 0;
  for (const Visit& v : pack.geometry.visits)
    if ((on_second_card(v.layer) ? 1 : 0) == card) total += window_bytes(v.layer, ctx) + visit_fixed;
  return total;
}

// A shared pool must hold at least one conversation of the given positions, whatever the slot
// count. Otherwise each slot has caches of its own and the size is multiplied by slots.
uint64_t InklingModel::pool_bytes(int32_t card, int64_t positions, int64_t ctx, int32_t slots) const {
  const uint64_t G = core::vmm_granularity();
  if (request.kv_pool != 0) return kv_bytes(card, positions, G) + pool_fixed(card, ctx);
  return kv_bytes(card, positions, G) * static_cast<uint64_t>(slots);
}

// One slot's buffers on a card. The first term is charged to either card in full, while the rest
// follows the visits placed there.
uint64_t InklingModel::state_bytes(int32_t card, int64_t ctx) const {
  const InklingGeometry& g = pack.geometry;
  const uint64_t visit_fixed = static_cast<uint64_t>(g.width) * 152 + 155648;
  uint64_t total = (static_cast<uint64_t>(g.expert_count) * static_cast<uint64_t>(g.block_count) + kMiB) * 12;
  for (const Visit& v : g.visits)
    if ((on_second_card(v.layer) ? 1 : 0) == card)
      total += window_bytes(v.layer, ctx) + static_cast<uint64_t>(g.expert_used) * 1280 + visit_fixed;
  return total;
}

// Takes out what pool_fixed already counts, so rings and state buffers are not charged twice. The
// subtraction cannot wrap, since state_bytes adds the same terms for the same visits.
uint64_t InklingModel::own_bytes(int32_t card, int64_t ctx) const {
  const uint64_t drafter_fixed = card == 0 && drafter ? DrafterPlan{pack.geometry}.fixed_bytes() : 0;
  return state_bytes(card, ctx) - pool_fixed(card, ctx) + drafter_fixed;
}

uint64_t InklingModel::runtime_bytes(int32_t slots) const {
  // u grows by 16 per slot up to 320, reached at 20 slots, and scales a buffer that is 128 MiB at
  // the cap. Four slots give u = 64 and 25.6 MiB.
  const uint64_t u = slots < 2 ? 16 : std::min<uint64_t>(16 * static_cast<uint64_t>(slots), 320);
  return kernels::sampler_sort_scratch_bytes(pack.geometry.n_vocab) + prompt_path_bytes(pack.geometry, drafter) +
         u * 128 * kMiB / 320 + (drafter ? dspark_ring_bytes(static_cast<int64_t>(u)) + 800 * kMiB : 768 * kMiB);
}

// What must stay free beside the weights and the pool. The sampler, the drafter and the
// configurable reserve count on the main card alone; the second card has a fixed 1792 MiB
// allowance instead.
uint64_t InklingModel::shared_bytes(int32_t card, int64_t ctx, int32_t slots) const {
  const uint64_t S = static_cast<uint64_t>(slots);
  const uint64_t u = slots < 2 ? 16 : std::min<uint64_t>(16 * S, 320);
  if (card == 1) return prompt_path_bytes(pack.geometry, false) + u * 128 * kMiB / 320 + 1792 * kMiB + S * own_bytes(1, ctx);
  // A reserve of 0 means unset and becomes 1 GiB.
  const uint64_t reserve = vram_reserve > 0 ? vram_reserve : kGiB;
  const uint64_t spare = reserve;  // the image encoder's kernels are not counted: no encoder is loaded
  return spare + runtime_bytes(slots) + (slots > 1 ? 384 * kMiB : 0) + S * own_bytes(0, ctx);
}

// Gives the pool everything left after the shared bytes, not just the minimum. Call it once the
// card's experts are placed, because free_bytes must already exclude them. On failure the pool's
// size and limit keep their old values.
model::Result InklingModel::size_kv_pool(int32_t card, uint64_t free_bytes) {
  const int64_t ctx = request.max_context > 0 ? request.max_context : 8192;
  const int32_t S = std::max(request.slots, 1);
  const uint64_t m = shared_bytes(card, ctx, S);
  const uint64_t least = pool_bytes(card, ctx, ctx, S);
  if (free_bytes >= m + least) {
    kv_pools[card].bytes = free_bytes - m;
    kv_pools[card].limit.store(kv_pools[card].bytes);
    return {};
  }
  const uint64_t left = free_bytes > m ? free_bytes - m : 0;
  // The difference between two positions and one, without rounding, is the cost of a single
  // position. Ten fp8 visits without a drafter cost 20480 bytes, so 200 MiB left reads as about
  // 10240 positions. A card with no full-attention cache gives 0 instead of dividing by zero.
  const uint64_t one = kv_bytes(card, 1, 1), two = kv_bytes(card, 2, 1);
  const uint64_t p = two > one ? left / (two - one) : 0;
  const bool narrow = kv_fp8 || kv_int8 || kv_nvfp4;
  return fail("--max-context " + std::to_string(ctx) + " with " + std::to_string(S) + " slot" + (S == 1 ? "" : "s") +
              " needs a KV pool of " + std::to_string(least >> 20) + " MiB on CUDA" +
              std::to_string(device_of(card == 1)) + "; " + std::to_string(left >> 20) +
              " MiB are left beside the weights and the slots' own buffers (about " + std::to_string(p) +
              " positions" + (narrow ? ")" : "; --kv fp8 halves a position's bytes)"));
}

// Finds the largest context at which n conversations fit the card's pool, by bisection because
// granularity rounding makes the cost grow in steps. It needs context_limit and the pool size to
// be set first, and returns 0 when not even one position fits.
int64_t InklingModel::pool_positions(int32_t card, int64_t n) const {
  const int64_t ctx = context_limit;
  const uint64_t G = core::vmm_granularity();
  const uint64_t fixed = pool_fixed(card, ctx);
  int64_t lo = 0, hi = ctx;
  while (lo < hi) {
    // Rounding the middle up makes lo = mid always advance: lo 4 and hi 5 test 5, where rounding
    // down would test 4 forever.
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (static_cast<uint64_t>(n) * (kv_bytes(card, mid, G) + fixed) > kv_pools[card].bytes)
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

// Searches for a context that fits in room, in multiples of 1024, for the hint in the load error.
// If 5000 of 8192 positions fit, it tests 4096, 6144 and 5120 and returns 4096. The rings stay
// sized for the requested ctx throughout.
int64_t InklingModel::largest_context(uint64_t room, int64_t ctx, int32_t slots) const {
  const auto need = [&](int64_t n) {
    const uint64_t p = pool_bytes(0, n, ctx, slots);
    return p + margin(p);
  };
  if (need(ctx) <= room) return ctx;
  int64_t lo = 0, hi = ctx;
  while (hi - lo > 1024) {
    const int64_t mid = (lo + hi) / 2048 * 1024;
    // Rounding down can bring mid back to lo, as with lo 4096 and hi 5500; the loop would then
    // never end.
    if (lo >= mid) break;
    if (room < need(mid))
      hi = mid;
    else
      lo = mid;
  }
  return lo < 1024 ? 0 : lo;
}

// Moves the chosen plan into the model. spill_active follows the RAM count, so a plan that keeps
// every expert on the card leaves it false.
void InklingModel::adopt_spill(SpillPlan&& spill) {
  slot_of = std::move(spill.slot_of);
  ram_count = std::move(spill.ram_count);
  ram_experts = std::move(spill.ram_experts);
  staging_bytes = spill.staging_bytes;
  card_expert_bytes = spill.card_expert_bytes;
  resident_expert_bytes = spill.resident_expert_bytes;
  ram_expert_count = spill.ram_expert_count;
  spill_active = ram_expert_count > 0;
}

// Settles slots, spilled experts and peer placement from estimates, then places the experts and
// sizes the pool from a fresh memory reading. max_context is stored early because size_kv_pool
// reads it from the request.
model::Result InklingModel::card_plan(core::LoadPlan& plan, int32_t file, int64_t ctx, uint64_t& on_gpu) {
  const InklingGeometry& g = pack.geometry;
  int32_t S = std::max(request.slots, 1);
  if (!core::vmm_supported()) return fail("the KV pool needs virtual memory management, which this card does not offer");
  const uint64_t G = core::vmm_granularity();
  request.max_context = ctx;
  size_t free = 0, total = 0;
  // With a layer split nothing is spilled, so the experts are placed first and each card's
  // remaining memory is measured after that. Both ways out of the loop make the main device
  // current again.
  if (split_layer > 0) {
    if (request.expert_cache >= 1)
      return fail("--expert-cache takes one card; the layer split keeps every expert on its card");
    if (model::Result r = place_experts(plan, file, on_gpu); r.code != 0) return r;
    for (int card = 0; card < 2; ++card) {
      cudaSetDevice(device_of(card == 1));
      free = 0;
      if (core::cuda_mem_get_info(free, total) != 0) {
        cudaGetLastError();
        // A failed query counts as no free memory, which leads to a refusal instead of a plan
        // built on a stale number.
        free = 0;
      }
      if (model::Result r = size_kv_pool(card, free); r.code != 0) {
        cudaSetDevice(main_device);
        return r;
      }
    }
    cudaSetDevice(main_device);
    return {};
  }
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    free = 0;
  }
  const uint64_t F = free;
  plan_free = F;
  uint64_t experts_total = 0;
  for (const InklingLayer& layer : layers)
    experts_total += round_up(static_cast<uint64_t>(g.expert_count) * layer.expert_stride +
                                  expert_pad(layer, g.width, g.expert_ff),
                              G);
  // The prompt path's workspace cannot hold some expert geometries: refuse the load, not crash.
  try {
    (void)prompt_path_bytes(g, drafter);
  } catch (const std::logic_error& e) {
    return {2, e.what()};
  }
  // Bytes missing when all experts stay on the card and the pool has its least size. It also sets
  // request.slots as it probes, so the final count has to be stored again after the search.
  const auto deficit = [&](int32_t slots) -> uint64_t {
    request.slots = slots;
    const uint64_t pool = pool_bytes(0, ctx, ctx, slots);
    const uint64_t need = pool + shared_bytes(0, ctx, slots) + experts_total + margin(pool);
    return need > F ? need - F : 0;
  };
  // The spill plan's inputs: per layer the stride, the visits and the bytes with all experts on.
  std::vector<uint64_t> strides, resident;
  std::vector<int32_t> visit_counts(static_cast<size_t>(g.block_count), 0);
  for (const InklingLayer& layer : layers) {
    strides.push_back(layer.expert_stride);
    resident.push_back(round_up(static_cast<uint64_t>(g.expert_count) * layer.expert_stride +
                                    expert_pad(layer, g.width, g.expert_ff),
                                G));
  }
  for (const Visit& v : g.visits) ++visit_counts[static_cast<size_t>(v.layer)];
  // -1 stands for no cap on cached experts.
  const int64_t cap = request.expert_cache >= 1 ? request.expert_cache : -1;
  std::vector<std::pair<int32_t, int32_t>> ranked;
  bool profile_given = false;
  // The profile is read just when experts may have to leave the card, so an unreadable one does
  // not stop a load that fits anyway.
  if ((deficit(S) > 0 || cap >= 1) && !request.expert_profile.empty()) {
    uint64_t profile_slots = 0;
    std::vector<core::ExpertPair> pairs;
    std::string profile_error;
    if (!core::read_expert_profile(request.expert_profile, g.block_count, g.expert_count, pairs, profile_slots,
                                   profile_error))
      return fail("expert profile " + request.expert_profile + ": " + profile_error);
    ranked.assign(pairs.begin(), pairs.end());
    profile_given = !ranked.empty();
  }
  // A slot count fits if nothing is missing or if a trial spill can cover the shortfall. The trial
  // plan and its error are thrown away.
  const auto fits = [&](int32_t slots) {
    const uint64_t d = deficit(slots);
    if (d == 0) return true;
    SpillPlan scratch;
    std::string ignored;
    return plan_spill(g.block_count, g.expert_count, strides, G, ranked, d, cap, scratch, ignored, visit_counts,
                      resident);
  };
  // Bisects for the largest slot count that fits. If 8 are asked for and 5 fit, it tries 4, 6 and
  // 5.
  if (S >= 2 && !fits(S)) {
    int32_t lo = 1, hi = S - 1;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo + 1) / 2;
      if (fits(mid))
        lo = mid;
      else
        hi = mid - 1;
    }
    // The search can end at 1 without having tested it. If one slot does not fit either, S stays
    // as requested and the spill below reports the error.
    if (fits(lo)) {
      platform::log_warning(kTag,
                            "slots: %d of the %d --max-running allows fit beside one conversation of --max-context "
                            "%lld on CUDA%d; the rest are not made",
                            lo, S, static_cast<long long>(ctx), main_device);
      S = lo;
    }
  }
  // Undoes whatever count the last probe left in the request.
  request.slots = S;
  // 448 MiB for one slot, 832 MiB for two or more.
  vram_reserve_auto = 128 * kMiB + (S >= 2 ? 704 : 320) * kMiB;
  const uint64_t own0 = own_bytes(0, ctx);
  const uint64_t shared0 = shared_bytes(0, ctx, S);
  platform::log_info(kTag,
                     "card plan: %.2f GiB free; experts %.2f GiB, the slots' own %.2f GiB (%.1f MiB each), shared and "
                     "spare %.2f GiB, the least pool %.2f GiB",
                     gib(F), gib(experts_total), gib(static_cast<uint64_t>(S) * own0), mib(own0),
                     gib(shared0 - static_cast<uint64_t>(S) * own0), gib(pool_bytes(0, ctx, ctx, S)));
  const uint64_t need = deficit(S);
  // A cap asks for a spill plan even when nothing is missing.
  if (need > 0 || cap >= 1) {
    SpillPlan spill;
    std::string spill_error;
    const bool planned = plan_spill(g.block_count, g.expert_count, strides, G, ranked, need, cap, spill, spill_error,
                                    visit_counts, resident);
    if (!planned) {
      // Room for the pool once the shared bytes and the experts' card bytes in the failed plan are
      // taken off, held at 0 so the unsigned subtraction cannot wrap.
      const uint64_t room = F > shared0 + spill.card_expert_bytes ? F - shared0 - spill.card_expert_bytes : 0;
      const int64_t fits_ctx = largest_context(room, ctx, S);
      std::string m = "inkling2: " + spill_error + " (--max-context " + std::to_string(ctx) + ")";
      if (fits_ctx >= 1024 && fits_ctx < ctx) m += "; --max-context " + std::to_string(fits_ctx) + " fits";
      return {2, m};
    }
    adopt_spill(std::move(spill));
    if (ram_expert_count > 0) {
      start_routing_statistics();
      uint64_t ram_bytes = 0;
      for (size_t l = 0; l < layers.size(); ++l) ram_bytes += static_cast<uint64_t>(ram_count[l]) * layers[l].expert_stride;
      platform::log_info(kTag,
                         "experts: %lld of %lld in RAM (%.2f GiB, the least routed%s), %.2f GiB on the card with %.0f "
                         "MiB of prompt staging, so --max-context %lld fits",
                         static_cast<long long>(ram_expert_count),
                         static_cast<long long>(g.block_count) * g.expert_count, gib(ram_bytes),
                         profile_given ? " by the profile" : ", no profile", gib(card_expert_bytes), mib(staging_bytes),
                         static_cast<long long>(ctx));
    }
  }
  // Runs after the spill is adopted, since the peer card takes its experts from those counted as
  // in RAM.
  if (request.gpus.mode == core::kGpuModePeer && request.gpus.cards.size() >= 2) {
    std::string peer_error;
    if (!place_all(request.gpus, peer_error)) return {2, peer_error};
    int64_t on_peer = 0;
    uint64_t peer_bytes = 0;
    for (size_t l = 0; l < peer_count.size(); ++l) {
      on_peer += peer_count[l];
      peer_bytes += static_cast<uint64_t>(peer_count[l]) * layers[l].expert_stride;
    }
    platform::log_info(kTag, "gpu-mode peer: %lld of the %lld experts in RAM are on CUDA%d (%.2f GiB), %lld stay on the CPU",
                       static_cast<long long>(on_peer), static_cast<long long>(ram_expert_count), second_device,
                       gib(peer_bytes), static_cast<long long>(ram_expert_count - on_peer));
  }
  price_peer_arena();
  if (model::Result r = place_experts(plan, file, on_gpu); r.code != 0) return r;
  // The plan so far rests on memory read before placement; the pool is sized from what is really
  // left.
  free = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    free = 0;
  }
  return size_kv_pool(0, free);
}

}  // namespace trevik::models::inkling2
