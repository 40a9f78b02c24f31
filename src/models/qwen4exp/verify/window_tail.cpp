// The device-planned MoE tail's set-up checks and its reports: the reason a stage keeps the
// host-side plan, the route statistics lines, the staged share's bus rate and the per-layer wait
// counters.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/expert_source.h"
#include "core/expert_tier_reports.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/moe/moe_bytes.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {
constexpr const char* kTag = "trevik verify";
// The windows between two wait-statistics reports.
constexpr int64_t kWaitReportWindows = 200;
}

std::string VerifyEngine::tail_off_check(int32_t routed_k, bool peers) const {
  const pack::ExpertLayout& l = pack::expert_layout();
  TailChecks c;
  c.native_pack = l.present;
  c.all_resident = zero_doorbell_ok;
  c.residency_table = tier.vram_table != nullptr;
  c.peers = peers;
  c.capacity = capacity;
  c.routed_k = routed_k;
  c.layers_covered = !l.rows.empty();
  for (const kernels::cpu::ActivationFormat& row : l.rows)
    if (!kernels::dm_layer_supported(row, peers)) c.layers_covered = false;
  return tail_off_reason(c);
}

void VerifyEngine::turn_tail_off(const std::string& reason) {
  platform::log_warning(kTag, "the device-planned MoE tail is off: %s", reason.c_str());
  if (tail_skip > 0) platform::log_info(kTag, "route-tail-skip is off: it needs the device-planned MoE tail");
  if (prior_lambda > 0.0f) platform::log_info(kTag, "route-prior is off: it needs the device-planned MoE tail");
  tail_skip = 0;
  prior_lambda = 0.0f;
}

namespace {

// A mapped block of `bytes` (zero-filled) into (host, dev); false when it could not be had.
bool mapped(uint64_t bytes, void*& host, void*& dev) { return host_alloc_mapped(bytes, host, dev); }

bool device_zeroed(void*& p, uint64_t bytes) {
  if (cudaMalloc(&p, bytes) != cudaSuccess) {
    cudaGetLastError();
    p = nullptr;
    return false;
  }
  if (cudaMemset(p, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

}  // namespace

bool VerifyEngine::plan_moe_tail(std::string& error) {
  tail_tokens = 0;
  // A model without routed experts, or an owner that keeps the host-side plan: nothing to plan.
  const int32_t routed_k = state != nullptr ? static_cast<int32_t>(state->routed_k) : 0;
  if (!device_tail || geometry.experts < 1 || routed_k < 1) {
    tail_skip = 0;
    prior_lambda = 0.0f;
    return true;
  }
  // The peer cards the device plan serves: the peer card and the further peers.
  const TailPeerView* peer_card = peer != nullptr && peer->device >= 0 ? peer : nullptr;
  std::vector<TailPeerView> further;
  for (const TailPeerView* v : further_peers)
    if (v != nullptr && v->device >= 0) further.push_back(*v);
  const bool peers = peer_card != nullptr || !further.empty();
  const std::string reason = tail_off_check(routed_k, peers);
  if (!reason.empty()) {
    turn_tail_off(reason);
    return true;
  }
  const int64_t L = end_layer - first_layer;
  const int64_t X = geometry.experts, E = geometry.hidden, k = routed_k;
  const int32_t Q = std::min<int32_t>(tail_token_limit(peers, routed_k), capacity);
  // The route quantizes rows in blocks of 256 values.
  if (E % 256 != 0) {
    turn_tail_off("an expert format the kernels do not cover");
    return true;
  }
  if (L < 1 || Q < 1) {
    turn_tail_off("the window is too large");
    return true;
  }
  if (!create_tail_tables(X * geometry.layers, L, peer_card, further, error)) return false;
  auto* t = static_cast<DmTail*>(tail);
  core::DeviceScope scope(device);
  tail_tokens = Q;
  t->tokens = Q;
  t->rows_per_layer = E * Q;
  t->q8_per_layer = Q * E / 32 * 36;
  const auto q8 = static_cast<uint64_t>(t->q8_per_layer);
  const auto rows = static_cast<uint64_t>(t->rows_per_layer) * 4;
  bool ok = device_zeroed(t->route_work, kTailPlanWork) &&
            device_zeroed(reinterpret_cast<void*&>(t->route_words), 64) &&
            mapped(static_cast<uint64_t>(L) * kTailPlanBytes, t->plans_host, t->plans_dev) &&
            mapped(static_cast<uint64_t>(L) * rows, t->rows_host, t->rows_dev) &&
            mapped(static_cast<uint64_t>(L) * q8, t->q8_host, t->q8_dev) && mapped(256, t->words_host, t->words_dev) &&
            mapped(static_cast<uint64_t>(Q * k * E) * 4, t->peer_rows_host, t->peer_rows_dev) &&
            device_zeroed(t->tail_q8, q8) && device_zeroed(t->layer_words, static_cast<uint64_t>(L) * 16) &&
            device_zeroed(reinterpret_cast<void*&>(t->counter), 4);
  // The route statistics block of route-tail-skip and route-prior.
  if (ok && (tail_skip > 0 || prior_lambda > 0.0f)) ok = device_zeroed(reinterpret_cast<void*&>(t->route_stats), 64);
  // The device waits' statistics of --wait-stats.
  if (ok && platform::trace_settings().wait_stats)
    ok = device_zeroed(reinterpret_cast<void*&>(t->wait_stats), sizeof(kernels::DmWaitStats));
  if (ok && tier.slot_offsets != nullptr && tier.slot_offsets_len > 0) {
    const uint64_t bytes = static_cast<uint64_t>(tier.slot_offsets_len) * 8;
    ok = device_zeroed(reinterpret_cast<void*&>(t->slot_offsets), bytes) &&
         cudaMemcpy(t->slot_offsets, tier.slot_offsets, bytes, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    drop_tail();
    tail_tokens = 0;
    error = "verify: device-planned MoE buffers";
    return false;
  }
  t->layer_q8 = static_cast<const uint8_t*>(t->q8_host);
  // The persistent kernels' share on the peer cards.
  if (!setup_tail_peers(error)) {
    drop_tail();
    tail_tokens = 0;
    return false;
  }
  // The CPU pool's warm job: with the pool and the expert source, at most 16 picks a token and
  // every layer's blob of the same two parts, from the 4-bit copy of every router.
  const pack::ExpertLayout& l = pack::expert_layout();
  bool uniform = !l.blob_bytes.empty() && l.blob_bytes.size() == l.rows.size();
  for (size_t i = 0; uniform && i < l.rows.size(); ++i)
    uniform = l.blob_bytes[i] == l.blob_bytes[0] && l.rows[i].down_offset == l.rows[0].down_offset;
  if (pool != nullptr && source != nullptr && routed_k <= 16 && uniform && dense != nullptr) {
    auto warm = std::make_unique<WarmRecord>();
    if (quantize_router_weights(*dense, geometry, nullptr, nullptr, &warm->codes, &warm->scales)) {
      warm->experts = static_cast<int32_t>(X);
      warm->hidden = static_cast<int32_t>(E);
      warm->k = routed_k;
      warm->blob_bytes = static_cast<int64_t>(l.blob_bytes[0]);
      warm->first_part = static_cast<int64_t>(l.rows[0].down_offset);
      warm->source = source;
      warm->logits.assign(static_cast<size_t>(kWarmTokens) * static_cast<size_t>(X), 0.0f);
      t->warm = std::move(warm);
    }
  }
  // The route publishes its q8_1 rows for the warm job.
  t->publish_rows = t->warm != nullptr;
  // The staged share of batch windows: some CPU-missed experts go over the bus into the stage
  // table instead, as many as the split table says for the layer's misses.
  const int64_t blob = l.blob_bytes.empty() ? 0 : static_cast<int64_t>(l.blob_bytes[0]);
  bool same_blob = blob > 0;
  for (uint64_t b : l.blob_bytes) same_blob = same_blob && static_cast<int64_t>(b) == blob;
  if (!peers && first_layer == 0 && end_layer == geometry.layers && handoff_in == nullptr && source != nullptr &&
      source->device_readable(0, 0) && pieces.stage_table != nullptr && blob % 16 == 0 && same_blob &&
      layout_blob_bytes >= blob) {
    t->stride = (blob + 127 + 127) / 128 * 128;
    t->max_moves = static_cast<int32_t>(std::min<int64_t>(16, layout_blob_bytes * 16 / t->stride));
  }
  if (t->max_moves >= 1) {
    t->blob_bytes = blob;
    const std::array<int32_t, 129> split = staged_share_table(blob, t->max_moves, bus_rate);
    const auto n = static_cast<size_t>(t->entries);
    bool staged = device_zeroed(reinterpret_cast<void*&>(t->staged_dev), n * 8) &&
                  device_zeroed(reinterpret_cast<void*&>(t->split_table_dev), sizeof(int32_t) * split.size()) &&
                  cudaMemcpy(t->split_table_dev, split.data(), sizeof(int32_t) * split.size(),
                             cudaMemcpyHostToDevice) == cudaSuccess;
    int lowest = 0, highest = 0;
    cudaDeviceGetStreamPriorityRange(&lowest, &highest);
    staged = staged &&
             cudaStreamCreateWithPriority(&t->staged_stream, cudaStreamNonBlocking, highest) == cudaSuccess &&
             cudaEventCreateWithFlags(&t->staged_events[0], cudaEventDisableTiming) == cudaSuccess &&
             cudaEventCreateWithFlags(&t->staged_events[1], cudaEventDisableTiming) == cudaSuccess;
    if (!staged) {
      cudaGetLastError();
      drop_tail();
      tail_tokens = 0;
      error = "verify: the staged share's buffers";
      return false;
    }
    t->staged_host.assign(n, 0);
    t->staged_version = source->resident_version() + 1;
    t->staged_ways = 8;
    t->min_misses = staged_min_misses(split);
  }
  platform::log_info(kTag, "the MoE tail planned on the device%s", tail_peers_text().c_str());
  // A tail that serves a peer card may also hand it part of the LM head.
  if (tail_peer() >= 0) {
    setup_head_split();
    setup_gdn_split();
  }
  if (t->warm != nullptr)
    platform::log_info(kTag, "the CPU pool warms its likeliest next-layer expert between doorbells");
  return true;
}

bool VerifyEngine::tail_window(int32_t tokens) const {
  // A window of more rows than the tail was sized for keeps the host-side plan.
  return tail != nullptr && !zero_doorbell() && tokens >= 1 && tokens <= tail_tokens;
}

bool VerifyEngine::batch_tail_window(int32_t rows) const {
  return tail != nullptr && batch_tail && !zero_doorbell() && rows >= 1 && rows <= tail_tokens;
}

bool VerifyEngine::refresh_staged_addresses(std::string& error) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || t->staged_dev == nullptr || source == nullptr) return true;
  const uint64_t version = source->resident_version();
  if (version == t->staged_version) return true;
  // Where the card reads each expert's blob over the bus (an address it cannot read in 16-byte
  // pieces counts as none).
  bool changed = false;
  const int64_t X = geometry.experts;
  for (int64_t i = 0; i < t->entries; ++i) {
    uint64_t at = source->device_view(i / X, i % X, 0);
    if (at % 16 != 0) at = 0;
    changed = changed || at != t->staged_host[static_cast<size_t>(i)];
    t->staged_host[static_cast<size_t>(i)] = at;
  }
  t->staged_version = version;
  if (!changed) return true;
  core::DeviceScope scope(device);
  if (cudaMemcpyAsync(t->staged_dev, t->staged_host.data(), static_cast<size_t>(t->entries) * 8,
                      cudaMemcpyHostToDevice, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("verify: the staged share's addresses: ") + cudaGetErrorString(cudaGetLastError());
    // The next window sends them again.
    t->staged_version = version + 1;
    return false;
  }
  return true;
}

void VerifyEngine::count_wait_stats(int32_t rows) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || t->wait_stats == nullptr) return;
  t->stat_tokens += rows;
  if (++t->stat_windows % kWaitReportWindows != 0) return;
  kernels::DmWaitStats stats;
  core::DeviceScope scope(device);
  if (cudaMemcpy(&stats, t->wait_stats, sizeof stats, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemset(t->wait_stats, 0, sizeof stats) != cudaSuccess) {
    // Nothing to report this time; the counts start afresh with the block.
    cudaGetLastError();
  } else {
    const double windows = static_cast<double>(t->stat_windows);
    std::fprintf(stderr, "trevik verify: dm_wait over %lld windows (avg T %.2f):\n%s",
                 static_cast<long long>(t->stat_windows), static_cast<double>(t->stat_tokens) / windows,
                 kernels::dm_wait_report(stats, windows).c_str());
  }
  t->stat_windows = 0;
  t->stat_tokens = 0;
}

std::vector<std::string> VerifyEngine::route_stats() {
  const auto* t = static_cast<const DmTail*>(tail);
  if (t == nullptr || t->route_stats == nullptr) return {};
  uint64_t words[8] = {};
  {
    core::DeviceScope scope(device);
    if (cudaMemcpy(words, t->route_stats, sizeof words, cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      return {};
    }
  }
  return core::route_stats_lines(words, tail_skip, prior_lambda);
}

void VerifyEngine::set_bus_rate(double rate) {
  bus_rate = rate;
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || t->split_table_dev == nullptr || t->blob_bytes <= 0) return;
  const std::array<int32_t, 129> table = staged_share_table(t->blob_bytes, t->max_moves, rate);
  core::DeviceScope scope(device);
  if (cudaMemcpy(t->split_table_dev, table.data(), sizeof(int32_t) * table.size(), cudaMemcpyHostToDevice) !=
      cudaSuccess)
    cudaGetLastError();
}

bool VerifyEngine::read_layer_waits(std::vector<uint64_t>& out) {
  const int64_t L = end_layer - first_layer;
  out.assign(static_cast<size_t>(L > 0 ? 2 * L : 0), 0);
  if (layer_waits == nullptr || L <= 0) return false;
  core::DeviceScope scope(device);
  if (cudaMemcpy(out.data(), layer_waits, static_cast<size_t>(L) * 16, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

bool VerifyEngine::nvfp4_fast_layer(int64_t layer) const {
  if (!zero_doorbell_ok || doorbell_bank || geometry.experts == 0 || layer < 0) return false;
  const pack::ExpertLayout& l = pack::expert_layout();
  if (!l.present || layer >= static_cast<int64_t>(l.rows.size()) ||
      layer >= static_cast<int64_t>(l.blob_bytes.size()))
    return false;
  const kernels::cpu::ActivationFormat& row = l.rows[static_cast<size_t>(layer)];
  const int32_t up = row.up_type < 0 ? row.gate_type : row.up_type;
  // The plain NVFP4 blob of 2048 x 512 with its 16-byte tail.
  const auto plain = static_cast<uint64_t>(kernels::moe_expert_bytes(2048, 512) + 16);
  return row.gate_type == 40 && up == 40 && row.down_type == 40 && row.n_in == 2048 && row.n_ff == 512 &&
         l.blob_bytes[static_cast<size_t>(layer)] == plain;
}

void VerifyEngine::post_warm_job(int64_t layer, int64_t step) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || t->warm == nullptr || pool == nullptr || layer + 1 >= end_layer || step < 1) return;
  const int64_t E = geometry.experts;
  if (static_cast<int64_t>(t->plan_sent.size()) < (layer + 2) * E) return;
  // A job still running from the last step is stopped before its record is refilled.
  pool->close_batch();
  WarmRecord& r = *t->warm;
  r.layer = static_cast<int32_t>(layer + 1);
  // The record's logits hold kWarmTokens tokens.
  r.tokens = std::min<int32_t>(flight_rows, kWarmTokens);
  r.act_q8 = t->layer_q8 != nullptr ? t->layer_q8 + (step - 1) * t->q8_per_layer : nullptr;
  r.vram_row = t->plan_sent.data() + (layer + 1) * E;
  r.peer_row = t->peer.view.device >= 0 && static_cast<int64_t>(t->peer.sent.size()) >= (layer + 2) * E
                   ? t->peer.sent.data() + (layer + 1) * E
                   : nullptr;
  r.finished.store(0);
  r.done.store(0);
  r.touch = nullptr;
  if (r.act_q8 == nullptr || r.tokens < 1) return;
  pool->post(warm_task, &r);
}

void VerifyEngine::close_warm_job() {
  const auto* t = static_cast<const DmTail*>(tail);
  if (t != nullptr && t->warm != nullptr && pool != nullptr) pool->close_batch();
}

}  // namespace trevik::models::qwen4exp
