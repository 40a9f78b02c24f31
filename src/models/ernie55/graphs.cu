// The graph form of an ernie55 decode window: captured-graph scopes, and the routed experts'
// hand-off between a MoE layer's two graphs. The card publishes the router's ids and latent rows
// through the doorbell; the host reads them without a synchronize, launches the card's experts at
// once and leaves the CPU pool's, the pack's and the second card's share to finish inline or on a
// worker thread, while the card waits for a release mark and warms the next layer's weights.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/experts/expert_kernels.h"
#include "models/ernie55/kernels/handoff.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/session_impl.h"
#include "platform/gpu/window_sync.h"
#include "platform/mapped_word.h"
#include "platform/spin_pause.h"

namespace trevik::models::ernie55 {

namespace {

// The plan upload's layout (bytes): 128 expert pointers, group starts, the group count, each
// entry's destination pick and token row, then (first plan only) one row pointer per pick.
constexpr int kPlanStarts = 1024, kPlanGroups = 1544, kPlanDst = 1560, kPlanTok = 2072, kPlanRows = 2584;
constexpr int kPlanWords = kPlanRows / 4;
constexpr int kPlanMaxGroups = 128;
constexpr uint32_t kPolls = 4194304;
// Past the first polls of the bell, one poll in this many also yields the core.
constexpr uint32_t kPollsPerYield = 64;
constexpr uint64_t kL2Budget = 58720256;

// The grouped plan of the experts `take` admits, in the plan words.
int build_groups(const kernels::cpu::StepPlan& plan, const std::vector<kernels::cpu::RoutingRecord>& routes,
                 bool bus, std::vector<int32_t>& words) {
  auto* ptrs = reinterpret_cast<uint64_t*>(words.data());
  int32_t* starts = words.data() + kPlanStarts / 4;
  int32_t* dst = words.data() + kPlanDst / 4;
  int32_t* tok = words.data() + kPlanTok / 4;
  int groups = 0, entries = 0;
  starts[0] = 0;
  for (int k = 0; k < plan.count; ++k) {
    if (plan.vram_ptr[k] == nullptr || plan.skipped[k] || (plan.bus[k] != 0) != bus) continue;
    ptrs[groups] = reinterpret_cast<uint64_t>(plan.vram_ptr[k]);
    for (int j = 0; j < routes[static_cast<size_t>(k)].count; ++j) {
      dst[entries] = routes[static_cast<size_t>(k)].output_row[j];
      tok[entries] = routes[static_cast<size_t>(k)].token[j];
      ++entries;
    }
    starts[++groups] = entries;
  }
  words[kPlanGroups / 4] = groups;
  return groups;
}

}  // namespace

bool GraphSegment::begin(ErnieSession& s, cudaGraphExec_t* graph_slot, std::string& error) {
  session = &s;
  slot = graph_slot;
  ok = true;
  if (!s.live_.graphs_on || slot == nullptr || !s.graph_capture_) {
    slot = nullptr;
    return true;
  }
  if (*slot != nullptr) {
    const cudaError_t e = core::window_sync::timed_graph_launch(*slot, s.live_.stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      error = std::string("ernie55: a decode window graph: ") + cudaGetErrorString(e);
      return ok = false;
    }
    replayed = true;
    return true;
  }
  // No host thread may write a release mark while the capture is open.
  if (!s.await_deferred(error)) return ok = false;
  if (!cuda_ok(cudaStreamBeginCapture(s.live_.stream, cudaStreamCaptureModeRelaxed), "the graph capture",
               error))
    return ok = false;
  capturing = true;
  saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  return true;
}

bool GraphSegment::end(std::string& error, bool keep) {
  if (!capturing) return ok;
  capturing = false;
  kernels::pdl_restore(saved);
  cudaGraph_t graph = nullptr;
  cudaError_t e = cudaStreamEndCapture(session->live_.stream, &graph);
  if (!keep) {
    if (graph != nullptr) cudaGraphDestroy(graph);
    cudaGetLastError();
    return ok = false;
  }
  cudaGraphExec_t exec = nullptr;
  if (e == cudaSuccess) e = cudaGraphInstantiateWithFlags(&exec, graph, 0);
  if (graph != nullptr) cudaGraphDestroy(graph);
  if (e == cudaSuccess) e = core::window_sync::timed_graph_launch(exec, session->live_.stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    if (exec != nullptr) cudaGraphExecDestroy(exec);
    *slot = nullptr;
    error = std::string("ernie55: a decode window graph: ") + cudaGetErrorString(e);
    return ok = false;
  }
  *slot = exec;
  return ok;
}

GraphSegment::~GraphSegment() {
  if (capturing) {
    std::string ignored;
    end(ignored, false);
  }
}

int ErnieSession::captured_graphs() const {
  int count = 0;
  for (const CardState* s : {&live_, &parked_[0], &parked_[1]}) {
    if (s->device < 0 || (s != &live_ && s == &parked_[live_card_])) continue;
    for (const auto& [a, b] : s->layer_graphs) count += (a != nullptr) + (b != nullptr);
    for (cudaGraphExec_t g : s->prefix_graphs) count += g != nullptr;
    for (cudaGraphExec_t g : s->head_graphs) count += g != nullptr;
  }
  return count;
}

bool ErnieSession::moe_handoff(int layer, int moe_index, int n, const float* norm_w, std::string& error) {
  if (!await_deferred(error)) return false;
  const int L = cfg_.expert_latent_length, U = cfg_.n_expert_used;
  cudaStream_t st = live_.stream;
  core::ExpertTier* t = tier(live_card_);
  if (t == nullptr) {
    error = "ernie55: expert tier not prepared";
    return false;
  }
  DeferredMoe& d = deferred_;
  d.pending = true;
  d.card = live_card_;
  d.moe_index = moe_index;
  d.tier = t;
  d.stream = st;
  d.release_word = live_.bell_words + 1;
  d.peer = nullptr;
  d.peer_armed = d.cpu = d.file = d.handed = false;
  d.mark = 0;
  d.plan.count = 0;
  d.routes.clear();
  CardTier& homes = model_.tiers[live_card_];
  auto* h_x = static_cast<float*>(homes.h_x);
  auto* h_rows = static_cast<float*>(homes.h_rows);
  std::string why;
  // The second card's share is queued before the ids are known.
  if (core::PeerExperts* peer = t->layer_second_card(moe_index)) {
    if (!peer->check_pump(why)) {
      error = "ernie55: " + why;
      return false;
    }
    t->land(moe_index, n + 2);
    if (!peer->stage_window(routed_layout_, h_x, n, U, 2 * n + 1, why)) {
      error = "ernie55: " + why;
      return false;
    }
    d.peer = peer;
  } else {
    t->land(moe_index, 0);
  }
  // The router's ids: bell word 0 counts the layers the card has published.
  volatile uint32_t* bell = live_.bell_words;
  if (live_.published_layers != platform::mapped_load(bell)) {
    cudaStreamQuery(st);
    cudaGetLastError();
    for (uint32_t i = 0; i < kPolls && live_.published_layers != platform::mapped_load(bell);
         i += static_cast<uint32_t>(platform::spin_pause(i, kPollsPerYield))) {
    }
    if (live_.published_layers != platform::mapped_load(bell)) {
      cudaStreamSynchronize(st);
      cudaGetLastError();
      if (live_.published_layers != platform::mapped_load(bell)) {
        live_.published_layers = platform::mapped_load(bell);
        error = "ernie55: the router's ids did not arrive";
        return false;
      }
    }
  }
  platform::mapped_acquire_fence();
  const int picks = n * U;
  const volatile int32_t* ids = live_.bell_ids;
  std::vector<int32_t> pick_ids(static_cast<size_t>(picks));
  std::vector<int32_t> distinct, slot_of(static_cast<size_t>(picks), -1);
  for (int p = 0; p < picks; ++p)
    pick_ids[static_cast<size_t>(p)] = p == 0 && forced_pick_ >= -1 ? forced_pick_ : ids[p];
  if (!group_picks(pick_ids.data(), picks, distinct, d.routes, slot_of.data(), error)) return false;
  int bus_copies = 0;
  if (!distinct.empty()) {
    if (!t->lookup(moe_index, distinct.data(), static_cast<int32_t>(distinct.size()), d.plan, why)) {
      error = "ernie55: " + why;
      return false;
    }
    bus_copies = t->plan_layer_bus(moe_index, d.plan, d.routes.data());
  }
  const kernels::cpu::StepPlan& plan = d.plan;
  bool second = false;
  if (d.peer != nullptr) {
    // Per pick: 3 a miss the second card fetched this step, 2 its own slot, 0 not its pick.
    std::vector<int32_t> codes(static_cast<size_t>(picks), 0);
    for (int p = 0; p < picks; ++p) {
      const int32_t k = slot_of[static_cast<size_t>(p)];
      if (k < 0 || plan.vram_ptr[k] != nullptr || plan.peer_ptr[k] == nullptr || plan.skipped[k]) continue;
      codes[static_cast<size_t>(p)] = plan.bus[k] ? 3 : 2;
      second = true;
    }
    if (!d.peer->flush_share(moe_index, pick_ids.data(), codes.data(), why)) {
      error = "ernie55: " + why;
      return false;
    }
    d.peer_armed = true;
  }
  for (int k = 0; k < plan.count; ++k) {
    if (plan.vram_ptr[k] != nullptr || plan.peer_ptr[k] != nullptr || plan.skipped[k]) continue;
    (plan.read[k] ? d.file : d.cpu) = true;
  }
  if (d.cpu || d.file || second) d.mark = ++live_.mark_count;
  if (d.cpu && !d.file) t->promote_misses(moe_index, d.plan);
  if (d.cpu && !t->cpu_experts_batch(moe_index, h_x, d.plan, d.routes.data(), h_rows, 0, &why)) {
    d.cpu = false;
    error = "ernie55: " + why;
    return false;
  }
  // The first plan: the VRAM experts' groups, and every pick's row pointer.
  std::vector<int32_t> words(static_cast<size_t>(kPlanWords) + 2 * static_cast<size_t>(picks), 0);
  const int groups = build_groups(plan, d.routes, false, words);
  auto* rows = reinterpret_cast<uint64_t*>(words.data() + kPlanWords);
  auto* exp_out = buf("d_exp_out");
  const auto* zero = static_cast<const float*>(live_.buffer("d_zero_row"));
  for (int p = 0; p < picks; ++p) {
    const int32_t k = slot_of[static_cast<size_t>(p)];
    const float* row = k < 0 || plan.skipped[k] ? zero
                       : plan.vram_ptr[k] != nullptr
                           ? exp_out + static_cast<size_t>(p) * L
                           : static_cast<const float*>(live_.h_rows_dev) + static_cast<size_t>(p) * L;
    rows[p] = reinterpret_cast<uint64_t>(row);
  }
  auto* plan_dev = static_cast<int32_t*>(live_.buffer("d_ex_plan"));
  auto* plan2_dev = static_cast<int32_t*>(live_.buffer("d_ex_plan2"));
  auto* bytes = reinterpret_cast<uint8_t*>(plan_dev);
  const auto grouped = [&](uint8_t* at, int count, int entries) {
    kernels::native_expert_grouped(routed_layout_, reinterpret_cast<const uint64_t*>(at),
                                   reinterpret_cast<const int32_t*>(at + kPlanStarts),
                                   reinterpret_cast<const int32_t*>(at + kPlanGroups),
                                   reinterpret_cast<const int32_t*>(at + kPlanDst),
                                   reinterpret_cast<const int32_t*>(at + kPlanTok), count, entries,
                                   live_.buffer("d_xq_lat"), live_.buffer("d_exp_scratch"), exp_out, st);
  };
  put_words(words.data(), plan_dev, kPlanWords + 2 * picks, st);
  if (groups > 0) grouped(bytes, groups, words[kPlanStarts / 4 + groups]);
  if (d.mark > 0) l2_read_ahead(layer, d.mark, st);
  if (bus_copies > 0) {
    std::vector<int32_t> second_plan(static_cast<size_t>(kPlanWords), 0);
    const int bus_groups = build_groups(plan, d.routes, true, second_plan);
    t->wait_promotions(st);
    put_words(second_plan.data(), plan2_dev, kPlanWords, st);
    if (bus_groups > 0)
      grouped(reinterpret_cast<uint8_t*>(plan2_dev), bus_groups, second_plan[kPlanStarts / 4 + bus_groups]);
    t->record_copy_event(st);
  }
  if (d.peer != nullptr && !d.peer->compute_fetched(why)) {
    cudaSetDevice(live_.device);
    error = "ernie55: " + why;
    return false;
  }
  cudaSetDevice(live_.device);
  if (d.mark > 0)
    wait_word_mark(static_cast<const volatile uint32_t*>(live_.bell_words_dev) + 1, d.mark,
                   static_cast<uint32_t*>(live_.ra_mark), st);
  kernels::pdl_state().plain_left = 1;
  rms_norm_q8_ptrs(reinterpret_cast<const float* const*>(bytes + kPlanRows), norm_w, n, L, cfg_.rms_eps,
                   nullptr, static_cast<Q81*>(live_.buffer("d_xq")), st, buf("d_exp_w"), U);
  if (d.peer == nullptr && !d.file) {
    t->record_pending(st);
    t->land(-1, n + 2);
  }
  if (!use_worker_ || d.mark == 0 || d.file) return true;
  if (!worker_.joinable()) worker_ = std::thread([this] { deferred_worker(); });
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    work_posted_ = true;
    work_done_.store(false, std::memory_order_relaxed);
    d.handed = true;
  }
  worker_cv_.notify_one();
  return true;
}

uint64_t l2_read_ahead_budget(int64_t l2_bytes) {
  if (l2_bytes <= 0) return kL2Budget;
  return std::min<uint64_t>(static_cast<uint64_t>(l2_bytes) * 7 / 192 * 16, kL2Budget);
}

bool ErnieSession::finish_deferred(std::string& error) {
  DeferredMoe& d = deferred_;
  int previous = 0;
  cudaGetDevice(&previous);
  CardState& card = d.card == live_card_ ? live_ : parked_[d.card];
  cudaSetDevice(card.device);
  core::ExpertTier* t = d.tier;
  CardTier& homes = model_.tiers[d.card];
  std::string why, first;
  bool ok = true;
  if (d.cpu) t->adapt_bus_share();
  if (d.file) {
    const bool read = t->finish_reads(why);
    if (read && t->cpu_experts_batch(d.moe_index, static_cast<const float*>(homes.h_x), d.plan,
                                     d.routes.data(), static_cast<float*>(homes.h_rows), 1, &why)) {
      t->adapt_bus_share();
    } else {
      ok = false;
      first = "ernie55: " + why;
    }
    t->promote_misses(d.moe_index, d.plan);
  }
  if (d.peer != nullptr) {
    why.clear();
    const bool peer_ok =
        d.peer_armed ? d.peer->collect(nullptr, why) : d.peer->flush_share(0, nullptr, nullptr, why);
    if (!peer_ok) {
      ok = false;
      if (first.empty()) first = "ernie55: " + why;
    }
    cudaSetDevice(card.device);
  }
  if (!ok && error.empty()) error = first;
  // The card waits for the mark whatever happened here; the CPU rows are complete before it.
  if (d.mark > 0 && d.release_word != nullptr) {
    platform::mapped_fence();
    platform::mapped_store(d.release_word, d.mark);
  }
  if (d.file) t->record_pending(d.stream);
  cudaSetDevice(previous);
  return ok;
}

bool ErnieSession::await_deferred(std::string& error) {
  DeferredMoe& d = deferred_;
  if (!d.pending) return true;
  if (!d.handed) {
    d.pending = false;
    return finish_deferred(error);
  }
  platform::spin_until([&] { return work_done_.load(std::memory_order_acquire); });
  d.pending = false;
  d.handed = false;
  if (!result_ok_ && error.empty()) error = result_text_;
  return result_ok_;
}

void ErnieSession::deferred_worker() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(worker_mutex_);
      worker_cv_.wait(lock, [&] { return work_posted_ || worker_stop_; });
      if (!work_posted_) return;
      work_posted_ = false;
    }
    std::string text;
    result_ok_ = finish_deferred(text);
    result_text_ = text;
    work_done_.store(true, std::memory_order_release);
  }
}

void ErnieSession::stop_deferred_worker() {
  std::string ignored;
  await_deferred(ignored);
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_stop_ = true;
  }
  worker_cv_.notify_all();
  worker_.join();
}

void ErnieSession::l2_read_ahead(int layer, uint32_t mark, cudaStream_t stream) {
  CardState& s = live_;
  if (!s.l2_ready) {
    s.l2_ready = true;
    int l2 = 0;
    if (cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, s.device) != cudaSuccess) l2 = 0;
    cudaGetLastError();
    const uint64_t budget = l2_read_ahead_budget(l2);
    const int layers = cfg_.block_count;
    s.l2_ranges.assign(static_cast<size_t>(layers), L2Ranges{});
    const auto fill = [&](L2Ranges& r, const char* a, const char* b) {
      uint64_t left = budget;
      int at = 0;
      for (const char* name : {a, b}) {
        const DeviceTensor* t = name == nullptr ? nullptr : model_.tensor(name);
        if (t == nullptr || reinterpret_cast<uint64_t>(t->data) % 16 != 0) continue;
        const uint64_t take = std::min<uint64_t>(left, t->bytes) / 16 * 16;
        if (take == 0) continue;
        r.base[at] = reinterpret_cast<uint64_t>(t->data);
        r.bytes[at] = take;
        left -= take;
        ++at;
      }
    };
    for (int e = 1; e < layers; ++e) {
      if ((e - 1 < cut_layer_) != (e < cut_layer_) && two_cards_) continue;
      const bool hca = cfg_.compress_ratios[static_cast<size_t>(e)] >= 1;
      const std::string p = "blk." + std::to_string(e) + ".";
      const std::string first = p + (hca ? "attn_q_b.weight" : "attn_kv_b.weight");
      const std::string second = p + (hca ? "attn_output_b.weight" : "attn_output.weight");
      fill(s.l2_ranges[static_cast<size_t>(e - 1)], first.c_str(), second.c_str());
    }
    fill(s.l2_ranges[static_cast<size_t>(layers - 1)], "output.weight", nullptr);
  }
  if (layer < 0 || layer >= static_cast<int>(s.l2_ranges.size())) return;
  const L2Ranges& r = s.l2_ranges[static_cast<size_t>(layer)];
  if (r.bytes[0] == 0) return;
  if (cudaEventRecord(s.read_ahead_event, stream) != cudaSuccess ||
      cudaStreamWaitEvent(s.read_ahead_stream, s.read_ahead_event, 0) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  r.l2_read_ahead(static_cast<uint32_t*>(s.ra_mark), mark, s.read_ahead_stream);
}

}  // namespace trevik::models::ernie55
