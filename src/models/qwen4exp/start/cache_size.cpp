/*
 * Decides how many experts CUDA0 keeps in VRAM, creates that cache and lends it to the later
 * stages, which run nested inside cache_size while the cache lives in its frame. The planning
 * functions are plain arithmetic on figures passed in; cache_size measures free memory, feeds them
 * and writes the outcome back into the options. The order counts: whatever takes VRAM early must
 * be allocated before free memory is read, and a lowered reserve must be stored before the slots
 * are sized. Creation then repeats with smaller sizes until the arena exists and, for an automatic
 * count, the reserve survives writing it.
 */
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/card_split.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/log.h"
#include "prefill/gemm/gemm.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr int64_t kMib = int64_t{1} << 20;
constexpr int64_t kGib = int64_t{1} << 30;
constexpr int kCreateTries = 8;
constexpr int kWrittenPasses = 6;

int64_t round256(int64_t v) {
  // Rounds up for sizes of 0 or more: 1000 becomes 1024 and 1024 stays.
  return (v + 255) / 256 * 256;
}

double gib(int64_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kGib);
}

void print(const std::vector<SizingLine>& lines) {
  // The planners return their messages instead of logging them. Kind 0 is information, 1 a
  // warning, 2 a warning under the program's name, 3 an error.
  for (const SizingLine& l : lines) {
    if (l.kind == 0) platform::log_info(kGenerateTag, "%s", l.text.c_str());
    if (l.kind == 1) platform::log_warning(kGenerateTag, "%s", l.text.c_str());
    if (l.kind == 2) platform::log_warning("trevik", "%s", l.text.c_str());
    if (l.kind == 3) platform::log_error(kGenerateTag, "%s", l.text.c_str());
  }
}

int64_t capped(int64_t slots, const CacheSizeInputs& in) {
  // An overdrawn budget gives a negative count, which becomes 0. With a profile, slots beyond the
  // number of pairs would have nothing to hold, so they are cut off.
  if (slots < 0) return 0;
  return in.profile ? std::min(slots, in.pairs) : slots;
}

}  // namespace

int32_t window_rows_for(int32_t slots, int32_t draft_length) {
  // Eight rows per slot, at most 256: 4 slots with a draft length of 5 give 32 rows, no slots give
  // 5, and the result is never below 2.
  const int32_t slot_rows = slots <= 0 ? 0 : std::min(8 * slots, 256);
  return std::max({draft_length, slot_rows, 2});
}

int32_t window_row_capacity(int32_t explicit_rows, int32_t slots, int32_t draft_length) {
  return explicit_rows > 0 ? explicit_rows : window_rows_for(slots, draft_length);
}

uint64_t ram_above_floor(uint64_t figure, uint64_t floor, bool page_tables) {
  const uint64_t v = figure > floor ? figure - floor : 0;
  // With page tables one part in 37, rounded up, is set aside, so 3700 above the floor leaves
  // 3600.
  return page_tables ? v - (v + 36) / 37 : v;
}

// Takes the fixed costs off the free memory, sizes the batch windows, adds the page tables of host
// memory and turns the rest into slots. If too few come out, it tries a lower reserve. It touches
// neither the card nor the options, so the caller has to apply the result.
CacheSizePlan plan_auto_cache(const CacheSizeInputs& in) {
  CacheSizePlan p;
  // Modules that load later need room: 120 MiB when serving two or more slots with a solo slot, 96
  // MiB for other serving or lazy loading, and nothing for an eager run outside serving.
  const int64_t module = in.serve || !in.modules_eager ? (in.serve && in.slots >= 2 && in.solo_slot ? 120 : 96) * kMib : 0;
  const int64_t floor = module + 256 * kMib;
  // The reserve can't go below the modules plus 256 MiB: 200 MiB asked with 120 MiB of modules
  // becomes 376.
  const int64_t reserve = std::max(static_cast<int64_t>(in.reserve_mib) * kMib, floor);
  // A chunk of 1024 tokens gives 680 + 160 = 840 MiB. With a profile nothing is set aside here.
  const int64_t prompt_mib = in.chunk >= 1 && !in.profile ? in.chunk * 680 / 1024 + 160 : 0;
  // At least 1, because it is a divisor below.
  const int64_t slot = std::max<int64_t>(in.slot, 1);
  p.module = module;
  p.prompt_mib = prompt_mib;
  p.reserve_mib = in.reserve_mib;

  int64_t after = in.serve ? in.prompt_reserve_mib * kMib : 0;
  after += in.gdn_main_bytes + in.snapshot_bytes;

  // The batch windows' rows: as many as leave every expert in VRAM, down to the slots' own.
  const int32_t cap = window_rows_for(in.slots, in.draft_length);
  // The lower bound for the rows, kept at or below cap so the search below has a valid range.
  const int32_t least = std::min(std::max({in.draft_length, std::min(in.slots, 64), 2}), cap);
  const bool pipelined = in.serve && in.slots >= 2 && in.solo_slot;
  // Only the pipelined case pays for rows, 6 MiB for each one past the eighth: 32 rows cost 144
  // MiB.
  const auto cost = [&](int64_t rows) { return pipelined && rows > 8 ? (rows - 8) * 6 * kMib : 0; };
  const int64_t fixed = in.head + reserve + prompt_mib * kMib + after;
  int32_t rows = cap;
  if (least < cap)
    while (in.free - fixed - cost(rows) < in.experts_total) {
      // Goes down in steps of 8 and lands exactly on `least`: from 32 with a least of 5 it tries
      // 24, 16 and 8, then settles on 5. A card that can't hold every expert either way ends there
      // too.
      rows -= 8;
      if (rows <= least) {
        rows = least;
        break;
      }
    }
  p.rows = rows;
  const int64_t pipe = cost(rows);
  if (pipelined) {
    // Rows past 64 count a sixteenth each, so 256 rows make 64 + 12 = 76 units, or 608 MiB.
    const int64_t units = rows <= 64 ? rows : 64 + (rows - 64) / 16;
    // Bounded by what is left once every expert fits, so this buffer takes spare VRAM and pushes
    // no expert out.
    p.batch_row_bytes = std::max<int64_t>(std::min(8 * kMib * units, in.free - pipe - fixed - in.experts_total), 0);
  }
  if (rows < cap)
    p.lines.push_back({0, platform::format_string("batch windows: %d rows (%d would leave experts out of VRAM)", rows, cap)});
  after += pipe + p.batch_row_bytes;

  // Mapped host memory takes VRAM for its page tables.
  if (in.serve && in.resident_copy && in.experts_total > 0 && in.map_cost > 0) {
    const int64_t held = reserve + prompt_mib * kMib + after + in.head;
    // Experts that don't fit in VRAM are the ones counted as mapped host memory. Multiplying
    // before dividing keeps fractions of a GiB: 40 GiB unheld at 2 MiB per GiB adds 80 MiB.
    const int64_t unheld = in.experts_total - std::max<int64_t>(in.free - held, 0);
    if (unheld > 0) after += in.map_cost * unheld / kGib;
  }
  p.after = after;

  const int64_t total_fixed = reserve + prompt_mib * kMib + after + in.head;
  p.total_fixed = total_fixed;
  // `slot` is the largest blob's size, so with a profile this is a cautious count that sized_slots
  // may exceed.
  int64_t slots = capped((in.free - total_fixed) / slot, in);
  std::string note;
  if (reserve > static_cast<int64_t>(in.reserve_mib) * kMib)
    note = " (" + std::to_string(in.reserve_mib) + " asked, raised to hold " + std::to_string(module / kMib) +
           " MiB that loads into it and the " + std::to_string(256) + " MiB floor)";
  p.lines.push_back({0, platform::format_string(
                            "expert cache auto: %.2f GiB free, %d MiB reserved%s (+%lld MiB for the draft head, +%lld "
                            "MiB for what loads after) -> %d slots",
                            gib(in.free), static_cast<int>(reserve / kMib), note.c_str(),
                            static_cast<long long>(in.head / kMib), static_cast<long long>(after / kMib),
                            static_cast<int>(slots))});

  // What the slot sessions beyond the solo one cost the cache.
  if (in.extra_slot_bytes > 0) {
    // Repeats the division with the extra sessions' bytes given back, to see what they cost.
    const int64_t without = capped((in.extra_slot_bytes + in.free - total_fixed) / slot, in);
    // True when the profile's whole set would fit without the extra sessions but not with them.
    // One missing slot is enough, while otherwise the warning waits until over half the slots are
    // lost.
    const bool lost_set = in.profile && slots < in.pairs && without >= in.pairs;
    if (without > 0 && (lost_set || 2 * slots < without))
      p.lines.push_back(
          {2, platform::format_string(
                  "the %d batch slots' sessions (the first is the solo one) take %.1f GiB of CUDA0 beyond it, leaving "
                  "an expert cache of %d slots (%.1f GiB) where %lld would fit without them%s. Lower --max-context "
                  "or drop --slot-full-context (or use fewer --parallel slots)",
                  in.slots, gib(in.extra_slot_bytes), static_cast<int>(slots), gib(slots * slot),
                  static_cast<long long>(without),
                  lost_set ? "; the configured expert set no longer fits, so experts swap per token" : "")});
  }

  // A working cache needs room for a prompt chunk's experts.
  const int64_t need =
      in.chunk >= 1 && in.profile ? (std::max<int64_t>(in.chunk256_bytes, 0) + slot - 1) / slot + 128 : 1;
  // Only a default reserve above 300 MiB is traded for slots; one the user gave stays as it is.
  if (slots < need && !in.reserve_given && in.reserve_mib > 300) {
    // The reserve that would leave exactly `need` slots. Below 300 MiB the trade is dropped and
    // the slot count stays.
    const int64_t room_mib = (in.free - slot * need - after - in.head) / kMib - prompt_mib;
    if (room_mib > 299) {
      const int32_t lowered = static_cast<int32_t>(std::min<int64_t>(in.reserve_mib, room_mib));
      // The floor still applies, so a lowered reserve can't eat the room the modules need.
      slots = capped((in.free - std::max(static_cast<int64_t>(lowered) * kMib, floor) - prompt_mib * kMib - after -
                      in.head) /
                         slot,
                     in);
      p.lines.push_back({1, platform::format_string(
                                "expert cache auto: the %d MiB reserve leaves too few slots on this card (a working "
                                "cache needs %lld): a %d MiB reserve instead -> %lld slots",
                                in.reserve_mib, static_cast<long long>(need), lowered, static_cast<long long>(slots))});
      p.reserve_mib = lowered;
      p.reserve_lowered = true;
    }
  }

  // The plan still comes back, with 0 slots and an error line; cache_size prints it and goes on
  // without creating a cache.
  if (slots <= 0) {
    slots = 0;
    const int64_t r = in.reserve_given ? static_cast<int64_t>(in.reserve_mib) * kMib
                                       : std::min<int64_t>(in.reserve_mib, 300) * kMib;
    // Measures the shortfall against the smallest reserve allowed, which is the user's own or at
    // most 300 MiB, and reports at least 1 MiB.
    const int64_t short_mib =
        std::max<int64_t>(1, prompt_mib - (in.free - after - slot * need - std::max(r, floor) - in.head) / kMib);
    const std::string reserve_hint =
        in.reserve_given && in.reserve_mib > 300
            ? ", a smaller --vram-reserve-mib (" + std::to_string(in.reserve_mib) + " now; " + std::to_string(300) +
                  " is enough on a small card)"
            : std::string();
    const std::string slot_hint =
        in.extra_slot_bytes > 0 ? ", or fewer --parallel slots / no --slot-full-context (the slot sessions take " +
                                      std::to_string(in.extra_slot_bytes / kMib) + " MiB)"
                                : std::string();
    p.lines.push_back(
        {3, platform::format_string(
                "no VRAM is left for the expert cache: it needs at least %lld slots (%lld MiB), about %lld MiB more "
                "than this card has free. To make room: a smaller --max-context (the session, mostly its KV cache, "
                "takes %lld MiB at %lld tokens), --kv q4_0, a smaller draft vocabulary (the draft head takes %lld MiB "
                "now)%s, images on the CPU, or close other programs that use the GPU%s",
                static_cast<long long>(need), static_cast<long long>(need * slot / kMib),
                static_cast<long long>(short_mib), static_cast<long long>(in.session_bytes / kMib),
                static_cast<long long>(in.max_context), static_cast<long long>(in.head / kMib), reserve_hint.c_str(),
                slot_hint.c_str())});
  }
  p.slots = slots;
  return p;
}

int64_t split_explicit_slots(int64_t count, int64_t free, int64_t prompt_mib, int32_t reserve_mib, int64_t slot,
                             std::vector<SizingLine>& lines) {
  // With 10240 MiB free, 840 for prompts, a 1024 MiB reserve and 8 MiB slots, 8376 MiB are left
  // and 1047 slots fit. A larger request is cut to that with a warning.
  const int64_t fit = std::max<int64_t>(0, (free - (prompt_mib + reserve_mib) * kMib) / std::max<int64_t>(slot, 1));
  if (count <= fit) return count;
  lines.push_back({1, platform::format_string(
                          "layer split: --expert-cache %d leaves no room for the prompt path's buffers (%lld MiB) and "
                          "the %d MiB reserve on CUDA0: %lld slots instead (a smaller --vram-reserve-mib leaves more "
                          "of them)",
                          static_cast<int>(count), static_cast<long long>(prompt_mib), reserve_mib,
                          static_cast<long long>(fit))});
  return fit;
}

std::vector<uint64_t> sized_slots(const std::vector<core::ExpertPair>& pairs, const std::vector<uint64_t>& layer_blobs,
                                  int64_t avail, int64_t slots, int64_t slot, int64_t& fit_alone) {
  std::vector<uint64_t> sizes;
  // The budget is in bytes, not slots: ten slots of 2048 bytes can hold twenty blobs of 1024, so
  // the list may be longer than `slots`.
  const int64_t budget = std::min(avail, slots * slot);
  int64_t sum = 0, alone = 0;
  fit_alone = 0;
  bool open = true;
  for (const core::ExpertPair& p : pairs) {
    const auto layer = static_cast<size_t>(p.first);
    const int64_t bytes = round256(layer < layer_blobs.size() ? static_cast<int64_t>(layer_blobs[layer]) : 0);
    // Counts what free memory alone would allow, whatever the slot budget, for the caller's error
    // message. With 1024-byte blobs, 4096 available and a budget of 2048, two sizes are returned
    // and fit_alone is 4.
    if (alone + bytes <= avail) {
      alone += bytes;
      ++fit_alone;
    }
    if (open && sum + bytes <= budget) {
      sum += bytes;
      sizes.push_back(static_cast<uint64_t>(bytes));
    } else {
      // Once a pair doesn't fit, no later one is taken, so the i-th size always belongs to the
      // i-th pair.
      open = false;
    }
    if (!open && alone + bytes > avail) break;
  }
  return sizes;
}

namespace {

// The KV bytes the main session and the slot sessions hold beyond the window at full context.
int64_t elastic_kv_beyond(const Context& c) {
  if (c.kv_window_cells < 1) return 0;
  std::vector<const NativeState*> states;
  if (c.native_state != nullptr) states.push_back(static_cast<const NativeState*>(c.native_state));
  // The main session may also stand in the slot list; comparing pointers keeps its KV from being
  // counted twice.
  if (c.slot_states != nullptr)
    for (void* p : *c.slot_states)
      if (p != nullptr && p != c.native_state) states.push_back(static_cast<const NativeState*>(p));
  int64_t beyond = 0;
  for (const NativeState* s : states)
    beyond += static_cast<int64_t>(s->kv_bytes_at(s->cells)) - static_cast<int64_t>(s->kv_bytes_at(c.kv_window_cells));
  return beyond;
}

int64_t cache_vmm_unit() {
  const uint64_t g = core::vmm_granularity();
  // Callers divide by this unit, so an unknown granularity becomes 1.
  return g == 0 ? 1 : static_cast<int64_t>(g);
}

// The first slot that starts at or above `bytes` (the slot count when none does).
int64_t first_slot_at_or_above(const core::ExpertCache& cache, int64_t bytes) {
  if (bytes <= 0) return 0;
  // Sized slots start at uneven offsets and are searched in order, while equal slots are worked
  // out by division.
  if (!cache.slot_offsets.empty()) {
    for (int64_t i = 0; i < cache.n_slots; ++i)
      if (static_cast<int64_t>(cache.slot_offsets[static_cast<size_t>(i)]) >= bytes) return i;
    return cache.n_slots;
  }
  if (cache.slot_bytes <= 0) return cache.n_slots;
  // Rounds up, since a slot that starts below `bytes` doesn't count: 250 bytes in slots of 100
  // gives slot 3.
  return std::min<int64_t>((bytes + cache.slot_bytes - 1) / cache.slot_bytes, cache.n_slots);
}

}  // namespace

unsigned long long prompt_peer_share_bytes(const Options& o, const ModelGeometry& g) {
  // The share is 0 unless a served run works in peer mode with a peer card and the model has
  // experts.
  if (!o.serve || o.cards.mode != core::kGpuModePeer || o.peer_card < 0 || g.experts == 0) return 0;
  return peer_share_bytes(g, o.prefill_chunk, o.peer_card);
}

int cache_size(Context& c) {
  Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  core::ExpertCache cache;
  int64_t elastic_slots = 0;
  // Without experts the stages still get a valid pointer, to a cache that was never created.
  if (g.experts == 0) {
    c.cache = &cache;
    c.elastic_slots = 0;
    c.peer_share_bytes = [] { return 0ull; };
    const int code = next_stage(c);
    c.cache = nullptr;
    return code;
  }
  // The peer card's room leaves out what the prompt path's share of the experts takes there
  // (the GDN split below weighs it too).
  c.peer_share_bytes = [&c] { return prompt_peer_share_bytes(*c.options, c.shape); };
  const pack::ExpertLayout& layout = pack::expert_layout();
  const bool profile = c.profile_in_use;
  // Profile slots are rounded to 256 bytes, so the largest one needs the rounded size of the
  // largest blob.
  const int64_t slot = profile ? round256(static_cast<int64_t>(layout.largest_blob))
                               : static_cast<int64_t>(layout.largest_blob);
  const std::vector<core::ExpertPair>& pairs = *c.profile_pairs;
  const auto free_now = []() -> int64_t {
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      // A failed query reads as a full card, which leads to fewer slots and not to more.
      return 0;
    }
    return static_cast<int64_t>(free);
  };
  // The same formula as in plan_auto_cache, needed here for the explicit count of a layer split.
  const int64_t prompt_mib = o.prefill_chunk >= 1 && !profile ? o.prefill_chunk * 680 / 1024 + 160 : 0;

  // The GDN mixers split by key head with a peer card when the window time it saves outweighs the
  // experts its room takes off the peer.
  int64_t gdn_main = 0;
  const int32_t peer = o.cards.mode == core::kGpuModePeer ? o.peer_card : -1;
  if (peer > 0 && c.tensors != nullptr) {
    const int64_t main_free = free_now();
    int64_t peer_free = 0;
    {
      core::DeviceScope scope(peer);
      peer_free = free_now();
    }
    const int64_t peer_room =
        peer_free - (std::max<int64_t>(o.peer_reserve_mib, 128) * kMib +
                     static_cast<int64_t>(o.serve && c.peer_share_bytes ? c.peer_share_bytes() : 0) +
                     core::peer_staging_bytes(g.hidden, g.expert_width));
    // Leaves 1 GiB free on top of the reserve when weighing the split.
    const int64_t main_room = main_free - (static_cast<int64_t>(o.vram_reserve_mib) * kMib + kGib);
    const int64_t split = gdn_split_bytes(*c.tensors, g, 0, peer);
    // The experts that neither card has room for, limited to what the split occupies. With 60 GiB
    // of experts, rooms of 20 and 30 and a split of 2, the gap of 10 becomes 2; with rooms of 40
    // and 30 it is 0.
    const int64_t moved = std::clamp<int64_t>(static_cast<int64_t>(c.expert_bytes) - std::max<int64_t>(peer_room, 0) -
                                                  std::max<int64_t>(main_room, 0),
                                              0, split);
    if (gdn_split_worth(*c.tensors, g, 0, peer, window_rows_for(o.slots, o.spec), moved))
      gdn_main = gdn_kept_bytes(*c.tensors, g, 0, peer);
  }

  // A negative option asks for the automatic count, and 0 means no cache.
  const bool auto_count = o.expert_cache < 0;
  int64_t count = o.expert_cache;
  std::vector<uint64_t> sizes;

  if (auto_count) {
    // A served prompt path's cuBLAS handle, its modules and what its first products allocate are
    // taken now, so the free memory read below already leaves them out.
    if (o.serve && o.prefill_chunk >= 1) {
      std::string error;
      if (!prefill::Gemm::create_handle(error)) {
        platform::log_error(kGenerateTag, "%s", error.c_str());
        return 1;
      }
    }
    CacheSizeInputs in;
    in.free = free_now();
    in.serve = o.serve;
    in.slots = o.slots;
    in.solo_slot = c.solo_slot;
    const char* loading = std::getenv("CUDA_MODULE_LOADING");
    in.modules_eager = loading != nullptr && std::strcmp(loading, "EAGER") == 0;
    in.reserve_mib = o.vram_reserve_mib;
    in.reserve_given = o.vram_reserve_given;
    in.chunk = o.prefill_chunk;
    in.profile = profile;
    in.pairs = static_cast<int64_t>(pairs.size());
    in.prompt_reserve_mib = c.prompt_reserve_mib;
    in.gdn_main_bytes = gdn_main;
    in.head = static_cast<int64_t>(c.draft_head_bytes);
    in.slot = slot;
    in.experts_total = static_cast<int64_t>(c.expert_bytes);
    in.draft_length = o.spec;
    in.extra_slot_bytes = c.extra_slot_bytes;
    in.chunk256_bytes = c.prefill_chunk_bytes ? static_cast<int64_t>(c.prefill_chunk_bytes(256)) : 0;
    in.max_context = o.max_context;
    in.resident_copy = o.resident_cpu || o.resident_copy;
    // What mapping 1 GiB of pinned host memory costs in VRAM (its page tables).
    if (in.serve && in.resident_copy && in.experts_total > 0) {
      // Waits for pending work so that the difference between the two readings comes from the
      // mapping alone.
      cudaDeviceSynchronize();
      const int64_t before = free_now();
      void* probe = nullptr;
      if (cudaHostAlloc(&probe, static_cast<size_t>(kGib), cudaHostAllocPortable | cudaHostAllocMapped) ==
          cudaSuccess) {
        in.map_cost = std::max<int64_t>(before - free_now(), 0);
        cudaFreeHost(probe);
      } else {
        cudaGetLastError();
      }
    }
    const CacheSizePlan plan = plan_auto_cache(in);
    print(plan.lines);
    count = plan.slots;
    // Later stages read these options, so the windows they build match what the plan paid for.
    o.batch_window_rows = plan.rows;
    o.batch_row_bytes = plan.batch_row_bytes;
    // The reserve is read again for the sized slots and for the check after writing; with the old
    // value both would take back the slots the plan gained.
    if (plan.reserve_lowered) o.vram_reserve_mib = plan.reserve_mib;
  } else if (count > 0 && c.split_layers) {
    std::vector<SizingLine> lines;
    count = split_explicit_slots(count, free_now(), prompt_mib, o.vram_reserve_mib, slot, lines);
    print(lines);
  }

  // Sized slots: one per profiled pair, each its layer's blob.
  if (count > 0 && profile) {
    // Free memory is read anew, and only the reserve comes off here; the other costs are already
    // in `count`, which limits the budget in sized_slots.
    const int64_t avail = std::max<int64_t>(free_now() - static_cast<int64_t>(o.vram_reserve_mib) * kMib, 0);
    int64_t alone = 0;
    sizes = sized_slots(pairs, layout.blob_bytes, avail, count, slot, alone);
    const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(pairs.size()), count);
    // A count the user gave must fit in full or the start fails, while an automatic one takes what
    // fits.
    if (!auto_count && static_cast<int64_t>(sizes.size()) < wanted) {
      platform::log_error(kGenerateTag,
                          "--expert-cache %lld: only %lld%s fit (%.2f GiB free, %d MiB reserve); use a smaller value "
                          "or auto",
                          static_cast<long long>(count), static_cast<long long>(alone), "", gib(free_now()),
                          o.vram_reserve_mib);
      return 1;
    }
    // From here `count` and `sizes` must agree, which cut_to keeps up.
    count = static_cast<int64_t>(sizes.size());
  }

  if (o.vram_elastic) {
    // The first condition that applies is the one logged, and the option is switched off so later
    // code sees a plain cache.
    const char* why = !o.serve ? "it works between requests of --serve"
                      : c.split_layers ? "a layer split has a cache per GPU"
                      : o.vram_segment_mib < 64 ? "--vram-segment-mib is below 64"
                                                : nullptr;
    if (why != nullptr) {
      platform::log_warning(kGenerateTag, "--vram-elastic is off: %s", why);
      o.vram_elastic = false;
    }
  }

  // With a KV window the sessions' KV beyond it shares the card with the cache: its tail is mapped
  // in granules the KV can take and give back.
  const int64_t beyond = elastic_kv_beyond(c);
  int64_t kv_tail = 0;
  if (c.kv_window_cells >= 1 && beyond > 0) {
    const bool pad = c.slot_states != nullptr && !c.slot_states->empty() &&
                     (o.kv == "int8" || o.kv == "k8v5" || ((o.kv.empty() || o.kv == "fp16") && o.kv_resident <= 0));
    // This `g` is the mapping granule and hides the geometry of the same name inside this block.
    const int64_t g = cache_vmm_unit();
    // Covers the KV beyond the window plus the reserve and the padding, rounded up to whole
    // granules: 101 MiB with a 2 MiB granule becomes 102.
    kv_tail = (beyond + static_cast<int64_t>(o.vram_reserve_mib) * kMib + (pad ? 112 * kMib : 0) + g - 1) / g * g;
  }
  // --vram-elastic maps the cache in segments that the VRAM command can give back and take again.
  const auto arrange = [&] {
    cache.segment_bytes = o.vram_elastic ? o.vram_segment_mib * kMib : 0;
    cache.elastic_tail_bytes = kv_tail;
  };

  // Creation: smaller by quarters after failures, and by the missing reserve once written.
  int failed = 0, passes = 0, small_free = 0;
  const auto cut_to = [&](int64_t budget) {
    // Equal slots are cut by division. Sized ones are dropped from the end, so the lowest-ranked
    // pairs go first.
    if (sizes.empty()) {
      count = budget / std::max<int64_t>(slot, 1);
    } else {
      int64_t sum = 0;
      size_t n = 0;
      while (n < sizes.size() && sum + static_cast<int64_t>(sizes[n]) <= budget) sum += static_cast<int64_t>(sizes[n++]);
      sizes.resize(n);
      count = static_cast<int64_t>(n);
    }
  };
  const auto cache_bytes = [&]() -> int64_t {
    if (sizes.empty()) return count * slot;
    int64_t sum = 0;
    for (uint64_t s : sizes) sum += static_cast<int64_t>(s);
    return sum;
  };
  std::string& error = *c.error;
  // Two kinds of retry share this loop. `failed` counts creations that didn't work and `passes`
  // counts both kinds, so passes - failed is the number of cuts made after a written arena left
  // too little.
  while (count > 0) {
    arrange();
    const bool ok = sizes.empty() ? cache.create(count, g.layers, g.experts, slot, error)
                                  : cache.create_sized(sizes, g.layers, g.experts, error);
    if (!ok) {
      cudaGetLastError();
      // An explicit count isn't reduced here, so its first failure ends the start.
      if (!auto_count || failed >= kCreateTries) return fail(error);
      // Eight such cuts leave about a tenth of the first size.
      cut_to(cache_bytes() * 3 / 4);
      platform::log_warning(kGenerateTag, "%s%s; trying a smaller expert cache: %d slots", error.c_str(), "",
                            static_cast<int>(count));
      ++failed;
      ++passes;
      continue;
    }
    // An explicit count is taken as soon as it is created, and an automatic one after six written
    // passes even if the reserve is still short.
    if (!auto_count || passes - failed >= kWrittenPasses) break;
    // The written arena: what the card has left once every page of it is committed.
    if (cudaMemset(cache.base, 0, static_cast<size_t>(cache.arena_bytes())) != cudaSuccess ||
        cudaDeviceSynchronize() != cudaSuccess) {
      cudaGetLastError();
      break;
    }
    const int64_t free = free_now();
    const int64_t keep = static_cast<int64_t>(o.vram_reserve_mib) * kMib;
    // Up to 64 MiB short of the reserve is accepted, which avoids another pass over a small
    // difference.
    if (free >= keep - 64 * kMib) break;
    // Adds the same 64 MiB, so the next pass aims past the limit: with a 1024 MiB reserve and 700
    // free, the cache gives up 388.
    int64_t shrink = keep - free + 64 * kMib;
    if (free < 16 * kMib) {
      ++small_free;
      // On a nearly full card the cut is at least 1 GiB for the first two times and then at least
      // a quarter of the cache, so six passes can cover a large excess.
      shrink = std::max(shrink, small_free <= 2 ? kGib : cache_bytes() / 4);
    }
    platform::log_warning(kGenerateTag,
                          "only %lld MiB free once the slots are written (reserve %d MiB); shrinking the expert cache",
                          static_cast<long long>(free / kMib), o.vram_reserve_mib);
    const int64_t bytes = cache_bytes();
    cache.reset();
    cut_to(std::max<int64_t>(bytes - shrink, 0));
    ++passes;
  }
  if (count > 0 && failed > 0)
    platform::log_warning(kGenerateTag,
                          "expert cache: %d slots (%.2f GiB) after %d smaller tries - a bigger page file lets it use "
                          "more of the free VRAM",
                          static_cast<int>(count), gib(cache.arena_bytes()), failed);
  // Stores the count that was really created, which is 0 when the cuts used everything up.
  o.expert_cache = static_cast<int32_t>(std::max<int64_t>(count, 0));

  // The cache's last slots hold the KV beyond the window until a request needs it.
  if (count > 0 && cache.n_slots > 0 && kv_tail > 0) {
    const int64_t g = cache_vmm_unit();
    // Only whole granules can change hands, and no more than the cache reports as headroom.
    const int64_t lend = std::min(beyond / g * g, cache.segment_headroom());
    if (lend >= 1) {
      // Only slots that lie wholly in the lent tail count: 100 slots of 10 MiB with 95 MiB lent
      // make the tail start at 905, so slot 91 is the first and 9 slots are elastic.
      elastic_slots = cache.n_slots - first_slot_at_or_above(cache, cache.arena_bytes() - lend);
      platform::log_info(kGenerateTag,
                         "elastic KV: %lld cells backed per session, the other %.2f GiB of KV are the expert cache's "
                         "last %lld slots until a request needs them",
                         static_cast<long long>(c.kv_window_cells), gib(beyond), static_cast<long long>(elastic_slots));
    }
  }
  if (count > 0 && cache.n_slots > 0) {
    platform::log_info(kGenerateTag, "expert cache %lld slots, %.2f GiB of VRAM; policy is",
                       static_cast<long long>(cache.n_slots), gib(cache.arena_bytes()));
    platform::log_info(kGenerateTag,
                       "the GPU computes the experts in the cache; it rounds differently from the CPU,\n"
                       "                 so a reply can differ slightly from a run without the cache (same quality).");
    std::fputs(profile ? "                 PROFILE, ranked by routing frequency, no eviction.\n"
                       : "                 compulsory-miss (fills with whatever the run routes first).\n",
               stderr);
  }

  c.cache = &cache;
  c.elastic_slots = elastic_slots;
  const int code = next_stage(c);
  // The pointer is cleared before the cache is reset, so the Context never refers to a cache that
  // is already gone.
  c.cache = nullptr;
  c.peer_share_bytes = nullptr;
  cache.reset();
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
