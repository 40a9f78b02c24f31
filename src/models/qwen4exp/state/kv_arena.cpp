/*
 * Reserves one address range per pool, then maps device memory into it from offset 0 upward and
 * unmaps it from the top down. target_bytes turns a cell count into bytes for one pool, and grow,
 * shrink and the byte queries all rest on it, so they agree on the rounding. Each change of the
 * mappings ends in update_cells, which derives cells_backed from what is really mapped, also after
 * a failure part way. init must come before the other calls.
 */
#include "models/qwen4exp/state/kv_arena.h"

#include <cuda_runtime.h>

#include <algorithm>

#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"

namespace trevik::models::qwen4exp {

namespace {

uint64_t round_to(uint64_t v, uint64_t g) {
  return g == 0 ? v : (v + g - 1) / g * g;
}

std::string cuda_text(cudaError_t e) {
  return cudaGetErrorString(e);
}

}  // namespace

bool KvArena::init(const std::vector<uint64_t>& page_bytes, int64_t pages, int64_t cells_page,
                   std::string& error, const std::vector<uint64_t>& fixed_bytes) {
  // release() leaves step_cells, extra_cells and full_is_unbounded alone, so those settings
  // survive a new init.
  release();
  if (pages < 1 || cells_page < 1 || page_bytes.empty()) {
    error = "KvArena: empty layout";
    return false;
  }
  const uint64_t g = core::vmm_supported() ? core::vmm_granularity() : 0;
  if (g == 0) {
    error =
        "KvArena: the elastic KV needs the driver's virtual memory management, which this GPU or driver does "
        "not "
        "offer";
    return false;
  }
  granularity = g;
  max_pages = pages;
  cells_per_page = cells_page;
  for (size_t i = 0; i < page_bytes.size(); ++i) {
    KvPool p;
    p.page_bytes = page_bytes[i];
    p.fixed_bytes = i < fixed_bytes.size() ? fixed_bytes[i] : 0;
    p.reserved_bytes = round_to(p.fixed_bytes + static_cast<uint64_t>(pages) * p.page_bytes, g);
    p.base = static_cast<uint8_t*>(core::vmm_reserve_range(p.reserved_bytes));
    if (!p.base) {
      release();
      error = "KvArena: cannot reserve the address range of a KV pool";
      return false;
    }
    pools.push_back(std::move(p));
  }
  return true;
}

uint64_t KvArena::target_bytes(const KvPool& p, int64_t cells) const {
  if (cells <= 0 || cells_per_page < 1) return 0;
  // With 256 cells a page, 600 cells need (600 + 255) / 256 = 3 pages; at 1 MiB a page and 2 MiB
  // granularity, without fixed bytes, the 3 MiB become 4 MiB. A negative extra_cells can bring the
  // count to zero, which backs nothing, not even the fixed bytes.
  const int64_t want = cells + extra_cells;
  if (want <= 0) return 0;
  const int64_t pages = std::min((want + cells_per_page - 1) / cells_per_page, max_pages);
  if (pages <= 0) return 0;
  return std::min(round_to(static_cast<uint64_t>(pages) * p.page_bytes + p.fixed_bytes, granularity),
                  p.reserved_bytes);
}

bool KvArena::grow(int64_t cells, std::string& error) {
  bool mapped_any = false;
  for (KvPool& p : pools) {
    const uint64_t target = target_bytes(p, cells);
    while (p.mapped() < target) {
      const uint64_t mapped = p.mapped();
      uint64_t end = target;
      if (step_cells >= 1) {
        const int64_t step = std::max(step_cells, cells_per_page);
        // Ends the chunk at the first step multiple whose target lies above what is mapped. shrink
        // can only drop whole mappings, so these cuts decide how finely memory can be given back
        // later. When no multiple qualifies, the chunk runs to the target.
        for (int64_t v = step; v < cells_per_page * max_pages; v += step)
          if (target_bytes(p, v) > mapped) {
            end = std::min(target_bytes(p, v), target);
            break;
          }
      }
      const uint64_t chunk = end - mapped;
      bool out_of_memory = false;
      const CUmemGenericAllocationHandle h = core::vmm_back(p.base + mapped, chunk, out_of_memory);
      if (h == 0) {
        (void)cudaGetLastError();
        update_cells();
        size_t free = 0, total = 0;
        core::cuda_mem_get_info(free, total);
        error = "the driver has no VRAM for the KV pools (" + std::to_string(free >> 20) + " MiB free, " +
                std::to_string(chunk >> 20) + " MiB wanted)";
        return false;
      }
      // Recorded before the pages are filled, so a failed fill still leaves the mapping where
      // shrink and release find it.
      p.mappings.push_back({mapped, chunk, h});
      mapped_any = true;
      cudaError_t e = cudaMemset(p.base + mapped, 0, chunk);
      if (e == cudaSuccess && mapped < p.initial.size()) {
        // Only the part of the initial bytes inside this chunk is copied: with 3 MiB of them, a
        // chunk from 2 to 4 MiB gets 1 MiB and stays zero above that.
        const uint64_t n = std::min<uint64_t>(chunk, p.initial.size() - mapped);
        e = cudaMemcpy(p.base + mapped, p.initial.data() + mapped, n, cudaMemcpyHostToDevice);
        if (e == cudaSuccess && core::any_integrated_gpu()) e = cudaStreamSynchronize(nullptr);
      }
      if (e != cudaSuccess) {
        (void)cudaGetLastError();
        update_cells();
        error = "zeroing new KV pages failed: " + cuda_text(e);
        return false;
      }
    }
  }
  update_cells();
  if (mapped_any) {
    // cudaMemset may return before the device is done, so this wait ensures the new pages are
    // filled before a caller uses them, and brings late errors to light.
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
      (void)cudaGetLastError();
      error = "zeroing new KV pages failed: " + cuda_text(e);
      return false;
    }
  }
  return true;
}

bool KvArena::shrink(int64_t cells, std::string& error) {
  bool synced = false;
  for (KvPool& p : pools) {
    const uint64_t target = target_bytes(p, cells);
    // Only a mapping that starts at or past the target goes; one that straddles it stays whole.
    // With mappings 0..4 and 4..8 MiB, a target of 2 MiB still keeps the first.
    while (!p.mappings.empty() && p.mappings.back().offset >= target) {
      // Queued work may still use the pages, so the device is drained once, and only when there is
      // something to unmap.
      if (!synced) {
        const cudaError_t e = cudaDeviceSynchronize();
        if (e != cudaSuccess) {
          (void)cudaGetLastError();
          error = "the device failed before the KV pools shrank: " + cuda_text(e);
          return false;
        }
        synced = true;
      }
      const KvMapping m = p.mappings.back();
      if (!core::vmm_unback(p.base + m.offset, m.bytes, m.handle)) {
        (void)cudaGetLastError();
        update_cells();
        error = "the driver refused to release a KV pool mapping";
        return false;
      }
      p.mappings.pop_back();
    }
  }
  update_cells();
  return true;
}

uint64_t KvArena::bytes_at(int64_t cells) const {
  uint64_t sum = 0;
  for (const KvPool& p : pools) sum += target_bytes(p, cells);
  return sum;
}

uint64_t KvArena::bytes_to_grow(int64_t cells) const {
  uint64_t sum = 0;
  for (const KvPool& p : pools) {
    const uint64_t t = target_bytes(p, cells), m = p.mapped();
    // Clamped per pool, so a surplus in one pool does not hide what another lacks.
    sum += t > m ? t - m : 0;
  }
  return sum;
}

uint64_t KvArena::backed_bytes() const {
  uint64_t sum = 0;
  for (const KvPool& p : pools) sum += p.mapped();
  return sum;
}

void KvArena::update_cells() {
  int64_t least = max_pages;
  bool all_full = !pools.empty();
  for (const KvPool& p : pools) {
    const uint64_t m = p.mapped();
    // Rounding can leave part of a page mapped, and only whole pages count: 8 MiB at 3 MiB a page
    // gives 2. The pool with the fewest whole pages sets cells_backed for all.
    const int64_t whole = m <= p.fixed_bytes || p.page_bytes == 0
                              ? 0
                              : static_cast<int64_t>((m - p.fixed_bytes) / p.page_bytes);
    least = std::min(least, whole);
    if (whole < max_pages) all_full = false;
  }
  cells_backed = std::max<int64_t>(least * cells_per_page - extra_cells, 0);
  if (full_is_unbounded && all_full) cells_backed = kUnbounded;
}

void KvArena::set_initial(size_t pool, std::vector<uint8_t> bytes) {
  // Applies only to pages mapped later, so the bytes must be set after init and before the grow
  // that covers them. An unknown pool index is ignored.
  if (pool < pools.size()) pools[pool].initial = std::move(bytes);
}

void KvArena::release() {
  if (!pools.empty()) cudaDeviceSynchronize();
  for (KvPool& p : pools) {
    while (!p.mappings.empty()) {
      const KvMapping m = p.mappings.back();
      core::vmm_unback(p.base + m.offset, m.bytes, m.handle);
      p.mappings.pop_back();
    }
    core::vmm_free_range(p.base, p.reserved_bytes);
  }
  pools.clear();
  max_pages = 0;
  cells_backed = 0;
}

}  // namespace trevik::models::qwen4exp
