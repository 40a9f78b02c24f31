// The expert window of a routed layer for up to 64 rows: the wait for the router's ids in mapped
// memory, the picks grouped by expert, the tier's plan of where each expert is, the launch plan
// put into kernel arguments, the card's experts, the CPU pool's share and the card's wait for its
// mark, and the router-weighted sum of the pick rows; the window job that finishes the host's
// share; the routed layer of a window built on it.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/mapped_word.h"
#include "platform/spin_pause.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

namespace {

namespace mmq = prefill::mmq;

// Capacities and plan-word offsets (bytes) of the two window instances.
struct WindowShape {
  int picks, entries;
  int starts, count, pick_index, token_row, header;
};
constexpr WindowShape kSmall{128, 128, 1024, 1544, 1560, 2072, 2584};
constexpr WindowShape kLarge{1024, 512, 4096, 6152, 6168, 10264, 14360};
// Past the first polls of the router's word, one poll in this many also yields the core.
constexpr uint32_t kPollsPerYield = 64;

}  // namespace

uint32_t* Session::mapped_words() const {
  if (bound_scratch == nullptr) return nullptr;
  int seen = 0;
  for (const auto& [name, p] : bound_scratch->buffers)
    if (std::strcmp(name, "words_mapped") == 0 && ++seen == 2) return static_cast<uint32_t*>(p);
  return nullptr;
}

const int32_t* Session::mapped_ids() const {
  if (bound_scratch == nullptr) return nullptr;
  int seen = 0;
  for (const auto& [name, p] : bound_scratch->buffers)
    if (std::strcmp(name, "ids_mapped") == 0 && ++seen == 2) return static_cast<const int32_t*>(p);
  return nullptr;
}

uint64_t* Session::plan_words(size_t bytes) {
  const size_t words = (bytes + 7) / 8;
  if (plan_host.size() < words) plan_host.resize(words, 0);
  return plan_host.data();
}

bool Session::wait_router_ids(std::string& err) {
  volatile uint32_t* words = mapped_words();
  const auto expected = static_cast<uint32_t>(bound_scratch->router_count);
  const auto word = [&]() {
    platform::mapped_fence();
    return platform::mapped_load(words);
  };
  if (word() == expected) return true;
  (void)cudaStreamQuery(live.stream);
  for (uint32_t i = 0; i < 4194304; i += static_cast<uint32_t>(platform::spin_pause(i, kPollsPerYield)))
    if (word() == expected) return true;
  cudaStreamSynchronize(live.stream);
  if (word() == expected) return true;
  err = "the router's ids did not arrive";
  bound_scratch->router_count = word();
  return false;
}

int Session::build_launch_plan(int kind, int& picks_out, bool large) {
  const WindowShape& w = large ? kLarge : kSmall;
  uint8_t* base = reinterpret_cast<uint8_t*>(plan_host.data());
  auto* ptrs = reinterpret_cast<uint64_t*>(base);
  auto* starts = reinterpret_cast<int32_t*>(base + w.starts);
  auto* count = reinterpret_cast<int32_t*>(base + w.count);
  auto* pick_index = reinterpret_cast<int32_t*>(base + w.pick_index);
  auto* token_row = reinterpret_cast<int32_t*>(base + w.token_row);
  int experts = 0, picks = 0;
  for (int j = 0; j < job.plan.count; ++j) {
    if (job.plan.vram_ptr[j] == nullptr || job.plan.bus[j] != kind) continue;
    ptrs[experts] = reinterpret_cast<uint64_t>(job.plan.vram_ptr[j]);
    starts[experts] = picks;
    ++experts;
    for (int g = job.offsets[static_cast<size_t>(j)]; g < job.offsets[static_cast<size_t>(j) + 1]; ++g) {
      pick_index[picks] = job.picks[static_cast<size_t>(g)];
      token_row[picks] = job.rows[static_cast<size_t>(g)];
      ++picks;
    }
  }
  starts[experts] = picks;
  *count = experts;
  picks_out = picks;
  return experts;
}

void Session::launch_experts(const void* plan, int experts, int picks, int layer, bool large) {
  const WindowShape& w = large ? kLarge : kSmall;
  const uint8_t* base = static_cast<const uint8_t*>(plan);
  kernels::native_expert_grouped_limit(
      job.layout, hp.swiglu_clamp[static_cast<size_t>(layer)], reinterpret_cast<const uint64_t*>(base),
      reinterpret_cast<const int32_t*>(base + w.starts), reinterpret_cast<const int32_t*>(base + w.count),
      reinterpret_cast<const int32_t*>(base + w.pick_index), reinterpret_cast<const int32_t*>(base + w.token_row),
      experts, picks, scratch_buffer("moe_in_q8"), scratch_buffer("grouped_scratch"),
      static_cast<float*>(scratch_buffer("expert_rows")), live.stream);
}

bool Session::expert_window(int layer, int moe_index, const kernels::NativeExpertLayout& layout, int row_offset,
                            int rows, std::string& err) {
  const int k = hp.expert_used, L = hp.expert_latent, E = hp.expert_count;
  const bool large = rows > 8;
  const WindowShape& w = large ? kLarge : kSmall;
  if (rows * k > w.picks) {
    err = "a window of " + std::to_string(rows) + " rows exceeds the expert plan";
    return false;
  }
  if (row_offset > 0) publish_rows(row_offset, rows);
  if (job.open && !finish_window_job(err)) return false;
  core::ExpertTier* tier = live.tier.get();
  if (tier == nullptr) {
    err = "the layer has no expert tier";
    return false;
  }
  job = WindowJob{};
  job.open = true;
  job.part = cur_part;
  job.moe_index = moe_index;
  job.tier = tier;
  job.stream = live.stream;
  job.words = mapped_words();
  job.layout = layout;
  tier->land(moe_index, 0);
  // The second card's share is queued before the picks are known; the plan word releases it.
  if (core::PeerExperts* peer = tier->layer_second_card(moe_index)) {
    if (!peer->stage_window(layout, static_cast<const float*>(live.tier_in_rows), rows, k, 2 * rows + 1, err))
      return false;
    job.peer = peer;
  }
  if (!wait_router_ids(err)) return false;

  // The picks grouped by expert in first-seen order.
  const int32_t* ids = mapped_ids();
  if (seen.size() != static_cast<size_t>(E) + 1) seen.assign(static_cast<size_t>(E) + 1, -1);
  std::vector<int32_t> distinct, counts, local(static_cast<size_t>(rows) * k);
  const int n_picks = rows * k;
  for (int i = 0; i < n_picks; ++i) {
    const int32_t g = ids[i];
    const bool ok = (g >= 0 && g < E) || (g == -1 && live.handoff_tier != nullptr);
    if (!ok) {
      for (int32_t d : distinct) seen[static_cast<size_t>(d) + 1] = -1;
      err = "the router picked expert " + std::to_string(g);
      return false;
    }
    int16_t& slot = seen[static_cast<size_t>(g) + 1];
    if (slot < 0) {
      slot = static_cast<int16_t>(distinct.size());
      distinct.push_back(g);
      counts.push_back(0);
    }
    local[static_cast<size_t>(i)] = slot;
    if (g != -1) ++counts[static_cast<size_t>(slot)];
  }
  for (int32_t d : distinct) seen[static_cast<size_t>(d) + 1] = -1;
  job.offsets.assign(distinct.size() + 1, 0);
  for (size_t j = 0; j < distinct.size(); ++j) job.offsets[j + 1] = job.offsets[j] + counts[j];
  std::vector<int32_t> cursor(job.offsets.begin(), job.offsets.end() - 1);
  job.rows.assign(static_cast<size_t>(job.offsets.back()), 0);
  job.picks.assign(job.rows.size(), 0);
  for (int i = 0; i < n_picks; ++i) {
    if (ids[i] == -1) continue;
    const int32_t at = cursor[static_cast<size_t>(local[static_cast<size_t>(i)])]++;
    job.rows[static_cast<size_t>(at)] = i / k;
    job.picks[static_cast<size_t>(at)] = i;
  }
  if (!tier->lookup(moe_index, distinct.data(), static_cast<int32_t>(distinct.size()), job.plan, err)) return false;
  const int copies = rows <= 8 ? tier->plan_layer_bus(moe_index, job.plan, nullptr)
                               : tier->plan_layer_cpu(moe_index, job.plan, job.offsets.data());

  if (job.peer != nullptr) {
    // Per pick: 2 the second card's own slot, 3 a slot it fetched this step, 0 not its pick.
    std::vector<int32_t> codes(static_cast<size_t>(n_picks), 0);
    for (int i = 0; i < n_picks; ++i) {
      const int j = local[static_cast<size_t>(i)];
      if (ids[i] == -1 || job.plan.vram_ptr[j] != nullptr || job.plan.peer_ptr[j] == nullptr) continue;
      codes[static_cast<size_t>(i)] = job.plan.bus[j] ? 3 : 2;
    }
    job.peer_armed = true;
    if (!job.peer->flush_share(moe_index, ids, codes.data(), err)) return false;
  }
  bool second = false;
  for (int j = 0; j < job.plan.count; ++j) {
    const bool on_card = job.plan.vram_ptr[j] != nullptr || job.plan.peer_ptr[j] != nullptr;
    if (!on_card && !job.plan.read[j] && !job.plan.skipped[j]) job.has_cpu = true;
    if (job.plan.read[j]) job.has_reads = true;
    if (job.plan.peer_ptr[j] != nullptr) second = true;
  }
  if (job.has_cpu || job.has_reads || second) job.mark = static_cast<int32_t>(++bound_scratch->handoff_count);
  float* in_host = static_cast<float*>(live.tier_in_rows);
  float* out_host = static_cast<float*>(live.tier_out_rows);
  if (job.has_cpu) {
    if (!job.has_reads) tier->promote_misses(moe_index, job.plan);
    if (!tier->cpu_experts_rows(moe_index, in_host, job.plan, job.offsets.data(), job.rows.data(), job.picks.data(),
                                out_host, 0, &err))
      return false;
  }

  uint64_t* words = plan_words(static_cast<size_t>(w.header) + 8 * static_cast<size_t>(w.picks));
  int picks0 = 0;
  const int experts0 = build_launch_plan(0, picks0, large);
  // The output row of every pick, in pick order.
  uint64_t* out_rows = words + w.header / 8;
  float* expert_rows = static_cast<float*>(scratch_buffer("expert_rows"));
  const float* zero_row = reinterpret_cast<const float*>(tier->route_zeros);
  const float* out_dev = static_cast<const float*>(live.tier_out_dev);
  for (int i = 0; i < n_picks; ++i) {
    const int j = local[static_cast<size_t>(i)];
    const float* row = job.plan.vram_ptr[j] != nullptr ? expert_rows + static_cast<int64_t>(i) * L
                       : ids[i] == -1 || job.plan.skipped[j] ? zero_row
                                                             : out_dev + static_cast<int64_t>(i) * L;
    out_rows[i] = reinterpret_cast<uint64_t>(row);
  }
  int32_t* plan_dev = static_cast<int32_t*>(scratch_buffer("plan_dev"));
  put_words(reinterpret_cast<const int32_t*>(words), plan_dev, (n_picks * 8 + w.header) / 4, live.stream);
  if (experts0 > 0) launch_experts(plan_dev, experts0, picks0, layer, large);
  if (copies > 0) {
    int picks1 = 0;
    const int experts1 = build_launch_plan(1, picks1, large);
    tier->wait_promotions(live.stream);
    int32_t* copy_dev = static_cast<int32_t*>(scratch_buffer("copy_plan_dev"));
    put_words(reinterpret_cast<const int32_t*>(words), copy_dev, w.header / 4, live.stream);
    if (experts1 > 0) launch_experts(copy_dev, experts1, picks1, layer, large);
    tier->record_copy_event(live.stream);
  }
  if (job.peer != nullptr && !job.peer->compute_fetched(err)) return false;
  if (job.mark > 0) {
    auto* words_dev = static_cast<uint32_t*>(scratch_buffer("words_mapped"));
    wait_word_mark(words_dev + 1, static_cast<uint32_t>(job.mark), static_cast<uint32_t*>(live.ahead_word),
                   live.stream);
  }
  wsum(reinterpret_cast<const float* const*>(reinterpret_cast<uint8_t*>(plan_dev) + w.header),
       F("route_weights") + static_cast<int64_t>(row_offset) * k, rows, k, L,
       F("moe_latent_out") + static_cast<int64_t>(row_offset) * L, live.stream);
  if (!job.has_reads) {
    tier->record_pending(live.stream);
    tier->land(-1, rows + 2);
  }
  // The host's share that outlasts the launches goes to the window worker; a job with pack reads
  // stays for the next join, which reads them.
  if (job.mark > 0 && !job.has_reads) hand_window_job();
  return true;
}

void Session::hand_window_job() {
  WindowWorker& w = window_worker;
  if (!w.thread.joinable()) w.thread = std::thread([this] { window_worker_loop(); });
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.job_posted = true;
    w.job_done.store(false, std::memory_order_relaxed);
  }
  job.handed = true;
  w.wake.notify_one();
}

void Session::window_worker_loop() {
  WindowWorker& w = window_worker;
  for (;;) {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.wake.wait(lock, [&] { return w.job_posted || w.stop; });
    if (!w.job_posted) return;
    w.job_posted = false;
    lock.unlock();
    cudaSetDevice(part_card(job.part));
    std::string text;
    w.job_ok = window_job(text);
    w.job_error = text;
    w.job_done.store(true, std::memory_order_release);
  }
}

bool Session::join_handed_job(std::string& err) {
  WindowWorker& w = window_worker;
  // A short spin, then the CPU is offered to others (the worker and the pool's threads may
  // share it).
  platform::spin_until([&] { return w.job_done.load(std::memory_order_acquire); });
  job.handed = false;
  if (!w.job_ok && err.empty()) err = w.job_error;
  return w.job_ok;
}

void Session::stop_window_worker() {
  WindowWorker& w = window_worker;
  if (!w.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stop = true;
  }
  w.wake.notify_one();
  w.thread.join();
}

bool Session::window_job(std::string& err) {
  core::ExpertTier* t = job.tier != nullptr ? job.tier : live.tier.get();
  cudaStream_t s = job.stream != nullptr ? job.stream : live.stream;
  if (t == nullptr) return true;
  if (job.has_cpu) t->adapt_bus_share();
  bool ok = true;
  if (job.has_reads) {
    std::string text;
    ok = t->finish_reads(text);
    if (ok) {
      ok = t->cpu_experts_rows(job.moe_index, static_cast<const float*>(live.tier_in_rows), job.plan,
                               job.offsets.data(), job.rows.data(), job.picks.data(),
                               static_cast<float*>(live.tier_out_rows), 1, &text);
      t->adapt_bus_share();
    }
    if (!ok && err.empty()) err = text;
    t->promote_misses(job.moe_index, job.plan);
  }
  // The second card's rows land in the host rows at their picks' places; a share staged but
  // never armed is released empty so that its card does not wait on.
  if (job.peer != nullptr) {
    std::string text;
    const bool peer_ok = job.peer_armed ? job.peer->collect(nullptr, text) : job.peer->flush_share(0, nullptr, nullptr, text);
    if (job.peer_armed) ok = peer_ok && ok;
    if (!peer_ok && err.empty()) err = text;
    job.peer = nullptr;
  }
  // The card waits for the mark whatever happened here.
  if (job.mark > 0 && job.words != nullptr) {
    platform::mapped_fence();
    platform::mapped_store(job.words + 1, static_cast<uint32_t>(job.mark));
  }
  if (job.has_reads) t->record_pending(s);
  return ok;
}

bool Session::finish_window_job(std::string& err) {
  if (!job_failure.empty()) {
    // A job finished early (before a stream wait) failed: the next join reports it.
    if (err.empty()) err = job_failure;
    job_failure.clear();
    if (job.open) {
      std::string more;
      if (job.handed)
        join_handed_job(more);
      else
        window_job(more);
      job.open = false;
    }
    return false;
  }
  if (!job.open) return true;
  const bool ok = job.handed ? join_handed_job(err) : window_job(err);
  job.open = false;
  return ok;
}

bool Session::moe_rows(int layer, int n, std::string& err, bool fused_post) {
  const Hy4ExpertLayer& e = hp.expert_layout[static_cast<size_t>(layer)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, e.gate_type, e.down_type, hp.expert_latent, hp.expert_ffn_length,
                                hp.swiglu_clamp[static_cast<size_t>(layer)]);
  if (static_cast<uint64_t>(layout.blob_bytes) != e.blob_bytes) {
    err = "layer " + std::to_string(layer) + "'s expert blob size does not match the layout";
    return false;
  }
  const int m = layer - live.moe_first;
  if (n > 8 && !in_batch()) {
    router_block(layer, n, true);
    if (!prompt_moe(layer, m, n, layout, err)) return false;
  } else {
    router_block(layer, n, false);
    if (in_batch()) {
      if (!expert_window(layer, m, layout, 0, n, err)) return false;
    } else {
      for (int off = 0; off < n; off += 8)
        if (!expert_window(layer, m, layout, off, std::min(8, n - off), err)) return false;
    }
  }
  if (dumping() && layer < 3) {
    diag_dump_device("moe_lat-" + std::to_string(layer), F("moe_latent_out"), static_cast<uint64_t>(n) * hp.expert_latent);
    diag_dump_device("xlat-" + std::to_string(layer), F("moe_in"), static_cast<uint64_t>(n) * hp.expert_latent);
  }
  const int W = hp.n_embd;
  float* moe_out = layer_in;  // the routed output shares the layer input rows
  product(weight(layer, "ffn_routed_up.weight"), F("moe_latent_out"), moe_out, hp.expert_latent, W, n);
  if (!fused_post) add(moe_out, F("embed_rows"), ffn_out, n * W, live.stream);
  return true;
}

bool sort_expert_pairs(const int32_t* picks, int32_t V, int32_t E, std::vector<int32_t>& offsets,
                       std::vector<int32_t>& sorted, int32_t& bad) {
  offsets.assign(static_cast<size_t>(E) + 1, 0);
  for (int32_t i = 0; i < V; ++i) {
    const int32_t g = picks[i];
    if (g < 0 || g >= E) {
      bad = g;
      return false;
    }
    ++offsets[static_cast<size_t>(g) + 1];
  }
  for (int32_t x = 0; x < E; ++x) offsets[static_cast<size_t>(x) + 1] += offsets[static_cast<size_t>(x)];
  std::vector<int32_t> cursor(offsets.begin(), offsets.end() - 1);
  sorted.resize(static_cast<size_t>(V));
  for (int32_t i = 0; i < V; ++i) sorted[static_cast<size_t>(cursor[static_cast<size_t>(picks[i])]++)] = i;
  return true;
}

bool Session::prompt_moe(int layer, int m, int n, const kernels::NativeExpertLayout& layout, std::string& err) {
  const int k = hp.expert_used, E = hp.expert_count, L = hp.expert_latent, Fe = hp.expert_ffn_length;
  const Hy4ExpertLayer& el = hp.expert_layout[static_cast<size_t>(layer)];
  const int32_t gu_type = el.gate_type, down_type = el.down_type;
  if (!mmq::has_tile(gu_type, 2 * static_cast<int64_t>(Fe)) || !mmq::has_tile(down_type, L)) {
    err = "the prompt MMQ path does not cover this layer's expert formats";
    return false;
  }
  prepare_once_key(gu_type, 2 * static_cast<int64_t>(Fe));
  prepare_once_key(down_type, L);
  cudaStream_t st = live.stream;
  core::ExpertTier* tier = live.tier.get();
  if (tier == nullptr) {
    err = "the layer has no expert tier";
    return false;
  }
  // The picks on the host, counted per expert and sorted by one counting pass.
  const int V = n * k;
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = clock::now();
  std::vector<int32_t> picks(static_cast<size_t>(V));
  cudaMemcpyAsync(picks.data(), I("route_ids"), static_cast<size_t>(V) * 4, cudaMemcpyDeviceToHost, st);
  cudaStreamSynchronize(st);
  const auto t1 = clock::now();
  prompt_stats.queued_ms += ms(t0, t1);
  std::vector<int32_t> offsets, sorted;
  int32_t bad = 0;
  if (!sort_expert_pairs(picks.data(), V, E, offsets, sorted, bad)) {
    err = "the router returned expert " + std::to_string(bad);
    return false;
  }
  const auto t2 = clock::now();
  prompt_stats.sort_ms += ms(t1, t2);

  // Staged groups of up to 16 experts and 32768 pairs, launched in expert order; each pair's
  // output row is its place in launch order.
  uint8_t* staging = static_cast<uint8_t*>(scratch_buffer("plan0_staging"));
  int32_t* rows_dev = static_cast<int32_t*>(scratch_buffer("plan0_b"));
  int32_t* bounds_dev = static_cast<int32_t*>(scratch_buffer("plan0_c"));
  void* q8_in = scratch_buffer("moe_q8_in");
  void* q8_hidden = scratch_buffer("moe_q8_hidden");
  float* gu_out = F("gate_rows");
  float* hidden = F("swiglu_rows");
  float* expert_rows = F("expert_rows");
  const int32_t* pair_iota = I("pair_iota");
  const float* moe_in = F("moe_in");
  const uint64_t stride = blob_stride;
  std::vector<int32_t> slots(static_cast<size_t>(V));
  // The experts with pairs; the CPU share takes some of those that live in RAM only.
  std::vector<int32_t> local;
  for (int e = 0; e < E; ++e)
    if (offsets[static_cast<size_t>(e) + 1] > offsets[static_cast<size_t>(e)]) local.push_back(e);
  // With the expert ring, the layer's experts that have a slot in its half are read from there.
  ExpertRing* ring = live.ring && n >= 1024 && wait_ring_layer(m, n) ? live.ring.get() : nullptr;
  const auto pairs_of = [&](int32_t x) { return offsets[static_cast<size_t>(x) + 1] - offsets[static_cast<size_t>(x)]; };
  // The second card's share: the experts it computes leave the local list (with the ring, those
  // its fill left out).
  prefill::PeerShare* share = shareable(layer) ? const_cast<prefill::PeerShare*>(tier->layer_peer_share(m)) : nullptr;
  std::vector<uint8_t> flags;
  if (share != nullptr) {
    if (ring != nullptr) {
      if (static_cast<size_t>(m) < ring->peer_flags.size()) flags = ring->peer_flags[static_cast<size_t>(m)];
    } else {
      std::vector<int32_t> counts(static_cast<size_t>(E));
      for (int x = 0; x < E; ++x) counts[static_cast<size_t>(x)] = pairs_of(x);
      flags = peer_split_flags(m, counts, n);
    }
  }
  std::vector<int32_t> peer_list;
  for (int x = 0; x < E && !flags.empty(); ++x)
    if (flags[static_cast<size_t>(x)] != 0 && (ring != nullptr || pairs_of(x) > 0)) peer_list.push_back(x);
  if (!peer_list.empty())
    local.erase(std::remove_if(local.begin(), local.end(),
                               [&](int32_t e) { return flags[static_cast<size_t>(e)] != 0; }),
                local.end());
  CpuShareRecord cpu;
  if (ring == nullptr && !cpu_share(layer, m, n, offsets, sorted, local, cpu, err)) return false;
  std::vector<char> on_card(static_cast<size_t>(E), 0);
  int32_t local_pairs = 0;
  for (const int32_t e : local) {
    on_card[static_cast<size_t>(e)] = 1;
    local_pairs += pairs_of(e);
  }
  // The peer pairs' rows follow the local ones, in peer-list order.
  struct ShareGuard {
    prefill::PeerShare* share = nullptr;
    cudaStream_t stream = nullptr;
    ~ShareGuard() {
      std::string ignored;
      if (share != nullptr) share->finish(stream, ignored);
    }
  } guard;
  int32_t peer_pairs = 0;
  if (!peer_list.empty()) {
    std::vector<std::vector<int32_t>> token_rows(peer_list.size());
    std::vector<prefill::PeerShare::Expert> entries(peer_list.size());
    for (size_t i = 0; i < peer_list.size(); ++i) {
      const int32_t x = peer_list[i];
      for (int32_t at = offsets[static_cast<size_t>(x)]; at < offsets[static_cast<size_t>(x) + 1]; ++at) {
        const int32_t pair = sorted[static_cast<size_t>(at)];
        slots[static_cast<size_t>(pair)] = local_pairs + peer_pairs++;
        token_rows[i].push_back(pair / k);
      }
      const core::ExpertPlaces home = tier->locate(m, x);
      entries[i].blob = static_cast<const uint8_t*>(home.peer != nullptr ? home.peer : home.host);
      entries[i].on_device = home.peer != nullptr;
      entries[i].rows = token_rows[i].data();
      entries[i].count = static_cast<int32_t>(token_rows[i].size());
    }
    if (!share->run(share_layer(m, layout), moe_in, n, entries, expert_rows + static_cast<int64_t>(local_pairs) * L,
                    st, err))
      return false;
    guard.share = share;
    guard.stream = st;
    prompt_stats.peer_rows += peer_pairs;
  }
  int32_t out_row = 0;
  // One group: `experts` weights from `weights` on (a blob stride apart), their pairs' token rows
  // expert by expert and the row offsets; each pair's output row is its place in launch order.
  const auto launch = [&](const uint8_t* weights, int experts, const std::vector<int32_t>& row_list,
                          const std::vector<int32_t>& bounds, int32_t largest) {
    const int64_t c = static_cast<int64_t>(row_list.size());
    upload_ints(rows_dev, row_list.data(), c);
    upload_ints(bounds_dev, bounds.data(), static_cast<int64_t>(bounds.size()));
    mmq::quantize(moe_in, rows_dev, q8_in, gu_type, L, L, c, st);
    mmq::MmqProduct gu;
    gu.x = weights;
    gu.type = gu_type;
    gu.rows = 2 * static_cast<int64_t>(Fe);
    gu.k = L;
    gu.expert_stride = static_cast<int64_t>(stride);
    gu.experts = experts;
    gu.y = q8_in;
    gu.bounds = bounds_dev;
    gu.ids_dst = pair_iota;
    gu.columns = c;
    gu.max_columns = largest;
    gu.dst = gu_out;
    gu.dst_stride = 2 * static_cast<int64_t>(Fe);
    mmq::mul_mat_q(live.mmq, gu, st);
    swiglu_split(gu_out, hidden, c, Fe, hp.swiglu_clamp[static_cast<size_t>(layer)], st, nullptr);
    mmq::quantize(hidden, nullptr, q8_hidden, down_type, Fe, Fe, c, st);
    mmq::MmqProduct dn = gu;
    dn.x = weights + layout.down_offset;
    dn.type = down_type;
    dn.rows = L;
    dn.k = Fe;
    dn.y = q8_hidden;
    dn.ids_dst = pair_iota + out_row;
    dn.dst = expert_rows;
    dn.dst_stride = L;
    mmq::mul_mat_q(live.mmq, dn, st);
    out_row += static_cast<int32_t>(c);
  };
  const auto add_pairs = [&](int32_t x, std::vector<int32_t>& row_list) {
    for (int32_t at = offsets[static_cast<size_t>(x)]; at < offsets[static_cast<size_t>(x) + 1]; ++at) {
      const int32_t pair = sorted[static_cast<size_t>(at)];
      slots[static_cast<size_t>(pair)] = out_row + static_cast<int32_t>(row_list.size());
      row_list.push_back(pair / k);
    }
  };
  if (ring != nullptr) {
    // Ring groups: from the slot s0 of the next expert, the following experts with slots below
    // s0 + 16 while the pairs stay at most 32768; slots between without pairs get empty ranges.
    const int h = m & 1;
    cudaStreamWaitEvent(st, ring->ready[h], 0);
    const uint8_t* base = static_cast<const uint8_t*>(ring->mem) + static_cast<uint64_t>(ring->slots) * stride * h;
    std::vector<int32_t> in_ring;
    for (int32_t e : local)
      if (ring->map[h][static_cast<size_t>(e)] >= 0) in_ring.push_back(e);
    for (size_t i = 0; i < in_ring.size();) {
      const int32_t s0 = ring->map[h][static_cast<size_t>(in_ring[i])];
      std::vector<int32_t> row_list, bounds = {0};
      int32_t largest = 0, last = s0;
      while (i < in_ring.size()) {
        const int32_t x = in_ring[i], sx = ring->map[h][static_cast<size_t>(x)], p = pairs_of(x);
        if (sx >= s0 + 16 || (!row_list.empty() && static_cast<int64_t>(row_list.size()) + p > 32768)) break;
        for (; last < sx; ++last) bounds.push_back(static_cast<int32_t>(row_list.size()));
        add_pairs(x, row_list);
        bounds.push_back(static_cast<int32_t>(row_list.size()));
        last = sx + 1;
        largest = std::max(largest, p);
        on_card[static_cast<size_t>(x)] = 0;
        ++i;
      }
      launch(base + static_cast<uint64_t>(s0) * stride, last - s0, row_list, bounds, largest);
    }
    cudaEventRecord(ring->free[h], st);
    if (std::find(on_card.begin(), on_card.end(), 1) != on_card.end()) drain_ring();
  }
  int x = 0;
  while (x < E) {
    if (!on_card[static_cast<size_t>(x)]) {
      ++x;
      continue;
    }
    std::vector<int32_t> group, row_list, bounds = {0};
    int32_t largest = 0;
    while (x < E && group.size() < 16) {
      const int32_t p = pairs_of(x);
      if (!on_card[static_cast<size_t>(x)]) {
        ++x;
        continue;
      }
      if (!group.empty() && bounds.back() + p > 32768) break;
      group.push_back(x);
      add_pairs(x, row_list);
      bounds.push_back(static_cast<int32_t>(row_list.size()));
      largest = std::max(largest, p);
      ++x;
    }
    // Each expert of the group into its staging slot from its home; the experts that live in the
    // pack file only are read from it.
    std::vector<std::pair<int32_t, void*>> pack_jobs;
    for (size_t i = 0; i < group.size(); ++i) {
      const core::ExpertPlaces at = tier->locate(m, group[i]);
      uint8_t* dst = staging + i * stride;
      if (at.vram != nullptr) {
        cudaMemcpyAsync(dst, at.vram, el.blob_bytes, cudaMemcpyDeviceToDevice, st);
        ++prompt_stats.staged_card;
      } else if (at.peer != nullptr) {
        cudaMemcpyAsync(dst, at.peer, el.blob_bytes, cudaMemcpyDefault, st);
        ++prompt_stats.staged_peer;
      } else if (at.host != nullptr) {
        cudaMemcpyAsync(dst, at.host, el.blob_bytes, cudaMemcpyHostToDevice, st);
        ++prompt_stats.staged_ram;
      } else {
        pack_jobs.emplace_back(group[i], dst);
      }
    }
    if (!read_pack_experts(m, pack_jobs, st, err)) return false;
    launch(staging, static_cast<int>(group.size()), row_list, bounds, largest);
  }
  if (guard.share != nullptr) {
    const auto w0 = clock::now();
    guard.share = nullptr;
    const bool shared = share->finish(st, err);
    prompt_stats.peer_wait_ms += ms(w0, clock::now());
    if (!shared) return false;
  }
  out_row += peer_pairs;
  // The CPU's rows after the cards', in the order of its pairs.
  if (cpu.thread.joinable()) {
    const auto w0 = clock::now();
    cpu.thread.join();
    prompt_stats.cpu_wait_ms += ms(w0, clock::now());
    const size_t c = cpu.pairs.size();
    prompt_stats.cpu_rows += static_cast<int64_t>(c);
    for (size_t j = 0; j < c; ++j) slots[static_cast<size_t>(cpu.pairs[j])] = out_row + static_cast<int32_t>(j);
    cudaMemcpyAsync(expert_rows + static_cast<int64_t>(out_row) * L, cpu_out_rows, c * static_cast<size_t>(L) * 4,
                    cudaMemcpyHostToDevice, st);
    out_row += static_cast<int32_t>(c);
  }
  upload_ints(I("pair_slots"), slots.data(), V);
  wsum_tokens(expert_rows, I("pair_slots"), F("route_weights"), n, k, L, F("moe_latent_out"), st);
  const auto t3 = clock::now();
  prompt_stats.issue_ms += ms(t2, t3);
  prompt_stats.moe_ms += ms(t1, t3);
  return true;
}

bool Session::shareable(int layer) const {
  // The share's SwiGLU takes no NVFP4 tails: such layers stay on the main card.
  const Hy4ExpertLayer& el = hp.expert_layout[static_cast<size_t>(layer)];
  return el.gate_type != 40 && el.down_type != 40;
}

std::vector<uint8_t> Session::peer_split_flags(int m, const std::vector<int32_t>& expert_rows, int rows) {
  const int E = hp.expert_count;
  std::vector<uint8_t> flags(static_cast<size_t>(E), 0);
  core::ExpertTier* tier = live.tier.get();
  if (tier == nullptr) return flags;
  const int layer = m + live.moe_first;
  const uint64_t blob = hp.expert_layout[static_cast<size_t>(layer)].blob_bytes;
  std::vector<int32_t> candidates;
  std::vector<int64_t> candidate_rows;
  int64_t main_rows = 0, peer_rows = 0;
  double read_bytes = 0;
  for (int i = E - 1; i >= 0; --i) {
    const int32_t r = expert_rows[static_cast<size_t>(i)];
    if (r == 0) continue;
    const core::ExpertPlaces at = tier->locate(m, i);
    if (at.peer != nullptr) {
      flags[static_cast<size_t>(i)] = 1;
      peer_rows += r;
    } else if (at.vram == nullptr && at.host != nullptr) {
      candidates.push_back(i);
      candidate_rows.push_back(r);
    } else {
      main_rows += r;
      if (at.vram == nullptr) read_bytes += static_cast<double>(blob);
    }
  }
  const int taken = tier->split_layer(m, candidate_rows, main_rows, read_bytes, peer_rows, rows, 1700000);
  for (int c = 0; c < taken && c < static_cast<int>(candidates.size()); ++c)
    flags[static_cast<size_t>(candidates[static_cast<size_t>(c)])] = 1;
  return flags;
}

prefill::PeerShare::Layer Session::share_layer(int m, const kernels::NativeExpertLayout& layout) {
  const int layer = m + live.moe_first;
  const Hy4ExpertLayer& el = hp.expert_layout[static_cast<size_t>(layer)];
  prefill::PeerShare::Layer l;
  l.gate_type = el.gate_type;
  l.down_type = el.down_type;
  l.copy_bytes = el.blob_bytes;
  l.blob_stride = l.pair_bytes = l.down_bytes = blob_stride;
  l.down_offset = static_cast<uint64_t>(layout.down_offset);
  const int Fe = hp.expert_ffn_length;
  const float clamp = hp.swiglu_clamp[static_cast<size_t>(layer)];
  l.swiglu = [Fe, clamp](const float* gu, float* out, const prefill::PeerShare::Launch& launch, void* stream) {
    swiglu_split(gu, out, launch.row_count, Fe, clamp, static_cast<cudaStream_t>(stream), nullptr);
  };
  return l;
}

void Session::prepare_once_key(int32_t type, int64_t rows) {
  const int64_t key = (static_cast<int64_t>(cur_part) * 100 + type) * 65536 + rows;
  if (mmq_prepared.insert(key).second) mmq::prepare_type(type, rows);
}

}  // namespace trevik::models::hy4flash
