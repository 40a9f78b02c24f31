/*
 * Allocates pinned host memory through the CUDA driver's virtual-memory calls and gives it back.
 * The driver entry points are looked up by name into a table. Then one address range is reserved,
 * and pieces of at most 2 GiB are created, mapped into it in order and opened to the current
 * device and the host. A failed step unwinds what was mapped so far. Freeing needs the address
 * together with the size the allocation reported, because nothing is remembered here between
 * calls.
 */
#include "core/host_buffer_vmm.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <algorithm>

#include "pack/weight_loader.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

// Allocation and freeing must both step by this size: the driver unmaps whole mappings, so the
// pieces unmapped have to match the pieces mapped.
constexpr uint64_t kChunk = uint64_t{2} << 30;

// The driver calls, by their documented signatures.
struct VmmCalls {
  CUresult (*device_get)(CUdevice* device, int ordinal) = nullptr;
  CUresult (*attribute)(int* value, CUdevice_attribute attribute, CUdevice device) = nullptr;
  CUresult (*granularity)(size_t* granularity, const CUmemAllocationProp* prop,
                          CUmemAllocationGranularity_flags option) = nullptr;
  CUresult (*reserve)(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                      unsigned long long flags) = nullptr;
  CUresult (*address_free)(CUdeviceptr ptr, size_t size) = nullptr;
  CUresult (*create)(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                     unsigned long long flags) = nullptr;
  CUresult (*release)(CUmemGenericAllocationHandle handle) = nullptr;
  CUresult (*map)(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                  unsigned long long flags) = nullptr;
  CUresult (*unmap)(CUdeviceptr ptr, size_t size) = nullptr;
  CUresult (*set_access)(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) = nullptr;
};

template <class F>
bool resolve(const char* name, F& out) {
  void* p = nullptr;
  if (!pack::resolve_driver_entry(name, p)) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

// Looked up at each call, so an entry point that goes missing is noticed.
bool vmm_calls(VmmCalls& c) {
  // The chain stops at the first name that does not resolve and leaves the later pointers null, so
  // the table may be used only when this returns true.
  return resolve("cuDeviceGet", c.device_get) && resolve("cuDeviceGetAttribute", c.attribute) &&
         resolve("cuMemGetAllocationGranularity", c.granularity) && resolve("cuMemAddressReserve", c.reserve) &&
         resolve("cuMemAddressFree", c.address_free) && resolve("cuMemCreate", c.create) &&
         resolve("cuMemRelease", c.release) && resolve("cuMemMap", c.map) && resolve("cuMemUnmap", c.unmap) &&
         resolve("cuMemSetAccess", c.set_access);
}

void warn(const char* step, uint64_t offset, uint64_t total, int device, int code) {
  const double gib = static_cast<double>(uint64_t{1} << 30);
  platform::log_warning("trevik memory", "host VMM %s at %.2f of %.2f GiB on CUDA%d failed (driver code %d)", step,
                        static_cast<double>(offset) / gib, static_cast<double>(total) / gib, device, code);
}

}  // namespace

void* host_vmm_alloc(uint64_t n, uint64_t& mapped_bytes) {
  if (n == 0) return nullptr;
  VmmCalls c;
  if (!vmm_calls(c)) return nullptr;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // Clears the runtime's stored error so that a later, unrelated check does not pick it up.
    cudaGetLastError();
    return nullptr;
  }
  CUdevice dev = 0;
  int supported = 0, numa = 0;
  if (c.device_get(&dev, device) != CUDA_SUCCESS ||
      c.attribute(&supported, CU_DEVICE_ATTRIBUTE_HOST_NUMA_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, dev) != CUDA_SUCCESS ||
      supported == 0 || c.attribute(&numa, CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID, dev) != CUDA_SUCCESS)
    return nullptr;
  CUmemAllocationProp prop{};
  prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  prop.location.type = CU_MEM_LOCATION_TYPE_HOST_NUMA;
  // A negative node id from the driver is replaced by node 0.
  prop.location.id = numa < 0 ? 0 : numa;
  size_t granule = 0;
  // The granule must divide 2 GiB, so that each full piece is itself a valid allocation size; a 2
  // MiB granule fits 1024 times.
  if (c.granularity(&granule, &prop, CU_MEM_ALLOC_GRANULARITY_MINIMUM) != CUDA_SUCCESS || granule == 0 ||
      kChunk % granule != 0)
    return nullptr;
  // Keeps the rounding below from wrapping around. With a 2 MiB granule, 3 MiB becomes 4 MiB.
  if (n > UINT64_MAX - (granule - 1)) return nullptr;
  const uint64_t size = (n + granule - 1) / granule * granule;

  CUdeviceptr base = 0;
  CUresult r = c.reserve(&base, size, 0, 0, 0);
  if (r != CUDA_SUCCESS) {
    warn("reserve", 0, size, device, r);
    return nullptr;
  }
  CUmemAccessDesc access[2]{};
  access[0].location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  access[0].location.id = device;
  access[0].flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  access[1].location.type = CU_MEM_LOCATION_TYPE_HOST_NUMA;
  access[1].location.id = prop.location.id;
  access[1].flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;

  uint64_t offset = 0;
  // Expects offset to count exactly the bytes mapped so far; the address range can be given back
  // only after its mappings are gone.
  auto undo = [&] {
    for (uint64_t o = 0; o < offset; o += kChunk) c.unmap(base + o, std::min(kChunk, offset - o));
    c.address_free(base, size);
  };
  while (offset < size) {
    const uint64_t piece = std::min(kChunk, size - offset);
    CUmemGenericAllocationHandle handle = 0;
    r = c.create(&handle, piece, &prop, 0);
    if (r != CUDA_SUCCESS) {
      warn("create", offset, size, device, r);
      undo();
      return nullptr;
    }
    r = c.map(base + offset, piece, 0, handle, 0);
    // Dropped before the result is looked at, so the handle is not leaked when the map call fails
    // either.
    c.release(handle);  // the mapping keeps the memory
    if (r != CUDA_SUCCESS) {
      warn("map", offset, size, device, r);
      undo();
      return nullptr;
    }
    r = c.set_access(base + offset, piece, access, 2);
    // Advanced before the check because the piece is already mapped: undo then covers it, and the
    // warning subtracts it again to name where the piece began.
    offset += piece;
    if (r != CUDA_SUCCESS) {
      warn("access", offset - piece, size, device, r);
      undo();
      return nullptr;
    }
  }
  mapped_bytes = size;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(base));
}

void host_vmm_free(void* address, uint64_t mapped_bytes) {
  if (address == nullptr) return;
  VmmCalls c;
  if (!resolve("cuMemUnmap", c.unmap) || !resolve("cuMemAddressFree", c.address_free)) return;
  const auto base = static_cast<CUdeviceptr>(reinterpret_cast<uintptr_t>(address));
  // A 5 GiB range goes as 2, 2 and 1 GiB, the same cuts the allocation made.
  for (uint64_t o = 0; o < mapped_bytes; o += kChunk) c.unmap(base + o, std::min(kChunk, mapped_bytes - o));
  c.address_free(base, mapped_bytes);
}

}  // namespace trevik::core
