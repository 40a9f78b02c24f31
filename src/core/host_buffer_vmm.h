// Host memory made with the CUDA driver's virtual-memory calls: placed in host
// RAM and mapped read-write for both the host and the current device, so the
// GPU uses it without registration.
#pragma once

#include <cstdint>

namespace trevik::core {

// At least n bytes rounded up to the allocation granularity; null for n 0,
// when the driver entry points or the host-memory attribute are missing, or
// when a step fails (the warning names the step; what was mapped is undone).
void* host_vmm_alloc(uint64_t n, uint64_t& mapped_bytes);
// Unmaps the range in pieces of at most 2 GiB and frees its addresses.
void host_vmm_free(void* address, uint64_t mapped_bytes);

}  // namespace trevik::core
