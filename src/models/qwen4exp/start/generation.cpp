/*
 * Carries a start from its host-RAM plan to a finished run, through stages that share one Context.
 * The planning stages size the prompt path's loan of cache slots, choose the CPU pool and plan the
 * experts' RAM copy; the weights are then read in one pass, and dispatch hands over to the server
 * or to the one-shot prompt read and decode loop. Several stages lend the Context pointers to
 * their own locals and call next_stage from inside their frame, so those locals live exactly as
 * long as the later stages need them. They reset these fields on return.
 */
#include "models/qwen4exp/start/generation.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/big_block_pinning.h"
#include "core/big_blocks.h"
#include "core/checkpoint_pool.h"
#include "core/expert_cache.h"
#include "models/qwen4exp/start/prompt_stages.h"
#include "core/peer_experts.h"
#include "core/file_expert_source.h"
#include "kernels/cpu/expert_pool.h"
#include "core/ram_admission.h"
#include "core/resident_ram_fit.h"
#include "platform/gpu/vmm.h"
#include "model/draft_tuner.h"
#include "model/host_settings.h"
#include "model/token_history.h"
#include "model/token_list/token_list.h"
#include "models/qwen4exp/decode_loop.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/generation_report.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/layer_split.h"
#include "models/qwen4exp/prefill/draft_layer.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/whole_read.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/one_shot_refill.h"
#include "models/qwen4exp/serve/window_hooks.h"
#include "models/qwen4exp/start/drafters.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/start/tier_peers.h"
#include "models/qwen4exp/start/token_path.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/expert_layout.h"
#include "pack/weight_loader.h"
#include "platform/cpu_quota.h"
#include "platform/cpu_topology.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp::generate {

namespace {

// The prompt path's slots for a chunk of that many tokens.
std::function<int64_t(int64_t)> slot_need(const Context& c) {
  // The returned function holds the Context by reference and must not outlive it. Without a cache,
  // without a sizing function or for a chunk of no bytes it answers 0, which the loan arithmetic
  // reads as nothing to borrow.
  return [&c](int64_t tokens) -> int64_t {
    if (c.cache == nullptr || !c.prefill_chunk_bytes) return 0;
    const uint64_t bytes = c.prefill_chunk_bytes(tokens);
    return bytes == 0 ? 0 : c.cache->top_slots_for_bytes(static_cast<int64_t>(bytes));
  };
}

// The window's MoE layers reach the CPU pool through the pool window.
struct HookRig {
  // One window object serves every layer of every verify window, so what changes from layer to
  // layer has to be set again before each use, and its counters add up over the run.
  PoolWindow window;
  WindowHookContext context;
  VerifyEngine* engine = nullptr;
  int64_t dumped = 0;  // routing dump records (one a row of the dumped layers)

  // A static function with a void pointer, as the engine takes a plain callback and hands the rig
  // back through `p`. That pointer must be a HookRig whose engine field is set.
  static void serve(void* p, const float* rows, const int32_t* ids, int32_t tokens, int64_t k, float* cpu_rows,
                    int64_t layer) {
    auto* r = static_cast<HookRig*>(p);
    r->window.layer = layer;
    r->window.plan = &r->engine->host_plan;
    window_layer_hook(r->context, rows, ids, tokens, k, cpu_rows, layer);
    // Counts what the closing report prints: a dumped layer called with 4 tokens adds 4, while
    // layers from 48 on and empty calls add nothing.
    if (r->context.routing_dump != nullptr && layer < 48 && tokens > 0) r->dumped += tokens;
  }
};

}  // namespace

// Gathers what the placement needs from the Context and runs it. Returns 0 when the experts are
// placed, 2 when the error text begins with "gpu-mode peer:", and 1 for any other failure, so that
// prefix is part of the contract with place_all.
int place_peer_experts(Context& c, const Options& o) {
  if (c.tier_peers == nullptr) return refuse(1, "the peer tier was not built before its placement");
  int device = 0;
  // A failed query falls back to card 0, and its error is read off so that it does not surface in
  // a later CUDA check. The device matters just for the split_room question below.
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  const auto* fs = c.experts_mapped ? dynamic_cast<const core::FileExpertSource*>(c.expert_source) : nullptr;
  const uint64_t mapped = fs != nullptr ? fs->mapped_bytes() : 0;
  // A missing function and a negative answer both end as 0, so the unsigned reserve below cannot
  // wrap to a huge value.
  const long long room = c.split_room ? c.split_room(device) : 0;
  const uint64_t split = room > 0 ? static_cast<uint64_t>(room) : 0;
  const uint64_t share = c.peer_share_bytes ? c.peer_share_bytes() : 0;
  engine_local::TierPeerSettings s;
  s.ranked = c.profile_pairs;
  s.main_cache = c.cache;
  s.source = c.expert_source;
  s.plan = c.plan;
  s.post_steps = c.post_steps;
  s.layers = c.shape.layers;
  s.experts = c.shape.experts;
  s.width = c.shape.hidden;
  s.expert_width = c.shape.expert_width;
  s.peer_reserve = engine_local::peer_reserve_bytes(o.peer_reserve_mib);
  // The three figures are captured by value: they are locals of this call, while the function
  // moves into the tier's settings and can be called after they are gone.
  s.card_reserve = [mapped, split, share](uint64_t card) {
    return engine_local::peer_card_reserve(card, mapped, split, share);
  };
  // With the prompt split wanted the placement divides the layers for prompts as well; the
  // split takes them as its stages' first layers, or clears them when it stays off.
  s.prompt_layers = c.prompt_split_wanted;
  c.tier_peers->configure(std::move(s));
  std::string error;
  if (c.tier_peers->place_all(o.cards, error)) return 0;
  platform::log_error("trevik", "%s", error.c_str());
  return error.rfind("gpu-mode peer:", 0) == 0 ? 2 : 1;
}

// Sorts a stage's ranked experts by what the prompt path does to their slots. Pairs that hold no
// slot are skipped; a pair in a kept slot is listed, and one in a lent slot adds its blob's bytes
// to lent_bytes.
SplitKept split_kept_pairs(const core::ExpertCache& cache, const std::vector<core::ExpertPair>& pairs, int64_t lent,
                           const std::function<uint64_t(int32_t layer)>& blob_bytes) {
  SplitKept out;
  // The loan is taken from the end of the cache: with 100 slots and 30 lent, slots 0 to 69 are
  // kept and slot 70 is the first lent one. A negative loan counts as none, and a loan above the
  // slot count keeps nothing.
  const int64_t kept = std::max<int64_t>(cache.n_slots - std::max<int64_t>(lent, 0), 0);
  for (const core::ExpertPair& p : pairs) {
    const int32_t slot = cache.slot_of(p.first, p.second);
    if (slot < 0) continue;
    if (slot < kept)
      out.kept.push_back(p);
    else
      out.lent_bytes += blob_bytes(p.first);
  }
  return out;
}

// Adds the two loans but stops at the cap: 1 GiB and 2 GiB give 3 GiB, while 2 GiB and 2 GiB give
// 3.5 GiB. The test subtracts from the cap instead of adding first, so two very large inputs
// cannot overflow and come out small.
uint64_t file_cache_loan_bytes(uint64_t main_lent, uint64_t split_lent) {
  constexpr uint64_t kMost = 3758096384ull;  // 3.5 GiB
  return main_lent >= kMost || split_lent >= kMost - main_lent ? kMost : main_lent + split_lent;
}

namespace {

// The RAM reserve blocks one start holds for its prompt hand-off rows, given back when the start's
// frame ends unless the serve engine's memory step already did.
class HandoffReserve {
 public:
  HandoffReserve() = default;
  // Not copyable, since each copy's destructor would release the same reserve again.
  HandoffReserve(const HandoffReserve&) = delete;
  HandoffReserve& operator=(const HandoffReserve&) = delete;
  ~HandoffReserve() {
    if (held_) core::ram_reserve_release();
  }
  // Two blocks of chunk rows of the model width, then two of hc rows per split stage; false at
  // the first refusal (what was held stays for the destructor).
  bool hold(const ModelGeometry& shape, int64_t chunk, size_t split_stages) {
    // Four bytes a float: a chunk of 2,048 tokens at width 4,096 makes rows of 32 MiB, and with 4
    // hyper-connection streams a stage block is 128 MiB. Negative shape values count as 0.
    const uint64_t rows = static_cast<uint64_t>(chunk) * static_cast<uint64_t>(std::max<int64_t>(shape.hidden, 0)) * 4;
    const uint64_t stage = rows * static_cast<uint64_t>(std::max<int64_t>(shape.hc_count, 0));
    // Set before the first request, so that a refusal halfway still has the destructor give back
    // the blocks that were granted.
    held_ = true;
    for (int i = 0; i < 2; ++i)
      if (!core::ram_reserve_add(rows)) return false;
    for (size_t s = 0; s < split_stages; ++s)
      for (int i = 0; i < 2; ++i)
        if (!core::ram_reserve_add(stage)) return false;
    return true;
  }

 private:
  bool held_ = false;
};

// The final residual streams (hc x hidden floats) of one row of the engine's last window, which
// the window leaves in its last stage's hyper-connection rows after the last layer's write.
// False when the window has no such row or the read fails.
bool window_residual(VerifyEngine& engine, int32_t row, std::vector<float>& out) {
  // In a layer split the final rows are on the last stage's card, so the read goes to that engine
  // and selects its device rather than the first one's.
  VerifyEngine& last = engine.last_stage();
  if (last.pieces.hc_rows == nullptr || row < 0 || row >= last.window_tokens || !last.has_geometry)
    return false;
  // One row holds hc_count streams of `hidden` floats side by side. With 4 streams of 1,024, a row
  // is 4,096 floats and row 2 begins at float 8,192.
  const int64_t width = last.geometry.hc_count * last.geometry.hidden;
  out.resize(static_cast<size_t>(width));
  core::DeviceScope scope(last.device);
  const auto* rows = static_cast<const float*>(last.pieces.hc_rows) + static_cast<int64_t>(row) * width;
  // The stream is waited for first, because the window's last writes may still be queued on it and
  // the copy would then read rows from before them. Either call failing makes the result false.
  return cudaStreamSynchronize(last.stream) == cudaSuccess &&
         cudaMemcpy(out.data(), rows, out.size() * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
}

}  // namespace

// Makes the checkpoints' host blocks ahead of use through the `prefault` function given. Returns 0
// both when the blocks are made and when none are wanted (not serving, no prompt cache, an empty
// image or a fit of none); other values come from fail().
int checkpoint_blocks(const Options& o, const ModelGeometry& shape, const std::vector<const NativeState*>& states,
                      const std::function<bool(uint64_t bytes, uint64_t count)>& prefault) {
  if (!o.serve || o.prompt_cache <= 0) return 0;
  // A checkpoint is one image of the running state on every card, laid out as the serve runtime
  // keeps it, so the blocks are the ones its pool draws its images from.
  const uint64_t bytes = serve::running_state_bytes(serve::running_state_shape(state_geometry_from(shape, vocab_rows())), states);
  const core::CheckpointFit fit = core::checkpoint_fit(o.checkpoint_pool_mib, bytes, o.prompt_cache);
  if (!fit.error.empty()) return fail(fit.error);
  if (bytes == 0 || fit.count <= 0) return 0;
  // One block more than the fit is asked for: a fit of 8 checkpoints makes 9 blocks.
  if (!prefault(bytes, static_cast<uint64_t>(fit.count) + 1))
    return fail("out of host memory for the prompt path's and the checkpoints' buffers");
  return 0;
}

// Decides how many cache slots the prompt path may borrow, settles the automatic host settings,
// creates the CPU expert pool and, with an exclusive peer tier, places the peer experts. The rest
// of the start runs inside its next_stage call, because the pool, the pair lists and the hand-off
// reserve are locals here. Only the Context fields carry its decisions on.
int resident_plan(Context& c) {
  Options& o = *c.options;
  const bool routed = c.shape.experts > 0;
  const bool peer_mode = o.cards.mode == core::kGpuModePeer && o.cards.cards.size() > 1;
  // The size of a cache slot stands in for an expert's bytes wherever the pack layout has no size
  // for the layer. Without a cache it is 0, and the products built on it are 0 too.
  const uint64_t largest = c.cache != nullptr ? static_cast<uint64_t>(c.cache->slot_bytes) : 0;
  c.loan_percent = loan_percent_for(pinned_expert_fraction(), routed);
  c.chunk_ceiling = chunk_ceiling_for(routed, largest, static_cast<int32_t>(std::max<size_t>(o.cards.cards.size(), 1)),
                                      static_cast<uint64_t>(c.cached_bytes), c.expert_bytes);
  c.loan_chunk = loan_chunk_for(o.max_context, o.prefill_ceiling, o.prefill_exact_auto, o.resident_cpu);
  // -1 means that no slots are lent. From 0 up it is the number of slots at the front of the cache
  // that the prompt path leaves alone.
  c.kept_slots = -1;
  // A server's prompt hand-off rows: RAM held in the reserve so the host buffers made later
  // still find room. The engine's memory step takes the blocks over and gives them back; a start
  // that ends before it gives back what it held here.
  HandoffReserve handoff;
  if (routed && o.serve) {
    const int64_t hand_chunk = o.prefill_auto ? c.loan_chunk : o.prefill_chunk;
    if (hand_chunk > 0 && !handoff.hold(c.shape, hand_chunk, c.split_stages != nullptr ? c.split_stages->size() : 0))
      return fail("out of host memory for the prompt path's and the checkpoints' buffers");
  }
  // The server's checkpoint blocks, page-locked as the serve runtime's pool keeps them.
  if (routed) {
    // The main session comes first and the split stages' sessions follow, since a checkpoint
    // covers the running state of each card and its size is the sum over these states.
    std::vector<const NativeState*> states{static_cast<const NativeState*>(c.native_state)};
    if (c.split_stages != nullptr)
      for (const std::unique_ptr<SplitStage>& st : *c.split_stages) states.push_back(&st->session);
    const int blocks = checkpoint_blocks(o, c.shape, states, [](uint64_t bytes, uint64_t count) {
      return core::big_prefault(bytes, count, core::pinning_hooks());
    });
    if (blocks != 0) return blocks;
  }
  const int64_t slots = c.cache != nullptr ? c.cache->n_slots : 0;
  int64_t chunk = o.prefill_chunk;
  bool loan = false;
  // A loan needs routed experts, a chunk, a device residency table and slots to lend. The table is
  // required because lent slots must be marked as absent on the card too.
  if (routed && o.prefill_chunk > 0 && c.residency_device != nullptr && slots > 0) {
    const int64_t lent =
        cache_loan_for_chunk(chunk, slots, o.prefill_auto, c.loan_chunk, c.loan_percent, slot_need(c));
    // With 100 slots and 30 lent, kept_slots becomes 70. A result below 1 leaves it at -1, which
    // is different from 0, where the whole cache would be lent.
    loan = lent >= 1;
    if (loan) c.kept_slots = slots - lent;
  }
  // The split stages' caches: what their own prompt chunk borrows is lent, the rest is kept.
  std::vector<std::pair<int32_t, int32_t>> split_kept;
  c.split_lent_bytes = 0;
  if (routed && c.split_stages != nullptr)
    for (const std::unique_ptr<SplitStage>& st : *c.split_stages) {
      // The stages lend only when the main cache does. Otherwise the byte count is 0, no slot is
      // needed, and each cached pair of the stage lands in the kept list. Each stage sizes the
      // chunk for its own session, so their loans can differ.
      const uint64_t bytes = loan ? prefill_chunk_bytes(c.shape, st->session, chunk) : 0;
      const int64_t need = bytes == 0 ? 0 : st->cache.top_slots_for_bytes(static_cast<int64_t>(bytes));
      const SplitKept k = split_kept_pairs(st->cache, st->pairs, need, [largest](int32_t layer) {
        const pack::ExpertLayout& layout = pack::expert_layout();
        const size_t l = static_cast<size_t>(layer);
        return layout.present && l < layout.blob_bytes.size() ? layout.blob_bytes[l] : largest;
      });
      split_kept.insert(split_kept.end(), k.kept.begin(), k.kept.end());
      c.split_lent_bytes += k.lent_bytes;
    }
  c.split_kept = &split_kept;
  // Elastic slots come off the kept ones: 100 slots with 70 kept and 10 elastic leave 60, and
  // without a loan the count starts from the full 100 and leaves 90. From here kept_slots can be
  // set although `loan` is false.
  if (c.elastic_slots > 0)
    c.kept_slots = c.kept_slots < 0 ? slots - c.elastic_slots : std::max<int64_t>(c.kept_slots - c.elastic_slots, 0);
  // The automatic host settings choose what the flags leave open.
  const uint64_t loan_bytes = file_cache_loan_bytes(
      c.kept_slots >= 0 ? static_cast<uint64_t>(slots - c.kept_slots) * largest : 0, c.split_lent_bytes);
  model::HostFacts facts;
  // An unknown amount of free RAM counts as 0 here, so the automatic settings plan without it. The
  // resident load stage asks again and refuses to go on without a figure.
  facts.available_ram = core::host_free_ram().value_or(0);
  facts.serving = o.serve;
  const model::SettingsAffinity wanted = model::settings_affinity(static_cast<model::OptionAffinity>(o.pool_affinity));
  const platform::CpuTopology topology = platform::cpu_topology(true, model::cpu_selection(wanted));
  facts.worker_processors = static_cast<int32_t>(topology.processors.size());
  facts.p_cores = topology.p_cores;
  facts.e_cores = topology.e_cores;
  facts.hybrid = topology.hybrid;
  facts.cpu_quota = platform::host_cpu_quota();
  // What the main caches lack of the experts' bytes: 60 GiB of experts with 20 GiB cached leave 40
  // GiB. The min keeps the unsigned difference at 0 when the cached bytes exceed the total.
  facts.resident_need = c.expert_bytes - std::min<uint64_t>(static_cast<uint64_t>(c.cached_bytes), c.expert_bytes);
  // With the experts the peer cards take off the complement (--peer-exclusive).
  const uint64_t peer_room = peer_mode && c.peer_room ? c.peer_room() : 0;
  // Exclusive peers are considered only for exactly two cards with the resident RAM mode on. The
  // second need figure, with the peer's room taken off, lets the choice compare both ways.
  facts.peer_exclusive_possible = peer_mode && o.cards.cards.size() == 2 && o.resident_cpu;
  facts.resident_need_peer = facts.resident_need - std::min(facts.resident_need, peer_room);
  facts.headroom = facts.headroom_peer = loan_bytes;
  facts.reserve = resident_reserve_base(o.resident_cpu_flag && !o.resident_copy, o.ram_reserve_mib > 0,
                                        static_cast<uint64_t>(o.ram_reserve_mib) << 20, core::ram_reserve_bytes());
  facts.cost_model = {largest * static_cast<uint64_t>(std::max<int64_t>(c.shape.experts, 0)), loan_bytes};
  facts.fixed_peer_exclusive = o.peer_exclusive_asked;
  facts.peer_exclusive_value = o.peer_exclusive;
  facts.fixed_resident_budget = o.resident_budget_given;
  facts.resident_budget_gib = static_cast<double>(o.resident_budget) / 1073741824.0;
  facts.fixed_pool_affinity = o.pool_affinity_given;
  facts.pool_affinity_value = wanted;
  // A worker count above 0 is taken as the user's even when its flag was not recorded as given, so
  // the automatic choice does not replace it.
  facts.fixed_pool_workers = o.pool_workers_given || o.pool_workers > 0;
  facts.pool_workers_value = o.pool_workers;
  const model::AutoSettings chosen = model::auto_settings(facts);
  // The chosen value is written back into the options because the later stages read
  // o.peer_exclusive. A value the user asked for stays.
  if (!o.peer_exclusive_asked) o.peer_exclusive = chosen.peer_exclusive;
  const std::string flags = model::auto_flags_line(chosen);
  if (!flags.empty()) platform::log_info(kGenerateTag, "%s", flags.c_str());
  // The CPU expert pool with the chosen workers and affinity.
  const int workers = std::max(chosen.pool_workers, 1);
  const int affinity = static_cast<int>(model::option_affinity(chosen.pool_affinity));
  kernels::cpu::ExpertPool pool(workers, affinity);
  if (topology.hybrid && chosen.pool_affinity != model::SettingsAffinity::all)
    platform::log_info(kGenerateTag, "hybrid CPU detected (%d P-cores / %d threads, %d E-cores), pool workers: %d, "
                       "affinity: %s",
                       topology.p_cores, topology.p_core_threads, topology.e_cores, workers,
                       chosen.pool_affinity == model::SettingsAffinity::p_cores ? "p-cores" : "auto");
  std::string quota;
  // The quota is named only when it explains the count: a quota of 8.5 CPUs truncates to 8 and
  // leaves 7 workers after one is set aside. With any other count, or a count the user fixed, the
  // text stays empty.
  if (!facts.fixed_pool_workers && facts.cpu_quota > 0 &&
      std::max(static_cast<int>(facts.cpu_quota) - 1, 1) == workers) {
    char text[48];
    std::snprintf(text, sizeof(text), " (quota %.2f CPUs)", facts.cpu_quota);
    quota = text;
  }
  platform::log_info(kGenerateTag, "%d expert-pool workers%s + the host thread%s", workers, quota.c_str(),
                     o.no_pool ? " (UNUSED: --no-pool)" : "");
  c.pool = &pool;
  // The peer placement, run here with --peer-exclusive and else by the prompt split.
  std::vector<std::pair<int32_t, int32_t>> peer_pairs;
  c.peer_pairs = &peer_pairs;
  c.peer_pair_bytes = 0;
  // Stored as a function so that one of two stages can run it: this one, when the RAM copy has to
  // know the peer's experts, or the prompt split. It refers to this frame's `o` and the Context,
  // and is cleared before the return.
  c.place_peers = [&c, &o]() { return place_peer_experts(c, o); };
  // With an exclusive peer tier the placement has to come before the RAM copy is planned, as
  // resident_load leaves out exactly the pairs collected below. A failed placement undoes the lent
  // Context fields and ends the start with its code.
  if (peer_mode && o.resident_cpu && o.peer_exclusive && c.shape.experts > 0) {
    const int placed = c.place_peers();
    if (placed != 0) {
      c.pool = nullptr;
      c.place_peers = nullptr;
      c.peer_pairs = nullptr;
      c.split_kept = nullptr;
      c.split_lent_bytes = 0;
      return placed;
    }
    const core::PeerExperts* first = c.peer_experts;
    const pack::ExpertLayout& layout = pack::expert_layout();
    // Only the first peer card's experts are listed. Their bytes are added up from the layer sizes
    // in the pack layout, or from the slot size where the layout has none, so that the complement
    // can be reduced by the same amount.
    for (int64_t l = 0; first != nullptr && l < c.shape.layers; ++l)
      for (int64_t e = 0; e < c.shape.experts; ++e)
        if (first->slot_for(l, e) >= 0) {
          peer_pairs.emplace_back(static_cast<int32_t>(l), static_cast<int32_t>(e));
          c.peer_pair_bytes += layout.present && static_cast<size_t>(l) < layout.blob_bytes.size()
                                   ? layout.blob_bytes[static_cast<size_t>(l)]
                                   : largest;
        }
  }
  // Every later stage runs inside this call. The fields reset after it point to locals of this
  // frame and would dangle once it returns.
  const int r = next_stage(c);
  c.pool = nullptr;
  c.place_peers = nullptr;
  c.peer_pairs = nullptr;
  c.peer_pair_bytes = 0;
  c.split_kept = nullptr;
  c.split_lent_bytes = 0;
  return r;
}

// Plans a RAM copy of the experts that no card holds, so that decoding need not read them from the
// file. It sizes the copy from the free RAM, queues it into the load plan and leaves the check of
// the result to a post step, since the bytes arrive only when read_model runs. Without the
// resident mode, or with experts that are not mapped from a file, it passes straight on.
int resident_load(Context& c) {
  Options& o = *c.options;
  auto* fs = c.experts_mapped ? dynamic_cast<core::FileExpertSource*>(c.expert_source) : nullptr;
  if (!o.resident_cpu || c.shape.experts <= 0 || fs == nullptr || c.cache == nullptr || c.plan == nullptr)
    return next_stage(c);
  const bool locked = o.resident_copy;
  // 1. The RAM the copy is sized from.
  const std::optional<uint64_t> available = core::host_free_ram();
  // The floor and the budget all derive from this figure, so an unknown one ends the start instead
  // of being taken as 0. The value itself is not used further; the sizing below measures again
  // after the exchange buffers are made.
  if (!available)
    return fail("cannot determine the available RAM (no MemAvailable in /proc/meminfo, or a malformed cgroup memory "
                "limit or memory.stat), which the resident RAM mode (--resident-experts) sizes its copy of the experts "
                "from");
  // 3. The reserve base.
  const uint64_t f0 = resident_reserve_base(!o.resident_mode, o.ram_reserve_mib > 0,
                                            static_cast<uint64_t>(o.ram_reserve_mib) << 20,
                                            core::ram_reserve_bytes());
  std::string error;
  // 4. Exchange buffers for the one-shot adaptive swaps.
  if (o.adapt_every > 0 && o.adapt_swaps > 0 && !o.serve &&
      !fs->ensure_exchange_buffers(static_cast<uint64_t>(std::min(o.adapt_swaps, 96)), error))
    return fail("CPU expert residency: " + error);
  // 6. Measured again: the second free figure for a page-locked copy.
  uint64_t m = 0;
  // A page-locked copy is sized from a figure of its own, a pageable one from the free RAM. A
  // failed measurement becomes 0, which leaves the budget step to judge a host with no room.
  if (locked) {
    if (!core::FileExpertSource::ram_figure(true, m)) m = 0;
  } else {
    m = core::host_free_ram().value_or(0);
  }
  // 7. The complement: the experts the VRAM caches lack.
  const uint64_t all = c.expert_bytes;
  // With 60 GiB of experts, 20 GiB cached and 15 GiB on an exclusive peer, 25 GiB remain. The min
  // stops the difference at 0 if the parts add up to more than the whole.
  const uint64_t complement =
      all - std::min<uint64_t>(c.peer_pair_bytes + static_cast<uint64_t>(c.cached_bytes), all);
  // 8. The file cache for the experts that stay in the file.
  const uint64_t largest = static_cast<uint64_t>(c.cache->slot_bytes);
  const uint64_t loan_bytes = file_cache_loan_bytes(
      c.kept_slots >= 0 ? static_cast<uint64_t>(c.cache->n_slots - c.kept_slots) * largest : 0, c.split_lent_bytes);
  const core::FileCacheModel model{largest * static_cast<uint64_t>(c.shape.experts), loan_bytes};
  uint64_t file_cache = core::resident_ram_fit(m, f0, locked, complement, model);
  // For a page-locked copy the file cache shrinks by the amount the plain free figure exceeds the
  // page-locked one: with 50 GiB free, m at 48 GiB and a file cache of 5 GiB, 3 GiB remain. That
  // difference is RAM the copy cannot take anyway, so it need not be held back twice.
  if (locked) {
    const uint64_t now = core::host_free_ram().value_or(0);
    const uint64_t gap = now > m ? now - m : 0;
    file_cache = file_cache > gap ? file_cache - gap : 0;
  }
  // RAM that must stay free after the copy: the reserve base plus the file cache. Both attempts at
  // the plan below keep to it.
  const uint64_t floor = f0 + file_cache;
  // 9-10. The budget.
  const uint64_t budget = o.resident_budget_given ? o.resident_budget : std::numeric_limits<uint64_t>::max();
  const ResidentBudget b = resident_budget(m, f0, file_cache, complement, locked, budget, o.resident_budget_given);
  if (!b.error.empty()) return fail(b.error);
  if (!b.line.empty()) platform::log_info(kGenerateTag, "%s", b.line.c_str());
  // 11. The plan: the hottest experts the caches lack, as far as the budget and the floor allow.
  const std::vector<core::ExpertPair>* pairs =
      c.split_layers && c.all_pairs != nullptr ? c.all_pairs : c.profile_pairs;
  // An empty ranking is passed on when there is no profile. Over split layers the list of all
  // pairs is used, since the main card's own list does not speak for the other stages.
  const std::vector<std::pair<int, int>> ranked = pairs != nullptr ? *pairs : std::vector<std::pair<int, int>>{};
  // The experts a peer card holds without a RAM copy (--peer-exclusive), and those the split
  // stages keep in slots the prompt path leaves alone, stay out of it.
  std::vector<std::pair<int, int>> excluded =
      c.peer_pairs != nullptr ? *c.peer_pairs : std::vector<std::pair<int, int>>{};
  // Leaving these pairs out keeps the copy from spending RAM on experts a card will still hold
  // after the prompt path has borrowed its slots. Experts in lent slots are not in the list.
  if (c.split_kept != nullptr) excluded.insert(excluded.end(), c.split_kept->begin(), c.split_kept->end());
  bool planned = fs->plan_cache_complement(*c.plan, *c.cache, error, locked, excluded, c.kept_slots, floor,
                                           o.resident_budget_given ? o.resident_budget : 0, &ranked, false);
  // 12. What does not fit stays in the file.
  if (!planned) {
    // A first plan that fails ends in one of three ways. The resident mode tries again without
    // lent slots or a budget and warns whichever way that goes; a given budget only warns; without
    // either the start is refused. Both messages of a double failure are kept, as the second try
    // clears `error`.
    if (o.resident_mode) {
      const std::string first = error;
      error.clear();
      planned = fs->plan_cache_complement(*c.plan, *c.cache, error, locked, excluded, -1, floor,
                                          static_cast<unsigned long long>(-1), &ranked, o.serve);
      if (planned)
        platform::log_warning(kGenerateTag, "the whole complement does not fit in RAM (%s); the hottest %.2f GiB are "
                              "kept in RAM",
                              first.c_str(), static_cast<double>(fs->complement_bytes) / 1073741824.0);
      else
        platform::log_warning(kGenerateTag, "the resident RAM mode does not fit (%s)", (first + "; " + error).c_str());
    } else if (o.resident_budget_given) {
      platform::log_warning(kGenerateTag, "the RAM budget (--resident-budget-gib) cannot be kept (%s)", error.c_str());
    } else {
      return refuse(1, "CPU expert residency: " + error);
    }
  }
  // 13. Lent slots whose experts the copy keeps cost no file reads: the loan may cover a longer chunk.
  if (planned && o.prefill_exact_auto && c.kept_slots >= 0)
    c.loan_chunk = refined_loan_chunk(largest, static_cast<int64_t>(fs->lend_slots_kept), c.elastic_slots,
                                      c.chunk_ceiling, c.loan_chunk, slot_need(c));
  // 14. Once the weights are read: how the copy was made.
  if (planned && c.post_steps != nullptr) {
    // The values are captured by copy because the step runs later, from read_model. Its false
    // answer stops the start with the text in `why`, so a copy that did not arrive whole is not
    // used for decoding.
    const int64_t slots = c.cache->n_slots;
    const bool adaptive = o.adapt_every > 0 && o.adapt_swaps > 0;
    c.post_steps->push_back([fs, locked, slots, adaptive](std::string& why) {
      if (!fs->report_complement(false)) {
        why = "the resident RAM copy of the experts failed";
        return false;
      }
      platform::log_info(kGenerateTag, "resident RAM mode: %.2f GiB of experts in RAM (%s), %lld in the GPU cache; "
                         "adaptive swaps %s",
                         static_cast<double>(fs->complement_bytes) / 1073741824.0, locked ? "page-locked" : "pageable",
                         static_cast<long long>(slots),
                         adaptive ? "exchange them with the GPU cache (no file reads)" : "off");
      return true;
    });
  }
  // An exclusive peer tier swaps its experts with the RAM copy it has none of.
  if (planned && o.peer_exclusive && c.peer_experts != nullptr && c.peer_experts->is_open() && fs->complement_exists)
    c.peer_experts->exclusive_source = fs;
  return next_stage(c);
}

// Runs the load plan, then the steps that depend on its bytes. The device is synchronized in
// between because the copies to the card can still be in flight when load_weights returns, and a
// failed copy shows up only there. The plan must be complete before this call.
bool read_model(Context& c, std::string& error) {
  if (c.loader != nullptr && c.plan != nullptr) {
    if (!pack::load_weights(*c.loader, *c.plan, error)) return false;
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
      error = std::string("the weights' copies failed: ") + cudaGetErrorString(e);
      return false;
    }
  }
  if (c.post_steps == nullptr) return true;
  // The steps run in the order they were queued and stop at the first failure. `error` is emptied
  // before each so that a message belongs to the step that failed. The list is cleared only after
  // all succeeded.
  for (PostStep& step : *c.post_steps) {
    error.clear();
    if (!step(error)) return false;
  }
  c.post_steps->clear();
  return true;
}

// Completes the load plan with the peer placement and the prompt stages, reads the model once, and
// runs the rest of the start. Both additions must come before read_model, since nothing queued
// after it would be loaded.
int prompt_split(Context& c) {
  Options& o = *c.options;
  // The prompt split's stages live until the chain returns.
  PromptStages stages;
  // The peer cards' experts join the load pass unless the resident plan placed them already.
  const bool peer_mode = o.cards.mode == core::kGpuModePeer && o.cards.cards.size() > 1;
  // An open peer tier means resident_plan has placed it already; placing it again would queue the
  // same experts twice. The check for place_peers also covers a start in which that function was
  // not set.
  if (peer_mode && c.shape.experts > 0 && c.place_peers && (c.peer_experts == nullptr || !c.peer_experts->is_open())) {
    const int placed = c.place_peers();
    if (placed != 0) return placed;
  }
  if (c.prompt_split_wanted) {
    PromptSplitFacts f;
    f.peer_exclusive = o.peer_exclusive;
    f.resident_cpu = o.resident_cpu;
    const auto* fs = c.experts_mapped ? dynamic_cast<const core::FileExpertSource*>(c.expert_source) : nullptr;
    f.ram_copy = fs != nullptr && fs->complement_exists;
    f.max_context = o.max_context;
    // In exact automatic mode the chunk is held to the ceiling: a chunk of 8,192 with a ceiling of
    // 4,096 gives a limit of 4,096. A chunk set by hand is passed as it is.
    f.chunk_limit = o.prefill_exact_auto ? std::min(o.prefill_chunk, c.chunk_ceiling) : o.prefill_chunk;
    f.exact_auto = o.prefill_exact_auto;
    f.images_built = true;
    // `reason` is the switch for all that follows: empty means the split is on. The stages are
    // built only while it is empty, and a build that fails without giving a reason gets a default
    // one, so a failure cannot pass for success.
    std::string reason = peer_mode ? prompt_split_off_reason(f) : "not offered on one card";
    bool warned = false;
    if (reason.empty() && !build_prompt_stages(c, stages, reason, warned) && reason.empty())
      reason = "no peer card holds experts";
    if (!reason.empty()) {
      if (warned)
        platform::log_warning(kGenerateTag, "prompt split: off (%s)", reason.c_str());
      else
        platform::log_info(kGenerateTag, "prompt split: off (%s)", reason.c_str());
      // Turning the split off has to undo the three places that describe it: the flag, the stages
      // built so far, and the layer division that the peer placement made for prompts. A split
      // that cannot be had is logged, not fatal.
      c.prompt_split_wanted = false;
      stages.clear();
      if (c.tier_peers != nullptr) c.tier_peers->peer_plan.prompt_first.clear();
    } else {
      std::string parts;
      for (const std::unique_ptr<serve::PromptStage>& st : stages) {
        // `end` is exclusive, so a stage of layers [40, 48) is printed as 40-47. The separator
        // depends on the text gathered so far, which keeps a comma from the front.
        char part[128];
        std::snprintf(part, sizeof part, "%s%lld-%lld on CUDA%d (%.2f GiB in page-locked RAM)",
                      parts.empty() ? "" : ", ", static_cast<long long>(st->first),
                      static_cast<long long>(st->end - 1), st->device,
                      static_cast<double>(st->image_bytes) / 1073741824.0);
        parts += part;
      }
      platform::log_info(kGenerateTag, "prompt split: layers %s", parts.c_str());
      // The main card reads its own share of the layers as well, so two peer stages make a split
      // of three. Without a split the count is left alone.
      c.split_count = static_cast<int32_t>(stages.size()) + 1;
    }
  }
  c.split_firsts.clear();
  for (const std::unique_ptr<serve::PromptStage>& st : stages) c.split_firsts.push_back(static_cast<int32_t>(st->first));
  const std::vector<int32_t> summary = split_summary_of(static_cast<int32_t>(c.shape.layers), c.split_firsts,
                                                        !o.cards.shares.empty(), o.reproducible);
  std::copy(summary.begin(), summary.end(), c.split_summary);
  c.prompt_stages = &stages;
  std::string error;
  if (!read_model(c, error)) return fail(error);
  // The hit path hands the experts the first peer card holds to it.
  if (c.hit_path != nullptr)
    c.hit_path->peer = c.peer_experts != nullptr && c.peer_experts->is_open() ? c.peer_experts : nullptr;
  const int code = next_stage(c);
  c.prompt_stages = nullptr;
  c.split_count = 0;
  c.split_firsts.clear();
  std::fill(std::begin(c.split_summary), std::end(c.split_summary), 0);
  return code;
}

// Collects the server's view of the start. Nearly all of it is borrowed pointers into the Context,
// the split stages and locals of earlier stages, so the result is valid only while those frames
// are alive; the pair lists and split bounds are copies.
serve::EngineRefs engine_refs(Context& c) {
  serve::EngineRefs r;
  r.opts = c.options;
  r.pack = c.pack;
  r.shape = c.shape;
  r.top_k = c.top_k;
  r.tensors = c.tensors;
  r.main_state = static_cast<NativeState*>(c.native_state);
  r.head = static_cast<NativeHead*>(c.head);
  r.n_vocab = c.n_vocab > 0 ? c.n_vocab : vocab_rows();
  r.error_text = c.error;
  if (c.cvec_state != nullptr) r.cvec_text = *c.cvec_state;
  r.pcie_rate = c.pcie_rate;
  r.split = c.split_stages != nullptr && !c.split_stages->empty();
  if (c.split_points != nullptr) r.split_bounds = *c.split_points;
  if (c.split_cards != nullptr) r.split_cards = *c.split_cards;
  r.split_same_card = c.split_same_card;
  if (c.split_stages != nullptr)
    for (size_t i = 0; i < c.split_stages->size(); ++i) {
      SplitStage& st = *(*c.split_stages)[i];
      serve::StageRefs s;
      s.device = st.device;
      s.first_layer = st.first_layer;
      s.end_layer = st.end_layer;
      s.tensors = &st.dense;
      // Just one stage owns the final head. The others pass null, which marks them as stages whose
      // rows go on to another card.
      s.head = &st == c.head_stage ? &st.head : nullptr;
      s.state = &st.session;
      s.cache = &st.cache;
      // The residency list runs parallel to the stages, but an entry is taken only if its device
      // matches the stage's. A table of another card would hold pointers this one must not read.
      if (c.stage_residency != nullptr && i < c.stage_residency->size() &&
          (*c.stage_residency)[i].first == st.device)
        s.residency_device = (*c.stage_residency)[i].second;
      s.verify = &st.verify;
      s.verify_pipe = &st.verify_pipe;
      s.prompt = st.prompt.get();
      s.pcie_frac = st.pcie_frac;
      s.image_positions = static_cast<int32_t*>(st.image_positions);
      r.split_stages.push_back(s);
    }
  if (c.prompt_stages != nullptr)
    for (const std::unique_ptr<serve::PromptStage>& st : *c.prompt_stages) r.prompt_stages.push_back(st.get());
  r.kv_window_cells = c.kv_window_cells;
  r.profile_in_use = c.profile_in_use;
  r.loan_chunk = c.loan_chunk;
  r.loan_percent = c.loan_percent;
  r.drafting_off = c.drafting_off;
  r.hit_path_on = c.hit_path_on;
  if (c.profile_pairs != nullptr) r.profile_pairs = *c.profile_pairs;
  // Over split layers the ranking covers the experts of all stages; otherwise it is the main
  // profile. This repeats the choice resident_load makes for its copy, and the two should stay
  // alike.
  if (c.split_layers && c.all_pairs != nullptr)
    r.ranked_pairs = *c.all_pairs;
  else
    r.ranked_pairs = r.profile_pairs;
  r.peer_hot_share = c.peer_hot_share;
  r.cache = c.cache;
  r.expert_source = c.expert_source;
  r.experts_mapped = c.experts_mapped;
  r.pool = c.pool;
  r.vram_slot_of = c.residency;
  // A peer tier that exists but is not open is left out, here and in the list of further ones, so
  // the server can take each peer it gets as usable.
  if (c.peer_experts != nullptr && c.peer_experts->is_open()) r.second_card = c.peer_experts;
  if (c.more_peer_experts != nullptr)
    for (const std::unique_ptr<core::PeerExperts>& p : *c.more_peer_experts)
      if (p && p->is_open()) r.more_peers.push_back(p.get());
  if (c.slot_states != nullptr)
    for (void* state : *c.slot_states) r.slot_states.push_back(static_cast<NativeState*>(state));
  if (c.slot_groups != nullptr)
    for (const std::vector<void*>& card : *c.slot_groups) {
      std::vector<NativeState*>& group = r.slot_groups.emplace_back();
      for (void* state : card) group.push_back(static_cast<NativeState*>(state));
    }
  r.residency_device = c.residency_device;
  r.image_positions = c.image_positions;
  r.image_positions_dev = c.image_positions_dev;
  r.image_encoder = c.image_encoder;
  return r;
}

// Builds the line that tells what each card holds, and returns an empty string for a single card,
// which dispatch takes as nothing to print.
std::string gpus_line_for(Context& c) {
  const Options& o = *c.options;
  const size_t n = o.cards.cards.size();
  if (n < 2) return {};
  std::vector<std::string> texts(n);
  if (o.cards.mode == core::kGpuModeSplit) {
    auto cache_text = [](const core::ExpertCache& cache) {
      char text[64];
      // With slots of differing sizes the last offset is the total; otherwise it is count times
      // size. A cache of 1,000 slots of 2 MiB reads "1000 experts (2.0 GiB)".
      const uint64_t bytes = !cache.slot_offsets.empty() ? cache.slot_offsets.back()
                                                         : static_cast<uint64_t>(cache.n_slots * cache.slot_bytes);
      std::snprintf(text, sizeof text, "%lld experts (%.1f GiB)", static_cast<long long>(cache.n_slots),
                    static_cast<double>(bytes) / 1073741824.0);
      return std::string(text);
    };
    if (c.layer_split == nullptr) return {};
    // The split's part text with each card's expert cache beside its layers, for this line only.
    engine_local::LayerSplit& split = *c.layer_split;
    // The split's own text function is set aside and put back after the loop. The replacement
    // refers to locals of this function, so leaving it in place would have a later call use them
    // after they are gone.
    std::function<std::string(uint64_t)> kept = std::move(split.part_text_fn);
    split.part_text_fn = [&c, &cache_text](uint64_t card) -> std::string {
      // Card 0 is the main card with the main cache; card n is split stage n - 1. A card outside
      // that range gets an empty text rather than an index past the stages.
      if (card == 0) return c.cache != nullptr ? cache_text(*c.cache) : std::string();
      if (c.split_layers && c.split_stages != nullptr && card <= c.split_stages->size())
        return cache_text((*c.split_stages)[card - 1]->cache);
      return {};
    };
    for (size_t i = 0; i < n; ++i) texts[i] = split.card_text(i);
    split.part_text_fn = std::move(kept);
  } else if (c.tier_peers != nullptr) {
    for (size_t i = 0; i < n; ++i) texts[i] = c.tier_peers->card_text(i);
  }
  return core::gpus_line(o.cards, texts);
}

// The fork between the two ways to run: a server gets the references and the tier summary to run
// in its own time, while a one-shot run logs the summary at once and goes on to the prompt.
int dispatch(Context& c) {
  Options& o = *c.options;
  // 1. What each card holds.
  const std::string gpus = gpus_line_for(c);
  if (!gpus.empty()) platform::log_info("trevik", "%s", gpus.c_str());
  // Where the routed experts live; a server runs it from its memory step, after the RAM top-up.
  auto tier_summary = [&c, &o]() {
    const pack::ExpertLayout& layout = pack::expert_layout();
    // Each layer starts with the slot size as its expert size and takes the layout's own figure
    // where there is one, so a layout with fewer layers than the model leaves the rest at the slot
    // size.
    std::vector<uint64_t> blobs(static_cast<size_t>(c.shape.layers),
                                c.cache != nullptr ? static_cast<uint64_t>(c.cache->slot_bytes) : 0);
    if (layout.present)
      for (size_t l = 0; l < blobs.size() && l < layout.blob_bytes.size(); ++l) blobs[l] = layout.blob_bytes[l];
    const std::vector<int32_t>* table = c.residency;
    const int64_t experts = c.shape.experts;
    TierQuery q;
    q.in_vram = [&](int64_t l, int64_t e) {
      // The residency table wins over the cache's own records, because slots lent to the prompt
      // path are marked there. With 64 experts a layer, expert 5 of layer 3 is entry 197. An
      // absent entry still goes on to the split stages, whose caches are their own.
      if (table != nullptr && !table->empty()) {
        if ((*table)[static_cast<size_t>(l * experts + e)] >= 0) return true;
      } else if (c.cache != nullptr && c.cache->slot_of(l, e) >= 0) {
        return true;
      }
      if (c.split_stages != nullptr)
        for (const std::unique_ptr<SplitStage>& st : *c.split_stages)
          if (st->cache.slot_of(l, e) >= 0) return true;
      return false;
    };
    q.on_peer = [&c](int64_t l, int64_t e) {
      if (c.peer_experts != nullptr && c.peer_experts->is_open() && c.peer_experts->slot_for(l, e) >= 0) return true;
      if (c.more_peer_experts != nullptr)
        for (const std::unique_ptr<core::PeerExperts>& p : *c.more_peer_experts)
          if (p && p->is_open() && p->slot_for(l, e) >= 0) return true;
      return false;
    };
    // A source that is not mapped from a file holds its experts in RAM, so all of them count as
    // RAM and no per-expert question is needed. Mapped experts get one through ram_place, but only
    // once a RAM copy exists.
    q.arena_all_ram = c.expert_source != nullptr && !c.experts_mapped;
    const auto* fs = c.experts_mapped ? dynamic_cast<const core::FileExpertSource*>(c.expert_source) : nullptr;
    if (fs != nullptr && fs->complement_exists)
      q.ram_place = [fs](int64_t l, int64_t e) {
        // 0 means the expert is read from the file, 1 that it is in the RAM copy, and 2 that it
        // sits in one of the copy's swap places.
        if (!fs->is_resident(l, e)) return 0;
        return fs->in_swap_places(l, e) ? 2 : 1;
      };
    const TierSummary s = summarize_tiers(c.shape.layers, experts, blobs, q);
    if (!s.line.empty()) {
      // The figure is kept globally: decode reads it back through ram_expert_mb() for its
      // settings, so the summary has to run before the decode loop.
      set_ram_expert_mb(static_cast<float>(s.ram_expert_mb));
      platform::log_info(kGenerateTag, "%s", s.line.c_str());
    }
    const bool peer_card = o.cards.mode == core::kGpuModePeer && o.cards.cards.size() > 1;
    const std::string warning = file_tier_warning(s, o.resident_cpu, peer_card, o.slots);
    if (!warning.empty()) platform::log_warning("trevik", "%s", warning.c_str());
  };
  if (o.serve) {
    serve::EngineRefs refs = engine_refs(c);
    if (c.shape.experts > 0) refs.tier_summary = tier_summary;
    // The drafter the sessions stage loaded, opened on the serve engine's verify engine.
    OneShotDrafting drafting;
    if (c.mtp != nullptr || c.dflash2 != nullptr) {
      refs.mtp = c.mtp;
      refs.dflash2 = c.dflash2;
      // The engine does not exist yet, so opening is left to it. A true answer with a null drafter
      // means drafting is off. `drafting` owns the window drafter and lives in this frame, which
      // stays until the server returns.
      refs.open_drafter = [&c, &drafting](VerifyEngine& engine, WindowDrafter*& drafter, std::string& error) {
        drafter = nullptr;
        if (!drafting.open(c, engine, error)) return false;
        drafter = drafting.drafter();
        return true;
      };
    }
    return serve::run_qfn_engine(refs);
  }
  if (c.shape.experts > 0) tier_summary();
  return prefill(c);
}

// Picks how much of the prompt to read ahead and how. The last token is never read here, as the
// decode loop needs one input to produce its first logits.
int prefill(Context& c) {
  Options& o = *c.options;
  const int64_t prompt = static_cast<int64_t>(o.tokens.size());
  if (prompt < 1) return fail("the prompt has no tokens");
  // For a prompt of 10 tokens, 9 are read and tokens[9] starts the decode. With prefill_until at
  // 4, tokens 0 to 3 are read and tokens[4] is the first input. Limits of 9 or more change
  // nothing.
  int64_t read = prompt - 1;
  if (o.prefill_until >= 1 && o.prefill_until < prompt - 1) read = o.prefill_until;
  const int32_t first_input = static_cast<int32_t>(o.tokens[static_cast<size_t>(read)]);
  // A prompt one window holds reads as cheaply in that window; a longer one goes through the
  // batched prompt reader, which hands the MTP drafter each chunk's rows and the DFlash 2 drafter
  // the taps of its target layers.
  const bool batched = o.prefill_chunk >= 1 && prompt >= 2 && read > kPromptWindowRows;
  return decode(c, read, first_input, batched);
}

// Takes the last `slots` slots of the main cache for the prompt path. False with an empty error
// means that there is nothing to lend and the caller uses its own buffers; false with a text is a
// real failure. After true, refill_lent_slots must follow, or the experts in those slots stay
// marked as absent.
bool lend_cache_slots(Context& c, int64_t slots, LentSlots& lent, std::string& error) {
  lent = LentSlots{};
  if (c.cache == nullptr || c.residency == nullptr || slots < 1) return false;
  core::ExpertCache& cache = *c.cache;
  // With 100 slots and 30 asked for, the block begins at slot 70 and runs to the end in one piece.
  // Asking for more than there are makes `first` negative, which leaves the block null.
  const int64_t first = serve::cache_slots(cache) - slots;
  void* block = first >= 0 ? cache.slot_ptr(first) : nullptr;
  if (block == nullptr) return false;
  lent.card.cache = &cache;
  lent.card.first_layer = 0;
  lent.card.layer_end = c.shape.layers;
  (void)serve::mark_loan(lent.card, static_cast<int32_t>(first), *c.residency, c.shape.experts);
  if (c.residency_device != nullptr && c.upload_residency) {
    // The card plans from its own copy of the table, so it must learn of the loan before the slots
    // are overwritten. If the upload fails, the entries are put back on the host and sent once
    // more, and the loan is withdrawn as if never made.
    const int code = c.upload_residency(c.residency_device);
    if (code != 0) {
      for (const serve::LentEntry& e : lent.card.lent)
        serve::set_residency(*c.residency, &cache, c.shape.experts, e.index, e.slot);
      (void)c.upload_residency(c.residency_device);
      lent = LentSlots{};
      error = "prompt path: the residency table's upload failed (CUDA error " + std::to_string(code) + ")";
      return false;
    }
  }
  lent.block = block;
  lent.bytes = static_cast<uint64_t>(serve::lent_bytes(cache, first, cache.slot_bytes));
  return true;
}

// Reads the lent experts back into their slots and makes both residency tables name them again.
// Returns 1 after logging the reason itself, so callers need not print one. The time covers the
// reads and the upload.
int refill_lent_slots(Context& c, LentSlots& lent) {
  const auto start = std::chrono::steady_clock::now();
  const size_t count = lent.card.lent.size();
  std::string why;
  bool ok = true;
  if (count > 0) {
    if (c.expert_source == nullptr || c.residency == nullptr) {
      why = "no expert source to refill them from";
      ok = false;
    } else {
      const pack::ExpertLayout& layout = pack::expert_layout();
      const int64_t uniform = c.cache != nullptr ? c.cache->slot_bytes : 0;
      const auto blob_bytes = [&layout, uniform](int64_t layer) {
        return layout.present && layer >= 0 && static_cast<size_t>(layer) < layout.blob_bytes.size()
                   ? static_cast<int64_t>(layout.blob_bytes[static_cast<size_t>(layer)])
                   : uniform;
      };
      ok = serve::give_back({&lent.card}, *c.expert_source, blob_bytes, *c.residency, c.shape.experts, why);
    }
  }
  // Uploaded even when the refill failed, so that the card's table matches what the host's table
  // says after the partial work. The first failure's text is kept.
  if (c.residency_device != nullptr && c.upload_residency) {
    const int code = c.upload_residency(c.residency_device);
    if (code != 0 && ok) {
      why = "the residency table's upload failed (CUDA error " + std::to_string(code) + ")";
      ok = false;
    }
  }
  // Cleared on either outcome: the memory belongs to the cache again and must not be handed to
  // another prompt read.
  lent.block = nullptr;
  lent.bytes = 0;
  if (!ok) {
    platform::log_error(kGenerateTag, "refilling the lent slots failed: %s", why.c_str());
    return 1;
  }
  platform::log_info(kGenerateTag, "%zu lent slots refilled in %.1f ms", count,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

// Reads `read` tokens of the prompt in chunks, using borrowed cache slots as buffers when there
// are any. On a nonzero return an empty error means that the reason was logged already. At most
// one of the two drafters is fed; the MTP one goes first.
int read_prompt_batched(Context& c, int64_t read, std::string& error, MtpDrafter* mtp, Dflash2Drafter* dflash2) {
  Options& o = *c.options;
  if (c.native_state == nullptr || c.tensors == nullptr) {
    error = "the qwen4exp session is not set up";
    return 1;
  }
  if (c.split_stages != nullptr && !c.split_stages->empty()) {
    error = "one-shot decoding over a layer split is not offered by this build; run on one GPU (--gpu 0)";
    return 1;
  }
  // The chunk and the loan: the tail of the main cache's slots when it can lend them.
  PromptLoanInputs in;
  in.residency = c.residency != nullptr && !c.residency->empty();
  in.residency_device = c.residency_device != nullptr;
  in.tokens = read;
  in.chunk = o.prefill_chunk;
  in.auto_mode = o.prefill_auto;
  in.slots = c.cache != nullptr ? serve::cache_slots(*c.cache) : 0;
  in.bound = c.loan_chunk;
  in.percent = c.loan_percent;
  const PromptLoan loan = prompt_loan(in, slot_need(c));
  const int64_t chunk = loan.chunk;
  // The chosen chunk goes back into the options, so later readers see the size really used rather
  // than the automatic setting.
  if (loan.set_chunk) o.prefill_chunk = chunk;
  if (loan.auto_line)
    platform::log_info(kGenerateTag, "prompt chunk auto: %lld tokens", static_cast<long long>(chunk));
  LentSlots lent;
  if (loan.slots >= 1 && c.cache != nullptr && c.expert_source != nullptr) {
    // Two kinds of false are told apart here: with a text the read stops, without one it goes on
    // and the reader allocates its own buffers, which the missing block signals below.
    if (!lend_cache_slots(c, loan.slots, lent, error)) {
      if (!error.empty()) return 1;
    } else {
      platform::log_info(kGenerateTag, "prompt path borrows %lld cache slots (%.2f GiB)",
                         static_cast<long long>(loan.slots), static_cast<double>(lent.bytes) / 1073741824.0);
    }
  }
  if (lent.block == nullptr)
    platform::log_info(kGenerateTag, "prompt path allocates its own buffers (no cache slots to borrow)");
  // The buffers are laid out for no more tokens than a chunk of this prompt reads.
  const int64_t layout = clamp_chunk(read, chunk);
  WholeRead whole;
  whole.dense = c.tensors;
  whole.geometry = &c.shape;
  whole.session = static_cast<NativeState*>(c.native_state);
  whole.source = c.expert_source;
  whole.cache = c.cache;
  // The CPU pool takes a share of the prompt only in a plain one-shot run: no split layers, no
  // server slots, and the pool neither switched off nor missing. Otherwise whole.pool keeps its
  // default.
  if (!c.split_layers && o.slots < 1 && !o.no_pool && c.pool != nullptr) {
    whole.pool = c.pool;
    whole.cpu_share = o.prefill_cpu_share;
  }
  whole.layout_tokens = layout;
  whole.block = lent.block;
  whole.bytes = lent.bytes;
  // The drafter's list is the same prompt shifted by one. With 10 tokens and read = 9, the ids are
  // tokens 0 to 8 and `next` holds tokens 1 to 9. This needs a token after the last one read,
  // which prefill guarantees by reading at most the prompt less one.
  const std::vector<int64_t> ids(o.tokens.begin(), o.tokens.begin() + read);
  // The drafter takes each chunk's rows with the prompt's next tokens (the last row's is the
  // token the decode loop starts from).
  const std::vector<int64_t> next(o.tokens.begin() + 1, o.tokens.begin() + read + 1);
  if (mtp != nullptr) {
    mtp->prompt_end = read;
    // `next` is held by reference, which is enough because the rows are delivered while read_whole
    // runs below. `pos` indexes it directly, so a chunk at position 512 starts with the token that
    // follows token 512.
    whole.rows = [mtp, &next](Prefill& reader, const float* rows, int64_t n, int64_t pos, std::string& why) {
      return feed_draft_rows(reader, *mtp, rows, next.data() + pos, n, pos, why);
    };
  } else if (dflash2 != nullptr) {
    // The one-shot run drafts from session 0's rings.
    whole.taps = prompt_lane_taps(*dflash2);
    whole.rows = [dflash2](Prefill& reader, const float*, int64_t n, int64_t pos, std::string& why) {
      return commit_prompt_taps(reader, *dflash2, 0, n, pos, why);
    };
  }
  const auto start = std::chrono::steady_clock::now();
  std::string stats;
  const bool ok = read_whole(whole, ids.data(), read, 0, stats, error);
  // The lent slots come back before anything else reads the cache, whether the read went well.
  const int refilled = lent.block != nullptr ? refill_lent_slots(c, lent) : 0;
  // The read's own failure is returned first and keeps its text. A failed refill has logged its
  // reason, so the error is emptied to keep decode from printing a second one.
  if (!ok) return 1;
  if (refilled != 0) {
    error.clear();
    return 1;
  }
  c.prompt_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  platform::log_info(kGenerateTag, "%s", stats.c_str());
  return 0;
}

// Sets up the verify engine, the CPU pool hook, the adaptive tier and the drafters, reads the
// prompt, runs the decode loop and prints the reports. The hooks refer to this frame's locals, so
// the loop must finish, and the refill thread be joined, before any of them go.
int decode(Context& c, int64_t read, int32_t first_input, bool batched) {
  Options& o = *c.options;
  if (c.split_stages != nullptr && !c.split_stages->empty())
    return refuse(1, "one-shot decoding over a layer split is not offered by this build; run on one GPU (--gpu 0)");
  std::vector<int64_t> oracle;
  if (!o.spec_oracle.empty()) {
    const model::ExitStatus s = model::read_spec_oracle(o.spec_oracle, oracle);
    if (s.done) return s.code;
    // Oracle ids become window inputs: one past the vocabulary would read past the embedding.
    const std::string bad = oracle_ids_error(oracle, c.n_vocab > 0 ? c.n_vocab : vocab_rows());
    if (!bad.empty()) return refuse(2, bad);
  }
  if (!o.dump_mixed.empty())
    return refuse(1, "--dump-mixed is not offered by this build: the windows keep no post-attention row");
  if (c.shape.experts > 0 && c.residency_device == nullptr)
    return refuse(2, "--spec needs the device residency table (an expert profile, --expert-cache and the token graph)");
  if (c.native_state == nullptr || c.tensors == nullptr) return fail("the qwen4exp session is not set up");
  NativeState& state = *static_cast<NativeState*>(c.native_state);
  const StateGeometry g = state_geometry_from(c.shape, vocab_rows());
  TierView tier;
  tier.vram_table_dev = c.residency_device;
  // Null for a missing or empty table, never a pointer to no elements. The rig takes this same
  // pointer further down, so host and card go by one table.
  tier.vram_table = c.residency != nullptr && !c.residency->empty() ? c.residency->data() : nullptr;
  if (c.cache != nullptr) {
    tier.slot_base = reinterpret_cast<uint64_t>(c.cache->slot_ptr(0));
    // Null offsets stand for slots of one size, where a slot's place is its number times
    // slot_bytes. With offsets, slots differ in size and that product would be wrong.
    tier.slot_offsets = c.cache->slot_offsets.empty() ? nullptr : c.cache->slot_offsets.data();
    tier.slot_offsets_len = static_cast<int64_t>(c.cache->slot_offsets.size());
    tier.slot_bytes = c.cache->slot_bytes;
  }
  const int32_t capacity = std::max<int32_t>(o.spec, 2);
  std::string error;
  // The peer cards' experts: the device-planned tail hands their rows to the cards that hold
  // them (the first peer card, then at most two further ones).
  std::vector<TailPeerView> peer_tails;
  // A closed first peer leaves the list empty, and then the further cards are not looked at
  // either.
  if (c.peer_experts != nullptr && c.peer_experts->is_open()) peer_tails.push_back(peer_view(*c.peer_experts));
  const size_t further_first = peer_tails.size();
  if (!peer_tails.empty() && c.more_peer_experts != nullptr)
    for (const std::unique_ptr<core::PeerExperts>& p : *c.more_peer_experts)
      if (p && p->is_open() && peer_tails.size() < further_first + 2) peer_tails.push_back(peer_view(*p));
  VerifyEngine engine;
  // The engine keeps pointers into peer_tails, so they are taken only after the last push_back:
  // growing the vector would move its elements and leave earlier pointers dangling. The vector is
  // declared before the engine and so outlives it.
  if (!peer_tails.empty()) engine.peer = &peer_tails[0];
  for (size_t i = further_first; i < peer_tails.size(); ++i) engine.further_peers.push_back(&peer_tails[i]);
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (layout.present) engine.layout_blob_bytes = static_cast<int64_t>(layout.largest_blob);
  const bool pooled = c.shape.experts > 0 && !o.no_pool;
  // The device-planned MoE tail keeps the pool's warm job and reads the source's blobs.
  engine.pool = pooled ? c.pool : nullptr;
  engine.source = c.expert_source;
  if (!engine.setup(*c.tensors, g, state, tier, static_cast<NativeHead*>(c.head), capacity, error)) return fail(error);
  engine.gate_silu = c.shape.gate_silu;
  // The engine hands this rig back to HookRig::serve as a bare pointer, so it must stay at one
  // address for the whole run.
  auto rig = std::make_unique<HookRig>();
  rig->engine = &engine;
  rig->window.pool = c.pool;
  rig->window.source = c.expert_source;
  rig->window.experts = c.shape.experts;
  rig->window.cache = c.cache;
  // The host classes a pick by the same residency the card plans with: the card publishes a
  // window's rows only when a pick is not resident, so a resident pick the host took for a CPU
  // one would be computed from another layer's rows.
  rig->window.vram_table = tier.vram_table;
  if (c.cache != nullptr) {
    rig->window.vram_base = static_cast<uint8_t*>(c.cache->slot_ptr(0));
    rig->window.slot_bytes = c.cache->slot_bytes;
    rig->window.slot_offsets = tier.slot_offsets;
  }
  // The share is kept in 256ths and rounded to the nearest: 0.25 becomes 64 and 0.5 becomes 128.
  // Values outside 0 to 1 end at 0 or 256.
  rig->window.pcie_share = std::clamp(static_cast<int32_t>(o.pcie_frac * 256.0 + 0.5), 0, 256);
  // The experts the first peer card holds are computed there.
  if (c.peer_experts != nullptr && c.peer_experts->is_open()) rig->window.peer = c.peer_experts;
  rig->context.pool = &rig->window;
  rig->context.routing_dump = c.routing_dump;

  // The adaptive tier: routing counts, a refill round on its own thread every --adapt-every
  // windows, its copies entered before the next window.
  AdaptiveRefill refill;
  RefillRound round;
  int64_t adapt_rounds = 0, moved = 0;
  double adapt_ms = 0.0;
  std::thread adapt_thread;
  std::atomic<bool> adapt_ok{true};
  const bool adaptive = o.adapt_every > 0 && o.adapt_swaps > 0 && c.shape.experts > 0 && c.residency != nullptr &&
                        !c.residency->empty() && c.cache != nullptr;
  if (adaptive) {
    // One counter per layer and expert, starting from zero. The vector is filled only with the
    // adaptive tier on, and the refill round reads it through a pointer, so it must not be resized
    // later.
    rig->window.route_counts.assign(static_cast<size_t>(c.shape.layers * c.shape.experts), 0.0f);
    if (!refill.open(error)) return refuse(1, "cannot create the refill stream");
    refill.file_source = dynamic_cast<core::FileExpertSource*>(c.expert_source);
    refill.source = c.expert_source;
    refill.residency = c.residency;
    refill.experts = c.shape.experts;
    refill.device_residency = c.residency_device;
    std::function<int(int32_t*)> upload = c.upload_residency;
    refill.upload = [upload](int32_t* device, const std::vector<int32_t>&) {
      if (upload) upload(device);
    };
    // The round works through pointers to locals of this function, from its own thread. `moved`
    // and `adapt_ms` may therefore be read only after that thread has been joined.
    round.rounds = &adapt_rounds;
    round.refill = &refill;
    round.layers = c.shape.layers;
    round.counts = &rig->window.route_counts;
    round.blob_bytes.assign(static_cast<size_t>(c.shape.layers), static_cast<uint64_t>(c.cache->slot_bytes));
    if (layout.present)
      for (size_t l = 0; l < round.blob_bytes.size() && l < layout.blob_bytes.size(); ++l)
        round.blob_bytes[l] = layout.blob_bytes[l];
    round.adapt_swaps = o.adapt_swaps;
    round.adapt_decay = o.adapt_decay;
    round.cache = c.cache;
    round.moved_total = &moved;
    round.ms_total = &adapt_ms;
  }

  DecodeHooks hooks;
  hooks.run_window = [&](const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out,
                         std::string& why) {
    if (adaptive && !refill.pending.empty()) refill.apply();
    // The rig outlives the window, so a failure recorded earlier would otherwise be reported again
    // for a good one.
    rig->window.failed = 0;
    const bool ran = engine.run_window(static_cast<int32_t>(ids.size()), ids.data(), position,
                                       pooled ? &HookRig::serve : nullptr, pooled ? rig.get() : nullptr, out.data(),
                                       why);
    // The engine can finish a window although the pool's callback failed, as that callback returns
    // nothing. The flag is checked separately, or rows that were never computed would go into the
    // tokens.
    if (ran && rig->window.failed) {
      why = "the expert pool failed at layer " + std::to_string(rig->window.failed_layer) + " expert " +
            std::to_string(rig->window.failed_expert) + ": " +
            (rig->window.failure.empty() ? std::string("(no message)") : rig->window.failure);
      return false;
    }
    return ran;
  };
  hooks.commit_rows = [&](int32_t rows, std::string& why) { return engine.commit_rows(rows, why, 3); };
  // Prompt lookup: continuations of the history's longest earlier match, when the tuner finds
  // them worth a window.
  std::unique_ptr<model::TokenHistory> history;
  std::unique_ptr<model::DraftTuner> tuner;
  if (o.suffix_draft >= 1) {
    history = std::make_unique<model::TokenHistory>(std::max(1, o.suffix_draft), 64,
                                                    static_cast<uint64_t>(o.max_context) + 4096);
    tuner = std::make_unique<model::DraftTuner>(std::max<int32_t>(o.spec, 1), 0.03, true, 1.0);
    const std::vector<int32_t> ids(o.tokens.begin(), o.tokens.end());
    history->append(ids.data(), static_cast<int64_t>(ids.size()));
    // The buffer is made as long as the most ids wanted and then cut to the match's length: a
    // match of 3 with `most` at 8 returns 3 ids. No match, or a `most` of 0 or less, returns an
    // empty list.
    hooks.lookup = [&](int32_t most) {
      std::vector<int32_t> out(static_cast<size_t>(std::max(most, 0)));
      const int32_t n = most > 0 ? history->longest_suffix_match(most, out.data()) : 0;
      out.resize(static_cast<size_t>(std::max(n, 0)));
      return out;
    };
    hooks.prefer_lookup = [&](int32_t length, int32_t p) {
      // The match being weighed is not an argument but the history's last_match, so no other
      // search of the history should come between a lookup and this question.
      return tuner->plan_length(p, length - 1, history->last_match).first;
    };
    hooks.append_history = [&](int64_t id) {
      const int32_t v = static_cast<int32_t>(id);
      history->append(&v, 1);
    };
    hooks.tell_tuner = [&](bool lookup, int32_t p, int32_t k, int32_t match, double ms) {
      tuner->observe_round(lookup, p, k, match, ms);
    };
  }
  if (adaptive) {
    hooks.start_adaptive = [&](int64_t rounds) {
      // With adapt_every at 16 a round starts after windows 16, 32 and so on. The previous thread
      // must have been joined by then: assigning to a std::thread that is still joinable ends the
      // program.
      if (rounds % o.adapt_every == 0) adapt_thread = std::thread(refill_thread, &round, &adapt_ok);
    };
    hooks.join_adaptive = [&](std::string& why) {
      // Joining comes before reading adapt_ok, so the flag speaks for the finished round. Calling
      // this with no round started is fine and returns the last outcome.
      if (adapt_thread.joinable()) adapt_thread.join();
      if (adapt_ok.load()) return true;
      why = "an adaptive refill round failed";
      return false;
    };
  }
  hooks.now_ms = steady_ms;
  hooks.log = [](const std::string& line) { platform::log_info(kGenerateTag, "%s", line.c_str()); };

  // The prompt but its last token, through windows of up to the captured lengths.
  const double prompt_start = steady_ms();
  int64_t windows = 0;
  // The prompt gets hooks of its own, copied before either set is wrapped. Drafting wraps the two
  // differently, and a shared set would run the drafter's window work twice for one window.
  DecodeHooks prompt_hooks;
  prompt_hooks.run_window = hooks.run_window;
  prompt_hooks.commit_rows = hooks.commit_rows;
  // The engine may hold fewer rows than asked (the routed picks of a window are bounded).
  const int32_t rows = std::max<int32_t>(engine.capacity, 1);
  // The drafter is opened on the finished engine before its first window. Without one, open still
  // succeeds and both wrap calls leave the hooks as they are.
  OneShotDrafting drafting;
  if (!drafting.open(c, engine, error)) return fail(error);
  drafting.wrap_prompt(prompt_hooks, o.tokens);
  drafting.wrap_decode(hooks);
  int status = 0;
  if (batched) {
    // The window reader is given max_context and checks it itself; the batched reader is not, so
    // the limit is tested here.
    if (read > o.max_context) return refuse(2, "ran out of context at position " + std::to_string(o.max_context));
    status = read_prompt_batched(c, read, error, drafting.on() ? c.mtp : nullptr, drafting.on() ? c.dflash2 : nullptr);
    if (status != 0) return error.empty() ? status : fail(error);
    // The batched reader goes around the window hooks, so the drafter is told here at which
    // position the decode begins.
    if (drafting.on()) drafting.drafter()->start(read);
  } else {
    // A window is limited by both the engine's capacity and kPromptWindowRows. The time is added
    // to prompt_ms here, while the batched reader adds its own.
    status = read_prompt_windows(o.tokens, read, std::min<int32_t>(rows, kPromptWindowRows), o.max_context,
                                 prompt_hooks, windows, error);
    if (status != 0) return refuse(status, error);
    c.prompt_ms += steady_ms() - prompt_start;
  }

  // The report covers the decode loop only: the figures as the prompt read left them.
  struct Figures {
    // Filled by position in the function below, so a field added or moved here needs the same
    // change there; a swap of two doubles would compile and misreport.
    double wait, serve, commit, pool, plan, act, jobs, cpu;
    int64_t calls, pcie, cpu_jobs, cpu_entries;
  };
  auto figures = [&] {
    return Figures{engine.wait_ms,     engine.serve_ms,      engine.commit_ms,      rig->context.ms,
                   rig->window.plan_ms, rig->window.act_ms,   rig->window.jobs_ms,   rig->window.cpu_ms,
                   rig->context.calls,  rig->window.pcie_experts, static_cast<int64_t>(rig->window.cpu_jobs),
                   static_cast<int64_t>(rig->window.cpu_entries)};
  };
  // These counters have been running since the engine was set up, so the report takes differences:
  // a wait of 120 ms here and 500 ms after the loop counts as 380 ms of decoding.
  const Figures before = figures();

  DecodeSettings s;
  // No longer than the engine can hold: --spec 8 on an engine bounded to 6 rows runs windows of up
  // to 6. A value below 1 becomes 1.
  s.spec = std::clamp<int32_t>(o.spec, 1, rows);
  s.mtp_max_t = o.mtp_max_t;
  s.suffix_draft = o.suffix_draft;
  s.spec_corrupt = o.spec_corrupt;
  s.max_new = o.max_new;
  s.max_context = o.max_context;
  s.n_vocab = c.n_vocab > 0 ? c.n_vocab : vocab_rows();
  s.stop_eos = o.stop_eos;
  s.eos_ids = o.end_ids;
  s.oracle = oracle;
  s.cum_scale = platform::exp_setting("cum_scale", 1.0);
  s.ram_mb = ram_expert_mb();
  std::vector<int64_t> local;
  // The ids go into the caller's list when there is one, which is how they leave this function;
  // otherwise a local list serves the reports.
  std::vector<int64_t>& generated = c.generated != nullptr ? *c.generated : local;
  DecodeCounters counters;
  status = run_decode(s, hooks, first_input, read, c.start_ms, generated, counters, error);
  // Joined even after a failed loop, before the status is looked at. The thread uses locals of
  // this frame, and destroying a std::thread that is still joinable ends the program. It also
  // settles the two totals read below.
  if (adapt_thread.joinable()) adapt_thread.join();
  if (status != 0) return refuse(status, error);
  if (!engine.commit(error)) return fail(error);
  counters.swaps = moved;
  counters.adapt_ms = adapt_ms;
  // The dumped residual is the state the last printed id was read from: the row of the last
  // window whose logits gave it, not the window's last row (a rejected draft, or a row past
  // --max-new, may follow it). The engine's rows go with it, so they are read before it shuts.
  std::vector<float> residual;
  // Without a dump asked for this is true and nothing is read. A failed read is only remembered
  // here, so that the reports are still printed and the engine shut down before the error is
  // returned.
  const bool residual_read = o.dump_residual.empty() || window_residual(engine, counters.last_row, residual);

  SpecFigures f;
  f.spec = s.spec;
  f.adapt_every = o.adapt_every;
  f.n_layer = c.shape.layers;
  const Figures after = figures();
  f.wait_ms = after.wait - before.wait;
  f.host_ms = after.serve - before.serve;
  f.commit_ms = after.commit - before.commit;
  f.pool_ms = after.pool - before.pool;
  f.plan_ms = after.plan - before.plan;
  f.act_quantize_ms = after.act - before.act;
  f.jobs_ms = after.jobs - before.jobs;
  f.run_ms = after.cpu - before.cpu;
  f.pcie_share = rig->window.pcie_share;
  f.pcie_experts = after.pcie - before.pcie;
  // The CPU pool's experts of the decode: a job is one expert's rows of a layer.
  f.cpu_distinct = after.cpu_jobs - before.cpu_jobs;
  f.cpu_routed = after.cpu_entries - before.cpu_entries;
  f.routing_counts = adaptive;
  f.suffix_draft = o.suffix_draft;
  std::fputs(speculation_report(counters, f).c_str(), stdout);
  // The refill is closed after its thread has been joined, and the engine shut down after the
  // residual row was read from its memory.
  refill.close();
  engine.shutdown();
  if (c.routing_dump != nullptr) std::fflush(c.routing_dump);
  if (c.routing_dump != nullptr)
    std::fputs(routing_dump_line(o.dump_routing, rig->dumped).c_str(), stdout);
  std::vector<int64_t> prompt(o.tokens.begin(), o.tokens.end());
  std::fputs(run_statistics(prompt, generated, counters.decode_ms, c.prompt_ms, counters.first_token_ms).c_str(),
             stdout);
  std::fflush(stdout);
  if (!o.dump_residual.empty()) {
    // The size is checked as well as the flag: 4 streams of width 1,024 must give 4,096 floats, or
    // the file would not match the shape written with it.
    const int32_t hc = static_cast<int32_t>(c.shape.hc_count);
    if (!residual_read || residual.size() != static_cast<size_t>(hc * c.shape.hidden))
      return refuse(1, "reading R back failed");
    if (!write_dump(o.dump_residual, residual, true, hc, c.shape.hidden))
      return refuse(1, "cannot write " + o.dump_residual);
    std::fputs(residual_dump_line(o.dump_residual, hc, c.shape.hidden, residual).c_str(), stdout);
  }
  if (o.stats) {
    TokenFigures t;
    t.ms_per_token = ms_per_token(static_cast<int64_t>(generated.size()), counters.decode_ms);
    t.pool_ms = after.pool - before.pool;
    t.n_layer = c.shape.layers;
    t.dispatches = after.calls - before.calls;
    t.vram_cache = o.expert_cache >= 1 && c.cache != nullptr;
    t.hits = rig->window.vram_hits;
    t.admitted = rig->window.hit_fills;
    t.refused = rig->window.misses;
    // The fill level is next_slot over the slot count: 75 of 100 gives 75 percent. Without slots
    // the field keeps its default, which avoids a division by zero.
    if (c.cache != nullptr && c.cache->n_slots > 0)
      t.cache_full_percent = static_cast<double>(c.cache->next_slot) * 100.0 / static_cast<double>(c.cache->n_slots);
    std::fputs(per_token_report(t).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace trevik::models::qwen4exp::generate
