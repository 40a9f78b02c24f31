// Driver entry points (device queries and virtual memory management on real reserved address
// ranges) and the in-process NVML table.
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "cuda.h"
#include "hostcuda/ptx.h"
#include "hostcuda/state.h"
#include "nvml.h"

namespace trevik::hostcuda {

bool card_attribute(int device, int attr, int* value);

namespace {

// 2 MiB, or 2,097,152 bytes. Sizes passed to cuMemAddressReserve and cuMemCreate, and sizes and
// offsets passed to cuMemMap, must be multiples of it.
constexpr size_t kGranularity = 2u << 20;

// One block of backing memory. The handle that cuMemCreate gives out is a pointer to this struct.
// It lives until it has been released and its last mapping is gone, in whichever order those
// happen.
struct PhysicalChunk {
  // Backing file descriptor; -1 once the handle has been released.
  int fd = -1;
  size_t size = 0;
  Card* card = nullptr;  // null for host memory
  // Number of live mappings: cuMemMap adds one per call, cuMemUnmap takes one off per mapping
  // removed.
  int maps = 0;
  bool released = false;
};

// An address range held by this process. Entries in mapped never overlap, because cuMemMap refuses
// a range that touches an existing one; cuMemSetAccess relies on that when it adds up their sizes.
struct Reservation {
  std::uintptr_t base = 0;
  size_t size = 0;
  std::map<std::uintptr_t, std::pair<size_t, PhysicalChunk*>> mapped;  // address -> (bytes, chunk)
};

// All virtual memory state, guarded by the one mutex. The chunks set holds the live handles, so a
// handle can be looked up by value before anything is read through it. The missing set holds
// driver entry point names to hide and shares the mutex.
struct Vmm {
  std::mutex m;
  std::map<std::uintptr_t, Reservation> reservations;
  std::unordered_set<PhysicalChunk*> chunks;
  std::unordered_set<std::string> missing;
};
// Created on first use and never deleted, so the state stays usable while other static objects are
// being destroyed at exit.
Vmm& vmm() {
  static Vmm* v = new Vmm;
  return *v;
}

// Caller holds the mutex. The reservation wholly holding [p, p + n), if any.
Reservation* find_reservation(std::uintptr_t p, size_t n) {
  // upper_bound finds the first base above p, so the entry before it is the only one that can
  // contain p. With 4 MiB reservations at 16 MiB and 48 MiB, p = 18 MiB lands on 48 and steps back
  // to 16; n = 2 MiB ends exactly at 20 and fits, while n = 4 MiB gives null.
  auto& r = vmm().reservations;
  auto it = r.upper_bound(p);
  if (it == r.begin()) return nullptr;
  --it;
  if (p + n <= it->second.base + it->second.size) return &it->second;
  return nullptr;
}

#if !defined(_WIN32)
// Caller holds the mutex. Both cuMemRelease and cuMemUnmap call this after changing a chunk, and
// the later of the two does the freeing. The pointer must not be used after the call, since the
// chunk may be gone.
void drop_chunk_locked(PhysicalChunk* c) {
  if (c->released && c->maps == 0) {
    // The card's charge is returned only here, so a chunk that is released but still mapped keeps
    // counting against the card's memory.
    if (c->card) release_device_memory(c->card, c->size);
    vmm().chunks.erase(c);
    delete c;
  }
}
#endif

// The device handle is the ordinal itself, so the other calls can pass a CUdevice straight to
// visible_card.
CUresult cuDeviceGet_impl(CUdevice* device, int ordinal) {
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (!visible_card(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute_impl(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  if (!visible_card(dev)) return CUDA_ERROR_INVALID_DEVICE;
  // A false return from card_attribute is reported as an invalid value, the same code as a null
  // output pointer.
  return card_attribute(dev, static_cast<int>(attrib), pi) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Only reads the context state and does not activate anything. The flags are reported as 0 for
// every card.
CUresult cuDevicePrimaryCtxGetState_impl(CUdevice dev, unsigned int* flags, int* active) {
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  Card* c = visible_card(dev);
  if (!c) return CUDA_ERROR_INVALID_DEVICE;
  *flags = 0;
  *active = c->ctx_active ? 1 : 0;
  return CUDA_SUCCESS;
}

// The context handle is the Card pointer itself. Having no current context is not an error: the
// call succeeds and stores null.
CUresult cuCtxGetCurrent_impl(CUcontext* pctx) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  Card* c = visible_card(thread_state().device);
  *pctx = (c && c->ctx_active) ? reinterpret_cast<CUcontext>(c) : nullptr;
  return CUDA_SUCCESS;
}

// Shared check for the granularity query and cuMemCreate. On success a null *card means host
// memory. On failure *card may be left unset, so callers must return before reading it.
CUresult check_prop(const CUmemAllocationProp* prop, Card** card) {
  if (!prop || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED) return CUDA_ERROR_INVALID_VALUE;
  *card = nullptr;
  switch (prop->location.type) {
    case CU_MEM_LOCATION_TYPE_DEVICE: {
      Card* c = visible_card(prop->location.id);
      if (!c) return CUDA_ERROR_INVALID_DEVICE;
      // This is where a card without virtual memory management refuses: cuMemAddressReserve takes
      // no device and so cannot check it.
      if (!c->vmm) return CUDA_ERROR_NOT_SUPPORTED;
      *card = c;
      return CUDA_SUCCESS;
    }
    // Host locations succeed with *card still null, so cuMemCreate charges no card for them. The
    // location id is not looked at.
    case CU_MEM_LOCATION_TYPE_HOST_NUMA:
    case CU_MEM_LOCATION_TYPE_HOST_NUMA_CURRENT:
    case CU_MEM_LOCATION_TYPE_HOST:
      return CUDA_SUCCESS;
    default:
      return CUDA_ERROR_INVALID_VALUE;
  }
}

// Both option values, minimum (0) and recommended (1), get the same answer, but the allocation
// properties are still checked first, so an unsupported card returns its error here.
CUresult cuMemGetAllocationGranularity_impl(size_t* granularity, const CUmemAllocationProp* prop,
                                            CUmemAllocationGranularity_flags option) {
  if (!granularity || static_cast<unsigned>(option) > 1) return CUDA_ERROR_INVALID_VALUE;
  Card* card;
  if (CUresult r = check_prop(prop, &card)) return r;
  *granularity = kGranularity;
  return CUDA_SUCCESS;
}

#if defined(_WIN32)
// Windows: no virtual memory management. Its cards say so (state.h), and every call fails as a
// card without it answers; the engine then allocates plainly.
CUresult cuMemAddressReserve_impl(CUdeviceptr*, size_t, size_t, CUdeviceptr, unsigned long long) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
// These stubs keep the names used by the other branch, because kEntries takes the address of each
// one on both platforms.
CUresult cuMemAddressFree_impl(CUdeviceptr, size_t) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult cuMemCreate_impl(CUmemGenericAllocationHandle*, size_t, const CUmemAllocationProp*,
                          unsigned long long) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult cuMemRelease_impl(CUmemGenericAllocationHandle) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult cuMemMap_impl(CUdeviceptr, size_t, size_t, CUmemGenericAllocationHandle, unsigned long long) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult cuMemUnmap_impl(CUdeviceptr, size_t) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult cuMemSetAccess_impl(CUdeviceptr, size_t, const CUmemAccessDesc*, size_t) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
#else
// The unnamed CUdeviceptr is the caller's preferred address; it is ignored and the kernel picks
// the place. Nothing can be read or written in the range until cuMemMap and then cuMemSetAccess
// have run on it.
CUresult cuMemAddressReserve_impl(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr, unsigned long long flags) {
  if (!ptr || size == 0 || size % kGranularity || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (alignment == 0) alignment = kGranularity;
  // A power of two has a single bit set, so this is zero only for powers of two. The rounding mask
  // below depends on it.
  if (alignment & (alignment - 1)) return CUDA_ERROR_INVALID_VALUE;
  // Reserve address space with no access; trim it to the alignment.
  size_t len = size + alignment;
  // Asking for alignment extra bytes guarantees that an aligned block of the full size lies
  // somewhere inside, wherever the kernel puts it.
  void* raw = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
  auto b = reinterpret_cast<std::uintptr_t>(raw);
  // Round up to the next multiple of alignment. With b = 0x7f0000123000 and size and alignment
  // both 0x200000, base is 0x7f0000200000; 0xdd000 bytes are then trimmed in front and 0x123000
  // behind.
  std::uintptr_t base = (b + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  // munmap rejects a zero length, so the front is trimmed only when b was not already aligned.
  if (base > b) munmap(raw, base - b);
  if (base + size < b + len) munmap(reinterpret_cast<void*>(base + size), b + len - base - size);
  std::lock_guard<std::mutex> g(vmm().m);
  vmm().reservations[base] = Reservation{base, size, {}};
  *ptr = base;
  return CUDA_SUCCESS;
}

// Frees a whole reservation only: ptr must be its exact base and size its exact size.
CUresult cuMemAddressFree_impl(CUdeviceptr ptr, size_t size) {
  std::lock_guard<std::mutex> g(vmm().m);
  auto it = vmm().reservations.find(ptr);
  if (it == vmm().reservations.end() || it->second.size != size) return CUDA_ERROR_INVALID_VALUE;
  // Mappings must be removed with cuMemUnmap first. Otherwise their chunks would keep a maps count
  // that nothing could bring back to zero.
  if (!it->second.mapped.empty()) return CUDA_ERROR_INVALID_VALUE;
  // Unmap and erase happen under one lock. Once the range is unmapped the kernel may hand the same
  // address to a concurrent cuMemAddressReserve, which must wait to record it until the old entry
  // is gone.
  munmap(reinterpret_cast<void*>(ptr), size);
  vmm().reservations.erase(it);
  return CUDA_SUCCESS;
}

// Creates backing memory without giving it an address; cuMemMap does that. The card is charged for
// the full size here, however much of it is mapped later.
CUresult cuMemCreate_impl(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                          unsigned long long flags) {
  if (!handle || size == 0 || size % kGranularity || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  Card* card;
  if (CUresult r = check_prop(prop, &card)) return r;
  // The injected failure comes before the charge, so it leaves the card's accounting untouched.
  if (fault_hits(FaultSite::vmm_create)) return CUDA_ERROR_OUT_OF_MEMORY;
  if (card && !charge_device_memory(card, size)) return CUDA_ERROR_OUT_OF_MEMORY;
  // An in-memory file lets the same bytes be mapped at several addresses, or in parts by offset,
  // which a plain anonymous mapping does not allow.
  int fd = memfd_create("hostcuda-vmm", MFD_CLOEXEC);
  // A new memfd is empty, so ftruncate gives it its size. If either step fails, the descriptor and
  // the charge taken above are both undone.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) close(fd);
    if (card) release_device_memory(card, size);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  auto* c = new PhysicalChunk{fd, size, card, 0, false};
  std::lock_guard<std::mutex> g(vmm().m);
  // The handle becomes valid once it is in this set; cuMemMap and cuMemRelease refuse any handle
  // not found there.
  vmm().chunks.insert(c);
  *handle = reinterpret_cast<CUmemGenericAllocationHandle>(c);
  return CUDA_SUCCESS;
}

// Gives up the handle, not necessarily the memory: with live mappings the chunk stays until the
// last cuMemUnmap.
CUresult cuMemRelease_impl(CUmemGenericAllocationHandle handle) {
  auto* c = reinterpret_cast<PhysicalChunk*>(handle);
  std::lock_guard<std::mutex> g(vmm().m);
  // The membership test must come first. It compares only the pointer value, so a handle whose
  // chunk was already deleted is refused without being read. The released test catches a second
  // release while mappings remain.
  if (!vmm().chunks.count(c) || c->released) return CUDA_ERROR_INVALID_VALUE;
  c->released = true;
  close(c->fd);  // mappings keep the memory alive until they are unmapped
  c->fd = -1;
  drop_chunk_locked(c);
  return CUDA_SUCCESS;
}

// Places part of a chunk inside a reservation. MAP_FIXED replaces the reserved pages at exactly
// ptr, which is why the range is checked first, and MAP_SHARED makes all mappings of one chunk see
// the same bytes. One chunk may be mapped many times.
CUresult cuMemMap_impl(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                       unsigned long long flags) {
  auto* c = reinterpret_cast<PhysicalChunk*>(handle);
  std::lock_guard<std::mutex> g(vmm().m);
  if (flags != 0 || size == 0 || size % kGranularity || offset % kGranularity || !vmm().chunks.count(c) ||
      c->released || offset + size > c->size)
    return CUDA_ERROR_INVALID_VALUE;
  // The range must fit in a single reservation; two that happen to be adjacent do not count as
  // one.
  Reservation* r = find_reservation(ptr, size);
  if (!r) return CUDA_ERROR_INVALID_VALUE;
  // Half-open overlap test. With an existing mapping at 2 to 4 MiB, a new one at 4 to 6 MiB is
  // allowed, since 4 < 4 is false, but one at 3 to 5 MiB would be refused.
  for (auto& [a, m] : r->mapped)
    if (a < ptr + size && ptr < a + m.first) return CUDA_ERROR_INVALID_VALUE;
  if (fault_hits(FaultSite::vmm_map)) return CUDA_ERROR_UNKNOWN;
  // Mapped in place, still without access until cuMemSetAccess.
  void* p = mmap(reinterpret_cast<void*>(ptr), size, PROT_NONE, MAP_SHARED | MAP_FIXED, c->fd,
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
  // The map entry and the chunk's count are updated together, and only after mmap succeeded, so a
  // failed call changes neither.
  r->mapped[ptr] = {size, c};
  c->maps++;
  return CUDA_SUCCESS;
}

// Removes every mapping in the range. All checks run before anything changes, so a refused call
// leaves the mappings and counts as they were. Gaps are accepted, even a range with no mapping at
// all.
CUresult cuMemUnmap_impl(CUdeviceptr ptr, size_t size) {
  std::lock_guard<std::mutex> g(vmm().m);
  Reservation* r = find_reservation(ptr, size);
  if (!r) return CUDA_ERROR_INVALID_VALUE;
  if (fault_hits(FaultSite::vmm_unmap)) return CUDA_ERROR_UNKNOWN;
  // Every mapping in the range must lie wholly inside it.
  std::vector<std::uintptr_t> hit;
  for (auto& [a, m] : r->mapped) {
    if (a < ptr + size && ptr < a + m.first) {
      // Mappings cannot be split. With mappings at 0 to 4 and 4 to 6 MiB, unmapping 2 to 6 fails
      // on the first, while 0 to 6 removes both.
      if (a < ptr || a + m.first > ptr + size) return CUDA_ERROR_INVALID_VALUE;
      // Only collected here: erasing inside this loop would invalidate its iterator, and a later
      // entry may still make the call fail.
      hit.push_back(a);
    }
  }
  // Back to reserved address space with no access: the addresses stay ours and a touch faults.
  void* p = mmap(reinterpret_cast<void*>(ptr), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return CUDA_ERROR_UNKNOWN;
  for (std::uintptr_t a : hit) {
    // Take the chunk pointer before erasing the entry that holds it. drop_chunk_locked comes last
    // because it may delete the chunk.
    PhysicalChunk* c = r->mapped[a].second;
    r->mapped.erase(a);
    c->maps--;
    drop_chunk_locked(c);
  }
  return CUDA_SUCCESS;
}

// Sets the page protection of a mapped range. It replaces the earlier protection, so descriptors
// that grant nothing take access away again.
CUresult cuMemSetAccess_impl(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) {
  if (!desc || count == 0) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> g(vmm().m);
  Reservation* r = find_reservation(ptr, size);
  if (!r) return CUDA_ERROR_INVALID_VALUE;
  // The whole range must be mapped.
  size_t covered = 0;
  // Adds up the mappings wholly inside the range. As they never overlap, the sum equals size only
  // when there is no gap: over 6 MiB, mappings at 0 to 2 and 4 to 6 give 4 and are refused. A
  // mapping that sticks out is not counted, so the range must begin and end on mapping boundaries.
  for (auto& [a, m] : r->mapped)
    if (a >= ptr && a + m.first <= ptr + size) covered += m.first;
  if (covered != size) return CUDA_ERROR_INVALID_VALUE;
  // Pages have one protection for the whole process, so the descriptors are merged and the widest
  // access wins. Read for one device and read-write for another gives read-write in either order,
  // because read only replaces none.
  int prot = PROT_NONE;
  for (size_t i = 0; i < count; ++i) {
    if (desc[i].location.type == CU_MEM_LOCATION_TYPE_DEVICE && !visible_card(desc[i].location.id))
      return CUDA_ERROR_INVALID_DEVICE;
    if (desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READWRITE) prot = PROT_READ | PROT_WRITE;
    else if (desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READ && prot == PROT_NONE) prot = PROT_READ;
  }
  if (mprotect(reinterpret_cast<void*>(ptr), size, prot) != 0) return CUDA_ERROR_UNKNOWN;
  return CUDA_SUCCESS;
}
#endif

// There is nothing to load, so this only tells a null function from a non-null one.
CUresult cuFuncLoad_impl(CUfunction f) { return f ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE; }

CUresult cuFuncIsLoaded_impl(CUfunctionLoadingState* state, CUfunction f) {
  if (!state) return CUDA_ERROR_INVALID_VALUE;
  if (!f) return CUDA_ERROR_INVALID_HANDLE;
  *state = CU_FUNCTION_LOADING_STATE_LOADED;  // every kernel is loaded with the program
  return CUDA_SUCCESS;
}

// One row of the driver lookup table. The function is kept as void* because that is what the
// lookup returns; the caller casts it back to the real signature.
struct Entry {
  const char* name;
  void* fn;
  // Encoded as major * 1000 + minor * 10, so 12040 is 12.4. Rows that leave it out get 12.0.
  unsigned since = 12000;  // the toolkit version that introduced it
};
// Searched by exact name in cudaGetDriverEntryPointByVersion. A new entry point can be found only
// once it has a row here.
const Entry kEntries[] = {
    {"cuDeviceGet", reinterpret_cast<void*>(&cuDeviceGet_impl)},
    {"cuDeviceGetAttribute", reinterpret_cast<void*>(&cuDeviceGetAttribute_impl)},
    {"cuDevicePrimaryCtxGetState", reinterpret_cast<void*>(&cuDevicePrimaryCtxGetState_impl)},
    {"cuCtxGetCurrent", reinterpret_cast<void*>(&cuCtxGetCurrent_impl)},
    {"cuMemGetAllocationGranularity", reinterpret_cast<void*>(&cuMemGetAllocationGranularity_impl)},
    {"cuMemAddressReserve", reinterpret_cast<void*>(&cuMemAddressReserve_impl)},
    {"cuMemAddressFree", reinterpret_cast<void*>(&cuMemAddressFree_impl)},
    {"cuMemCreate", reinterpret_cast<void*>(&cuMemCreate_impl)},
    {"cuMemRelease", reinterpret_cast<void*>(&cuMemRelease_impl)},
    {"cuMemMap", reinterpret_cast<void*>(&cuMemMap_impl)},
    {"cuMemUnmap", reinterpret_cast<void*>(&cuMemUnmap_impl)},
    {"cuMemSetAccess", reinterpret_cast<void*>(&cuMemSetAccess_impl)},
    {"cuTensorMapEncodeTiled", reinterpret_cast<void*>(&tensor_map_encode_tiled)},
    {"cuFuncLoad", reinterpret_cast<void*>(&cuFuncLoad_impl), 12040},
    {"cuFuncIsLoaded", reinterpret_cast<void*>(&cuFuncIsLoaded_impl), 12040},
};

// ---- NVML ----

std::atomic<bool> g_nvml_present{true};
// Init calls not yet matched by a shutdown. Calls that check it work while it is above zero, so
// two inits need two shutdowns.
std::atomic<int> g_nvml_inits{0};

// Turns an NVML handle back into its card. The pointer is only compared with the known cards and
// not read through, so a null or foreign handle gives null.
Card* nvml_card(nvmlDevice_t d) {
  Card* c = reinterpret_cast<Card*>(d);
  for (auto& p : runtime().physical)
    if (p.get() == c) return c;
  return nullptr;
}

}  // namespace

// Hides or restores one driver entry point for later lookups. Pointers already handed out keep
// working. The name is copied into the set, so the caller's string need not outlive the call.
void set_entry_point_missing(const char* name, bool missing) {
  std::lock_guard<std::mutex> g(vmm().m);
  if (missing) vmm().missing.insert(name);
  else vmm().missing.erase(name);
}

// When false, nvml_symbol returns null for every name, as if the library were not installed.
void set_nvml_present(bool present) { g_nvml_present = present; }

namespace {
// Separate from the virtual memory mutex, so NVML lookups do not wait on mapping calls.
std::mutex g_nvml_missing_mutex;
std::set<std::string> g_nvml_missing;
}  // namespace

// Hides one NVML function from later nvml_symbol calls, to act like a library that lacks it.
// Adding a name twice or removing an absent one has no effect.
void set_nvml_function_missing(const char* name, bool missing) {
  std::lock_guard<std::mutex> g(g_nvml_missing_mutex);
  if (missing) g_nvml_missing.insert(name);
  else g_nvml_missing.erase(name);
}

// True for any address inside a reservation, whether or not memory is mapped there.
bool in_device_reservation(const void* p) {
  std::lock_guard<std::mutex> g(vmm().m);
  return find_reservation(reinterpret_cast<std::uintptr_t>(p), 1) != nullptr;
}

}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

// A symbol that is unknown, hidden or too new for the requested version still returns cudaSuccess,
// with a null *funcPtr and the reason in status. A caller that passes no status must test the
// pointer. Asking for cuFuncLoad with 12000 gives the version status; with 12040 it gives the
// function.
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                             unsigned long long flags, cudaDriverEntryPointQueryResult* status) {
  if (!symbol || !funcPtr || flags > 2) return fail(cudaErrorInvalidValue);
  if (cudaVersion > 13000) return fail(cudaErrorInvalidValue);  // newer than this driver
  *funcPtr = nullptr;
  bool missing;
  {
    // The lock covers only the set lookup; kEntries is constant and needs none.
    std::lock_guard<std::mutex> g(vmm().m);
    missing = vmm().missing.count(symbol) > 0;
  }
  if (!missing)
    for (const Entry& e : kEntries)
      if (std::strcmp(e.name, symbol) == 0) {
        // Requests older than the entry point's introduction are not served.
        if (cudaVersion < e.since) {
          if (status) *status = cudaDriverEntryPointVersionNotSufficent;
          return cudaSuccess;
        }
        *funcPtr = e.fn;
        if (status) *status = cudaDriverEntryPointSuccess;
        return cudaSuccess;
      }
  if (status) *status = cudaDriverEntryPointSymbolNotFound;
  return cudaSuccess;
}

// ---- NVML functions ----

nvmlReturn_t nvmlInit_v2(void) {
  runtime();
  g_nvml_inits++;
  return NVML_SUCCESS;
}

// Takes back one init. With none outstanding it reports uninitialized and leaves the count at
// zero.
nvmlReturn_t nvmlShutdown(void) {
  if (g_nvml_inits.load() <= 0) return NVML_ERROR_UNINITIALIZED;
  g_nvml_inits--;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  if (g_nvml_inits.load() <= 0) return NVML_ERROR_UNINITIALIZED;
  if (!count) return NVML_ERROR_INVALID_ARGUMENT;
  *count = static_cast<unsigned>(runtime().physical.size());  // NVML sees every card
  return NVML_SUCCESS;
}

// The index runs over all physical cards, while the cuDevice calls resolve an ordinal through
// visible_card, so the two numbers must not be taken as equal. The handle is a plain pointer to a
// card that runtime() owns.
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  if (g_nvml_inits.load() <= 0) return NVML_ERROR_UNINITIALIZED;
  if (!device || index >= runtime().physical.size()) return NVML_ERROR_INVALID_ARGUMENT;
  *device = reinterpret_cast<nvmlDevice_t>(runtime().physical[index].get());
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId, nvmlDevice_t* device) {
  if (g_nvml_inits.load() <= 0) return NVML_ERROR_UNINITIALIZED;
  if (!pciBusId || !device) return NVML_ERROR_INVALID_ARGUMENT;
  unsigned dom = 0, bus = 0, dev = 0, fn = 0;
  // All four hexadecimal fields are required. "00000000:1A:00.0" parses to bus 26, while the short
  // form "1A:00.0" stops after two fields and is an invalid argument.
  if (std::sscanf(pciBusId, "%x:%x:%x.%x", &dom, &bus, &dev, &fn) != 4) return NVML_ERROR_INVALID_ARGUMENT;
  for (auto& c : runtime().physical)
    if (static_cast<unsigned>(c->bus) == bus) {
      *device = reinterpret_cast<nvmlDevice_t>(c.get());
      return NVML_SUCCESS;
    }
  return NVML_ERROR_NOT_FOUND;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
  Card* c = nvml_card(device);
  if (!c || !name) return NVML_ERROR_INVALID_ARGUMENT;
  // The length must include the terminating null: a 10-character name needs 11. If the buffer is
  // too small, nothing is written.
  if (c->name.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(name, c->name.c_str(), c->name.size() + 1);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  Card* c = nvml_card(device);
  if (!c || !uuid) return NVML_ERROR_INVALID_ARGUMENT;
  if (c->uuid.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(uuid, c->uuid.c_str(), c->uuid.size() + 1);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
  Card* c = nvml_card(device);
  if (!c || !major || !minor) return NVML_ERROR_INVALID_ARGUMENT;
  // A card can be set up not to report its compute capability here; callers must be ready for this
  // code.
  if (!c->nvml_cc) return NVML_ERROR_NOT_SUPPORTED;
  *major = c->cc_major;
  *minor = c->cc_minor;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
  Card* c = nvml_card(device);
  if (!c || !memory) return NVML_ERROR_INVALID_ARGUMENT;
  // Held so that the used and reserved amounts come from the same moment.
  std::lock_guard<std::mutex> g(c->mem_mutex);
  memory->total = c->nvml_zero_total ? 0 : c->total;
  // Capped at the total so that the unsigned subtraction below cannot wrap. With a total of 24
  // GiB, 20 used, 1 reserved and 5 extra, it reports 24 used and 0 free. With nvml_zero_total set,
  // all three values are 0.
  memory->used = std::min<unsigned long long>(memory->total, c->used + c->reserved + c->nvml_extra_used);
  memory->free = memory->total - memory->used;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryBusWidth(nvmlDevice_t device, unsigned int* busWidth) {
  Card* c = nvml_card(device);
  if (!c || !busWidth) return NVML_ERROR_INVALID_ARGUMENT;
  *busWidth = static_cast<unsigned>(c->bus_width);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  Card* c = nvml_card(device);
  if (!c || !clock) return NVML_ERROR_INVALID_ARGUMENT;
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM: *clock = static_cast<unsigned>(c->clock_mhz); return NVML_SUCCESS;
    case NVML_CLOCK_MEM: *clock = static_cast<unsigned>(c->mem_clock_mhz); return NVML_SUCCESS;
    // The video clock is derived as nine tenths of the graphics clock. Multiplying first keeps the
    // precision: 2505 MHz gives 2254.
    case NVML_CLOCK_VIDEO: *clock = static_cast<unsigned>(c->clock_mhz) * 9 / 10; return NVML_SUCCESS;
  }
  return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* gen) {
  Card* c = nvml_card(device);
  if (!c || !gen) return NVML_ERROR_INVALID_ARGUMENT;
  *gen = static_cast<unsigned>(c->pcie_gen);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* width) {
  Card* c = nvml_card(device);
  if (!c || !width) return NVML_ERROR_INVALID_ARGUMENT;
  *width = static_cast<unsigned>(c->pcie_now_width ? c->pcie_now_width : c->pcie_width);
  return NVML_SUCCESS;
}

// Like the other power values here, this is in milliwatts.
nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned int* limit) {
  Card* c = nvml_card(device);
  if (!c || !limit) return NVML_ERROR_INVALID_ARGUMENT;
  *limit = c->power_limit_mw;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* width) {
  Card* c = nvml_card(device);
  if (!c || !width) return NVML_ERROR_INVALID_ARGUMENT;
  *width = static_cast<unsigned>(c->pcie_width);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int* gen) {
  Card* c = nvml_card(device);
  if (!c || !gen) return NVML_ERROR_INVALID_ARGUMENT;
  *gen = static_cast<unsigned>(c->pcie_now_gen ? c->pcie_now_gen : c->pcie_gen);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  Card* c = nvml_card(device);
  if (!c || !clock) return NVML_ERROR_INVALID_ARGUMENT;
  // Zero in a clock_now field means unset and falls back to the maximum clock, so an unconfigured
  // card appears to run at full speed. The video case below scales this same value.
  const unsigned sm = static_cast<unsigned>(c->clock_now_mhz ? c->clock_now_mhz : c->clock_mhz);
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM: *clock = sm; return NVML_SUCCESS;
    case NVML_CLOCK_MEM:
      *clock = static_cast<unsigned>(c->mem_clock_now_mhz ? c->mem_clock_now_mhz : c->mem_clock_mhz);
      return NVML_SUCCESS;
    case NVML_CLOCK_VIDEO: *clock = sm * 9 / 10; return NVML_SUCCESS;
  }
  return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  Card* c = nvml_card(device);
  if (!c || !power) return NVML_ERROR_INVALID_ARGUMENT;
  *power = c->power_mw;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device, unsigned int* minLimit,
                                                          unsigned int* maxLimit) {
  Card* c = nvml_card(device);
  if (!c || !minLimit || !maxLimit) return NVML_ERROR_INVALID_ARGUMENT;
  *minLimit = c->power_min_mw;
  *maxLimit = c->power_max_mw;
  return NVML_SUCCESS;
}

// No separate enforced limit is kept, so it always equals the management limit.
nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
  return nvmlDeviceGetPowerManagementLimit(device, limit);
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp) {
  Card* c = nvml_card(device);
  // The GPU sensor is the only one answered; any other sensor type is an invalid argument.
  if (!c || !temp || sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
  *temp = c->temperature_c;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
  Card* c = nvml_card(device);
  if (!c || !utilization) return NVML_ERROR_INVALID_ARGUMENT;
  utilization->gpu = c->util_gpu;
  utilization->memory = c->util_memory;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  if (g_nvml_inits.load() <= 0) return NVML_ERROR_UNINITIALIZED;
  if (!version) return NVML_ERROR_INVALID_ARGUMENT;
  const char* v = "580.65.06";
  // The string is 9 characters long, so the buffer must hold at least 10.
  if (std::strlen(v) + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(version, v, std::strlen(v) + 1);
  return NVML_SUCCESS;
}

// Asks the CUDA runtime side, so both interfaces report the same version. Any failure there
// becomes an unknown error.
nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* cudaDriverVersion) {
  if (!cudaDriverVersion) return NVML_ERROR_INVALID_ARGUMENT;
  return cudaDriverGetVersion(cudaDriverVersion) == cudaSuccess ? NVML_SUCCESS : NVML_ERROR_UNKNOWN;
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* cudaDriverVersion) {
  return nvmlSystemGetCudaDriverVersion(cudaDriverVersion);
}

namespace trevik::hostcuda {

// Plays the part of a symbol lookup in a loaded NVML library: null means not found, whether the
// library is switched off, the function is hidden or the name has no row. Names must match
// exactly, so "nvmlInit" without its suffix gives null.
void* nvml_symbol(const char* name) {
  if (!name || !g_nvml_present) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_nvml_missing_mutex);
    if (g_nvml_missing.count(name)) return nullptr;
  }
  static const std::pair<const char*, void*> table[] = {
      {"nvmlInit_v2", reinterpret_cast<void*>(&nvmlInit_v2)},
      {"nvmlShutdown", reinterpret_cast<void*>(&nvmlShutdown)},
      {"nvmlDeviceGetCount_v2", reinterpret_cast<void*>(&nvmlDeviceGetCount_v2)},
      {"nvmlDeviceGetHandleByIndex_v2", reinterpret_cast<void*>(&nvmlDeviceGetHandleByIndex_v2)},
      {"nvmlDeviceGetHandleByPciBusId_v2", reinterpret_cast<void*>(&nvmlDeviceGetHandleByPciBusId_v2)},
      {"nvmlDeviceGetName", reinterpret_cast<void*>(&nvmlDeviceGetName)},
      {"nvmlDeviceGetUUID", reinterpret_cast<void*>(&nvmlDeviceGetUUID)},
      {"nvmlDeviceGetCudaComputeCapability", reinterpret_cast<void*>(&nvmlDeviceGetCudaComputeCapability)},
      {"nvmlDeviceGetMemoryInfo", reinterpret_cast<void*>(&nvmlDeviceGetMemoryInfo)},
      {"nvmlDeviceGetMemoryBusWidth", reinterpret_cast<void*>(&nvmlDeviceGetMemoryBusWidth)},
      {"nvmlDeviceGetMaxClockInfo", reinterpret_cast<void*>(&nvmlDeviceGetMaxClockInfo)},
      {"nvmlDeviceGetMaxPcieLinkGeneration", reinterpret_cast<void*>(&nvmlDeviceGetMaxPcieLinkGeneration)},
      {"nvmlDeviceGetCurrPcieLinkWidth", reinterpret_cast<void*>(&nvmlDeviceGetCurrPcieLinkWidth)},
      {"nvmlDeviceGetPowerManagementLimit", reinterpret_cast<void*>(&nvmlDeviceGetPowerManagementLimit)},
      {"nvmlDeviceGetMaxPcieLinkWidth", reinterpret_cast<void*>(&nvmlDeviceGetMaxPcieLinkWidth)},
      {"nvmlDeviceGetCurrPcieLinkGeneration", reinterpret_cast<void*>(&nvmlDeviceGetCurrPcieLinkGeneration)},
      {"nvmlDeviceGetClockInfo", reinterpret_cast<void*>(&nvmlDeviceGetClockInfo)},
      {"nvmlDeviceGetPowerUsage", reinterpret_cast<void*>(&nvmlDeviceGetPowerUsage)},
      {"nvmlDeviceGetPowerManagementLimitConstraints",
       reinterpret_cast<void*>(&nvmlDeviceGetPowerManagementLimitConstraints)},
      {"nvmlDeviceGetEnforcedPowerLimit", reinterpret_cast<void*>(&nvmlDeviceGetEnforcedPowerLimit)},
      {"nvmlDeviceGetTemperature", reinterpret_cast<void*>(&nvmlDeviceGetTemperature)},
      {"nvmlDeviceGetUtilizationRates", reinterpret_cast<void*>(&nvmlDeviceGetUtilizationRates)},
      {"nvmlSystemGetDriverVersion", reinterpret_cast<void*>(&nvmlSystemGetDriverVersion)},
      {"nvmlSystemGetCudaDriverVersion", reinterpret_cast<void*>(&nvmlSystemGetCudaDriverVersion)},
      {"nvmlSystemGetCudaDriverVersion_v2", reinterpret_cast<void*>(&nvmlSystemGetCudaDriverVersion_v2)},
  };
  for (auto& [n, f] : table)
    if (std::strcmp(n, name) == 0) return f;
  return nullptr;
}

}  // namespace trevik::hostcuda
