// The device-planned MoE tail's set-up checks and its reports: the reason a stage keeps the
// host-side plan, the route statistics lines, the staged share's bus rate and the per-layer wait
// counters.
#include <algorithm>
#include <cstring>

#include "core/expert_tier_reports.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/moe/moe_bytes.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {
constexpr const char* kTag = "trevik verify";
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
