#include "models/qwen4exp/serve/engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "core/ram_admission.h"
#include "core/ram_watchdog.h"
#include "platform/gpu/vmm.h"
#include "kernels/cpu/expert_pool.h"
#include "model/model_adapter.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "ngram/ple_table.h"
#include "pack/expert_layout.h"
#include "pack/load_ledger.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp::serve {

namespace {

int64_t mib(uint64_t bytes) { return static_cast<int64_t>(bytes >> 20); }

uint64_t cache_bytes(const core::ExpertCache* c) {
  if (c == nullptr) return 0;
  if (!c->slot_offsets.empty()) {
    const size_t n = static_cast<size_t>(std::max<int64_t>(c->n_slots, 0));
    return n < c->slot_offsets.size() ? c->slot_offsets[n] : c->slot_offsets.back();
  }
  return static_cast<uint64_t>(std::max<int64_t>(c->n_slots, 0)) * static_cast<uint64_t>(c->slot_bytes);
}

}  // namespace

int32_t QfnEngine::window_capacity(int32_t sized_rows, int32_t spec, int32_t max_running) {
  if (sized_rows >= 1) return sized_rows;
  const int32_t slots = max_running > 0 ? std::min(8 * max_running, 256) : 0;
  return std::max({2, spec, slots});
}

std::string window_rows_error(int32_t rows) {
  if (rows >= 1 && rows <= 8) return {};
  return "a window of " + std::to_string(rows) + " rows";
}

QfnEngine::QfnEngine(const EngineRefs& r) : refs(r), opts(*r.opts) {
  geometry = state_geometry_from(refs.shape, refs.n_vocab > 0 ? refs.n_vocab : vocab_rows());
  state_shape = running_state_shape(geometry);
  file_source = dynamic_cast<core::FileExpertSource*>(refs.expert_source);
  kv_step = opts.max_running <= 0 ? 16384 : 4096;
  batch_graphs.graph_capacity = 128;
  batch_graphs.seen_capacity = 256;
  mtp_on = false;
  dflash2_on = false;
  // The draft-confidence scale: the RAM tier's bytes per expert raise it.
  cum = CumScale::make(dflash2_on ? 1 : 0, platform::exp_setting("cum_scale", 1.0), ram_expert_mb());
}

QfnEngine::~QfnEngine() {
  // The refill worker's job and the tier's copies end before the verify engine does.
  tier.reset();
  tier_verify.reset();
  std::string ignored;
  commit_windows(ignored);
  verify.shutdown();
  // The stage readers kept from read to read stop before their streams go.
  stop_chain();
  stop_split_readers();
  release_stages();
  free_read_buffers();
  reader.prefill.reset();
  if (reader.stream != nullptr) {
    core::DeviceScope scope(main_device);
    cudaStreamDestroy(reader.stream);
  }
  if (penalty_dev != nullptr) {
    core::DeviceScope scope(main_device);
    cudaFree(penalty_dev);
  }
}

void QfnEngine::layer_step(void* context, const float* rows, const int32_t* ids, int32_t tokens, int64_t k,
                           float* cpu_rows, int64_t layer) {
  auto* e = static_cast<QfnEngine*>(context);
  const auto start = std::chrono::steady_clock::now();
  e->pool_window.layer = layer;
  e->pool_window.plan = &e->verify.host_plan;
  expert_pool_window_layer(e->pool_window, rows, ids, tokens, k, cpu_rows);
  ++e->layer_calls;
  e->layer_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int QfnEngine::setup() {
  // 1. The penalty histories' stage.
  penalty_host.assign(kPenaltyEntries, -1);
  main_device = 0;
  {
    core::DeviceScope scope(main_device);
    if (cudaMalloc(reinterpret_cast<void**>(&penalty_dev), kPenaltyEntries * sizeof(int32_t)) != cudaSuccess) {
      cudaGetLastError();
      penalty_dev = nullptr;
      platform::log_error(kServeTag, "the penalty-history allocation failed");
      return 1;
    }
  }
  if (refs.tensors == nullptr || refs.main_state == nullptr) {
    platform::log_error(kServeTag, "the qwen4exp session is not set up");
    return 1;
  }
  if (refs.shape.experts > 0 && refs.residency_device == nullptr) {
    platform::log_error(kServeTag, "serving needs the device residency table (an expert profile, --expert-cache and "
                        "the token graph)");
    return 1;
  }
  // 2. The residency the windows read.
  TierView tier;
  tier.vram_table_dev = refs.residency_device;
  tier.vram_table = refs.vram_slot_of != nullptr && !refs.vram_slot_of->empty() ? refs.vram_slot_of->data() : nullptr;
  if (refs.cache != nullptr) {
    tier.slot_base = reinterpret_cast<uint64_t>(refs.cache->slot_ptr(0));
    tier.slot_offsets = refs.cache->slot_offsets.empty() ? nullptr : refs.cache->slot_offsets.data();
    tier.slot_offsets_len = static_cast<int64_t>(refs.cache->slot_offsets.size());
    tier.slot_bytes = refs.cache->slot_bytes;
  }
  // 3-5. The window capacity; the stages of a layer split, each on its card behind this one.
  capacity = window_capacity(opts.batch_window_rows, opts.spec, opts.max_running);
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (const int code = setup_stages(); code != 0) return code;
  // 8. The main card's verify engine (the head is the last stage's).
  if (layout.present) verify.layout_blob_bytes = static_cast<int64_t>(layout.largest_blob);
  // The device-planned MoE tail keeps the pool's warm job and stages the source's blobs.
  verify.pool = refs.shape.experts > 0 && !opts.no_pool ? refs.pool : nullptr;
  verify.source = refs.expert_source;
  hand_peers_to_verify();
  std::string& error = *refs.error_text;
  error.clear();
  if (!verify.setup(*refs.tensors, geometry, *refs.main_state, tier, stage_count > 1 ? nullptr : refs.head, capacity,
                    error)) {
    platform::log_error(kServeTag, "%s", error.c_str());
    return 1;
  }
  verify.gate_silu = refs.shape.gate_silu;
  capacity = std::max<int32_t>(verify.capacity, 1);
  // The drafter the start loaded, on the main card's engine (its taps are recorded into the
  // window graphs, so before they are captured).
  if (refs.open_drafter && opts.spec >= 2) {
    if (!refs.open_drafter(verify, drafter, error)) {
      platform::log_error(kServeTag, "%s", error.c_str());
      return 1;
    }
    mtp_on = drafter != nullptr && refs.mtp != nullptr;
    dflash2_on = drafter != nullptr && refs.mtp == nullptr && refs.dflash2 != nullptr;
    cum = CumScale::make(dflash2_on ? 1 : 0, platform::exp_setting("cum_scale", 1.0), ram_expert_mb());
    if (drafter != nullptr)
      platform::log_info(kServeTag, "solo windows draft with %s (windows of up to %d rows)",
                         mtp_on ? "the MTP draft layer" : "the DFlash 2 drafter", std::min({opts.spec, capacity, 8}));
  }
  // 9. Batch windows need a KV form the batch attention reads.
  const std::string& kv = opts.kv;
  const bool batch_kv = kv.empty() || kv == "int8" || kv == "k8v5" || (kv == "fp16" && opts.kv_resident <= 0);
  no_batch = slots_on() && !batch_kv;
  if (slots_on() && !no_batch) {
    if (const int code = init_stage_slots(); code != 0) return code;
  }
  // 11. The host step of a window's MoE layers: the pool window on the CPU pool.
  pool_window.pool = refs.pool;
  pool_window.source = refs.expert_source;
  pool_window.experts = refs.shape.experts;
  pool_window.cache = refs.cache;
  // The host classes a pick by the residency the card plans with: the card publishes a window's
  // rows only when one of its picks is not resident, so a resident pick the host took for a CPU
  // one would be computed from the rows another layer left.
  pool_window.vram_table = tier.vram_table;
  // The experts the first peer card holds are computed there.
  if (refs.second_card != nullptr && refs.second_card->device >= 0) pool_window.peer = refs.second_card;
  if (refs.cache != nullptr) {
    pool_window.vram_base = static_cast<uint8_t*>(refs.cache->slot_ptr(0));
    pool_window.slot_bytes = refs.cache->slot_bytes;
    pool_window.slot_offsets = tier.slot_offsets;
  }
  pool_window.pcie_share = std::clamp(static_cast<int32_t>(opts.pcie_frac * 256.0 + 0.5), 0, 256);
  pooled = refs.shape.experts > 0 && !opts.no_pool && refs.pool != nullptr;
  return 0;
}

void QfnEngine::hand_peers_to_verify() {
  verify.peer = nullptr;
  verify.further_peers.clear();
  const std::vector<core::PeerExperts*> cards = peer_cards();
  peer_tails.clear();
  peer_tails.reserve(cards.size());
  for (core::PeerExperts* p : cards) peer_tails.push_back(peer_view(*p));
  for (size_t i = 0; i < cards.size(); ++i) {
    if (cards[i] == refs.second_card)
      verify.peer = &peer_tails[i];
    else
      verify.further_peers.push_back(&peer_tails[i]);
  }
}

int QfnEngine::capture_windows() {
  // 1. Batch-window graphs captured on first use take their room from the cache's tail when the
  // KV is elastic.
  verify.vram_check = [this](uint64_t bytes, std::string& why) {
    return make_room(static_cast<int64_t>(bytes), why, "batch window graphs", nullptr);
  };
  // 2. The verify windows of the main state (lengths 1 to the captured most).
  std::string error;
  // With the layers split the stages' windows are captured on first use.
  if (opts.serve && !opts.no_capture && stage_count == 1 && !verify.capture_windows(refs.main_state, error, true)) {
    platform::log_error(kServeTag, "capturing the verify windows failed: %s", error.c_str());
    return 1;
  }
  // 3. The window lengths.
  spec = std::max(opts.spec, 1);
  mtp_max = opts.mtp_max_t >= 1 && opts.mtp_max_t <= spec ? opts.mtp_max_t : spec;
  // 4-5. The MTP draft layer drafts at most what a window of mtp_max rows carries, and its draft
  // graphs are captured for that many (graphs of another step count are captured anew).
  if (mtp_on && refs.mtp != nullptr) {
    refs.mtp->max_drafts = mtp_draft_limit(refs.mtp->max_drafts, spec, mtp_max, false);
    if (!refs.mtp->draft_graph(error)) {
      platform::log_error(kServeTag, "capturing the draft graphs failed: %s", error.c_str());
      return 1;
    }
  }
  // 6. The per-layer-embedding table's decode path: the windows' read-ahead starts from an empty
  // queue (the start's own windows may have left one).
  prepare_ple_decode();
  // 7. The placement "PROBE adapt" restores.
  keep_start_placement();
  // 8. The elastic KV's estimate.
  print_kv_ceiling();
  if (elastic_cells >= 0) {
    const int32_t sessions = std::max(1, opts.max_running);
    platform::log_info(kServeTag,
                       "elastic KV: about %lld cells fit in the %d session%s (%lld at full context) before the expert "
                       "cache reaches the %lld slots a prompt chunk needs",
                       static_cast<long long>(elastic_cells), sessions, sessions >= 2 ? "s" : "",
                       static_cast<long long>(sessions) * static_cast<long long>(opts.max_context),
                       static_cast<long long>(chunk_slots()));
  }
  // 9. The spill fields.
  platform::protocol_printf("INFO %s\n", model::settings_spill_fields(refs.spill).c_str());
  // 10. The load report ends: every open share is complete and the last "weights" line printed.
  pack::load_ledger().finish();
  // 11. The elastic KV starts serving from fresh working values: no change counted, no refusal
  // pending, the loan replanned from the chunk the start chose, and the growth step.
  elastic_changes = 0;
  room_short = false;
  kv_ceiling_chunk = opts.prefill_chunk;
  kv_step = opts.max_running <= 0 ? 16384 : 4096;
  return 0;
}

int32_t mtp_draft_limit(int32_t current, int32_t spec, int32_t mtp_max, bool pipelined) {
  if (pipelined) return 15;
  if (mtp_max < spec) return std::max(mtp_max - 1, 0);
  return current;
}

void QfnEngine::prepare_ple_decode() {
  std::vector<ngram::PleTable*> tables;
  const auto add = [&](const NativeState* s) {
    if (s == nullptr || s->ple_table == nullptr) return;
    if (std::find(tables.begin(), tables.end(), s->ple_table) == tables.end()) tables.push_back(s->ple_table);
  };
  add(refs.main_state);
  for (const NativeState* s : refs.slot_states) add(s);
  for (ngram::PleTable* t : tables) t->prepare_decode();
}

EngineTunables engine_tunables(const std::function<double(const char* name, double fallback)>& setting) {
  const auto on = [&](const char* name) { return setting(name, 0.0) != 0.0; };  // NaN != 0
  EngineTunables t;
  t.logit_hash = on("concur9_logit_hash");
  t.mtp_rule = on("mtp_rule");
  t.mtp_skip = t.mtp_rule && on("mtp_skip");
  t.mtp_top1 = t.mtp_rule && on("mtp_top1");
  t.dflash2_batch_check = on("dflash2_batch_check");
  return t;
}

int QfnEngine::prepare_slots() {
  // Drafting in batch windows: the DFlash 2 drafter holds a context for every slot, the MTP draft
  // layer a K/V store for every slot.
  slots_draft = opts.max_running > 0 && slots_on() && !no_batch &&
                (dflash2_on || (mtp_on && refs.mtp != nullptr && refs.mtp->slots > 0));
  batch_kept_segments = batch_kept_tokens = batch_drafted = batch_accepted = 0;
  tunables = engine_tunables([](const char* name, double fallback) { return platform::exp_setting(name, fallback); });
  // The pool window's PCIe share and the verify engine's bus rate.
  pool_window.pcie_share = std::clamp(static_cast<int32_t>(std::lround(opts.pcie_frac * 256.0)), 0, 256);
  verify.set_bus_rate(refs.pcie_rate > 0.0 ? refs.pcie_rate : 18.0);
  return 0;
}

int64_t QfnEngine::total_slots() const {
  // A segmented cache counts the slots it has mapped.
  const auto live = [](const core::ExpertCache& c) {
    return std::max<int64_t>(c.segmented() ? c.usable_slots : c.n_slots, 0);
  };
  int64_t n = refs.cache != nullptr ? live(*refs.cache) : 0;
  for (const StageRefs& st : refs.split_stages)
    if (st.cache != nullptr) n += live(*st.cache);
  for (const core::PeerExperts* p : peer_cards()) n += live(p->slots);
  return n;
}

std::string QfnEngine::settings_line() const {
  int64_t resident = 0;
  if (geometry.attention_layers() > 0 && refs.kv_window_cells > 0) resident = 4 * refs.kv_window_cells;
  const uint64_t primary = cache_bytes(refs.cache);
  uint64_t every_card = primary;
  for (const StageRefs& st : refs.split_stages) every_card += cache_bytes(st.cache);
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    free = 0;
  }
  uint64_t arena = 0, ram = 0;
  if (const auto* fs = dynamic_cast<const core::FileExpertSource*>(refs.expert_source); fs != nullptr) {
    if (fs->complement_exists) ram = fs->complement_bytes;
    arena = ram;
  }
  const int workers = refs.pool != nullptr ? refs.pool->workers() : 0;
  const bool segmented = refs.cache != nullptr && !refs.cache->slot_offsets.empty();
  const int64_t main_slots =
      refs.cache == nullptr ? 0
                            : std::max<int64_t>(refs.cache->segmented() ? refs.cache->usable_slots : refs.cache->n_slots, 0);
  char line[1024];
  std::snprintf(line, sizeof line,
                "kv=%s kv_resident=%lld expert_slots=%lld expert_cache_mib=%lld expert_slots_primary=%lld "
                "expert_cache_primary_mib=%lld spec=%d mtp_max=%d lookup=%d vram_free_mib=%lld cvec=%s arena_mib=%lld "
                "pool_workers=%d pcie_frac=%.2f conversation_cache_mib=%lld conversation_cache_slots=%d "
                "conversation_cache_min_free_mib=%lld conversation_cache_min_tokens=%d tail_role_token=%lld "
                "vram_elastic=%d ram_experts_mib=%lld ",
                opts.kv.c_str(), static_cast<long long>(resident), static_cast<long long>(total_slots()),
                static_cast<long long>(mib(every_card)), static_cast<long long>(main_slots),
                static_cast<long long>(mib(primary)), opts.spec, opts.mtp_max_t, opts.suffix_draft,
                static_cast<long long>(mib(free)), refs.cvec_text.c_str(), static_cast<long long>(mib(arena)), workers,
                opts.pcie_frac, static_cast<long long>(opts.conversation_cache_mib), opts.conversation_cache_slots,
                static_cast<long long>(opts.conversation_cache_min_free_mib), opts.conversation_cache_min_tokens,
                static_cast<long long>(opts.tail_role_token), opts.vram_elastic && segmented ? 1 : 0,
                static_cast<long long>(mib(ram)));
  return line;
}

int QfnEngine::start() {
  // Without slot sessions, or with a KV form the batch windows cannot read, every request runs
  // on the solo session: the runtime keeps no slots.
  if (opts.slots > 0 && (!slots_on() || no_batch)) {
    platform::log_info(kServeTag, "%d slots: off (%s); every request runs on the solo session", opts.slots,
                       no_batch ? "the KV form takes no batch windows" : "no slot sessions");
    opts.slots = 0;
  }
  if (slots_on() && !no_batch) opts.slots = static_cast<int32_t>(refs.slot_states.size());
  const int32_t n = std::max(1, opts.slots);
  auto model = std::make_unique<QfnModel>(refs.shape.layers, refs.shape.hidden, refs.n_vocab);
  model::SessionList sessions;
  for (int32_t i = 0; i < n; ++i) sessions.push_back(std::make_unique<QfnSession>(*this, i));
  const model::ModelAdapter* adapter = model::find_adapter("qwen4exp");
  if (adapter == nullptr) {
    platform::log_error(kServeTag, "the qwen4exp adapter is not registered");
    return 1;
  }
  if (opts.diag_batch_check) {
    const int code = batch_self_check(sessions);
    rows_pending.clear();
    sessions.clear();
    return code;
  }
  const model::ServeEntry& entry = model::serve_entry();
  if (!entry) {
    platform::log_error(kServeTag, "no serve runtime is linked into this program");
    return 1;
  }
  // Before the first request: slot 0's solo graphs, the batch window graphs and the prompt path.
  warm_solo();
  start_batch_graphs();
  if (auto* first = dynamic_cast<QfnSession*>(sessions.front().get()); first != nullptr) warm_prompt_path(*first);
  model::LoadedSessions loaded;
  loaded.model = std::move(model);
  loaded.sessions = std::move(sessions);
  const int code = entry(opts, refs.pack, *adapter, loaded);
  finish();
  loaded.clear();
  return code;
}

void QfnEngine::finish() {
  // The sessions end with the runtime: rows they left pending are not kept.
  rows_pending.clear();
  std::string error;
  if (!commit_windows(error)) platform::log_warning(kServeTag, "%s", error.c_str());
  // A picture encoder still staged in the top cache slots gives them back refilled: the adaptive
  // rounds and the saved profile see every expert in its slot, and no slot is left holding the
  // encoder's bytes.
  if (encoder_tokens > 0) encoder_return();
  // The adaptive rounds run to their end.
  error.clear();
  if (tier != nullptr && !settle_tier(error)) platform::log_warning(kServeTag, "%s", error.c_str());
  // Each stage's window wait report of the windows since the last batch report, line by line.
  for (int32_t i = 0; i < std::max(1, stage_count); ++i) {
    const std::string report = stage_engine(i).timing_report(std::string());
    for (size_t at = 0; at < report.size();) {
      const size_t end = std::min(report.find('\n', at), report.size());
      if (end > at) platform::log_info(kServeTag, "%s", report.substr(at, end - at).c_str());
      at = end + 1;
    }
  }
  // The expert profile of the run's routing (with --expert-profile-save), which the next start
  // reads first.
  if (tier != nullptr) tier->save_profile("exit");
}

int QfnEngine::init_memory() {
  constexpr double kGiB = 1073741824.0;
  // The blocks the start held so the host buffers it did not make still had room.
  const uint64_t held = core::ram_reserve_release();
  if (held > 0)
    platform::log_info(kServeTag, "RAM: %.2f GiB held for host buffers not made, given back",
                       static_cast<double>(held) / kGiB);
  if (refs.shape.experts <= 0) return 0;
  // The RAM copy topped up with swap places for the hottest experts without a GPU home.
  if (file_source != nullptr && refs.experts_mapped && file_source->complement_exists && !opts.resident_budget_given) {
    const int64_t experts = refs.shape.experts;
    const std::vector<int32_t>* slot_of = refs.vram_slot_of;
    const core::ExpertCache* main_cache = refs.cache;
    const core::PeerExperts* second = refs.second_card;
    auto gpu_home = [slot_of, main_cache, second, experts](int layer, int expert) {
      const size_t i = static_cast<size_t>(static_cast<int64_t>(layer) * experts + expert);
      if (slot_of != nullptr && !slot_of->empty()) {
        if (i < slot_of->size() && (*slot_of)[i] >= 0) return true;
      } else if (main_cache != nullptr && main_cache->slot_of(layer, expert) >= 0) {
        return true;
      }
      return second != nullptr && second->slot_for(layer, expert) >= 0;
    };
    const std::vector<std::pair<int, int>> ranked(refs.ranked_pairs.begin(), refs.ranked_pairs.end());
    long long count = 0;
    const uint64_t placed = file_source->make_swap_places(ranked, gpu_home, opts.resident_copy, count);
    if (placed > 0) {
      const uint64_t total = file_source->complement_bytes + file_source->swap.bytes;
      core::set_resident_copy(true, total);
      platform::log_info("trevik generate", "RAM top-up: +%.2f GiB, %lld experts (total %.2f GiB)",
                         static_cast<double>(placed) / kGiB, count, static_cast<double>(total) / kGiB);
    }
  }
  if (refs.tier_summary) refs.tier_summary();
  if (const std::optional<uint64_t> free = core::host_free_ram(); free.has_value())
    platform::log_info(kServeTag, "RAM %.2f GiB free", static_cast<double>(*free) / kGiB);
  return 0;
}

int run_qfn_engine(const EngineRefs& refs) {
  QfnEngine engine(refs);
  int code = engine.prompt_path_setup();
  if (code == 0) code = engine.setup();
  if (code == 0) code = engine.adapt_setup();
  if (code == 0) code = engine.init_memory();
  if (code == 0) code = engine.capture_windows();
  if (code == 0) code = engine.prepare_slots();
  if (code == 0) code = engine.start();
  return code;
}

}  // namespace trevik::models::qwen4exp::serve
