// The routed experts of a decode row through the card's expert tier: opening the tier with its
// pinned rows, the lookup of the row's picks, the split between VRAM, bus-copied, CPU and
// file-read experts, the grouped launches, the host's hand-back through mapped rows and the
// release word, and the weighted sum.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/cpu_share.h"
#include "core/peer_experts.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/signal_kernels.h"
#include "models/deepseek41/expert_groups.h"
#include "models/deepseek41/kernels/ops.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool pinned_mapped(void*& host, uint64_t bytes) {
  if (host != nullptr) return true;
  if (cudaHostAlloc(&host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    cudaGetLastError();
    host = nullptr;
    return false;
  }
  return true;
}

}  // namespace

CardTier::~CardTier() {
  hooks.reset();
  tier.reset();
  if (in_rows) cudaFreeHost(in_rows);
  if (out_rows) cudaFreeHost(out_rows);
}

core::ExpertTier* KernelOps::lossy_tier() const {
  if (!tier_ || (tier_->route_tail_skip <= 0 && tier_->route_prior <= 0.0f)) return nullptr;
  return tier_.get();
}

const int32_t* KernelOps::route_flags(int32_t layer) const {
  core::ExpertTier* t = lossy_tier();
  return t != nullptr && owns_layer(layer) ? t->layer_route_flags(layer - first_layer_) : nullptr;
}

core::ExpertTier* KernelOps::tier(std::string& error) {
  if (tier_) return tier_.get();
  core::DeviceScope scope(device_);
  if (!expert_staging(error)) return nullptr;
  CardTier& record = model_.card_tiers[card_];
  const int32_t picks = scratch_->experts.picks;
  if (!record.tier) {
    if (!pinned_mapped(record.in_rows, static_cast<uint64_t>(kHidden) * 256) ||
        !pinned_mapped(record.out_rows, static_cast<uint64_t>(picks) * kHidden * 4)) {
      error = "deepseek41: cannot allocate the pinned expert staging";
      return nullptr;
    }
    core::set_peer_max_window(picks);
    if (model_.loading_plan == nullptr) {
      error = "deepseek41: the expert tier opens only while the model starts";
      return nullptr;
    }
    auto tier = std::make_shared<core::ExpertTier>(model_.tier_spec(card_));
    // The reserves: the caches of a full context beside the tier's cache floor; the prompt
    // workspace beside the homes; a short prompt's workspace; a margin.
    const DsGeometry g = geometry(model_);
    const uint64_t caches = model_.card_cache_bytes(card_);
    const uint64_t rows = static_cast<uint64_t>(std::min<int64_t>(model_.max_context(), 16384));
    uint64_t home = std::max(g.workspace_bytes(8192) + caches, g.workspace_bytes(rows));
    if (card_ == 0 && !model_.pack.vision_section.path.empty()) home += 1536 * kMiB;
    home += 192 * g.largest_blob + 1920 * kMiB;
    const core::TierBudgets budgets{caches + 896 * kMiB, home, g.workspace_bytes(1024) + 256 * kMiB, 896 * kMiB};
    auto hooks = std::make_unique<model::TierPeerHooks>(tier);
    if (!hooks->open(budgets, record.out_rows, *model_.loading_plan, error)) return nullptr;
    // The homes are placed: the flags of the experts no GPU holds, for lossy routing.
    if (!tier->make_route_tables(error)) return nullptr;
    record.hooks = std::move(hooks);
    record.tier = std::move(tier);
  }
  void *in_dev = nullptr, *out_dev = nullptr;
  if (cudaHostGetDevicePointer(&in_dev, record.in_rows, 0) != cudaSuccess ||
      cudaHostGetDevicePointer(&out_dev, record.out_rows, 0) != cudaSuccess) {
    cudaGetLastError();
    error = "deepseek41: cannot map the expert rows";
    return nullptr;
  }
  tier_ = record.tier;
  tier_in_ = static_cast<float*>(record.in_rows);
  tier_out_ = static_cast<float*>(record.out_rows);
  tier_in_dev_ = static_cast<float*>(in_dev);
  tier_out_dev_ = static_cast<float*>(out_dev);
  return tier_.get();
}

void KernelOps::stage_hidden_rows(int32_t rows, const float* x, cudaStream_t stream) {
  if (!tier_ || rows <= 0) return;
  rows = std::min(rows, 64);
  copy_rows(x, tier_in_dev_, rows * kHidden, stream);
  kernels::native_quantize_q8_1(x, static_cast<kernels::Q81Block*>(scratch_->experts.x_q8), kHidden, rows, stream);
}

bool KernelOps::experts_token(int32_t layer, const float* x, const int32_t* ids, const float* weights, float* out,
                              cudaStream_t stream, std::string& error) {
  if (tier(error) == nullptr) return false;
  stage_hidden_rows(1, x, stream);
  stage_expert_ids(1, ids, stream);
  return token_experts(layer, weights, out, nullptr, stream, error);
}

bool KernelOps::experts_token_staged(int32_t layer, const float* weights, float* out, cudaStream_t stream,
                                     std::string& error) {
  return token_experts(layer, weights, out, nullptr, stream, error);
}

bool KernelOps::experts_token_mapped(int32_t layer, const float* weights, float* out, const float* addend,
                                     cudaStream_t stream, std::string& error) {
  return token_experts(layer, weights, out, addend, stream, error);
}

bool KernelOps::layer_layout(int32_t L, kernels::NativeExpertLayout& layout, float& limit,
                             std::string& error) const {
  if (!owns_layer(L) || static_cast<size_t>(L) >= model_.pack.layer_experts.size()) {
    error = "deepseek41: layer " + std::to_string(L) + " has no routed experts on this card";
    return false;
  }
  const LayerExperts& le = model_.pack.layer_experts[static_cast<size_t>(L)];
  const auto& limits = model_.pack.swiglu_clamp_exp;
  limit = static_cast<size_t>(L) < limits.size() ? limits[static_cast<size_t>(L)] : 0.0f;
  kernels::native_expert_layout(layout, static_cast<int32_t>(le.gate_up_type), static_cast<int32_t>(le.down_type),
                                kHidden, model_.pack.expert_ffn, limit);
  if (layout.blob_bytes != le.blob_bytes) {
    error = "deepseek41: layer " + std::to_string(L) + " expert blob size does not match the layout";
    return false;
  }
  return true;
}

bool KernelOps::token_experts(int32_t L, const float* weights, float* out, const float* addend, cudaStream_t stream,
                              std::string& error) {
  core::ExpertTier* t = tier(error);
  if (t == nullptr) return false;
  ExpertStaging& e = scratch_->experts;
  const int32_t k = std::clamp(model_.pack.experts_used, 1, 8);
  const int32_t tl = L - first_layer_;
  kernels::NativeExpertLayout layout;
  float limit = 0;
  if (!layer_layout(L, layout, limit, error)) return false;
  // The layer's share on a second card: staged before the picks are known; from here on every
  // early exit disarms it.
  core::PeerExperts* peer = t->layer_second_card(tl);
  if (peer != nullptr && !peer->check_pump(error)) return false;
  t->land(tl, 0);
  if (peer != nullptr && !peer->stage_window(layout, tier_in_, 1, k, 3, error)) return false;
  bool peer_armed = false;
  const auto disarm = [&] {
    std::string text;
    if (peer != nullptr && !peer_armed) peer->flush_share(0, nullptr, nullptr, text);
    return false;
  };
  // The ids: polled with an addend (the layer's ids were published by a kernel queued earlier),
  // else after the stream.
  bool waited = true;
  if (addend != nullptr) {
    waited = wait_expert_ids(k, stream);
  } else {
    waited = cudaStreamSynchronize(stream) == cudaSuccess;
    if (!waited) cudaGetLastError();
  }
  if (!waited) {
    error = "deepseek41: the routed ids did not arrive";
    return disarm();
  }
  int32_t ids[8];
  for (int32_t i = 0; i < k; ++i) ids[i] = static_cast<int32_t>(e.ids[i]);
  core::StepPlan& plan = plan_;
  if (!t->lookup(tl, ids, k, plan, error)) return disarm();
  const int bus = t->plan_layer_bus(tl, plan, nullptr);
  (void)bus;
  bool cpu = false, read = false, second = false;
  for (int32_t i = 0; i < k && peer == nullptr; ++i)
    if (plan.ids[i] >= 0 && !plan.skipped[i] && plan.vram_ptr[i] == nullptr && plan.peer_ptr[i] != nullptr) {
      error = "deepseek41: layer " + std::to_string(L) + " has second-card experts but no second-card share";
      return false;
    }
  if (peer != nullptr) {
    // Per pick: 2 the second card's own slot, 3 a slot it fetched for this call, 0 not its pick.
    int32_t codes[8] = {0};
    for (int32_t i = 0; i < k; ++i) {
      if (plan.ids[i] < 0 || plan.skipped[i] || plan.vram_ptr[i] != nullptr || plan.peer_ptr[i] == nullptr) continue;
      codes[i] = plan.bus[i] ? 3 : 2;
      second = true;
    }
    peer_armed = true;
    if (!peer->flush_share(tl, ids, codes, error)) return false;
  }
  for (int32_t i = 0; i < k; ++i) {
    if (plan.ids[i] < 0 || plan.skipped[i] || plan.vram_ptr[i] != nullptr || plan.peer_ptr[i] != nullptr) continue;
    if (plan.read[i])
      read = true;
    else
      cpu = true;
  }
  // A failure before the GPU's wait is queued: the CPU's batch waited out, the second card's
  // share collected.
  const auto fail_cpu = [&] {
    if (t->cpu_share) t->cpu_share->wait();
    std::string text;
    if (second) peer->collect(nullptr, text);
    return false;
  };
  std::string why;
  if (cpu && !t->cpu_experts_token(tl, tier_in_, plan, tier_out_, 0, &why)) {
    error = "deepseek41: " + why;
    return fail_cpu();
  }
  // The VRAM picks and the bus picks, each one grouped launch of one row an expert.
  try {
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t blobs[8];
      int32_t offsets[9] = {0}, pick_rows[8], token_rows[8], n = 0;
      for (int32_t i = 0; i < k; ++i) {
        if (plan.ids[i] < 0 || plan.skipped[i] || plan.vram_ptr[i] == nullptr) continue;
        if ((plan.bus[i] != 0) != (pass == 1)) continue;
        blobs[n] = reinterpret_cast<uint64_t>(plan.vram_ptr[i]);
        pick_rows[n] = i;
        token_rows[n] = 0;
        ++n;
        offsets[n] = n;
      }
      if (n == 0) continue;
      uint8_t list[kTokenGroupList.bytes];
      fill_group_list(kTokenGroupList, blobs, offsets, n, pick_rows, token_rows, n, list);
      if (pass == 1) t->wait_promotions(stream);
      launch_expert_list(layout, limit, kTokenGroupList, list, n, n, pass == 0 ? e.vram_list : e.bus_list, e.x_q8,
                         e.scratch, e.rows, stream);
    }
  } catch (const std::exception& ex) {
    error = std::string("deepseek41: ") + ex.what();
    return fail_cpu();
  }
  if (second && !peer->compute_fetched(error)) return fail_cpu();
  // The rows of the picks, and the weighted sum after the host's rows are in.
  RowPtrs rows{};
  for (int32_t i = 0; i < k; ++i) {
    const bool empty = plan.ids[i] < 0 || plan.skipped[i];
    if (empty && t->route_zeros != nullptr) {
      rows.p[i] = reinterpret_cast<const float*>(t->route_zeros);
    } else if (empty) {
      float* row = e.rows + static_cast<int64_t>(i) * kHidden;
      cudaMemsetAsync(row, 0, sizeof(float) * kHidden, stream);
      rows.p[i] = row;
    } else if (plan.vram_ptr[i] != nullptr) {
      rows.p[i] = e.rows + static_cast<int64_t>(i) * kHidden;
    } else {
      rows.p[i] = tier_out_dev_ + static_cast<int64_t>(i) * kHidden;
    }
  }
  const bool host_rows = cpu || read || second;
  uint32_t release = 0;
  if (host_rows) {
    release = ++e.release_counter;
    kernels::wait_word(e.release_dev, release, stream);
  }
  wsum_ptrs(rows, weights, k, kHidden, out, stream, addend);
  bool ok = true;
  if (cpu) {
    t->cpu_share->wait();
    t->adapt_bus_share();
  }
  if (read) {
    if (!t->finish_reads(error)) {
      ok = false;
    } else if (!t->cpu_experts_token(tl, tier_in_, plan, tier_out_, 1, &why)) {
      error = "deepseek41: " + why;
      ok = false;
    } else {
      t->cpu_share->wait();
      t->adapt_bus_share();
    }
  }
  if (ok && (cpu || read)) t->promote_misses(tl, plan);
  if (second) {
    std::string text;
    if (!peer->collect(nullptr, text) && ok) {
      error = text;
      ok = false;
    }
  }
  // The GPU goes on once the host's rows are in (or the call failed).
  if (host_rows) e.release[0] = release;
  if (!ok) return false;
  t->record_pending(stream);
  t->land(-1, 3);
  reset_expert_ids(k);
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    error = std::string("deepseek41: a layer's experts: ") + cudaGetErrorString(status);
    return false;
  }
  return true;
}

bool KernelOps::experts_window(int32_t L, int32_t R, const float* weights, float* out, const float* addend,
                               cudaStream_t stream, std::string& error) {
  core::ExpertTier* t = tier(error);
  if (t == nullptr) return false;
  ExpertStaging& e = scratch_->experts;
  const int32_t k = std::clamp(model_.pack.experts_used, 1, 8);
  if (R < 1 || R > 64 || R * k > std::min(512, e.picks)) {
    error = "deepseek41: decode window exceeds expert lookup capacity";
    return false;
  }
  kernels::NativeExpertLayout layout;
  float limit = 0;
  if (!layer_layout(L, layout, limit, error)) return false;
  const int32_t tl = L - first_layer_, picks = R * k;
  core::PeerExperts* peer = t->layer_second_card(tl);
  if (peer != nullptr && !peer->check_pump(error)) return false;
  t->land(tl, 0);
  if (peer != nullptr && !peer->stage_window(layout, tier_in_, R, k, 2 * R + 1, error)) return false;
  bool peer_armed = false;
  const auto disarm = [&] {
    std::string text;
    if (peer != nullptr && !peer_armed) peer->flush_share(0, nullptr, nullptr, text);
    return false;
  };
  if (!wait_expert_ids(picks, stream)) {
    error = "deepseek41: the routed ids did not arrive";
    return disarm();
  }
  std::vector<int32_t> ids(static_cast<size_t>(picks));
  for (int32_t i = 0; i < picks; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>(e.ids[i]);
  const PickGroups g = group_picks(ids.data(), R, k);
  const int32_t u = static_cast<int32_t>(g.unique.size());
  core::StepPlan& plan = plan_;
  if (!t->lookup(tl, g.unique.data(), u, plan, error)) return disarm();
  t->plan_layer_cpu(tl, plan, g.offsets.data());
  const auto empty = [&](int32_t x) { return plan.ids[x] < 0 || plan.skipped[x]; };
  bool cpu = false, read = false, second = false;
  for (int32_t x = 0; x < u; ++x) {
    if (empty(x) || plan.vram_ptr[x] != nullptr) continue;
    if (plan.peer_ptr[x] != nullptr && peer == nullptr) {
      error = "deepseek41: layer " + std::to_string(L) + " has second-card experts but no second-card share";
      return false;
    }
    if (plan.peer_ptr[x] != nullptr)
      second = true;
    else
      (plan.read[x] ? read : cpu) = true;
  }
  if (peer != nullptr) {
    // Per pick, from its expert: 2 the second card's own slot, 3 fetched for this call, 0 not its.
    std::vector<int32_t> codes(static_cast<size_t>(picks), 0);
    for (int32_t p = 0; p < picks; ++p) {
      const int32_t x = g.unique_of[static_cast<size_t>(p)];
      if (ids[static_cast<size_t>(p)] < 0 || empty(x) || plan.vram_ptr[x] != nullptr || plan.peer_ptr[x] == nullptr)
        continue;
      codes[static_cast<size_t>(p)] = plan.bus[x] ? 3 : 2;
    }
    peer_armed = true;
    if (!peer->flush_share(tl, ids.data(), codes.data(), error)) return false;
  }
  const auto fail_cpu = [&] {
    if (t->cpu_share) t->cpu_share->wait();
    std::string text;
    if (second) peer->collect(nullptr, text);
    return false;
  };
  std::string why;
  if (cpu && !t->cpu_experts_rows(tl, tier_in_, plan, g.offsets.data(), g.token_rows.data(), g.pick_rows.data(),
                                  tier_out_, 0, &why)) {
    error = "deepseek41: " + why;
    return fail_cpu();
  }
  try {
    std::vector<uint32_t> list(kWindowGroupList.bytes / 4);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<uint64_t> blobs;
      std::vector<int32_t> offsets{0}, pick_rows, token_rows;
      for (int32_t x = 0; x < u; ++x) {
        if (empty(x) || plan.vram_ptr[x] == nullptr || (plan.bus[x] != 0) != (pass == 1)) continue;
        blobs.push_back(reinterpret_cast<uint64_t>(plan.vram_ptr[x]));
        for (int32_t r = g.offsets[static_cast<size_t>(x)]; r < g.offsets[static_cast<size_t>(x) + 1]; ++r) {
          pick_rows.push_back(g.pick_rows[static_cast<size_t>(r)]);
          token_rows.push_back(g.token_rows[static_cast<size_t>(r)]);
        }
        offsets.push_back(static_cast<int32_t>(pick_rows.size()));
      }
      if (blobs.empty()) continue;
      const int32_t n = static_cast<int32_t>(blobs.size()), rows = static_cast<int32_t>(pick_rows.size());
      fill_group_list(kWindowGroupList, blobs.data(), offsets.data(), n, pick_rows.data(), token_rows.data(), rows,
                      list.data());
      if (pass == 1) t->wait_promotions(stream);
      launch_expert_list(layout, limit, kWindowGroupList, list.data(), n, rows, pass == 0 ? e.vram_list : e.bus_list,
                         e.x_q8, e.scratch, e.rows, stream);
    }
  } catch (const std::exception& ex) {
    error = std::string("deepseek41: ") + ex.what();
    return fail_cpu();
  }
  if (second && !peer->compute_fetched(error)) return fail_cpu();
  WindowRowPtrs rows{};
  for (int32_t p = 0; p < picks; ++p) {
    const int32_t x = g.unique_of[static_cast<size_t>(p)];
    float* own = e.rows + static_cast<int64_t>(p) * kHidden;
    if (empty(x) && t->route_zeros != nullptr) {
      rows.p[p] = reinterpret_cast<const float*>(t->route_zeros);
    } else if (empty(x)) {
      cudaMemsetAsync(own, 0, sizeof(float) * kHidden, stream);
      rows.p[p] = own;
    } else if (plan.vram_ptr[x] != nullptr) {
      rows.p[p] = own;
    } else {
      rows.p[p] = tier_out_dev_ + static_cast<int64_t>(p) * kHidden;
    }
  }
  const bool host_rows = cpu || read || second;
  uint32_t release = 0;
  if (host_rows) {
    release = ++e.release_counter;
    kernels::wait_word(e.release_dev, release, stream);
  }
  wsum_window(rows, weights, R, k, kHidden, out, stream, addend);
  bool ok = true;
  if (cpu) {
    t->cpu_share->wait();
    t->adapt_bus_share();
  }
  if (read) {
    if (!t->finish_reads(error)) {
      ok = false;
    } else if (!t->cpu_experts_rows(tl, tier_in_, plan, g.offsets.data(), g.token_rows.data(), g.pick_rows.data(),
                                    tier_out_, 1, &why)) {
      error = "deepseek41: " + why;
      ok = false;
    } else {
      t->cpu_share->wait();
      t->adapt_bus_share();
    }
  }
  if (ok && (cpu || read)) t->promote_misses(tl, plan);
  if (second) {
    std::string text;
    if (!peer->collect(nullptr, text) && ok) {
      error = text;
      ok = false;
    }
  }
  if (host_rows) e.release[0] = release;
  if (!ok) return false;
  t->record_pending(stream);
  t->land(-1, R + 2);
  reset_expert_ids(picks);
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    error = std::string("deepseek41: a window's experts: ") + cudaGetErrorString(status);
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
