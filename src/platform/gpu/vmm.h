// The driver's virtual memory management behind growable device arrays, page-locked host
// memory made the same way, and the RAM reserve held for page-locked buffers made later.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::core {

// Device virtual memory of the current device. Every call fails quietly (null, false, 0)
// when the driver lacks one of the entry points.
bool vmm_supported();
uint64_t vmm_granularity();
void* vmm_reserve_range(uint64_t bytes);
void vmm_free_range(void* address, uint64_t bytes);
CUmemGenericAllocationHandle vmm_create(uint64_t bytes);
// Creates, maps and grants access in one step; `out_of_memory` tells a full card apart.
CUmemGenericAllocationHandle vmm_back(void* address, uint64_t bytes, bool& out_of_memory);
bool vmm_map(void* address, uint64_t bytes, CUmemGenericAllocationHandle handle);
bool vmm_unback(void* address, uint64_t bytes, CUmemGenericAllocationHandle handle);
void vmm_unmap(void* address, uint64_t bytes);
void vmm_release(CUmemGenericAllocationHandle handle);

// Page-locked host memory on the current device's host NUMA node, mapped for host and device.
void* host_vmm_alloc(uint64_t bytes, uint64_t& mapped);
void host_vmm_free(void* address, uint64_t mapped);

// The RAM reserve: blocks set aside for page-locked buffers not made yet.
bool ram_reserve_add(uint64_t bytes);
uint64_t ram_reserve_bytes();
uint64_t ram_reserve_release();
// Gives one reserve block back (the smallest that holds `bytes`, else the largest), then
// allocates page-locked memory; the cudaHostAlloc result.
cudaError_t pinned_host_alloc(void** out, uint64_t bytes, unsigned flags);

}  // namespace trevik::core
