// The window shares a second card computes: the staged window (queued before the routing is
// known, released by a mapped plan word), the fetched experts of one window, and the computed
// share from host activations.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/peer_cuda_check.h"
#include "core/peer_experts.h"
#include "kernels/elementwise.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/signal_kernels.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"

namespace trevik::core {

namespace {

uint32_t* words(uint8_t* block) {
  return reinterpret_cast<uint32_t*>(block);
}

int32_t* int_words(uint8_t* block, int32_t at) {
  return reinterpret_cast<int32_t*>(block) + at;
}

bool same_kind(const kernels::NativeExpertLayout& a, const kernels::NativeExpertLayout& b) {
  return a.gate_type == b.gate_type && a.up_type == b.up_type && a.down_type == b.down_type &&
         a.n_embd == b.n_embd && a.n_ff == b.n_ff && (a.swiglu_limit > 0) == (b.swiglu_limit > 0) &&
         (a.gate_softcap > 0) == (b.gate_softcap > 0) && a.gelu_gate == b.gelu_gate;
}

// Writes the plan of the entries of `codes` equal to `code` into a plan block. `address` gives
// a group's device address for an expert (0: none). Returns false (and writes an empty header)
// when an expert has no address.
bool write_plan(uint8_t* block, const int32_t* ids, const int32_t* codes, int64_t n, int64_t topk,
                int32_t code, const std::function<uint64_t(int32_t)>& address,
                std::vector<int32_t>* result_entries, int64_t& groups, int64_t& entries) {
  groups = entries = 0;
  uint32_t* w = words(block);
  w[kPeerWordGroups] = w[kPeerWordEntries] = 0;
  if (codes == nullptr || ids == nullptr) return true;
  auto* addresses = reinterpret_cast<uint64_t*>(block);
  std::vector<int32_t> seen;
  for (int64_t e = 0; e < n; ++e) {
    if (codes[e] != code) continue;
    bool earlier = false;
    for (int32_t id : seen) earlier = earlier || id == ids[e];
    if (earlier) continue;
    const uint64_t at = address(ids[e]);
    if (at == 0) {
      groups = entries = 0;
      if (result_entries) result_entries->clear();
      return false;
    }
    seen.push_back(ids[e]);
    addresses[groups] = at;
    w[kPeerWordGroupStarts + groups] = static_cast<uint32_t>(entries);
    for (int64_t f = e; f < n; ++f) {
      if (codes[f] != code || ids[f] != ids[e]) continue;
      w[kPeerWordPositions + entries] = static_cast<uint32_t>(entries);
      w[kPeerWordInputRows + entries] = static_cast<uint32_t>(f / topk);
      w[kPeerWordDestinations + entries] = static_cast<uint32_t>(f);
      if (result_entries) result_entries->push_back(static_cast<int32_t>(f));
      ++entries;
    }
    ++groups;
  }
  w[kPeerWordGroupStarts + groups] = static_cast<uint32_t>(entries);
  w[kPeerWordGroups] = static_cast<uint32_t>(groups);
  w[kPeerWordEntries] = static_cast<uint32_t>(entries);
  return true;
}

}  // namespace

void PeerExperts::run_plan(const kernels::NativeExpertLayout& l, const uint8_t* device_plan, int64_t n,
                           int64_t hint, float* destination, cudaStream_t on) {
  uint8_t* p = const_cast<uint8_t*>(device_plan);
  kernels::native_expert_grouped(l, reinterpret_cast<const uint64_t*>(p), int_words(p, kPeerWordGroupStarts),
                                 int_words(p, kPeerWordGroups), int_words(p, kPeerWordPositions),
                                 int_words(p, kPeerWordInputRows), n, n, q8_rows, scratch, rows, on, hint);
  kernels::scatter_rows_f32(rows, destination, int_words(p, kPeerWordDestinations), n, width, on,
                            int_words(p, kPeerWordEntries));
}

void PeerExperts::warm_layout(const kernels::NativeExpertLayout& l, int64_t launch_hint) {
  for (const auto& known : warmed_layouts)
    if (same_kind(known, l)) return;
  // One empty pass: the counts come from the zero bytes 32..63 of the plan word block.
  auto* zero = reinterpret_cast<int32_t*>(mapped_plan_word + 8);
  kernels::quantize_q8_1_rows(input, 1, width, static_cast<kernels::block_q8_1*>(q8_rows), stream);
  kernels::native_expert_grouped(l, reinterpret_cast<const uint64_t*>(plan), zero, zero, zero, zero, 1, 1,
                                 q8_rows, scratch, rows, stream, launch_hint);
  kernels::scatter_rows_f32(rows, rows, zero, 1, width, stream, zero);
  warmed_layouts.push_back(l);
}

bool PeerExperts::stage_window(const kernels::NativeExpertLayout& window_layout,
                               const float* host_activations, int64_t n_rows, int64_t topk,
                               int64_t launch_hint, std::string& error) {
  if (device < 0 || plan_word == nullptr) {
    error = "peer experts: the card is not open for staged windows";
    return false;
  }
  // The staged window writes its results straight into the mapped result rows.
  if (mapped_rows == nullptr) {
    error = "peer experts: the card has no mapped result rows";
    return false;
  }
  if (armed && !flush_share(0, nullptr, nullptr, error)) return false;
  if (collect_pending && !finish(error)) return false;
  scratch_used = fetched_experts = fetched_entries = 0;
  std::fill(scratch_expert.begin(), scratch_expert.end(), -1);
  const int64_t n = n_rows * topk;
  if (topk < 1 || window_too_large(n, error)) return false;
  DeviceScope scope(device);
  if (host_activations != activations_host) {
    void* view = nullptr;
    if (cudaError_t e = cudaHostGetDevicePointer(&view, const_cast<float*>(host_activations), 0);
        e != cudaSuccess) {
      error = peer_cuda_check("mapped activations", e);
      return false;
    }
    activations_host = host_activations;
    activations = static_cast<const float*>(view);
  }
  const int64_t hint = std::max<int64_t>(1, std::min(launch_hint, n));
  warm_layout(window_layout, hint);
  ++window_seq;
  kernels::wait_word(mapped_plan_word, static_cast<unsigned>(window_seq), stream);
  kernels::quantize_q8_1_rows_copy(activations, n_rows, width, static_cast<kernels::block_q8_1*>(q8_rows),
                                   words(mapped_plan), words(plan), kPeerPlanWords, stream);
  run_plan(window_layout, plan, n, hint, mapped_rows, stream);
  armed = collect_pending = true;
  window_rows = n_rows;
  window_topk = topk;
  layout = window_layout;
  return true;
}

bool PeerExperts::plan_share(int64_t layer, const int32_t* ids, int64_t n_rows, int64_t topk,
                             const int32_t* codes, int64_t* groups_out, int64_t* entries_out,
                             std::string& error) {
  result_entries.clear();
  int64_t groups = 0, entries = 0;
  if (groups_out) *groups_out = 0;
  if (entries_out) *entries_out = 0;
  words(plan_staging)[kPeerWordGroups] = words(plan_staging)[kPeerWordEntries] = 0;
  const int64_t n = n_rows * topk;
  if (n > sized_window || n > kPeerPlanMaxGroups) {
    error = "peer experts: window too large";
    return false;
  }
  auto address = [&](int32_t id) -> uint64_t {
    const int32_t slot = slot_for(layer, id);
    return slot < 0 ? 0 : reinterpret_cast<uintptr_t>(slots.slot_ptr(slot));
  };
  if (!write_plan(plan_staging, ids, codes, n, std::max<int64_t>(topk, 1), 2, address, &result_entries,
                  groups, entries)) {
    error = "peer experts: an entry was planned for the peer but is not resident";
    return false;
  }
  planned_experts += static_cast<uint64_t>(groups);
  planned_entries += static_cast<uint64_t>(entries);
  if (groups_out) *groups_out = groups;
  if (entries_out) *entries_out = entries;
  return true;
}

bool PeerExperts::plan_fetched(const int32_t* ids, int64_t entries, const int32_t* codes,
                               std::string& error) {
  fetched_experts = fetched_entries = 0;
  if (fetched_plan_staging == nullptr) {
    error = "peer experts: no scratch slots were made";
    return false;
  }
  auto address = [&](int32_t id) -> uint64_t {
    for (size_t i = 0; i < static_cast<size_t>(scratch_used) && i < scratch_expert.size(); ++i)
      if (scratch_expert[i] == id)
        return reinterpret_cast<uintptr_t>(scratch_slots + static_cast<int64_t>(i) * scratch_slot_bytes);
    return 0;
  };
  int64_t groups = 0, count = 0;
  if (!write_plan(fetched_plan_staging, ids, codes, entries, std::max<int64_t>(window_topk, 1), 3, address,
                  nullptr, groups, count)) {
    error = "peer experts: an entry was planned in a scratch slot that holds no such expert";
    return false;
  }
  fetched_experts = static_cast<int32_t>(groups);
  fetched_entries = static_cast<int32_t>(count);
  planned_experts += static_cast<uint64_t>(groups);
  planned_entries += static_cast<uint64_t>(count);
  return true;
}

bool PeerExperts::flush_share(int64_t layer, const int32_t* ids, const int32_t* codes, std::string& error) {
  if (!armed) return true;
  int64_t groups = 0, entries = 0;
  bool ok = plan_share(layer, ids, window_rows, window_topk, codes, &groups, &entries, error);
  if (ok && scratch_used > 0) ok = plan_fetched(ids, window_rows * window_topk, codes, error);
  if (!ok) fetched_experts = fetched_entries = 0;
  // The plan is complete in the staging before the word that lets the card read it:
  // the release store orders every write above before the word.
  std::atomic_ref<uint32_t>(plan_word[0]).store(static_cast<uint32_t>(window_seq), std::memory_order_release);
  pending_rows = static_cast<uint64_t>(entries);
  armed = false;
  results_scattered = true;
  return ok;
}

void* PeerExperts::fetch_expert(int64_t expert, const void* host_blob, int64_t bytes) {
  if (device < 0 || scratch_slots == nullptr || scratch_used >= static_cast<int32_t>(scratch_expert.size()) ||
      bytes > scratch_slot_bytes || host_blob == nullptr)
    return nullptr;
  DeviceScope scope(device);
  uint8_t* slot = scratch_slots + static_cast<int64_t>(scratch_used) * scratch_slot_bytes;
  if (cudaMemcpyAsync(slot, host_blob, static_cast<size_t>(bytes), cudaMemcpyHostToDevice, fetch_stream) !=
          cudaSuccess ||
      cudaEventRecord(fetch_event, fetch_stream) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  scratch_expert[static_cast<size_t>(scratch_used)] = expert;
  ++scratch_used;
  return slot;
}

bool PeerExperts::fetch_busy() {
  if (device < 0 || fetch_event == nullptr || scratch_used == 0) return false;
  DeviceScope scope(device);
  const cudaError_t e = cudaEventQuery(fetch_event);
  if (e != cudaSuccess) cudaGetLastError();
  return e == cudaErrorNotReady;
}

bool PeerExperts::compute_fetched(std::string& error) {
  if (fetched_entries == 0) return true;
  DeviceScope scope(device);
  if (cudaError_t e = cudaStreamWaitEvent(stream, fetch_event, 0); e != cudaSuccess) {
    error = peer_cuda_check("fetched experts", e);
    return false;
  }
  kernels::quantize_q8_1_rows_copy(nullptr, 0, width, static_cast<kernels::block_q8_1*>(q8_rows),
                                   words(mapped_fetched_plan), words(fetched_plan), kPeerPlanWords, stream);
  run_plan(layout, fetched_plan, fetched_entries, fetched_experts, mapped_rows, stream);
  pending_rows += static_cast<uint64_t>(fetched_entries);
  collect_pending = true;
  fetched_experts = fetched_entries = 0;
  return true;
}

bool PeerExperts::finish(std::string& error) {
  if (device < 0) return true;
  DeviceScope scope(device);
  const auto start = std::chrono::steady_clock::now();
  cudaError_t e = cudaStreamQuery(stream);
  while (e == cudaErrorNotReady) {
    std::this_thread::yield();
    e = cudaStreamQuery(stream);
  }
  wait_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  collect_pending = false;
  if (e != cudaSuccess) {
    error = peer_cuda_check("finish", e);
    return false;
  }
  return true;
}

bool PeerExperts::check_pump(std::string& error) {
  if (armed) {
    error = "peer experts: previous share is still armed before copy pump";
    return false;
  }
  return !collect_pending || finish(error);
}

bool PeerExperts::collect(float* out, std::string& error) {
  if (armed && !flush_share(0, nullptr, nullptr, error)) return false;
  if (pending_rows == 0) return true;
  if (!finish(error)) return false;
  if (!results_scattered && out != nullptr && result_staging != nullptr)
    for (size_t i = 0; i < result_entries.size() && i < pending_rows; ++i)
      std::memcpy(out + static_cast<int64_t>(result_entries[i]) * width,
                  result_staging + static_cast<int64_t>(i) * width,
                  static_cast<size_t>(width) * sizeof(float));
  pending_rows = 0;
  return true;
}

bool PeerExperts::compute_share(int64_t layer, const kernels::NativeExpertLayout& share_layout,
                                const float* host_activations, const int32_t* ids, int64_t n_rows,
                                int64_t topk, const int32_t* codes, std::string& error, float* device_out) {
  if (device < 0 || plan_staging == nullptr) {
    error = "peer experts: the card is not open";
    return false;
  }
  if (armed) {
    error = "peer experts: previous share is still armed";
    return false;
  }
  // The plan staging is rewritten below: the previous share's copies must have run.
  if (collect_pending && !finish(error)) return false;
  results_scattered = false;
  pending_rows = 0;
  int64_t groups = 0, entries = 0;
  if (!plan_share(layer, ids, n_rows, topk, codes, &groups, &entries, error)) return false;
  if (groups == 0) return true;
  if (device_out == nullptr && result_staging == nullptr) {
    error = "peer experts: results: the card has no result staging";
    return false;
  }
  pending_rows = static_cast<uint64_t>(entries);
  DeviceScope scope(device);
  const size_t in_bytes = static_cast<size_t>(n_rows * width) * sizeof(float);
  const float* from = host_activations;
  if (device_out == nullptr && input_staging != nullptr) {
    std::memcpy(input_staging, host_activations, in_bytes);
    from = input_staging;
  }
  if (cudaError_t e = cudaMemcpyAsync(input, from, in_bytes, cudaMemcpyDefault, stream); e != cudaSuccess) {
    error = peer_cuda_check("input", e);
    return false;
  }
  if (cudaError_t e = cudaMemcpyAsync(plan, plan_staging, kPeerPlanBytes, cudaMemcpyHostToDevice, stream);
      e != cudaSuccess) {
    error = peer_cuda_check("plan", e);
    return false;
  }
  kernels::quantize_q8_1_rows(input, n_rows, width, static_cast<kernels::block_q8_1*>(q8_rows), stream);
  kernels::native_expert_grouped(share_layout, reinterpret_cast<const uint64_t*>(plan),
                                 int_words(plan, kPeerWordGroupStarts), int_words(plan, kPeerWordGroups),
                                 int_words(plan, kPeerWordPositions), int_words(plan, kPeerWordInputRows),
                                 groups, entries, q8_rows, scratch, rows, stream, 0);
  collect_pending = true;
  if (device_out != nullptr) {
    try {
      kernels::scatter_rows_f32(rows, device_out, int_words(plan, kPeerWordDestinations), entries, width,
                                stream);
    } catch (const std::exception& ex) {
      error = std::string("peer experts: scatter: ") + ex.what();
      return false;
    }
    results_scattered = true;
    return true;
  }
  if (cudaError_t e =
          cudaMemcpyAsync(result_staging, rows, static_cast<size_t>(entries * width) * sizeof(float),
                          cudaMemcpyDeviceToHost, stream);
      e != cudaSuccess) {
    error = peer_cuda_check("results", e);
    return false;
  }
  return true;
}

bool PeerExperts::compute_share_layer(int64_t layer, const float* host_activations, const int32_t* ids,
                                      int64_t n_rows, int64_t topk, const int32_t* codes, std::string& error,
                                      float* device_out) {
  const pack::ExpertLayout& pack_layout = pack::expert_layout();
  if (!pack_layout.present || layer < 0 || layer >= static_cast<int64_t>(pack_layout.rows.size())) {
    error = "peer experts: only native packs are supported";
    return false;
  }
  const auto& row = pack_layout.rows[static_cast<size_t>(layer)];
  kernels::NativeExpertLayout l;
  kernels::native_expert_layout(l, row.gate_type, row.down_type, row.n_in, row.n_ff, row.activation.limit,
                                row.up_type);
  l.gate_softcap = row.activation.gate_softcap;
  l.up_softcap = row.activation.up_softcap;
  l.gelu_gate = row.activation.gelu != 0;
  return compute_share(layer, l, host_activations, ids, n_rows, topk, codes, error, device_out);
}

}  // namespace trevik::core
