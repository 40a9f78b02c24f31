// The ernie55 prompt path's MMQ side: the chunk rows and the workspace a card builds beside VRAM
// its expert tier lends, the prompt MoE of one layer (which experts the card, the CPU pool or
// nobody computes, the output position of every routed pair) and its grouped expert launches,
// and the prompt's finish step with its statistics line.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/expert_tier.h"
#include "core/peer_experts.h"
#include "kernels/cpu/expert_pool.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/session_impl.h"
#include "platform/file.h"
#include "platform/host_memory.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

namespace mmq = prefill::mmq;

namespace {

constexpr const char* kPromptTag = "trevik ernie55";
constexpr uint64_t kPromptMiB = 1048576;
constexpr uint64_t kPromptBeside = 160 * kPromptMiB;        // free VRAM a prompt chunk leaves beside its workspace
constexpr uint64_t kPromptShareRoom = 280 * kPromptMiB;     // the split-prompt share's buffers
constexpr int32_t kPromptMxfp4 = 39;

double prompt_now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int32_t prompt_chunk_rows(int32_t configured, int64_t hint) {
  if (configured > 0) return std::clamp(configured, 16, 32768);
  int32_t r = 16;
  while (r < hint && r < 32768) r *= 2;
  return r;
}

std::vector<LaunchRecord> launch_records(const std::vector<int32_t>& experts, const std::vector<int32_t>& counts) {
  std::vector<LaunchRecord> out;
  for (int32_t e : experts) {
    const int32_t c = counts[static_cast<size_t>(e)];
    for (int32_t first = 0; first < c; first += kLaunchRows)
      out.push_back({e, first, std::min(kLaunchRows, c - first)});
  }
  return out;
}

std::vector<StagedLaunch> group_staged(const std::vector<LaunchRecord>& records) {
  std::vector<StagedLaunch> out;
  int32_t position = 0;
  for (size_t i = 0; i < records.size();) {
    StagedLaunch l;
    l.first_record = static_cast<int32_t>(i);
    l.out_pos = position;
    while (i < records.size() && l.records < kLaunchExperts &&
           (l.records == 0 || l.rows + records[i].rows <= kLaunchRows)) {
      l.rows += records[i].rows;
      l.max_rows = std::max(l.max_rows, records[i].rows);
      ++l.records;
      ++i;
    }
    position += l.rows;
    out.push_back(l);
  }
  return out;
}

std::vector<RingLaunch> group_ring(const std::vector<LaunchRecord>& records, const std::vector<int32_t>& place) {
  std::vector<RingLaunch> out;
  for (size_t i = 0; i < records.size();) {
    RingLaunch l;
    l.first_record = static_cast<int32_t>(i);
    l.first_place = place[static_cast<size_t>(records[i].expert)];
    l.records = 1;
    l.rows = l.max_rows = records[i].rows;
    int32_t last = l.first_place;
    for (++i; i < records.size(); ++i) {
      const int32_t p = place[static_cast<size_t>(records[i].expert)];
      if (p >= l.first_place + kLaunchExperts || records[i].expert == records[i - 1].expert ||
          l.rows + records[i].rows > kLaunchRows)
        break;
      l.rows += records[i].rows;
      l.max_rows = std::max(l.max_rows, records[i].rows);
      ++l.records;
      last = p;
    }
    l.places = last - l.first_place + 1;
    out.push_back(l);
  }
  return out;
}

std::vector<int32_t> cpu_share_picks(const std::vector<int32_t>& local, const std::vector<int32_t>& counts,
                                     const std::vector<uint8_t>& ram_only) {
  int32_t h = 0;
  for (int32_t e : local) h += ram_only[static_cast<size_t>(e)] ? 1 : 0;
  std::vector<int32_t> picks;
  if (h < 3) return picks;
  int32_t picked_rows = 0;
  for (int32_t j = 1; j <= 4; ++j)
    for (int32_t e : local)
      if (ram_only[static_cast<size_t>(e)] && counts[static_cast<size_t>(e)] == j && picked_rows + j <= 1024) {
        picks.push_back(e);
        picked_rows += j;
      }
  // The CPU never takes more rows than the RAM-only experts it leaves to the card.
  std::vector<int32_t> taken;
  int32_t rows = 0;
  for (size_t q = 0; q < picks.size(); ++q) {
    const int32_t r = counts[static_cast<size_t>(picks[q])];
    if (rows + r > h - 1 - static_cast<int32_t>(q)) break;
    rows += r;
    taken.push_back(picks[q]);
  }
  return taken;
}

int ErnieSession::card_moe_layers() const {
  if (!two_cards_) return cfg_.block_count - cfg_.first_k_dense_replace;
  if (live_card_ == 0) return std::max(cut_layer_ - cfg_.first_k_dense_replace, 0);
  return cfg_.block_count - std::max(cut_layer_, cfg_.first_k_dense_replace);
}

uint64_t ErnieSession::mmq_pad_bytes() const {
  return prompt_pad_bytes(cfg_);
}

bool ErnieSession::build_prompt_workspace(PromptWorkspace& w, int32_t R, std::string& error, uint64_t* counter) {
  w.release();
  if (counter != nullptr) {
    *counter += prompt_workspace_bytes(cfg_, R, static_cast<uint64_t>(slot_bytes_));
    return true;
  }
  const uint64_t U = static_cast<uint64_t>(cfg_.n_expert_used), X = static_cast<uint64_t>(cfg_.n_expert);
  const uint64_t Rr = static_cast<uint64_t>(std::max(R, 1));
  const std::vector<uint64_t> sizes = prompt_workspace_sizes(cfg_, R, static_cast<uint64_t>(slot_bytes_));
  bool failed = false;
  for (uint64_t bytes : sizes) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess) {
      failed = true;
      break;
    }
    w.device_allocations.push_back(p);
  }
  const auto host = [&](uint64_t bytes) -> int32_t* {
    if (failed) return nullptr;
    void* p = nullptr;
    if (cudaMallocHost(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
      failed = true;
      return nullptr;
    }
    w.host_allocations.push_back(p);
    return static_cast<int32_t*>(p);
  };
  w.bounds_capacity = static_cast<int64_t>((Rr * U / 2048 + X) * 4 + 20);
  w.host_pair_pos = host(Rr * U * 4);
  w.host_ids = host(Rr * U * 4);
  w.host_tokens = host(Rr * U * 4);
  w.host_bounds = host(4 * static_cast<uint64_t>(w.bounds_capacity));
  bool ok = !failed;
  if (ok) {
    size_t at = 0;
    const auto next = [&] { return w.device_allocations[at++]; };
    w.rows = R;
    w.wide = R > 128;
    if (w.wide) {
      void* pos = next();
      void* res = next();
      void* x_in = next();
      void* x_norm = next();
      void* sub = next();
      void* ws = next();
      void* coef = next();
      void* ff_g = next();
      void* ff_u = next();
      void* ids = next();
      void* wts = next();
      w.row_buffers = {{"d_pos", pos},       {"d_res_a", res},   {"d_res_b", res},    {"d_x_in", x_in},
                       {"d_x_norm", x_norm}, {"d_sub_out", sub}, {"d_mhc_ws", ws},    {"d_mhc_coef", coef},
                       {"d_ff_g", ff_g},     {"d_ff_u", ff_u},   {"d_ff_h", ff_g},    {"d_rlogits", ff_g},
                       {"d_exp_ids", ids},   {"d_exp_w", wts},   {"d_x_lat", x_in},   {"d_lat_sum", ff_g},
                       {"d_lat_norm", ff_u}, {"d_routed_out", x_in}};
    }
    if (R > 8) w.router_f32 = static_cast<float*>(next());
    w.expert_out = static_cast<float*>(next());
    w.pair_pos = static_cast<int32_t*>(next());
    w.row_ids = static_cast<int32_t*>(next());
    w.gate_up_out = static_cast<float*>(next());
    w.act_out = static_cast<float*>(next());
    w.q8_gathered = next();
    w.q8_act = next();
    w.q8_x = next();
    for (void*& a : w.attention) a = next();
    for (StagingSet& s : w.sets) {
      s.blob_staging = next();
      s.launch_tokens = static_cast<int32_t*>(next());
      s.launch_bounds = static_cast<int32_t*>(next());
    }
    for (StagingSet& s : w.sets)
      ok = ok && cudaEventCreateWithFlags(&s.uploaded, cudaEventDisableTiming) == cudaSuccess &&
           cudaEventCreateWithFlags(&s.done, cudaEventDisableTiming) == cudaSuccess &&
           cudaEventRecord(s.done, live_.stream) == cudaSuccess;
    for (cudaEvent_t* e : {&w.ids_start, &w.ids_done, &w.x_ready, &w.map_done})
      ok = ok && cudaEventCreateWithFlags(e, cudaEventDisableTiming) == cudaSuccess;
    ok = ok && cudaEventRecord(w.map_done, live_.stream) == cudaSuccess;
    if (ok) {
      mmq::iota(w.row_ids, static_cast<int64_t>(Rr * U + 128), live_.stream);
      ok = cudaGetLastError() == cudaSuccess;
    }
  }
  if (!ok) {
    w.release();
    cudaGetLastError();
    error = "out of device memory for prompt chunk R=" + std::to_string(R);
    return false;
  }
  w.active = true;
  return true;
}

bool ErnieSession::workspace_fits(int32_t R, int64_t hint, std::string& error) {
  PromptWorkspace& w = live_.prompt;
  if (!build_prompt_workspace(w, R, error, nullptr)) return false;
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess || free < kPromptBeside) {
    cudaGetLastError();
    w.release();
    error = "no room for MMQ beside the prompt chunk R=" + std::to_string(R);
    return false;
  }
  ring_for_chunk(hint, R);
  return true;
}

bool ErnieSession::prepare_prompt_mmq(int64_t hint, std::string& error) {
  PromptWorkspace& w = live_.prompt;
  if (w.active) return true;
  if (!cuda_ok(cudaStreamSynchronize(live_.stream), "prompt MMQ set-up", error)) return false;
  core::ExpertTier* t = tier(live_card_);
  const int64_t F = cfg_.expert_ff_length, L = cfg_.expert_latent_length, E = cfg_.n_embd;
  const std::pair<int32_t, int64_t> pairs[] = {
      {kPromptMxfp4, 2 * F}, {kPromptMxfp4, L}, {kTypeQ8_0, F}, {kTypeQ8_0, L}, {kTypeQ8_0, E},
      {kTypeQ8_0, cfg_.output_lora_rank}, {kTypeQ8_0, cfg_.key_length},
      {kTypeQ8_0, static_cast<int64_t>(cfg_.output_lora_rank) * cfg_.output_group_count}};
  for (const auto& pr : pairs) live_.prod.prepare(pr.first, pr.second);
  if (t != nullptr) t->settle();
  int32_t R = prompt_chunk_rows(configured_chunk_, hint);
  const auto measure = [&](int32_t rows) {
    uint64_t bytes = 0;
    PromptWorkspace probe;
    std::string unused;
    build_prompt_workspace(probe, rows, unused, &bytes);
    return bytes;
  };
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) == cudaSuccess) {
    const uint64_t reserve = t != nullptr ? t->reserve_bytes : 0;
    uint64_t avail = free > reserve ? free - reserve : 0;
    if (t != nullptr)
      for (const core::CardUsage& u : t->card_usage())
        if (u.device == live_.device) avail += u.expert_bytes;
    while (R > 16 && measure(R) + kPromptBeside > avail) R /= 2;
  } else {
    cudaGetLastError();
  }
  prompt_stats_ = PromptStats{};
  live_.vram_lent = false;
  const bool configured = configured_chunk_ > 0;
  if (t != nullptr && t->vram_slots > 0) {
    struct Candidate {
      int32_t rows;
      uint64_t ring;
      uint64_t share;
    };
    std::vector<Candidate> candidates;
    const bool two_devices = two_cards_ && !same_device_;
    uint64_t ring_bytes = 0;
    if (!two_cards_ && hint >= ring_rows_ && R >= ring_rows_) {
      const int32_t P = ring_places_wanted(measure(R) + kPromptBeside);
      if (P > 0) ring_bytes = mmq_pad_bytes() + static_cast<uint64_t>(P) * static_cast<uint64_t>(slot_bytes_) * 2;
    }
    if (ring_bytes > 0) {
      candidates = {{R, ring_bytes, 0}, {R, 0, 0}};
    } else {
      for (int32_t r = R; r >= 16; r /= 2) {
        if (two_devices && hint >= 128) candidates.push_back({r, 0, kPromptShareRoom});
        candidates.push_back({r, 0, 0});
      }
    }
    for (const Candidate& c : candidates) {
      const uint64_t b = measure(c.rows);
      if (t->lend_vram(b + c.ring + c.share + kPromptBeside)) {
        live_.vram_lent = true;
        if (workspace_fits(c.rows, hint, error)) return true;
        break;
      }
      if (configured && c.ring == 0 && c.share == 0) break;
    }
    // No candidate gave a workspace: the tier lends every slot for the last tries.
    t->lend_all_slots();
    live_.vram_lent = true;
  }
  // Last tries: the workspace beside whatever the tier gave.
  while (R >= 16) {
    if (workspace_fits(R, hint, error)) return true;
    if (configured || R < 32) break;
    R /= 2;
  }
  if (t != nullptr && live_.vram_lent) {
    std::string dropped;
    t->take_back(dropped, true);
    t->add_side_slots();
    live_.vram_lent = false;
  }
  return false;
}

void ErnieSession::attach_workspace() {
  const PromptWorkspace& w = live_.prompt;
  live_.prod.workspace = w.active ? ProductWorkspace{w.q8_gathered, w.row_ids, w.rows} : ProductWorkspace{};
  const size_t rows = static_cast<size_t>(std::max(w.active ? w.rows : 0, 128));
  if (host_pos_.size() < rows) host_pos_.resize(rows, 0);
  if (host_embd_.size() < rows * static_cast<size_t>(cfg_.n_embd)) host_embd_.resize(rows * cfg_.n_embd, 0.0f);
}

void ErnieSession::end_prompt() {
  const int32_t r = prompt_rows_;
  prompt_rows_ = 0;
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    if (live_.stream != nullptr) cudaStreamSynchronize(live_.stream);
  }
  free_split_shares();
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    if (live_.prompt.active) {
      cudaStreamSynchronize(live_.stream);
      cudaStreamSynchronize(live_.copy_stream);
      release_prompt_ring();
      live_.prompt.release();
      attach_workspace();
      core::ExpertTier* t = tier(c);
      if (t != nullptr && live_.vram_lent) {
        std::string why;
        if (!t->take_back(why, true)) platform::log_warning(kPromptTag, "expert tier reclaim: %s", why.c_str());
        t->add_side_slots();
      }
      live_.vram_lent = false;
    } else {
      release_prompt_ring();
    }
  }
  const PromptStats& s = prompt_stats_;
  if (r > 0 && s.moe_ms > 0) {
    std::string ring;
    if (s.ring > 0 || s.ring_ms > 0)
      ring = " ring=" + std::to_string(s.ring) + "(" + std::to_string(static_cast<long long>(s.ring_ms)) + "ms)";
    platform::log_info(kPromptTag,
                       "prompt MMQ (R=%d): moe=%.0fms (peer_wait=%.0fms), experts dev=%lld bus=%lld file=%lld "
                       "peer=%lld(%lld rows) cpu=%lld(%lld rows)%s",
                       r, s.moe_ms, s.peer_wait_ms, static_cast<long long>(s.dev), static_cast<long long>(s.bus),
                       static_cast<long long>(s.file), static_cast<long long>(s.peer),
                       static_cast<long long>(s.peer_rows), static_cast<long long>(s.cpu),
                       static_cast<long long>(s.cpu_rows), ring.c_str());
  }
}

bool ErnieSession::moe_prompt(int layer, int t, int n, const float* x, const float* weights, float* out,
                              std::string& error) {
  core::ExpertTier* tr = tier(live_card_);
  if (tr == nullptr) {
    error = "ernie55: expert tier not prepared";
    return false;
  }
  const double start = prompt_now_ms();
  PromptWorkspace& w = live_.prompt;
  cudaStream_t st = live_.stream;
  const int L = cfg_.expert_latent_length, F = cfg_.expert_ff_length, U = cfg_.n_expert_used, X = cfg_.n_expert;
  const ErnieExpertLayer& el = cfg_.expert_layout[static_cast<size_t>(layer)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, el.gate_up_type, el.down_type, L, F, 0.0f, -1);
  const int64_t P = static_cast<int64_t>(n) * U;
  if (!cuda_ok(cudaEventSynchronize(w.ids_done), "moe_prompt ids sync", error)) return false;
  counts_.assign(static_cast<size_t>(X), 0);
  for (int64_t p = 0; p < P; ++p) {
    const int32_t e = w.host_ids[p];
    if (e < 0 || e >= X) {
      error = "ernie55: router returned out-of-range expert " + std::to_string(e);
      return false;
    }
    ++counts_[static_cast<size_t>(e)];
  }
  offsets_.assign(static_cast<size_t>(X) + 1, 0);
  for (int e = 0; e < X; ++e) offsets_[static_cast<size_t>(e) + 1] = offsets_[static_cast<size_t>(e)] + counts_[static_cast<size_t>(e)];
  cursor_.assign(offsets_.begin(), offsets_.end() - 1);
  row_map_.resize(static_cast<size_t>(P));
  for (int64_t p = 0; p < P; ++p) row_map_[static_cast<size_t>(cursor_[static_cast<size_t>(w.host_ids[p])]++)] = static_cast<int32_t>(p);
  // The ring holds this layer's experts in the half of its parity once its fill has run.
  ring_in_use_ = live_.ring.ring != nullptr && n >= ring_rows_ && ring_half_ready(t);
  const std::vector<int32_t>* ring_map = ring_in_use_ ? &live_.ring.place_maps[t & 1] : nullptr;
  // The split: experts the second card holds, and RAM-only experts the cost model sends over.
  prefill::PeerShare* share = layer_peer_share(t, tr);
  const bool prepared = share != nullptr && live_.peer_layer == t;
  live_.peer_layer = -1;
  std::vector<core::ExpertPlaces> places(static_cast<size_t>(X));
  std::vector<uint8_t> peer_flag(static_cast<size_t>(X), 0), ram_only(static_cast<size_t>(X), 0);
  for (int e = 0; e < X; ++e) {
    if (counts_[static_cast<size_t>(e)] == 0 && !(prepared)) continue;
    places[static_cast<size_t>(e)] = tr->locate(t, e);
    const core::ExpertPlaces& at = places[static_cast<size_t>(e)];
    ram_only[static_cast<size_t>(e)] = at.vram == nullptr && at.peer == nullptr && at.host != nullptr;
  }
  if (share != nullptr) {
    int64_t local_rows = 0, peer_rows = 0;
    double local_bytes = 0;
    std::vector<int32_t> candidates;
    for (int e = X - 1; e >= 0; --e) {
      const int32_t c = counts_[static_cast<size_t>(e)];
      if (c == 0) continue;
      const core::ExpertPlaces& at = places[static_cast<size_t>(e)];
      if (at.peer != nullptr) {
        peer_flag[static_cast<size_t>(e)] = 1;
        peer_rows += c;
      } else if (at.host == nullptr || at.vram != nullptr || (ring_map && (*ring_map)[static_cast<size_t>(e)] >= 0)) {
        local_rows += c;
        if (at.vram == nullptr && !(ring_map && (*ring_map)[static_cast<size_t>(e)] >= 0))
          local_bytes += static_cast<double>(el.stride);
      } else {
        candidates.push_back(e);
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](int32_t a, int32_t b) {
      return counts_[static_cast<size_t>(a)] > counts_[static_cast<size_t>(b)];
    });
    // Dealt most, fewest, second most, second fewest, ...
    std::vector<int32_t> order;
    for (size_t lo = 0, hi = candidates.size(); lo < hi;) {
      order.push_back(candidates[lo++]);
      if (lo < hi) order.push_back(candidates[--hi]);
    }
    std::vector<int64_t> rows_of;
    for (int32_t e : order) rows_of.push_back(counts_[static_cast<size_t>(e)]);
    const int m = std::clamp(peer_split_count(t, tr, rows_of, local_rows, local_bytes, peer_rows), 0,
                             static_cast<int>(order.size()));
    for (int k = 0; k < m; ++k) peer_flag[static_cast<size_t>(order[static_cast<size_t>(k)])] = 1;
  }
  std::vector<int32_t> local, peer;
  if (share != nullptr)
    for (int e = 0; e < X; ++e)
      if (places[static_cast<size_t>(e)].peer != nullptr && (counts_[static_cast<size_t>(e)] > 0 || prepared))
        peer.push_back(e);
  for (int e = 0; e < X; ++e) {
    if (counts_[static_cast<size_t>(e)] == 0) continue;
    if (!peer_flag[static_cast<size_t>(e)])
      local.push_back(e);
    else if (places[static_cast<size_t>(e)].peer == nullptr)
      peer.push_back(e);
  }

  // The short-prompt CPU share: RAM-only experts of 1 to 4 rows on the CPU pool.
  CpuShare cpu;
  if (n <= 256 && tr->pool && !local.empty() && static_cast<size_t>(t) < tr->cpu_layouts.size()) {
    const std::vector<int32_t> taken = cpu_share_picks(local, counts_, ram_only);
    if (cpu_share_store_ != nullptr && !taken.empty()) {
      if (cpu_share_store_->size() <= static_cast<size_t>(layer)) cpu_share_store_->resize(static_cast<size_t>(layer) + 1);
      std::vector<int32_t>& store = (*cpu_share_store_)[static_cast<size_t>(layer)];
      store.insert(store.end(), taken.begin(), taken.end());
    }
    if (!taken.empty() && !start_cpu_share(t, n, x, taken, cpu, error)) return false;
    if (!taken.empty())
      local.erase(std::remove_if(local.begin(), local.end(),
                                 [&](int32_t e) { return std::find(taken.begin(), taken.end(), e) != taken.end(); }),
                  local.end());
  }
  const auto fail = [&](std::string message) {
    if (cpu.thread.joinable()) cpu.thread.join();
    error = std::move(message);
    return false;
  };
  if (cudaEventSynchronize(w.map_done) != cudaSuccess) {
    std::string why;
    cuda_ok(cudaGetLastError(), "moe_prompt map sync", why);
    return fail(why.empty() ? std::string("ernie55: moe_prompt map sync") : why);
  }
  int64_t H = 0, G = 0;
  for (int32_t e : local) H += counts_[static_cast<size_t>(e)];
  for (int32_t e : peer) G += counts_[static_cast<size_t>(e)];
  for (size_t k = 0; k < cpu.pairs.size(); ++k)
    w.host_pair_pos[cpu.pairs[k]] = static_cast<int32_t>(H + G + static_cast<int64_t>(k));
  if (!peer.empty()) {
    // The peer's pairs take the positions from H on, expert by expert in row map order.
    peer_token_rows_.clear();
    peer_token_rows_.reserve(static_cast<size_t>(G));
    std::vector<prefill::PeerShare::Expert> experts;
    for (int32_t e : peer) {
      const core::ExpertPlaces& at = places[static_cast<size_t>(e)];
      prefill::PeerShare::Expert x_e;
      x_e.on_device = at.peer != nullptr;
      x_e.blob = static_cast<const uint8_t*>(at.peer != nullptr ? at.peer : at.host);
      x_e.count = counts_[static_cast<size_t>(e)];
      x_e.rows = x_e.count > 0 ? peer_token_rows_.data() + peer_token_rows_.size() : nullptr;
      for (int32_t i = 0; i < x_e.count; ++i) {
        const int32_t p = row_map_[static_cast<size_t>(offsets_[static_cast<size_t>(e)] + i)];
        w.host_pair_pos[p] = static_cast<int32_t>(H + static_cast<int64_t>(peer_token_rows_.size()));
        peer_token_rows_.push_back(p / U);
      }
      experts.push_back(x_e);
    }
    std::string why;
    if (!share->run(make_share_layer(t), x, n, experts, w.expert_out + H * L, st, why))
      return fail(why.rfind("ernie55: ", 0) == 0 ? why : "ernie55: " + why);
    prompt_stats_.peer += static_cast<int64_t>(peer.size());
    prompt_stats_.peer_rows += G;
  }
  if (!local.empty()) {
    mmq::quantize(x, nullptr, w.q8_x, el.gate_up_type, L, L, n, st);
    std::string why;
    if (!expert_launches(layer, t, n, local, layout, why)) return fail(why);
  }
  if (!peer.empty()) {
    const double waited = prompt_now_ms();
    std::string why;
    const bool ok = share->finish(st, why);
    prompt_stats_.peer_wait_ms += prompt_now_ms() - waited;
    if (!ok) return fail(why.rfind("ernie55: ", 0) == 0 ? why : "ernie55: " + why);
  }
  if (n >= share_rows_ && layer + 1 < cfg_.block_count) prepare_peer_share(t + 1, tr);
  if (cpu.thread.joinable()) cpu.thread.join();
  if (!cpu.pairs.empty() &&
      !cuda_ok(cudaMemcpyAsync(w.expert_out + (H + G) * L, cpu_out_, cpu.pairs.size() * static_cast<size_t>(L) * 4,
                               cudaMemcpyHostToDevice, st),
               "moe_prompt cpu rows", error))
    return false;
  if (!cpu.ok) {
    error = "ernie55: the CPU share of a prompt layer failed";
    return false;
  }
  if (!cuda_ok(cudaMemcpyAsync(w.pair_pos, w.host_pair_pos, static_cast<size_t>(P) * 4, cudaMemcpyHostToDevice, st),
               "moe_prompt pair positions", error) ||
      !cuda_ok(cudaEventRecord(w.map_done, st), "moe_prompt map mark", error))
    return false;
  weighted_sum_mapped(w.expert_out, w.pair_pos, weights, n, U, L, out, st);
  prompt_stats_.moe_ms += prompt_now_ms() - start;
  return cuda_ok(cudaGetLastError(), "moe_prompt launches", error);
}

bool ErnieSession::start_cpu_share(int t, int n, const float* x, const std::vector<int32_t>& taken, CpuShare& cpu,
                                   std::string& error) {
  core::ExpertTier* tr = tier(live_card_);
  PromptWorkspace& w = live_.prompt;
  const int L = cfg_.expert_latent_length, U = cfg_.n_expert_used;
  const kernels::cpu::ActivationFormat& format = tr->cpu_layouts[static_cast<size_t>(t)];
  // A converted row's slot: the format's row rounded up to 64 bytes.
  const uint64_t row = (std::max<uint64_t>(format.gate_act_bytes, 1) + 63) / 64 * 64;
  if (cpu_out_ == nullptr || conv_row_bytes_ < row) {
    if (cpu_out_ == nullptr &&
        (cudaMallocHost(&cpu_out_, static_cast<size_t>(L) * 4096) != cudaSuccess ||
         cudaMallocHost(&cpu_in_, static_cast<size_t>(L) * 1024) != cudaSuccess)) {
      cudaGetLastError();
      error = "ernie55: out of host memory for short-prompt CPU share";
      return false;
    }
    platform::aligned_free_checked(conv_rows_);
    conv_rows_ = platform::aligned_alloc_checked(256 * row, 64);
    conv_row_bytes_ = row;
    if (conv_rows_ == nullptr) {
      error = "ernie55: out of host memory for short-prompt CPU share";
      return false;
    }
  }
  std::vector<int32_t> slot_of(static_cast<size_t>(n), -1);
  for (int32_t e : taken) {
    kernels::cpu::CpuJob job;
    job.blob = tr->locate(t, e).host;
    job.rows = counts_[static_cast<size_t>(e)];
    for (int32_t i = 0; i < job.rows; ++i) {
      const int32_t p = row_map_[static_cast<size_t>(offsets_[static_cast<size_t>(e)] + i)];
      const int32_t token = p / U;
      if (slot_of[static_cast<size_t>(token)] < 0) {
        slot_of[static_cast<size_t>(token)] = static_cast<int32_t>(cpu.tokens.size());
        cpu.tokens.push_back(token);
      }
      job.in[i] = static_cast<uint8_t*>(conv_rows_) + static_cast<uint64_t>(slot_of[static_cast<size_t>(token)]) * row;
      job.out[i] = static_cast<float*>(cpu_out_) + cpu.pairs.size() * static_cast<size_t>(L);
      cpu.pairs.push_back(p);
    }
    cpu.jobs.push_back(job);
  }
  if (!cuda_ok(cudaStreamWaitEvent(live_.copy_stream, w.x_ready, 0), "moe_prompt cpu_x wait", error) ||
      !cuda_ok(cudaMemcpyAsync(cpu_in_, x, static_cast<size_t>(n) * L * 4, cudaMemcpyDeviceToHost,
                               live_.copy_stream),
               "moe_prompt cpu_x", error) ||
      !cuda_ok(cudaStreamSynchronize(live_.copy_stream), "moe_prompt cpu_x sync", error))
    return false;
  prompt_stats_.cpu += static_cast<int64_t>(cpu.jobs.size());
  prompt_stats_.cpu_rows += static_cast<int64_t>(cpu.pairs.size());
  const float* in = static_cast<const float*>(cpu_in_);
  void* conv = conv_rows_;
  kernels::cpu::ExpertPool* pool = tr->pool.get();
  cpu.thread = std::thread([&cpu, &format, in, conv, row, pool, L] {
    for (size_t k = 0; k < cpu.tokens.size(); ++k)
      format.convert(in + static_cast<size_t>(cpu.tokens[k]) * L, static_cast<uint8_t*>(conv) + k * row);
    pool->run(format, cpu.jobs.data(), static_cast<int>(cpu.jobs.size()));
    cpu.ok = true;
  });
  return true;
}

bool ErnieSession::expert_launches(int layer, int t, int n, const std::vector<int32_t>& list,
                                   const kernels::NativeExpertLayout& layout, std::string& error) {
  core::ExpertTier* tr = tier(live_card_);
  PromptWorkspace& w = live_.prompt;
  PromptRing& ring = live_.ring;
  cudaStream_t st = live_.stream, cp = live_.copy_stream;
  const int L = cfg_.expert_latent_length, F = cfg_.expert_ff_length, U = cfg_.n_expert_used;
  const ErnieExpertLayer& el = cfg_.expert_layout[static_cast<size_t>(layer)];
  const uint64_t B = el.stride, slot = static_cast<uint64_t>(slot_bytes_);
  int launch = 0;  // launches of the layer so far: launch k uses staging set k & 1
  int32_t position = 0;
  int64_t used = 0, tokens = 0;
  // Host tables of one launch: its bounds over `places` places (records at the given places),
  // the positions of its pairs and their token rows.
  const auto tables = [&](const std::vector<LaunchRecord>& records, const std::vector<int32_t>& place_of,
                          int32_t places, int32_t out_pos, int64_t& bound_at, int64_t& token_at) -> bool {
    if (!w.check_bounds(used, places, error)) return false;
    bound_at = used;
    token_at = tokens;
    int32_t rows = 0;
    size_t r = 0;
    w.host_bounds[used] = 0;
    for (int32_t j = 0; j < places; ++j) {
      for (; r < records.size() && place_of[r] == j; ++r) {
        const LaunchRecord& rec = records[r];
        for (int32_t i = 0; i < rec.rows; ++i) {
          const int32_t p = row_map_[static_cast<size_t>(offsets_[static_cast<size_t>(rec.expert)] + rec.first + i)];
          w.host_pair_pos[p] = out_pos + rows + i;
          w.host_tokens[tokens++] = p / U;
        }
        rows += rec.rows;
      }
      w.host_bounds[used + 1 + j] = rows;
    }
    used += places + 1;
    return true;
  };
  // The products of one launch (its tables already written), reading `places` experts from base.
  const auto products = [&](StagingSet& s, const void* base, int32_t places, int32_t rows, int32_t most,
                            int32_t out_pos, int64_t bound_at, int64_t token_at) -> bool {
    if (!cuda_ok(cudaMemcpyAsync(s.launch_tokens, w.host_tokens + token_at, static_cast<size_t>(rows) * 4,
                                 cudaMemcpyHostToDevice, st),
                 "prompt launch tokens", error) ||
        !cuda_ok(cudaMemcpyAsync(s.launch_bounds, w.host_bounds + bound_at, static_cast<size_t>(places + 1) * 4,
                                 cudaMemcpyHostToDevice, st),
                 "prompt launch bounds", error))
      return false;
    mmq::gather_q8(w.q8_x, n, s.launch_tokens, w.q8_gathered, rows, L, st);
    mmq::MmqProduct gu;
    gu.x = base;
    gu.type = el.gate_up_type;
    gu.rows = 2 * F;
    gu.k = L;
    gu.expert_stride = static_cast<int64_t>(slot);
    gu.experts = places;
    gu.y = w.q8_gathered;
    gu.bounds = s.launch_bounds;
    gu.ids_dst = w.row_ids;
    gu.columns = rows;
    gu.max_columns = most;
    gu.dst = w.gate_up_out;
    gu.dst_stride = 2 * F;
    mmq::mul_mat_q(*live_.prod.mmq, gu, st);
    mmq::SwigluOptions caps;
    caps.gate_cap = cfg_.expert_gate_softcap;
    caps.up_cap = cfg_.expert_up_softcap;
    mmq::swiglu(w.gate_up_out, w.act_out, rows, F, false, st, nullptr, nullptr, 0, caps);
    mmq::quantize(w.act_out, nullptr, w.q8_act, el.down_type, F, F, rows, st);
    mmq::MmqProduct dn = gu;
    dn.x = static_cast<const uint8_t*>(base) + layout.down_offset;
    dn.type = el.down_type;
    dn.rows = L;
    dn.k = F;
    dn.y = w.q8_act;
    dn.ids_dst = w.row_ids + out_pos;
    dn.dst = w.expert_out;
    dn.dst_stride = L;
    mmq::mul_mat_q(*live_.prod.mmq, dn, st);
    return cuda_ok(cudaEventRecord(s.done, st), "prompt launch mark", error);
  };

  std::vector<int32_t> local = list;
  if (ring_in_use_) {
    // Ring launches: the experts with a place in this layer's half, in place order, each launch
    // spanning at most 16 places and 2,048 rows; the places between records have no rows.
    const int h = t & 1;
    if (t + 1 < card_moe_layers() && ring.half_layers[1 - h] != t + 1) start_ring_fill(t + 1);
    if (!cuda_ok(cudaStreamWaitEvent(st, ring.ready[h], 0), "prompt ring wait", error)) return false;
    const uint8_t* half = static_cast<const uint8_t*>(ring.ring) + static_cast<uint64_t>(ring.places) * slot * h;
    const std::vector<int32_t>& map = ring.place_maps[h];
    std::vector<int32_t> in_ring, staged;
    for (int32_t e : local) (map[static_cast<size_t>(e)] >= 0 ? in_ring : staged).push_back(e);
    local = staged;
    prompt_stats_.ring += static_cast<int64_t>(in_ring.size());
    std::stable_sort(in_ring.begin(), in_ring.end(),
                     [&](int32_t a, int32_t b) { return map[static_cast<size_t>(a)] < map[static_cast<size_t>(b)]; });
    const std::vector<LaunchRecord> records = launch_records(in_ring, counts_);
    for (const RingLaunch& l : group_ring(records, map)) {
      const std::vector<LaunchRecord> group(records.begin() + l.first_record,
                                            records.begin() + l.first_record + l.records);
      std::vector<int32_t> place_of;
      for (const LaunchRecord& r : group) place_of.push_back(map[static_cast<size_t>(r.expert)] - l.first_place);
      int64_t bound_at = 0, token_at = 0;
      if (!tables(group, place_of, l.places, position, bound_at, token_at)) return false;
      StagingSet& s = w.sets[launch & 1];
      if (!products(s, half + static_cast<uint64_t>(l.first_place) * slot, l.places, l.rows, l.max_rows, position,
                    bound_at, token_at))
        return false;
      position += l.rows;
      ++launch;
    }
    if (!cuda_ok(cudaEventRecord(ring.consumed[h], st), "prompt ring mark", error)) return false;
  }

  // Staged launches: the remaining experts in increasing id, copied into a staging set first.
  const std::vector<LaunchRecord> records = launch_records(local, counts_);
  const std::vector<StagedLaunch> launches = group_staged(records);
  std::vector<int64_t> bound_at(launches.size()), token_at(launches.size());
  for (size_t k = 0; k < launches.size(); ++k) {
    const StagedLaunch& l = launches[k];
    const std::vector<LaunchRecord> group(records.begin() + l.first_record,
                                          records.begin() + l.first_record + l.records);
    std::vector<int32_t> place_of(static_cast<size_t>(l.records));
    for (int32_t j = 0; j < l.records; ++j) place_of[static_cast<size_t>(j)] = j;
    // The staged launches' positions follow the ring launches'.
    if (!tables(group, place_of, l.records, position + l.out_pos, bound_at[k], token_at[k])) return false;
  }
  for (size_t k = 0; k < launches.size(); ++k) {
    const StagedLaunch& l = launches[k];
    StagingSet& s = w.sets[launch & 1];
    if (!cuda_ok(cudaStreamWaitEvent(cp, s.done, 0), "prompt staging wait", error)) return false;
    for (int32_t j = 0; j < l.records; ++j) {
      const int32_t e = records[static_cast<size_t>(l.first_record + j)].expert;
      uint8_t* dst = static_cast<uint8_t*>(s.blob_staging) + static_cast<uint64_t>(j) * slot;
      const core::ExpertPlaces where = tr->locate(t, e);
      cudaError_t code = cudaSuccess;
      if (where.vram != nullptr) {
        code = cudaMemcpyAsync(dst, where.vram, B, cudaMemcpyDeviceToDevice, cp);
        ++prompt_stats_.dev;
      } else if (where.host != nullptr) {
        code = cudaMemcpyAsync(dst, where.host, B, cudaMemcpyHostToDevice, cp);
        ++prompt_stats_.bus;
      } else if (where.peer != nullptr && tr->layer_second_card(t) != nullptr) {
        code = cudaMemcpyPeerAsync(dst, live_.device, where.peer, tr->layer_second_card(t)->device, B, cp);
      } else {
        if (file_bounce_ == nullptr &&
            !cuda_ok(cudaMallocHost(&file_bounce_, 16 * std::max<uint64_t>(slot, 16)), "file bounce", error))
          return false;
        if (!cuda_ok(cudaStreamSynchronize(cp), "file bounce sync", error)) return false;
        uint8_t* bounce = static_cast<uint8_t*>(file_bounce_) + static_cast<uint64_t>(j) * slot;
        const uint64_t offset = cfg_.experts_section.offset + el.offset + static_cast<uint64_t>(e) * B;
        if (!platform::file_read_exact_at(model_.pack_fd, bounce, B, offset)) {
          error = "ernie55: cannot read expert " + std::to_string(e) + " from the pack";
          return false;
        }
        code = cudaMemcpyAsync(dst, bounce, B, cudaMemcpyHostToDevice, cp);
        ++prompt_stats_.file;
      }
      if (code != cudaSuccess) cudaGetLastError();  // surfaces at the streams' next synchronization
    }
    if (!cuda_ok(cudaEventRecord(s.uploaded, cp), "prompt staging mark", error) ||
        !cuda_ok(cudaStreamWaitEvent(st, s.uploaded, 0), "prompt staging wait", error) ||
        !products(s, s.blob_staging, l.records, l.rows, l.max_rows, position + l.out_pos, bound_at[k], token_at[k]))
      return false;
    ++launch;
  }
  return true;
}

}  // namespace trevik::models::ernie55
