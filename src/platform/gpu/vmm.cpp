/*
 * Wraps the CUDA driver's virtual memory calls and keeps a reserve of ordinary RAM that pinned
 * allocations draw on. The driver functions are looked up by name once, and the wrappers answer
 * null, zero or false, or do nothing, when that table is incomplete. Device memory is used by
 * reserving a range, then backing it or mapping a handle into it, and undoing this in reverse.
 * host_vmm_alloc runs the whole sequence in one call for memory on a NUMA node. The RAM reserve is
 * separate state under its own mutex: pinned_host_alloc gives up one block before it pins.
 */
#include "platform/gpu/vmm.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gpu/driver_entry.h"
#include "platform/host_memory.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

// The driver functions' signatures, as the driver API documents them.
using DeviceGetFn = CUresult (*)(CUdevice*, int);
using DeviceGetAttributeFn = CUresult (*)(int*, CUdevice_attribute, CUdevice);
using GranularityFn = CUresult (*)(size_t*, const CUmemAllocationProp*, CUmemAllocationGranularity_flags);
using AddressReserveFn = CUresult (*)(CUdeviceptr*, size_t, size_t, CUdeviceptr, unsigned long long);
using AddressFreeFn = CUresult (*)(CUdeviceptr, size_t);
using CreateFn = CUresult (*)(CUmemGenericAllocationHandle*, size_t, const CUmemAllocationProp*,
                              unsigned long long);
using ReleaseFn = CUresult (*)(CUmemGenericAllocationHandle);
using MapFn = CUresult (*)(CUdeviceptr, size_t, size_t, CUmemGenericAllocationHandle, unsigned long long);
using UnmapFn = CUresult (*)(CUdeviceptr, size_t);
using SetAccessFn = CUresult (*)(CUdeviceptr, size_t, const CUmemAccessDesc*, size_t);

// Holds the driver entry points. available is set only when all of them were found, so code that
// got a table from driver() can call its members without null checks.
struct DriverTable {
  DeviceGetFn device_get = nullptr;
  DeviceGetAttributeFn attribute = nullptr;
  GranularityFn granularity = nullptr;
  AddressReserveFn reserve = nullptr;
  AddressFreeFn free = nullptr;
  CreateFn create = nullptr;
  ReleaseFn release = nullptr;
  MapFn map = nullptr;
  UnmapFn unmap = nullptr;
  SetAccessFn access = nullptr;
  bool available = false;
};

// Leaves f untouched when the name is not found. The pointer type must match the driver function,
// as the cast checks nothing.
template <class F>
bool bind(const char* name, F& f) {
  void* p = nullptr;
  if (!resolve_driver_entry(name, p)) return false;
  f = reinterpret_cast<F>(p);
  return true;
}

// The first call fills the table, and its result, success or failure, holds for the rest of the
// process. The language runs the initialiser of a local static once even when several threads
// arrive together, so no lock is needed.
const DriverTable* driver() {
  static const DriverTable table = [] {
    DriverTable t;
    bool ok = bind("cuDeviceGet", t.device_get);
    // bind stands to the left of && so that the lookups go on after a miss, while ok stays false
    // once one name has failed.
    ok = bind("cuDeviceGetAttribute", t.attribute) && ok;
    ok = bind("cuMemGetAllocationGranularity", t.granularity) && ok;
    ok = bind("cuMemAddressReserve", t.reserve) && ok;
    ok = bind("cuMemAddressFree", t.free) && ok;
    ok = bind("cuMemCreate", t.create) && ok;
    ok = bind("cuMemRelease", t.release) && ok;
    ok = bind("cuMemMap", t.map) && ok;
    ok = bind("cuMemUnmap", t.unmap) && ok;
    ok = bind("cuMemSetAccess", t.access) && ok;
    t.available = ok;
    cudaGetLastError();
    return t;
  }();
  return table.available ? &table : nullptr;
}

// Gives both forms of the current card: the runtime's ordinal, used in allocation properties and
// messages, and the driver's device handle, used for attribute queries.
bool current_device(const DriverTable* t, int& ordinal, CUdevice& dev) {
  if (cudaGetDevice(&ordinal) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return t->device_get(&dev, ordinal) == CUDA_SUCCESS;
}

CUmemAllocationProp device_props(int ordinal) {
  CUmemAllocationProp p;
  // Zeroing covers the fields not set below, including the reserved ones.
  std::memset(&p, 0, sizeof p);
  p.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  p.requestedHandleTypes = CU_MEM_HANDLE_TYPE_NONE;
  p.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  p.location.id = ordinal;
  return p;
}

CUmemAccessDesc device_access(int ordinal) {
  CUmemAccessDesc d;
  d.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  d.location.id = ordinal;
  d.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  return d;
}

CUdeviceptr as_ptr(void* address) {
  return reinterpret_cast<CUdeviceptr>(address);
}

constexpr const char* kMemoryTag = "trevik memory";
constexpr uint64_t kPiece = 2147483648ull;  // host VMM maps at most 2 GiB at a time

}  // namespace

// False stands alike for an incomplete table, no usable current card and a card without the
// feature.
bool vmm_supported() {
  const DriverTable* t = driver();
  int ordinal = 0;
  CUdevice dev = 0;
  if (!t || !current_device(t, ordinal, dev)) return false;
  int v = 0;
  return t->attribute(&v, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, dev) == CUDA_SUCCESS &&
         v != 0;
}

// Sizes given to vmm_create and vmm_back have to be multiples of the driver's granularity. The
// result is 0 on failure, so test for that before rounding with it.
uint64_t vmm_granularity() {
  const DriverTable* t = driver();
  int ordinal = 0;
  if (!t || cudaGetDevice(&ordinal) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  CUmemAllocationProp p = device_props(ordinal);
  size_t g = 0;
  if (t->granularity(&g, &p, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED) != CUDA_SUCCESS) return 0;
  return g;
}

// Reserves addresses without memory behind them; access is invalid until vmm_back or vmm_map has
// filled the range. The driver chooses the address, as the hint passed is 0.
void* vmm_reserve_range(uint64_t bytes) {
  const DriverTable* t = driver();
  CUdeviceptr p = 0;
  if (!t || t->reserve(&p, bytes, 0, 0, 0) != CUDA_SUCCESS) return nullptr;
  return reinterpret_cast<void*>(p);
}

// bytes must be the size that was reserved, and mappings inside the range must be undone first.
void vmm_free_range(void* address, uint64_t bytes) {
  const DriverTable* t = driver();
  if (!t || !address || bytes == 0) return;
  t->free(as_ptr(address), bytes);
}

// Creates physical memory on the current card with no address yet. The caller owns the handle and
// gives it up with vmm_release; 0 means failure.
CUmemGenericAllocationHandle vmm_create(uint64_t bytes) {
  const DriverTable* t = driver();
  int ordinal = 0;
  if (!t || cudaGetDevice(&ordinal) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  CUmemAllocationProp p = device_props(ordinal);
  CUmemGenericAllocationHandle h = 0;
  if (t->create(&h, bytes, &p, 0) != CUDA_SUCCESS) return 0;
  return h;
}

// Creates memory on the current card, maps it at address and opens it to that card, undoing the
// finished steps if a later one fails. The caller owns the returned handle and hands it to
// vmm_unback with the same address and size.
CUmemGenericAllocationHandle vmm_back(void* address, uint64_t bytes, bool& out_of_memory) {
  out_of_memory = false;
  const DriverTable* t = driver();
  int ordinal = 0;
  if (!t || cudaGetDevice(&ordinal) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  CUmemAllocationProp p = device_props(ordinal);
  CUmemGenericAllocationHandle h = 0;
  CUresult r = t->create(&h, bytes, &p, 0);
  if (r != CUDA_SUCCESS) {
    // Lets a caller tell a full card from other failures, such as a failed map, which also return
    // 0 but leave the flag false.
    out_of_memory = r == CUDA_ERROR_OUT_OF_MEMORY;
    return 0;
  }
  if (t->map(as_ptr(address), bytes, 0, h, 0) != CUDA_SUCCESS) {
    t->release(h);
    return 0;
  }
  CUmemAccessDesc d = device_access(ordinal);
  // A new mapping carries no access rights, so kernels could not touch the range without this
  // call.
  if (t->access(as_ptr(address), bytes, &d, 1) != CUDA_SUCCESS) {
    t->unmap(as_ptr(address), bytes);
    t->release(h);
    return 0;
  }
  return h;
}

// Maps an existing handle, whose ownership stays with the caller on success and on failure. Access
// goes to the card that is current at the call.
bool vmm_map(void* address, uint64_t bytes, CUmemGenericAllocationHandle handle) {
  const DriverTable* t = driver();
  int ordinal = 0;
  if (!t || !address || !bytes || !handle || cudaGetDevice(&ordinal) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (t->map(as_ptr(address), bytes, 0, handle, 0) != CUDA_SUCCESS) return false;
  CUmemAccessDesc d = device_access(ordinal);
  if (t->access(as_ptr(address), bytes, &d, 1) != CUDA_SUCCESS) {
    t->unmap(as_ptr(address), bytes);
    return false;
  }
  return true;
}

bool vmm_unback(void* address, uint64_t bytes, CUmemGenericAllocationHandle handle) {
  const DriverTable* t = driver();
  if (!t || !address || !bytes || !handle) return false;
  CUresult r = t->unmap(as_ptr(address), bytes);
  if (r != CUDA_SUCCESS) {
    platform::log_warning(kMemoryTag, "cuMemUnmap failed (%d) for %llu B", static_cast<int>(r),
                          static_cast<unsigned long long>(bytes));
    // The handle is not released here, so after a failed unmap the caller still has to count the
    // memory as in use.
    return false;
  }
  // The range is already free for another mapping at this point, so a failed release is logged but
  // the answer stays true.
  r = t->release(handle);
  if (r != CUDA_SUCCESS)
    platform::log_warning(kMemoryTag, "cuMemRelease failed (%d) after unmapping %llu B", static_cast<int>(r),
                          static_cast<unsigned long long>(bytes));
  return true;
}

// Removes the mapping but leaves the handle alive, so the same memory can be mapped again with
// vmm_map.
void vmm_unmap(void* address, uint64_t bytes) {
  const DriverTable* t = driver();
  if (!t || !address || !bytes) return;
  t->unmap(as_ptr(address), bytes);
}

// The driver frees the memory once its handle is released and no mapping of it remains.
void vmm_release(CUmemGenericAllocationHandle handle) {
  const DriverTable* t = driver();
  if (!t || !handle) return;
  t->release(handle);
}

void* host_vmm_alloc(uint64_t bytes, uint64_t& mapped) {
  mapped = 0;
  if (bytes == 0) return nullptr;
  const DriverTable* t = driver();
  int ordinal = 0;
  CUdevice dev = 0;
  if (!t || !current_device(t, ordinal, dev)) return nullptr;
  int numa_vmm = 0, numa_id = 0;
  if (t->attribute(&numa_vmm, CU_DEVICE_ATTRIBUTE_HOST_NUMA_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, dev) !=
          CUDA_SUCCESS ||
      !numa_vmm)
    return nullptr;
  if (t->attribute(&numa_id, CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID, dev) != CUDA_SUCCESS) return nullptr;
  CUmemAllocationProp p;
  std::memset(&p, 0, sizeof p);
  p.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  p.location.type = CU_MEM_LOCATION_TYPE_HOST_NUMA;
  // A negative node number from the driver falls back to node 0.
  p.location.id = numa_id < 0 ? 0 : numa_id;
  size_t g = 0;
  // Pieces start at multiples of kPiece, so kPiece must itself be a multiple of the granularity
  // for the offsets and sizes to be valid.
  if (t->granularity(&g, &p, CU_MEM_ALLOC_GRANULARITY_MINIMUM) != CUDA_SUCCESS || g == 0 || kPiece % g != 0)
    return nullptr;
  // Keeps the rounding below from wrapping past 64 bits.
  if (bytes > UINT64_MAX - (g - 1)) return nullptr;
  // With a granularity of 2 MiB, a request of 5 GiB plus one byte becomes 5 GiB + 2 MiB, mapped
  // below as pieces of 2 GiB, 2 GiB and 1 GiB + 2 MiB.
  const uint64_t size = (bytes + g - 1) / g * g;
  const double size_gib = static_cast<double>(size) / 1073741824.0;
  CUdeviceptr base = 0;
  CUresult r = t->reserve(&base, size, 0, 0, 0);
  if (r != CUDA_SUCCESS) {
    platform::log_warning(kMemoryTag, "host VMM %s at %.2f of %.2f GiB on CUDA%d failed (driver code %d)",
                          "reserve", 0.0, size_gib, ordinal, static_cast<int>(r));
    return nullptr;
  }
  // The host node and the current card both get read and write access; no other card is given any.
  CUmemAccessDesc access[2];
  access[0].location = p.location;
  access[0].flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  access[1] = device_access(ordinal);
  uint64_t offset = 0;
  const char* step = nullptr;
  for (; offset < size; offset += kPiece) {
    const uint64_t piece = size - offset < kPiece ? size - offset : kPiece;
    CUmemGenericAllocationHandle h = 0;
    r = t->create(&h, piece, &p, 0);
    if (r != CUDA_SUCCESS) {
      step = "create";
      break;
    }
    r = t->map(base + offset, piece, 0, h, 0);
    t->release(h);  // the mapping keeps the memory
    if (r != CUDA_SUCCESS) {
      step = "map";
      break;
    }
    r = t->access(base + offset, piece, access, 2);
    if (r != CUDA_SUCCESS) {
      // The rollback below stops before the failing offset, so this piece has to be unmapped here.
      t->unmap(base + offset, piece);
      step = "access";
      break;
    }
  }
  if (step) {
    platform::log_warning(kMemoryTag, "host VMM %s at %.2f of %.2f GiB on CUDA%d failed (driver code %d)",
                          step, static_cast<double>(offset) / 1073741824.0, size_gib, ordinal,
                          static_cast<int>(r));
    // Pieces before the failing one are full-sized, since only the last can be shorter. A failure
    // at offset 4 GiB unmaps those at 0 and 2 GiB.
    for (uint64_t o = 0; o < offset; o += kPiece) t->unmap(base + o, kPiece);
    t->free(base, size);
    return nullptr;
  }
  // Reports the rounded size, not the requested one; host_vmm_free needs this value to find the
  // pieces and free the whole range.
  mapped = size;
  return reinterpret_cast<void*>(base);
}

void host_vmm_free(void* address, uint64_t mapped) {
  const DriverTable* t = driver();
  if (!address || !t) return;
  // Walks the same piece borders as the allocation, so that each unmap matches one earlier map.
  for (uint64_t o = 0; o < mapped; o += kPiece)
    t->unmap(as_ptr(address) + o, mapped - o < kPiece ? mapped - o : kPiece);
  t->free(as_ptr(address), mapped);
}

namespace {

struct ReserveBlock {
  void* address;
  uint64_t bytes;
};

struct RamReserve {
  std::mutex m;
  std::vector<ReserveBlock> blocks;
};

RamReserve& ram_reserve() {
  // Created with new and not deleted, so the reserve stays usable while other static objects are
  // being destroyed at exit.
  static RamReserve* r = new RamReserve;
  return *r;
}

}  // namespace

bool ram_reserve_add(uint64_t bytes) {
  if (bytes == 0) return true;
  void* p = platform::aligned_alloc_checked(bytes, 4096);
  if (!p) return false;
  // Writing to the pages makes the system back them with real memory instead of a mere promise.
  // This happens before the lock is taken, so a large fill does not hold up other users of the
  // reserve.
  std::memset(p, 0, bytes);
  RamReserve& r = ram_reserve();
  std::lock_guard<std::mutex> g(r.m);
  r.blocks.push_back({p, bytes});
  return true;
}

uint64_t ram_reserve_bytes() {
  RamReserve& r = ram_reserve();
  std::lock_guard<std::mutex> g(r.m);
  uint64_t sum = 0;
  for (const ReserveBlock& b : r.blocks) sum += b.bytes;
  return sum;
}

// Gives the whole reserve back and returns its size in bytes; a second call returns 0 unless
// blocks were added in between.
uint64_t ram_reserve_release() {
  RamReserve& r = ram_reserve();
  std::lock_guard<std::mutex> g(r.m);
  uint64_t sum = 0;
  for (const ReserveBlock& b : r.blocks) {
    platform::aligned_free_checked(b.address);
    sum += b.bytes;
  }
  r.blocks.clear();
  return sum;
}

cudaError_t pinned_host_alloc(void** out, uint64_t bytes, unsigned flags) {
  {
    RamReserve& r = ram_reserve();
    std::lock_guard<std::mutex> g(r.m);
    int fit = -1, largest = -1;
    for (size_t i = 0; i < r.blocks.size(); ++i) {
      const uint64_t b = r.blocks[i].bytes;
      // Looks for the smallest block that covers the request, with the largest block as second
      // choice. With blocks of 1, 4 and 8 GiB, a request for 3 frees the 4 and a request for 10
      // frees the 8.
      if (b >= bytes && (fit < 0 || b < r.blocks[static_cast<size_t>(fit)].bytes)) fit = static_cast<int>(i);
      if (largest < 0 || b > r.blocks[static_cast<size_t>(largest)].bytes) largest = static_cast<int>(i);
    }
    const int pick = fit >= 0 ? fit : largest;
    if (pick >= 0) {
      // The block is spent whole, even when the request is smaller, and one call frees at most
      // one. The four buffers of StagedCopy::open can therefore use up four blocks.
      platform::aligned_free_checked(r.blocks[static_cast<size_t>(pick)].address);
      r.blocks.erase(r.blocks.begin() + pick);
    }
  }
  // Runs after the lock is dropped, so a slow allocation does not block the reserve. If it fails,
  // the freed block is not added back.
  return cudaHostAlloc(out, bytes, flags);
}

}  // namespace trevik::core
