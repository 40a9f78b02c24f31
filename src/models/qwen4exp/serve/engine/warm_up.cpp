// The serve engine's start-up work once the sessions exist: slot 0's solo windows, the batch
// window graphs captured before the first request, and the prompt path warmed by two internal
// prompts on session 0, which leave the session, the cache's loans and the statistics as they
// were.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {
namespace {

constexpr int64_t kMib = 1048576;
constexpr int64_t kSlotGraphsRoom = 64 * kMib;     // room asked for the decoding slot's graphs
constexpr int64_t kCaptureHeadroom = 8 * kMib;     // the first guess of one capture's VRAM
constexpr int64_t kWindowGraphsRoom = 112 * kMib;  // kept free beside the reserve while capturing

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int64_t free_vram() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return static_cast<int64_t>(free);
}

}  // namespace

void QfnEngine::warm_solo() {
  // Slot 0's solo graphs are made here when the capture step made none, so the first request
  // does not pay for them; the binding ends at once.
  if (!bind_solo(0)) return;
  std::string error;
  if (!unbind_solo(error)) platform::log_warning(kServeTag, "slot %d's solo windows: %s", 0, error.c_str());
}

bool QfnEngine::capture_start_batch(int32_t rows, std::string& error) {
  verify.choose_graph();
  return verify.capture_batch(rows, error) && verify.capture_batch_commit(rows, error);
}

int32_t QfnEngine::start_batch_graphs() {
  if (!slots_on() || no_batch || capacity < 2) return 0;
  const int64_t budget = opts.batch_row_bytes;
  std::string error;
  if (!verify.zero_doorbell()) {
    // A decoding slot's windows: one row and its drafts.
    if (!slots_draft || budget <= 0) return 0;
    if (!make_room(kSlotGraphsRoom, error, "batch window graphs", nullptr)) {
      platform::log_warning(kServeTag, "batch window graphs: no room at the start (%s); they capture on first use",
                            error.c_str());
      return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int32_t captured = 0;
    for (int32_t i = 1; i <= std::min(capacity, spec + 1); ++i) {
      error.clear();
      if (!capture_start_batch(i, error)) {
        platform::log_warning(kServeTag,
                              "batch window graphs: the %d-row window did not capture (%s); later row counts capture "
                              "on first use",
                              i, error.c_str());
        break;
      }
      ++captured;
    }
    platform::log_info(kServeTag, "batch window graphs: %d row counts of a decoding slot captured at the start in %.1f ms",
                       captured, ms_since(t0));
    return captured;
  }
  // Every row count the windows may ask for, within the budget and above the reserve.
  if (budget < 1) return 0;
  core::DeviceScope scope(main_device);
  cudaDeviceSynchronize();
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t f0 = free_vram();
  const int64_t floor = opts.vram_reserve_mib * kMib + kWindowGraphsRoom;
  int64_t headroom = kCaptureHeadroom;
  int32_t captured = 0, last = 0;
  for (const int32_t i : start_batch_row_counts(capacity)) {
    const int64_t f = free_vram();
    if (f < floor + headroom || budget < headroom + f0 - f) break;
    error.clear();
    if (!capture_start_batch(i, error)) {
      platform::log_warning(kServeTag,
                            "batch window graphs: the %d-row window did not capture (%s); later row counts capture on "
                            "first use",
                            i, error.c_str());
      break;
    }
    headroom = std::max(headroom, f - free_vram());
    ++captured;
    last = i;
  }
  const int64_t f1 = free_vram();
  batch_graphs_all = captured > 0 && batch_counts_cover(last, capacity);
  platform::log_info(kServeTag, "batch window graphs: %d row counts up to %d captured at the start in %.1f s, %.0f MiB%s",
                     captured, last, ms_since(t0) / 1000.0,
                     f1 < f0 ? static_cast<double>(f0 - f1) / static_cast<double>(kMib) : 0.0,
                     batch_graphs_all ? "" : " (not every count: the rest capture on first use)");
  return captured;
}

bool QfnEngine::warm_prompt(QfnSession& session, int64_t n) {
  const int32_t slot = session.slot;
  NativeState* s = slot_state(slot);
  if (s == nullptr || n < 1) return false;
  while (n > 1024 && kv_shortfall(slot, n) > 0) n -= 256;
  warm_lengths.push_back(n);
  if (kv_shortfall(slot, n) > 0) return false;
  const int64_t backed = s->cells_backed();
  if (!session.back_positions(n).ok()) return false;
  const std::vector<int32_t> ids = warm_up_ids_within(n, refs.n_vocab);
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = static_cast<int32_t>(n);
  p.start = 0;
  p.remaining = p.count;
  p.last_row = p.count;
  const bool read = session.prefill_chunk(p).ok();
  // The lent slots back into the cache, the slot's cells and state as they were at the start.
  session.warm_up();
  std::string error;
  bool back = kv_shrink(*s, std::max<int64_t>(backed, 0), error, true, backed == 0);
  if (!back) platform::log_warning(kServeTag, "the prompt warm-up: %s", error.c_str());
  error.clear();
  if (!zero_slot(slot, error)) {
    platform::log_warning(kServeTag, "the prompt warm-up: %s", error.c_str());
    back = false;
  }
  return read && back;
}

bool QfnEngine::warm_up_due() const {
  return slots_on() && !no_batch && !refs.split && opts.prefill_chunk > 0 && elastic_on();
}

bool QfnEngine::warm_prompt_path(QfnSession& session) {
  warm_lengths.clear();
  if (!warm_up_due()) return false;
  const auto [n1, n2] = warm_up_lengths(opts.max_context, opts.prefill_chunk);
  return warm_prompts(session, n1, n2);
}

bool QfnEngine::warm_prompts(QfnSession& session, int64_t n1, int64_t n2) {
  warm_lengths.clear();
  // The internal prompts leave no trace in the statistics: the pool window's counts and the
  // batch windows' report come back as they were.
  const std::vector<float> route_counts = pool_window.route_counts;
  const int64_t cpu_jobs = pool_window.cpu_jobs, cpu_entries = pool_window.cpu_entries,
                pcie_experts = pool_window.pcie_experts, offload_entries = pool_window.offload_entries,
                peer_entries = pool_window.peer_entries, vram_hits = pool_window.vram_hits,
                hit_count = pool_window.hit_count, misses = pool_window.misses, entries = pool_window.entries_total;
  const double plan_ms = pool_window.plan_ms, act_ms = pool_window.act_ms, jobs_ms = pool_window.jobs_ms,
               cpu_ms = pool_window.cpu_ms;
  const int64_t windows = report_windows, rows = report_rows;
  const auto t0 = std::chrono::steady_clock::now();
  const bool first = warm_prompt(session, n1);
  const bool second = warm_prompt(session, n2);
  pool_window.route_counts = route_counts;
  pool_window.cpu_jobs = cpu_jobs;
  pool_window.cpu_entries = cpu_entries;
  pool_window.pcie_experts = pcie_experts;
  pool_window.offload_entries = offload_entries;
  pool_window.peer_entries = peer_entries;
  pool_window.vram_hits = vram_hits;
  pool_window.hit_count = hit_count;
  pool_window.misses = misses;
  pool_window.entries_total = entries;
  pool_window.plan_ms = plan_ms;
  pool_window.act_ms = act_ms;
  pool_window.jobs_ms = jobs_ms;
  pool_window.cpu_ms = cpu_ms;
  report_windows = windows;
  report_rows = rows;
  {
    core::DeviceScope scope(main_device);
    cudaDeviceSynchronize();
  }
  const int64_t shown1 = warm_lengths.size() > 0 ? warm_lengths[0] : n1;
  const int64_t shown2 = warm_lengths.size() > 1 ? warm_lengths[1] : n2;
  platform::log_info(kServeTag, "prompt path warmed by two internal prompts of %lld and %lld tokens (%s) in %.1f s",
                     static_cast<long long>(shown1), static_cast<long long>(shown2),
                     first && second ? "both read" : "one or both skipped", ms_since(t0) / 1000.0);
  return first && second;
}

}  // namespace trevik::models::qwen4exp::serve
