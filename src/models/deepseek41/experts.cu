// The experts of a decode window: the grouped launch of a list of routed experts, and the shared
// expert of every row.
#include "kernels/dense/dense_ops.h"
#include "kernels/experts/expert_kernels.h"
#include "models/deepseek41/expert_groups.h"
#include "models/deepseek41/kernels/ops.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/gpu/device_scope.h"
#include "platform/spin_pause.h"

namespace trevik::models::deepseek41 {

void launch_expert_list(const kernels::NativeExpertLayout& layout, float limit, const GroupListForm& form,
                        const void* host_list, int32_t count, int32_t rows, void* device_list, const void* x_q8,
                        void* scratch, float* y, cudaStream_t stream) {
  if (count <= 0 || rows <= 0) return;
  auto* list = static_cast<uint8_t*>(device_list);
  put_words(static_cast<const int*>(host_list), static_cast<int*>(device_list), static_cast<int>(form.bytes / 4),
            stream);
  kernels::native_expert_grouped_limit(
      layout, limit, reinterpret_cast<const uint64_t*>(list), reinterpret_cast<const int32_t*>(list + form.offsets_at),
      reinterpret_cast<const int32_t*>(list + form.count_at), reinterpret_cast<const int32_t*>(list + form.picks_at),
      reinterpret_cast<const int32_t*>(list + form.tokens_at), count, rows, x_q8, scratch, y, stream);
}

namespace {

constexpr int32_t kIdWords = 512;
// How long the host polls for the router's ids before it waits on the whole stream: long enough
// for the kernels queued before the router on a card (the CPU pool's spin limit), and a time,
// since a count of pauses lasts several times longer on one processor than on another (4M
// pauses were 40 to 280 ms).
constexpr auto kIdSpinTime = std::chrono::milliseconds(20);
// Polls between two offers of the core once the wait has spun its first polls.
constexpr uint32_t kPollsPerYield = 64;

bool device_alloc(std::vector<void*>& owned, void*& ptr, size_t bytes) {
  if (cudaMalloc(&ptr, bytes) != cudaSuccess) {
    cudaGetLastError();
    ptr = nullptr;
    return false;
  }
  owned.push_back(ptr);
  return true;
}

bool mapped_alloc(std::vector<void*>& pinned, void*& host, void*& dev, size_t bytes) {
  if (cudaHostAlloc(&host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    cudaGetLastError();
    host = nullptr;
    return false;
  }
  pinned.push_back(host);
  if (cudaHostGetDevicePointer(&dev, host, 0) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

}  // namespace

bool KernelOps::expert_staging(std::string& error) {
  if (!scratch_) {
    error = "out of device memory for the attention state";
    return false;
  }
  ExpertStaging& e = scratch_->experts;
  if (e.picks > 0) return true;
  core::DeviceScope scope(device_);
  const int32_t k = std::max(model_.pack.experts_used, 1);
  const int32_t p = 64 * k;
  const int64_t largest_ffn = std::max<int64_t>(model_.pack.expert_ffn, 32);
  std::vector<void*>& owned = scratch_->owned;
  const bool dev = device_alloc(owned, e.x_q8, kernels::native_q8_1_bytes(kHidden, 64)) &&
                   device_alloc(owned, e.scratch, static_cast<size_t>(kernels::native_expert_grouped_bytes(p, largest_ffn))) &&
                   device_alloc(owned, reinterpret_cast<void*&>(e.rows), sizeof(float) * static_cast<size_t>(p) * kHidden) &&
                   device_alloc(owned, e.vram_list, kWindowGroupList.bytes) &&
                   device_alloc(owned, e.bus_list, kWindowGroupList.bytes);
  if (!dev) {
    error = "out of device memory for the attention state";
    return false;
  }
  void *list = nullptr, *list_dev = nullptr, *ids = nullptr, *ids_dev = nullptr, *rel = nullptr, *rel_dev = nullptr;
  if (!mapped_alloc(e.pinned, list, list_dev, kTokenGroupList.bytes) ||
      !mapped_alloc(e.pinned, ids, ids_dev, sizeof(uint32_t) * kIdWords) || !mapped_alloc(e.pinned, rel, rel_dev, 64)) {
    error = "deepseek41: cannot allocate the pinned expert staging";
    return false;
  }
  e.token_list = static_cast<uint8_t*>(list);
  e.token_list_dev = list_dev;
  e.ids = static_cast<volatile uint32_t*>(ids);
  e.ids_dev = static_cast<int32_t*>(ids_dev);
  e.release = static_cast<volatile uint32_t*>(rel);
  e.release_dev = static_cast<uint32_t*>(rel_dev);
  for (int32_t i = 0; i < kIdWords; ++i) e.ids[i] = ExpertStaging::kEmptyId;
  for (int32_t i = 0; i < 16; ++i) e.release[i] = 0;
  e.picks = p;
  return true;
}

void KernelOps::stage_expert_ids(int32_t rows, const int32_t* ids, cudaStream_t stream) {
  if (!scratch_ || scratch_->experts.picks == 0 || rows <= 0) return;
  const int32_t n = std::min(rows * std::max(model_.pack.experts_used, 1), kIdWords);
  copy_words(ids, scratch_->experts.ids_dev, n, stream);
}

bool KernelOps::wait_expert_ids(int32_t count, cudaStream_t stream) {
  ExpertStaging& e = scratch_->experts;
  const int32_t n = std::min(count, kIdWords);
  const auto published = [&] {
    for (int32_t i = 0; i < n; ++i)
      if (e.ids[i] == ExpertStaging::kEmptyId) return false;
    return true;
  };
  if (!e.awaited) {
    e.awaited = true;
    const cudaError_t q = cudaStreamQuery(stream);
    if (q != cudaSuccess && q != cudaErrorNotReady) {
      cudaGetLastError();
      return false;
    }
    // Past its first polls the wait gives its core up now and then (on the host build, where the
    // card's threads share the cores, by napping), so it does not slow the kernels it waits for.
    const auto until = std::chrono::steady_clock::now() + kIdSpinTime;
    for (uint64_t poll = 0;;) {
      if (published()) return true;
      const uint64_t before = poll;
      poll += platform::spin_pause(poll, kPollsPerYield);
      if (poll / 64 != before / 64 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return published();
}

void KernelOps::reset_expert_ids(int32_t count) {
  ExpertStaging& e = scratch_->experts;
  for (int32_t i = 0; i < std::min(count, kIdWords); ++i) e.ids[i] = ExpertStaging::kEmptyId;
  e.awaited = false;
}

bool KernelOps::shared_experts_token(int32_t layer, const float* x, float* out, cudaStream_t stream,
                                     std::string& error) {
  return shared_experts_rows(layer, 1, x, out, stream, error);
}

bool KernelOps::shared_experts_rows(int32_t L, int32_t rows, const float* x, float* out, cudaStream_t stream,
                                    std::string& error) {
  const DeviceTensor* gate = layer_tensor(model_, L, "ffn_gate_shexp.weight");
  const DeviceTensor* up = layer_tensor(model_, L, "ffn_up_shexp.weight");
  const DeviceTensor* down = layer_tensor(model_, L, "ffn_down_shexp.weight");
  if (!owns_layer(L) || !gate || !up || !down) {
    error = "deepseek41: layer " + std::to_string(L) + " lacks shared expert tensors";
    return false;
  }
  if (rows < 1 || rows > 64 || !scratch_) {
    error = "deepseek41: the shared expert of " + std::to_string(rows) + " rows";
    return false;
  }
  CardScratch& s = *scratch_;
  const int32_t w = static_cast<int32_t>(s.shared_width);
  const auto& limits = model_.pack.swiglu_clamp_shexp;
  const float limit = static_cast<size_t>(L) < limits.size() ? limits[static_cast<size_t>(L)] : 10.0f;
  auto* xq = static_cast<kernels::Q81Block*>(s.sh_x_q8);
  auto* aq = static_cast<kernels::Q81Block*>(s.sh_act_q8);
  try {
    kernels::native_quantize_q8_1(x, xq, kHidden, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(gate->type), gate->ptr, xq, s.sh_gate, kHidden, w, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(up->type), up->ptr, xq, s.sh_up, kHidden, w, rows, stream);
    kernels::swiglu_clamped(s.sh_gate, s.sh_up, limit, s.sh_act, rows, w, w, stream);
    kernels::native_quantize_q8_1(s.sh_act, aq, w, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(down->type), down->ptr, aq, out, w, kHidden, rows, stream);
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
