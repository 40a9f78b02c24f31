// The inkling2 model object: its construction, its teardown in the order the card's state
// allows, the small queries the family shares, and the copy runs of the prompt staging.
#include "models/inkling2/model.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>

#include "models/inkling2/session.h"
#include "platform/file.h"
#include "platform/gpu/vmm.h"
#include "vision/vision_host.h"

namespace trevik::models::inkling2 {

// Hands out model objects and sessions, and tears a model down by walking the same lists that
// loading and serving filled. Blocks from device_alloc stay in device_allocs until the destructor
// frees them, so callers keep only borrowed pointers. The queries read the RAM expert counts, copy
// counts and copy budget without changing them. staging_runs is a pure function that turns
// per-slot flags into an ordered list of copy runs.
SessionFactory& session_factory() {
  static SessionFactory factory = [](InklingModel& m, std::string& error) -> std::unique_ptr<model::ModelSession> {
    return Session::make(m, error);
  };
  return factory;
}

InklingModel::InklingModel() { facts.arch = "inkling2"; }

InklingModel::~InklingModel() {
  // The encoder first: its hooks reach into the expert memory below.
  vision.reset();
  free_loan_resources();
  peer.reset();
  for (const PeerBuffer& b : peer_buffers) {
    cudaSetDevice(b.device);
    cudaFree(b.data);
  }
  // The loop above leaves the last peer buffer's card current, so the main card is selected again
  // before the remaining frees.
  if (!peer_buffers.empty()) cudaSetDevice(main_device);
  peer_buffers.clear();
  for (void* p : device_allocs) cudaFree(p);
  device_allocs.clear();
  // Handle k backs the granule at k x copy_granule, so the handles must outlive this loop and the
  // range is freed only afterwards.
  for (size_t k = copy_handles.size(); k-- > 0;) core::vmm_unback(copy_arena + k * copy_granule, copy_granule, copy_handles[k]);
  copy_handles.clear();
  if (copy_arena != nullptr) core::vmm_free_range(copy_arena, copy_arena_bytes);
  for (const ImageLoan& loan : image_loans) std::free(loan.host);
  image_loans.clear();
  for (const VmmRange& r : vmm_ranges) {
    if (r.backed > 0 && r.handle != 0) core::vmm_unback(r.base, r.backed, r.handle);
    // The part past `backed` is only unmapped here, because its memory belongs to staging_handles,
    // which are released once after all ranges are gone.
    if (r.bytes > r.backed && !staging_handles.empty())
      core::vmm_unmap(static_cast<uint8_t*>(r.base) + r.backed, r.bytes - r.backed);
    core::vmm_free_range(r.base, r.bytes);
  }
  vmm_ranges.clear();
  for (CUmemGenericAllocationHandle h : staging_handles) core::vmm_release(h);
  staging_handles.clear();
  if (pinned_base != nullptr) cudaFreeHost(pinned_base);
  if (embd_host != nullptr) cudaFreeHost(embd_host);
  // Reading the last error also resets it, so a failed free above does not surface in a later CUDA
  // call.
  cudaGetLastError();
  if (pack_fd >= 0) platform::file_close(pack_fd);
}

std::string InklingModel::card_text(int32_t card) {
  if (card < 0) return {};
  if (split_layer > 0) return SplitHooks::card_text(static_cast<size_t>(card));
  if (peer) return PeerHooks::card_text(static_cast<uint64_t>(card));
  return {};
}

void* InklingModel::device_alloc(uint64_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  device_allocs.push_back(p);
  return p;
}

bool InklingModel::trunk_is_bf16() const {
  const auto it = pack.geometry.tensors.find("blk.0.attn_q.weight");
  return it != pack.geometry.tensors.end() && it->second.type == 30;
}

uint64_t InklingModel::copy_shortfall(uint64_t bytes) const {
  if (ram_expert_count == 0 || request.expert_cache >= 1 || asleep || copies_frozen || wedged) return 0;
  uint64_t need = bytes + (vram_reserve > 0 ? 256 * kMiB : 0);
  const std::vector<int64_t> missing = uncopied_ram_experts();
  if (!missing.empty()) {
    need += copy_granule;
    const int32_t E = pack.geometry.expert_count;
    // An id is layer x E + expert, so g / E is its layer: with E = 100, id 250 uses layer 2's
    // stride.
    for (int64_t g : missing) need += layers[static_cast<size_t>(g / E)].expert_stride;
  }
  // A negative budget is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned value.
  const uint64_t budget = static_cast<uint64_t>(std::max<int64_t>(copy_budget, 0));
  return need > budget ? need - budget : 0;
}

uint64_t InklingModel::cpu_layer_mask() const {
  uint64_t mask = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const int32_t copies = copies_per_layer.empty() ? 0 : copies_per_layer[i];
    // Layers 64 apart share a bit, so layers 1 and 65 both set bit 1.
    if (copies < layers[i].ram_count) mask |= uint64_t{1} << (i % 64);
  }
  return mask;
}

// With wanted {1,1,0,0,1} and only slot 4 copied, the runs are {0,0,2}, {2,2,1} and {1,4,1}; slot
// 3 gets none. Slots beyond the end of `copied` count as uncopied, but `wanted` must cover all n.
std::vector<StagingRun> staging_runs(int32_t n, const std::vector<bool>& copied, const std::vector<bool>* wanted,
                                     bool first_flag) {
  std::vector<StagingRun> runs;
  const auto want = [&](int32_t k) { return wanted == nullptr || (*wanted)[static_cast<size_t>(k)]; };
  const auto has_copy = [&](int32_t k) { return static_cast<size_t>(k) < copied.size() && copied[k]; };
  for (int32_t k = 0; k < n;) {
    if (want(k)) {
      if (!has_copy(k)) {
        int32_t end = k + 1;
        while (end < n && want(end) && !has_copy(end)) ++end;
        runs.push_back({0, k, end - k});
        k = end;
      } else {
        runs.push_back({1, k, 1});
        ++k;
      }
      continue;
    }
    // Only the first unwanted slot after a wanted one is cleared; slot 0 has no predecessor, so
    // first_flag decides.
    if (k == 0 ? first_flag : want(k - 1)) runs.push_back({2, k, 1});
    ++k;
  }
  return runs;
}

std::unique_ptr<model::LoadedModel> make_model() { return std::make_unique<InklingModel>(); }

}  // namespace trevik::models::inkling2
