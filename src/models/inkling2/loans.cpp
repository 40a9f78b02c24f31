// Prompt loans: while no prompt is read, the prompt path's arena and its staging granules hold
// copies of hot RAM experts, planned after a window, uploaded a slice per window on their own
// stream and switched on 32 positions later, then recalled before the prompt path writes there
// again. Also the staging of a layer's RAM experts for the prompt path, the memory lent to a wide
// chunk and taken back, the serving start and the copy budget measurement.
#include <algorithm>
#include <cinttypes>

#include "models/inkling2/model.h"
#include "platform/fatal.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {
namespace {

// Puts card memory to a second use and gives it back on demand. A prompt loan moves through
// set_prompt_arena(), plan_loans(), upload_loans(), commit_loans() and recall_loans(): loan_plan
// holds what is chosen, loans what the kernels can already reach, and copy_slot, loaned and
// copies_per_layer mirror the device tables. Blobs must be complete before their table entries are
// written, and entries must be zero before the memory is written again. Failures on this path set
// wedged or loan_broken, which later calls test first. The wide-chunk and serving-start methods
// shift ordinary expert copies instead, with copy_budget as their account.
constexpr const char* kTag = "trevik inkling2";
constexpr uint64_t kUploadBudget = 0xc000000;  // 192 MiB a window
constexpr uint64_t kClearBytes = 64 * 1024;

// Rounds up to a multiple of 256: 1000 becomes 1024, while 256 and 0 stay as they are.
uint64_t round256(uint64_t n) { return (n + 255) / 256 * 256; }

}  // namespace

// Queued copies may still be running, so the stream is drained before it is destroyed. Each field
// is nulled afterwards, which makes a second call harmless. Only the view's mappings and address
// range go; the granules behind it stay in staging_handles.
void InklingModel::free_loan_resources() {
  if (loan_stream != nullptr) {
    core::window_sync::host_sync(loan_stream);
    cudaStreamDestroy(loan_stream);
    loan_stream = nullptr;
  }
  if (loan_event != nullptr) cudaEventDestroy(loan_event);
  loan_event = nullptr;
  if (loan_table_host != nullptr) cudaFreeHost(loan_table_host);
  loan_table_host = nullptr;
  if (staging_view != nullptr) {
    core::vmm_unmap(staging_view, staging_view_bytes);
    core::vmm_free_range(staging_view, staging_view_bytes);
  }
  staging_view = nullptr;
  staging_view_bytes = 0;
}

// Experts are numbered layer * expert_count + expert, so with 128 experts layer 3, expert 5 is
// 389. Until loaned has been sized the bounds test fails and the answer is false.
bool InklingModel::on_loan(int32_t layer, int32_t expert) const {
  const size_t id = static_cast<size_t>(layer) * static_cast<size_t>(pack.geometry.expert_count) +
                    static_cast<size_t>(expert);
  return id < loaned.size() && loaned[id] != 0;
}

// A null arena announces that the memory is going away, so uploads are drained and loans recalled
// first. False is returned only when loan_broken is set, and the arena fields then keep their
// values. A non-null arena is recorded, and the first eligible one also sets up the loan
// machinery.
bool InklingModel::set_prompt_arena(void* arena, uint64_t bytes) {
  if (arena == nullptr) {
    bool ok = drain_loan_upload();
    ok = ok && recall_loans(nullptr, "prompt loan recall");
    if (!ok) platform::log_error(kTag, "the prompt arena goes while expert copies are still loaned in it");
    if (loan_broken) return false;
    prompt_arena = nullptr;
    prompt_arena_bytes = 0;
    return true;
  }
  prompt_arena = arena;
  prompt_arena_bytes = bytes;
  // loan_state is 0 before setup, -1 if it failed and 1 when ready. Setup is not repeated: a new
  // arena only asks for a new plan, and only in the ready state.
  if (loan_state != 0) {
    loan_replan = loan_state > 0;
    return true;
  }
  // When loans do not apply the state stays 0, so a later call tests these conditions again.
  if (ram_expert_count == 0 || request.expert_cache > 0 || request.slots > 1 || split_layer > 0 ||
      ram_experts.empty() || !core::vmm_supported()) {
    loan_replan = false;
    return true;
  }
  // Set ahead of the allocations, so a failure below leaves loans off for good. That path still
  // returns true because prompts can run without loans.
  loan_state = -1;
  void* table = nullptr;
  // One 8-byte address per RAM expert, the most that can be on loan at once. commit_loans() uses
  // the block as the pinned source of its table writes.
  const uint64_t table_bytes = 8 * static_cast<uint64_t>(ram_experts.size());
  if (cudaHostAlloc(&table, table_bytes, cudaHostAllocPortable) != cudaSuccess ||
      cudaStreamCreateWithFlags(&loan_stream, cudaStreamNonBlocking) != cudaSuccess ||
      cudaEventCreateWithFlags(&loan_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    if (table != nullptr) cudaFreeHost(table);
    if (loan_stream != nullptr) cudaStreamDestroy(loan_stream);
    loan_stream = nullptr;
    if (loan_event != nullptr) cudaEventDestroy(loan_event);
    loan_event = nullptr;
    return true;
  }
  loan_table_host = static_cast<uint64_t*>(table);
  const uint64_t G = core::vmm_granularity();
  // Lines the separate granules up in one address range, so a blob may cross from one into the
  // next. Five granules of 2 MiB give a 10 MiB view.
  if (!staging_handles.empty() && G > 0) {
    const uint64_t view_bytes = G * staging_handles.size();
    void* view = core::vmm_reserve_range(view_bytes);
    size_t mapped = 0;
    if (view != nullptr)
      for (; mapped < staging_handles.size(); ++mapped)
        if (!core::vmm_map(static_cast<uint8_t*>(view) + mapped * G, G, staging_handles[mapped])) break;
    if (view != nullptr && mapped == staging_handles.size()) {
      staging_view = view;
      staging_view_bytes = view_bytes;
    } else if (view != nullptr) {
      // The view is all or nothing: a partial mapping is undone piece by piece before the range is
      // released, and loans then use the arena alone.
      for (size_t k = 0; k < mapped; ++k) core::vmm_unmap(static_cast<uint8_t*>(view) + k * G, G);
      core::vmm_free_range(view, view_bytes);
      cudaGetLastError();
    }
  }
  loaned.assign(static_cast<size_t>(pack.geometry.expert_count) * layers.size(), 0);
  loan_state = 1;
  loan_replan = true;
  return true;
}

// Makes sure no upload is still writing into borrowed memory. If the wait fails that cannot be
// known, so loan_broken is set and every later drain or recall fails too.
bool InklingModel::drain_loan_upload() {
  if (loan_broken) return false;
  if (!loan_upload_open) return true;
  if (core::window_sync::host_sync(loan_stream) != cudaSuccess) {
    cudaGetLastError();
    loan_broken = true;
    wedge("a prompt loan upload could not be drained; restart the engine");
    return false;
  }
  loan_upload_open = false;
  return true;
}

// Called repeatedly: it builds a plan when one is due, then queues one slice of the pending
// uploads on each call. While asleep it returns before touching loan_replan, so the request for a
// plan survives.
bool InklingModel::plan_loans(int64_t position) {
  if (wedged) return false;
  if (asleep) return true;
  if (loan_replan) {
    loan_replan = false;
    if (loan_state != 1 || prompt_arena == nullptr) return true;
    loan_plan.clear();
    loan_uploaded = 0;
    std::vector<uint64_t> ids;
    for (int64_t id : uncopied_ram_experts()) ids.push_back(static_cast<uint64_t>(id));
    struct Region {
      uint64_t base, size, used;
    } regions[2] = {{reinterpret_cast<uint64_t>(prompt_arena), prompt_arena_bytes, 0},
                    {reinterpret_cast<uint64_t>(staging_view), staging_view_bytes, 0}};
    const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
    // The hottest experts choose first, and each goes to the arena if it fits there, otherwise to
    // the staging view.
    for (uint64_t id : order_by_heat(ids)) {
      const uint64_t b = layers[id / E].expert_stride;
      Region* r = nullptr;
      for (Region& g : regions)
        if (g.base != 0 && g.size >= g.used && g.size - g.used >= b) {
          r = &g;
          break;
        }
      if (r == nullptr) break;  // the first that fits neither region ends the plan
      loan_plan.push_back({id, r->base + r->used});
      r->used += round256(b);
    }
    // Also serves as the pending flag: a value of 0 or more means a plan waits for commit_loans(),
    // and -1 means there is none.
    if (!loan_plan.empty()) loan_commit_at = position;
  }
  if (loan_commit_at >= 0 && !upload_loans(kUploadBudget)) return false;
  return true;
}

// Continues at loan_uploaded, so successive calls walk through the plan once. It only queues
// copies, and the sources must stay valid until the event has passed.
bool InklingModel::upload_loans(uint64_t budget) {
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  uint64_t queued = 0;
  bool any = false;
  while (loan_uploaded < loan_plan.size()) {
    const PlannedLoan& p = loan_plan[loan_uploaded];
    const uint64_t b = layers[p.id / E].expert_stride;
    // The first blob goes even if it exceeds the budget, so each call makes progress. With 192 MiB
    // and blobs of 50 MiB, three are queued and the fourth waits because only 42 MiB remain.
    if (any && (queued >= budget || b > budget - queued)) break;
    if (cudaMemcpyAsync(reinterpret_cast<void*>(p.address), expert_source(p.id), b, cudaMemcpyDefault, loan_stream) !=
        cudaSuccess) {
      cudaGetLastError();
      wedge("a prompt loan upload could not be queued; restart the engine");
      return false;
    }
    // Set as soon as one copy is queued, so a failure on a later one still leaves the mark that
    // tells recall_loans() to deal with an open upload.
    loan_upload_open = true;
    any = true;
    queued += b;
    ++loan_uploaded;
  }
  // Recorded behind the slice's last copy. The stream runs in order, so waiting for the newest
  // recording covers the earlier slices too.
  if (any && cudaEventRecord(loan_event, loan_stream) != cudaSuccess) {
    cudaGetLastError();
    wedge("a prompt loan completion event could not be queued; restart the engine");
    return false;
  }
  return true;
}

// Makes the planned blobs visible to kernels by writing their addresses into the layers' expert
// tables. Without a pending plan it does nothing and returns true.
bool InklingModel::commit_loans(cudaStream_t stream, int64_t position) {
  if (wedged) return false;
  if (loan_commit_at < 0) return true;
  loan_commit_at = -1;
  // Whatever the slices did not reach is queued now without a limit, since the whole plan is
  // switched on together.
  if (!upload_loans(~uint64_t{0})) return false;
  if (loan_upload_open) {
    const core::TimedSpan span{0, 5, core::steady_now_ns()};
    // The host waits here because the table writes go to a different stream. Without it a kernel
    // could follow an address to a blob that is only partly copied.
    const cudaError_t waited = cudaEventSynchronize(loan_event);
    core::span_close(span);
    if (waited != cudaSuccess) {
      cudaGetLastError();
      wedge("a prompt loan upload failed; restart the engine");
      return false;
    }
    loan_upload_open = false;
  }
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  const int64_t before = copies_and_loans();
  for (const PlannedLoan& p : loan_plan) {
    // The expert may have gained an ordinary copy since the plan was made; that address stays in
    // use and the uploaded blob is left unused.
    if (copy_slot[p.id] != 0) continue;
    // The write reads its source when the stream reaches it, so each one needs its own host entry.
    // Indexing by loans.size() gives every accepted loan the next free one.
    uint64_t* source = loan_table_host + loans.size();
    *source = p.address;
    auto* entry = static_cast<uint64_t*>(layers[p.id / E].expert_table) + p.id % E;
    // Queued on the caller's stream, so work queued there earlier still sees the old entry and
    // later work sees the new address.
    if (cudaMemcpyAsync(entry, source, 8, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
      cudaGetLastError();
      wedge("a prompt loan table write could not be queued; restart the engine");
      spill_line("prompt loan failed", before, 0, true, true);
      return false;
    }
    copy_slot[p.id] = p.address;
    loaned[p.id] = 1;
    loans.push_back(p.id);
    ++copies_per_layer[p.id / E];
  }
  loan_plan.clear();
  // The epoch moves only if something was switched on, not when every planned expert was skipped.
  if (copies_and_loans() != before) ++copy_epoch;
  spill_line("prompt loan at " + std::to_string(position), before, 0, false, false);
  return true;
}

// Takes every loan back, so that on success no table entry points into the arena or the staging
// view. It also drops a plan that was never committed and asks for a new one.
bool InklingModel::recall_loans(cudaStream_t stream, const std::string& label) {
  if (wedged) {
    // Nothing more can be confirmed on a wedged engine, so outstanding loans or an open upload
    // mean the memory must count as still in use.
    if (!loans.empty() || loan_upload_open) loan_broken = true;
    return false;
  }
  if (loan_broken) return false;
  if (loan_upload_open) {
    if (core::window_sync::host_sync(loan_stream) != cudaSuccess) {
      cudaGetLastError();
      loan_broken = true;
      wedge("a prompt loan upload could not be drained; restart the engine");
      return false;
    }
    loan_upload_open = false;
  }
  loan_plan.clear();
  loan_uploaded = 0;
  loan_commit_at = -1;
  loan_replan = true;
  if (loans.empty()) return true;
  const int64_t before = copies_and_loans();
  // Kernels on any stream may be reading loaned blobs, so the whole device is drained before the
  // entries are cleared.
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    loan_broken = true;
    wedge("expert copy placement could not be confirmed; restart the engine");
    return false;
  }
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  size_t zeroed = 0;
  // Clears from the back so that the successes are exactly the tail popped below. With five loans
  // and a failure on the third write, entries 4 and 3 are cleared and 0 to 2 remain.
  for (size_t k = loans.size(); k-- > 0;) {
    auto* entry = static_cast<uint64_t*>(layers[loans[k] / E].expert_table) + loans[k] % E;
    if (cudaMemsetAsync(entry, 0, 8, stream) != cudaSuccess) {
      cudaGetLastError();
      break;
    }
    ++zeroed;
  }
  // The bookkeeping changes only after the zeros have landed; until then the tables may still lead
  // into the borrowed memory.
  if (core::window_sync::host_sync(stream) != cudaSuccess) {
    cudaGetLastError();
    loan_broken = true;
    wedge("the prompt loan's copies could not be recalled");
    spill_line(label + " failed", before, 0, true, true);
    return false;
  }
  for (size_t k = 0; k < zeroed; ++k) {
    const uint64_t id = loans.back();
    loans.pop_back();
    copy_slot[id] = 0;
    loaned[id] = 0;
    --copies_per_layer[id / E];
  }
  if (zeroed > 0) ++copy_epoch;
  if (loans.empty()) {
    spill_line(label, before, 0, false, false);
    return true;
  }
  // Some entries still point into borrowed memory, so the engine stops accepting work instead of
  // letting a prompt overwrite blobs in use.
  wedged = true;
  platform::gpu_busy_raise();
  platform::log_error(kTag, "%lld prompt loan copies could not be recalled", static_cast<long long>(loans.size()));
  spill_line(label + " failed", before, 0, true, true);
  return false;
}

// With a peer, its share is taken off the layer's RAM experts: 40 in RAM and 10 on the peer leave
// 30. Layers beyond peer_count have no share to subtract.
int32_t InklingModel::cpu_slot_count(int32_t layer) const {
  const int32_t r = ram_count[static_cast<size_t>(layer)];
  if (peer && static_cast<size_t>(layer) < peer_count.size()) return r - peer_count[static_cast<size_t>(layer)];
  return r;
}

// Fills the end of the layer's slab, from slot E - r, with its RAM experts. It refuses while loans
// exist because the staging granules may hold loaned blobs. The copies are only queued on stream,
// so true does not mean they have finished.
bool InklingModel::prompt_stage_layer(int32_t layer, const std::vector<uint8_t>* needed, cudaStream_t stream, bool all,
                                      bool from_copies) {
  if (wedged || !loans.empty()) return false;
  const size_t l = static_cast<size_t>(layer);
  const int32_t r = ram_count[l];
  if (r == 0) return true;
  const int32_t E = pack.geometry.expert_count;
  const int32_t n = all ? r : cpu_slot_count(layer);
  const InklingLayer& L = layers[l];
  // The RAM experts with a card copy, by RAM slot.
  std::vector<bool> copied(static_cast<size_t>(n), false);
  std::vector<uint64_t> copy_of(static_cast<size_t>(n), 0);
  if (from_copies && copies_per_layer.size() > l && copies_per_layer[l] > 0)
    for (int32_t e = 0; e < E; ++e) {
      // Turns a slab slot into a RAM slot. With 128 experts and 40 in RAM, slot 90 is RAM slot 2,
      // while slot 50 gives -38 and belongs to an expert already on the card.
      const int32_t k = slot_of[l][static_cast<size_t>(e)] - (E - r);
      const uint64_t id = l * static_cast<uint64_t>(E) + static_cast<uint64_t>(e);
      if (k >= 0 && k < n && copy_slot[id] != 0) {
        copied[static_cast<size_t>(k)] = true;
        copy_of[static_cast<size_t>(k)] = copy_slot[id];
      }
    }
  std::vector<bool> wanted;
  if (needed != nullptr) {
    wanted.assign(static_cast<size_t>(n), false);
    // needed is indexed by slab slot, hence the E - r offset; slots past its end count as not
    // wanted. A null needed passes no filter at all.
    for (int32_t k = 0; k < n; ++k)
      wanted[static_cast<size_t>(k)] = static_cast<size_t>(E - r + k) < needed->size() && (*needed)[static_cast<size_t>(E - r + k)] != 0;
  }
  const std::vector<StagingRun> runs =
      staging_runs(n, copied, needed != nullptr ? &wanted : nullptr, E - r > 0);
  uint8_t* slab = static_cast<uint8_t*>(L.expert_slab);
  const uint64_t b = L.expert_stride;
  for (const StagingRun& run : runs) {
    uint8_t* to = slab + static_cast<uint64_t>(E - r + run.first) * b;
    cudaError_t e = cudaSuccess;
    // Kind 0 uploads a whole run from RAM in one copy. Kind 1 moves a single blob from its card
    // copy and so spares the host transfer. The remaining kind clears at most the first 64 KiB at
    // the run's start.
    if (run.kind == 0)
      e = cudaMemcpyAsync(to, L.ram_slots + static_cast<uint64_t>(run.first) * b, static_cast<uint64_t>(run.count) * b,
                          cudaMemcpyHostToDevice, stream);
    else if (run.kind == 1)
      e = cudaMemcpyAsync(to, reinterpret_cast<const void*>(copy_of[static_cast<size_t>(run.first)]), b,
                          cudaMemcpyDeviceToDevice, stream);
    else
      e = cudaMemsetAsync(to, 0, std::min(kClearBytes, b), stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
  }
  return true;
}

// Returns 0 when the memory is lent, 1 when it is not and the copies are as before, and 2 when
// copies could not be given up or put back. The first test also declines when all copy granules
// together are smaller than the request.
int32_t InklingModel::loan_for_wide_chunk(uint64_t bytes) {
  wide_chunk_copies.clear();
  if (ram_experts.empty() || request.expert_cache > 0 || asleep || wedged || !loans.empty() ||
      copy_handles.size() * copy_granule < bytes)
    return 1;
  const int64_t before = copies_and_loans();
  const int64_t b0 = std::max<int64_t>(copy_budget, 0);
  // Taken by value because return_copies() changes copy_list; comparing afterwards shows which
  // experts lost their copy.
  const std::vector<uint64_t> held = copy_list;
  if (!return_copies(bytes, nullptr)) return 2;
  std::vector<uint64_t> given;
  for (uint64_t id : held)
    if (copy_slot[id] == 0) given.push_back(id);
  wide_chunk_copies = order_by_heat(given);
  spill_line("prompt wide chunk", before, bytes, false, false);
  // The budget must have grown by the full amount: from 100 MiB, a request for 300 needs at least
  // 400. If it fell short, the copies are put back with nothing to credit.
  if (std::max<int64_t>(copy_budget, 0) < b0 + static_cast<int64_t>(bytes)) return loan_expert_memory(0) ? 1 : 2;
  copy_budget -= static_cast<int64_t>(bytes);
  return 0;
}

// The counterpart of the loan above: bytes returns to the budget, even on a wedged engine, and the
// experts that gave up their copies get them back, hottest first. True means each of them has a
// copy again.
bool InklingModel::loan_expert_memory(uint64_t bytes) {
  copy_budget += static_cast<int64_t>(bytes);
  if (wedged) return false;
  if (wide_chunk_copies.empty()) return true;
  const int64_t before = copies_and_loans();
  bool all = false;
  try {
    place_copies(wide_chunk_copies, 0);
    all = !wedged;
    for (uint64_t id : wide_chunk_copies) all = all && copy_slot[id] != 0;
  } catch (...) {
    // An exception during placement becomes a false result, and the list is still cleared so that
    // the same experts are not placed twice.
    all = false;
  }
  wide_chunk_copies.clear();
  report_shortage("prompt wide chunk back");
  spill_line("prompt wide chunk back", before, 0, false, !all);
  return all;
}

int32_t InklingModel::measure_copy_budget() {
  size_t free = 0, total = 0;
  const int status = core::cuda_mem_get_info(free, total);
  if (status != 0) {
    cudaGetLastError();
    // An unreadable card counts as having no free memory, so the budget never rests on a stale
    // number.
    free = 0;
  }
  copy_budget = static_cast<int64_t>(free);
  return status;
}

// Runs after the server has taken its buffers and hands back expert copies until enough memory is
// free. serving_done is set only on success, so a failed call can be repeated.
model::Result InklingModel::serving_start() {
  if (!started || serving_done || wedged) return {};
  const bool movable = !ram_experts.empty() && request.expert_cache <= 0 && !asleep && !copies_frozen && loans.empty();
  if (!movable && vram_reserve == 0) {
    serving_done = true;
    return {};
  }
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return {2, "inkling2: the card's free memory could not be read after the server took its buffers"};
  }
  if (movable) {
    copy_budget = static_cast<int64_t>(free);
    const int64_t before = copies_and_loans();
    // An explicit reserve adds 256 MiB to the floor. Missing this target is not an error by
    // itself; the stated reserve is checked separately below.
    const int64_t target = static_cast<int64_t>(keep_free_floor() + (vram_reserve > 0 ? 256 * kMiB : 0));
    while (!copy_list.empty() && std::max<int64_t>(copy_budget, 0) < target) {
      const size_t held = copy_list.size();
      if (!return_copies(static_cast<uint64_t>(target - std::max<int64_t>(copy_budget, 0)), nullptr)) {
        spill_line("serving start failed", before, 0, true, true);
        return {2, "inkling2: expert copies could not go back to RAM for the server's buffers"};
      }
      // Stops when a round released nothing, which would otherwise repeat forever with the same
      // shortfall.
      if (copy_list.size() == held) break;
    }
    spill_line("serving start", before, 0, true, false);
    // The budget is now the current figure, since the reading taken above predates the returned
    // copies.
    free = static_cast<size_t>(std::max<int64_t>(copy_budget, 0));
  }
  if (vram_reserve > 0 && free < vram_reserve)
    return {2, "inkling2: --vram-reserve-mib " + std::to_string(vram_reserve >> 20) +
                   " MiB cannot be met beside the server's buffers: only " + std::to_string(free >> 20) +
                   " MiB free; lower --max-context or --spec, or use a bigger card"};
  serving_done = true;
  return {};
}

}  // namespace trevik::models::inkling2
