// Device, page-locked, mapped and registered memory; copies and memset.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hostcuda/state.h"

namespace trevik::hostcuda {
namespace {

enum class Kind { device, host, registered };

struct Alloc {
  std::uintptr_t base = 0;
  size_t size = 0;  // bytes asked for
  size_t mapped = 0;  // bytes of the mapping (0: from aligned_alloc)
  Kind kind = Kind::device;
  Card* card = nullptr;
  int device = 0;
  unsigned flags = 0;
  bool written = false;        // a memset or a copy has written into it
  std::uint64_t committed = 0;  // what that first write took of its card (Card::write_cost)
};

struct Allocations {
  std::mutex m;
  std::map<std::uintptr_t, Alloc> by_base;
};
Allocations& allocations() {
  static Allocations* a = new Allocations;
  return *a;
}

// The allocation that holds p, if any (caller holds the mutex).
const Alloc* find_locked(std::uintptr_t p) {
  auto& m = allocations().by_base;
  auto it = m.upper_bound(p);
  if (it == m.begin()) return nullptr;
  --it;
  const Alloc& a = it->second;
  if (p < a.base + std::max<size_t>(a.size, 1)) return &a;
  return nullptr;
}

#if defined(_WIN32)
// Windows: large allocations are committed pages of their own (the system has no lazy commit:
// they count against the commit limit from the start, though pages are given memory only when
// first touched, zero); small ones come from the C runtime's aligned heap.
void* raw_alloc(size_t size, size_t* mapped) {
  size_t n = std::max<size_t>(size, 1);
  if (n >= (64u << 10)) {
    size_t len = (n + 4095) & ~size_t{4095};
    void* p = VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) return nullptr;
    *mapped = len;
    return p;
  }
  *mapped = 0;
  return _aligned_malloc((n + 255) & ~size_t{255}, 256);
}

void raw_free(void* p, size_t mapped) {
  if (mapped) VirtualFree(p, 0, MEM_RELEASE);
  else _aligned_free(p);
}

size_t page_bytes() {
  static const size_t n = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return n;
}
#define HOSTCUDA_PAGE_BYTES page_bytes()
#else
void* raw_alloc(size_t size, size_t* mapped) {
  size_t n = std::max<size_t>(size, 1);
  if (n >= (64u << 10)) {
    size_t len = (n + 4095) & ~size_t{4095};
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *mapped = len;
    return p;
  }
  *mapped = 0;
  return std::aligned_alloc(256, (n + 255) & ~size_t{255});
}

void raw_free(void* p, size_t mapped) {
  if (mapped) munmap(p, mapped);
  else std::free(p);
}

#define HOSTCUDA_PAGE_BYTES sysconf(_SC_PAGESIZE)
#endif

bool unsafe_during_capture() { return capture_prohibits_unsafe_call(); }

// The first memset or copy into a device allocation on a card with a write cost takes that cost
// of the card's memory (as much of it as is free) until the allocation is freed.
void note_write(const void* dst) {
  if (!write_costs.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(allocations().m);
  auto& m = allocations().by_base;
  auto it = m.upper_bound(reinterpret_cast<std::uintptr_t>(dst));
  if (it == m.begin()) return;
  --it;
  Alloc& a = it->second;
  if (reinterpret_cast<std::uintptr_t>(dst) >= a.base + std::max<size_t>(a.size, 1)) return;
  if (a.kind != Kind::device || a.written || a.card == nullptr) return;
  a.written = true;
  Card& c = *a.card;
  std::lock_guard<std::mutex> gm(c.mem_mutex);
  const std::uint64_t taken = std::min<std::uint64_t>(c.total, c.used + c.reserved);
  a.committed = std::min(c.write_cost, c.total - taken);
  c.used += a.committed;
}

// The freed device allocations kept for set_device_address_reuse.
struct KeptBlock {
  void* p = nullptr;
  size_t size = 0;
  size_t mapped = 0;
  int ordinal = 0;
};
struct KeptBlocks {
  std::mutex m;
  bool on = false;
  std::vector<KeptBlock> blocks;
};
KeptBlocks& kept_blocks() {
  static KeptBlocks* k = new KeptBlocks;
  return *k;
}

// A kept block of `size` bytes for the card of `ordinal`, taken out of the list; null without one.
void* take_kept(size_t size, int ordinal, size_t* mapped) {
  KeptBlocks& k = kept_blocks();
  std::lock_guard<std::mutex> g(k.m);
  for (size_t i = k.blocks.size(); i-- > 0;)
    if (k.blocks[i].size == size && k.blocks[i].ordinal == ordinal) {
      void* p = k.blocks[i].p;
      *mapped = k.blocks[i].mapped;
      k.blocks.erase(k.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      return p;
    }
  return nullptr;
}

// Keeps a freed block while reuse is on; false when it is off (the caller frees it).
bool keep_freed(void* p, size_t size, size_t mapped, int ordinal) {
  KeptBlocks& k = kept_blocks();
  std::lock_guard<std::mutex> g(k.m);
  if (!k.on) return false;
  k.blocks.push_back(KeptBlock{p, size, mapped, ordinal});
  return true;
}

}  // namespace

bool is_page_locked(const void* p) {
  std::lock_guard<std::mutex> g(allocations().m);
  const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(p));
  return a && a->kind != Kind::device;
}

void set_device_address_reuse(bool on) {
  std::vector<KeptBlock> freed;
  {
    KeptBlocks& k = kept_blocks();
    std::lock_guard<std::mutex> g(k.m);
    k.on = on;
    if (!on) freed.swap(k.blocks);
  }
  for (const KeptBlock& b : freed) raw_free(b.p, b.mapped);
}

}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (!devPtr) return fail(cudaErrorInvalidValue);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  // Device memory is handed out in 2 MiB-aligned pieces for large requests, as the driver does.
  std::uint64_t charged = (size + 511) & ~std::uint64_t{511};
  if (fault_hits(FaultSite::device_alloc) || !charge_device_memory(c, charged)) {
    *devPtr = nullptr;
    return fail(cudaErrorMemoryAllocation);
  }
  size_t mapped = 0;
  void* p = take_kept(size, c->ordinal, &mapped);
  if (!p) p = raw_alloc(size, &mapped);
  if (!p) {
    release_device_memory(c, charged);
    return fail(cudaErrorMemoryAllocation);
  }
  {
    std::lock_guard<std::mutex> g(allocations().m);
    allocations().by_base[reinterpret_cast<std::uintptr_t>(p)] =
        Alloc{reinterpret_cast<std::uintptr_t>(p), size, mapped, Kind::device, c, c->ordinal, 0};
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  Card* cur = current_card();
  if (!cur) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (!devPtr) return cudaSuccess;
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  Alloc a;
  {
    std::lock_guard<std::mutex> g(allocations().m);
    auto it = allocations().by_base.find(reinterpret_cast<std::uintptr_t>(devPtr));
    if (it == allocations().by_base.end() || it->second.kind != Kind::device) return fail(cudaErrorInvalidValue);
    a = it->second;
    allocations().by_base.erase(it);
  }
  // Freeing waits for work in flight on the card, as the runtime does.
  wait_card(a.card);
  release_device_memory(a.card, ((a.size + 511) & ~std::uint64_t{511}) + a.committed);
  if (!keep_freed(devPtr, a.size, a.mapped, a.device)) raw_free(devPtr, a.mapped);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  if (!pHost) return fail(cudaErrorInvalidValue);
  if (flags & ~0x7u) return fail(cudaErrorInvalidValue);
  if (!current_card()) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  if (fault_hits(FaultSite::host_alloc)) {
    *pHost = nullptr;
    return fail(cudaErrorMemoryAllocation);
  }
  size_t mapped = 0;
  void* p = raw_alloc(size, &mapped);
  if (!p) return fail(cudaErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> g(allocations().m);
    allocations().by_base[reinterpret_cast<std::uintptr_t>(p)] =
        Alloc{reinterpret_cast<std::uintptr_t>(p), size, mapped, Kind::host, nullptr, thread_state().device,
              flags | cudaHostAllocMapped};
  }
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  if (!ptr) return cudaSuccess;
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  Alloc a;
  {
    std::lock_guard<std::mutex> g(allocations().m);
    auto it = allocations().by_base.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == allocations().by_base.end() || it->second.kind != Kind::host) return fail(cudaErrorInvalidValue);
    a = it->second;
    allocations().by_base.erase(it);
  }
  raw_free(ptr, a.mapped);
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  if (!ptr || size == 0 || (flags & ~0xfu)) return fail(cudaErrorInvalidValue);
  if (!current_card()) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (host_register_refused(ptr, size)) return fail(cudaErrorMemoryAllocation);
  auto b = reinterpret_cast<std::uintptr_t>(ptr);
  std::lock_guard<std::mutex> g(allocations().m);
  auto& m = allocations().by_base;
  auto it = m.upper_bound(b + size - 1);
  if (it != m.begin()) {
    --it;
    if (it->second.base + std::max<size_t>(it->second.size, 1) > b) return fail(cudaErrorHostMemoryAlreadyRegistered);
  }
  m[b] = Alloc{b, size, 0, Kind::registered, nullptr, thread_state().device, flags | cudaHostRegisterMapped};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  if (!ptr) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> g(allocations().m);
  auto it = allocations().by_base.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == allocations().by_base.end() || it->second.kind != Kind::registered)
    return fail(cudaErrorHostMemoryNotRegistered);
  allocations().by_base.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  if (!pDevice || flags != 0) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> g(allocations().m);
  const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(pHost));
  if (!a || a->kind == Kind::device) return fail(cudaErrorInvalidValue);
  *pDevice = pHost;  // one address space: the device sees mapped memory at its host address
  return cudaSuccess;
}

cudaError_t cudaHostGetFlags(unsigned int* pFlags, void* pHost) {
  if (!pFlags) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> g(allocations().m);
  const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(pHost));
  if (!a || a->kind != Kind::host) return fail(cudaErrorInvalidValue);
  *pFlags = a->flags;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attr, const void* ptr) {
  if (!attr) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> g(allocations().m);
  const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(ptr));
  void* p = const_cast<void*>(ptr);
  if (!a) {
    *attr = cudaPointerAttributes{cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, p};
  } else if (a->kind == Kind::device) {
    *attr = cudaPointerAttributes{cudaMemoryTypeDevice, a->device, p, nullptr};
  } else {
    *attr = cudaPointerAttributes{cudaMemoryTypeHost, a->device, p, p};
  }
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (fault_hits(FaultSite::mem_get_info)) return fail(cudaErrorUnknown);
  std::lock_guard<std::mutex> g(c->mem_mutex);
  if (total) *total = c->total;
  if (free) *free = c->total - std::min<std::uint64_t>(c->total, c->used + c->reserved);
  return cudaSuccess;
}

// ---- copies and memset ----

namespace {

void timed_copy(void* dst, const void* src, size_t n, int device);

bool valid_kind(cudaMemcpyKind k) { return static_cast<unsigned>(k) <= 4; }

// The visible ordinal of the card a stream belongs to; -1 when there is none.
int stream_device(cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  return s ? s->device : -1;
}

cudaError_t enqueue_copy(void* dst, const void* src, size_t n, cudaStream_t stream, bool sync) {
  Work w;
  w.type = cudaGraphNodeTypeMemcpy;
  const int device = stream_device(stream);
  w.run = [dst, src, n, device] { timed_copy(dst, src, n, device); };
  cudaError_t e = submit(stream, std::move(w));
  if (e != cudaSuccess) return e;
  if (sync) {
    wait_stream(resolve_stream(stream));
    if (cudaError_t s = sticky_error()) return s;
  }
  return cudaSuccess;
}

// Where a pointer lives, for the host-synchronisation rules of the
// asynchronous copies.
enum class Residence { device, page_locked, pageable };

Residence residence(const void* p) {
  {
    std::lock_guard<std::mutex> g(allocations().m);
    if (const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(p)))
      return a->kind == Kind::device ? Residence::device : Residence::page_locked;
  }
  return in_device_reservation(p) ? Residence::device : Residence::pageable;
}

bool stream_capturing(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  return cudaStreamIsCapturing(stream, &status) == cudaSuccess && status != cudaStreamCaptureStatusNone;
}

// How an asynchronous copy outside capture treats pageable host memory, as the
// runtime documents it: a copy into pageable memory, and any host-to-host
// copy, returns only once complete; a copy out of pageable memory into device
// memory is staged before the call returns, so the caller may reuse or free
// the source at once. Every other copy stays asynchronous.
enum class AsyncCopyMode { asynchronous, synchronous, staged };

AsyncCopyMode async_copy_mode(void* dst, const void* src, cudaStream_t stream) {
  const Residence d = residence(dst), s = residence(src);
  const bool host_to_host = d != Residence::device && s != Residence::device;
  if (!host_to_host && d != Residence::pageable && s != Residence::pageable) return AsyncCopyMode::asynchronous;
  if (stream_capturing(stream)) return AsyncCopyMode::asynchronous;  // the graph reads at each launch
  if (d == Residence::device && s == Residence::pageable) return AsyncCopyMode::staged;
  return AsyncCopyMode::synchronous;
}

cudaError_t enqueue_async_copy(void* dst, const void* src, size_t n, cudaStream_t stream) {
  switch (async_copy_mode(dst, src, stream)) {
    case AsyncCopyMode::asynchronous: return enqueue_copy(dst, src, n, stream, false);
    case AsyncCopyMode::synchronous: return enqueue_copy(dst, src, n, stream, true);
    case AsyncCopyMode::staged: break;
  }
  auto staging = std::make_shared<std::vector<char>>(static_cast<const char*>(src), static_cast<const char*>(src) + n);
  Work w;
  w.type = cudaGraphNodeTypeMemcpy;
  const int device = stream_device(stream);
  w.run = [dst, staging, device] { timed_copy(dst, staging->data(), staging->size(), device); };
  return submit(stream, std::move(w));
}

cudaError_t enqueue_copy2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                           cudaStream_t stream, bool sync) {
  Work w;
  w.type = cudaGraphNodeTypeMemcpy;
  const int device = stream_device(stream);
  w.run = [=] {
    for (size_t r = 0; r < height; ++r)
      timed_copy(static_cast<char*>(dst) + r * dpitch, static_cast<const char*>(src) + r * spitch, width, device);
  };
  cudaError_t e = submit(stream, std::move(w));
  if (e != cudaSuccess) return e;
  if (sync) {
    wait_stream(resolve_stream(stream));
    if (cudaError_t s = sticky_error()) return s;
  }
  return cudaSuccess;
}

// The whole pages of [dst, dst + count) when the fill writes zeros into a mapping of the stand-in's
// own (private anonymous memory, whose pages read as zeros once released); an empty span otherwise,
// and for fills too small to be worth a system call.
struct PageSpan {
  char* lo = nullptr;
  char* hi = nullptr;
};

constexpr size_t kZeroPagesFrom = 64u << 10;

PageSpan zero_fill_pages(void* dst, int value, size_t count) {
  if ((value & 0xff) != 0 || count < kZeroPagesFrom) return {};
  {
    std::lock_guard<std::mutex> g(allocations().m);
    const Alloc* a = find_locked(reinterpret_cast<std::uintptr_t>(dst));
    if (!a || a->mapped == 0 || a->kind == Kind::registered) return {};
    if (reinterpret_cast<std::uintptr_t>(dst) + count > a->base + a->size) return {};
  }
  const auto page = static_cast<std::uintptr_t>(HOSTCUDA_PAGE_BYTES);
  const auto begin = reinterpret_cast<std::uintptr_t>(dst), end = begin + count;
  const std::uintptr_t lo = (begin + page - 1) & ~(page - 1), hi = end & ~(page - 1);
  if (hi <= lo) return {};
  return PageSpan{reinterpret_cast<char*>(lo), reinterpret_cast<char*>(hi)};
}

// Faults in the whole pages of [p, p + n) for writing in one system call (`MADV_POPULATE_WRITE`)
// where the caller is about to write every byte of them: the kernel backs the run of pages in one
// pass instead of taking a fault for each page the copy or fill reaches, and a page that only a read
// has mapped (the shared zero page) gets its own at once rather than in a second fault at the write.
// Nothing visible changes: a page it backs reads as it did, and the caller's writes follow. It does
// nothing where the kernel lacks the call or the range holds pages it cannot back (no access: the
// write that follows faults as it would have).
constexpr size_t kPopulateFrom = 64u << 10;

void populate_for_write(void* p, size_t n) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  static std::atomic<bool> unsupported{false};
  if (n < kPopulateFrom || unsupported.load(std::memory_order_relaxed)) return;
  const auto page = static_cast<std::uintptr_t>(HOSTCUDA_PAGE_BYTES);
  const auto begin = reinterpret_cast<std::uintptr_t>(p), end = begin + n;
  const std::uintptr_t lo = (begin + page - 1) & ~(page - 1), hi = end & ~(page - 1);
  if (hi <= lo) return;
  if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    unsupported.store(true, std::memory_order_relaxed);
#else
  (void)p;
  (void)n;
#endif
}

// Zeros the span's pages: the ones in memory are written over, the rest (never touched since the
// mapping was made, or swapped out) are released, so that they read as zeros without being faulted
// in only to be written with the zeros the kernel gave them. Either way the bytes end up zero.
void zero_pages(const PageSpan& span) {
  const auto page = static_cast<size_t>(HOSTCUDA_PAGE_BYTES);
  const size_t pages = static_cast<size_t>(span.hi - span.lo) / page;
#if defined(_WIN32)
  // Windows: every page is written over (the residency query and the release are Linux's).
  std::memset(span.lo, 0, pages * page);
#else
  std::vector<unsigned char> resident(pages);
  if (mincore(span.lo, pages * page, resident.data()) != 0) {
    std::memset(span.lo, 0, pages * page);
    return;
  }
  for (size_t i = 0; i < pages;) {
    const bool in = resident[i] & 1u;
    size_t j = i + 1;
    while (j < pages && (resident[j] & 1u) == in) ++j;
    char* at = span.lo + i * page;
    const size_t bytes = (j - i) * page;
    if (in) populate_for_write(at, bytes);
    if (in || madvise(at, bytes, MADV_DONTNEED) != 0) std::memset(at, 0, bytes);
    i = j;
  }
#endif
}

// Whether the n bytes at p are all zero.
bool all_zero(const unsigned char* p, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint64_t any = 0;
    for (size_t k = 0; k < kBlock; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i + k, 8);
      any |= w;
    }
    if (any != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// A copy into a mapping of the stand-in's own writes each run of whole pages whose source bytes
// are all zero, and that is at least as long as a zero fill releases, as that fill does: the pages
// not in memory are released rather than faulted in to hold zeros (a model's weights have long
// runs of them: padding, slots left empty, a test pack's holes), so a load neither pays their
// faults nor grows the process's memory. Shorter runs are copied. Every byte ends up as the
// source's.
void copy_bytes(void* dst, const void* src, size_t n) {
  auto* const d = static_cast<unsigned char*>(dst);
  const auto* const s = static_cast<const unsigned char*>(src);
  const PageSpan span = zero_fill_pages(dst, 0, n);
  if (span.lo == nullptr || !(s + n <= d || d + n <= s)) {
    populate_for_write(dst, n);
    std::memmove(dst, src, n);
    return;
  }
  const auto page = static_cast<size_t>(HOSTCUDA_PAGE_BYTES);
  const auto source = [&](const unsigned char* at) { return s + (at - d); };
  auto* const lo = reinterpret_cast<unsigned char*>(span.lo);
  auto* const hi = reinterpret_cast<unsigned char*>(span.hi);
  std::memcpy(d, s, static_cast<size_t>(lo - d));
  for (unsigned char* at = lo; at < hi;) {
    // The next run of zero pages long enough to release: [run, run_end), empty at hi if none.
    unsigned char *run = hi, *run_end = hi;
    for (unsigned char* p = at; p < hi;) {
      if (!all_zero(source(p), page)) {
        p += page;
        continue;
      }
      unsigned char* q = p + page;
      while (q < hi && all_zero(source(q), page)) q += page;
      if (static_cast<size_t>(q - p) >= kZeroPagesFrom) {
        run = p;
        run_end = q;
        break;
      }
      p = q;
    }
    populate_for_write(at, static_cast<size_t>(run - at));
    std::memcpy(at, source(at), static_cast<size_t>(run - at));
    if (run_end > run) zero_pages(PageSpan{reinterpret_cast<char*>(run), reinterpret_cast<char*>(run_end)});
    at = run_end;
  }
  std::memcpy(hi, source(hi), static_cast<size_t>(d + n - hi));
}

// Copies at the rate configured for the card whose stream runs the copy.
void timed_copy(void* dst, const void* src, size_t n, int device) {
  double rate = copy_rate(device);
  auto start = std::chrono::steady_clock::now();
  if (n) copy_bytes(dst, src, n);
  if (rate > 0) {
    auto until = start + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(n) / rate * 1e9));
    std::this_thread::sleep_until(until);
  }
}

cudaError_t enqueue_memset(void* dst, size_t pitch, int value, size_t width, size_t height, cudaStream_t stream,
                           bool sync) {
  Work w;
  w.type = cudaGraphNodeTypeMemset;
  const PageSpan span = height == 1 ? zero_fill_pages(dst, value, width) : PageSpan{};
  if (span.lo != nullptr) {
    w.run = [=] {
      char* const begin = static_cast<char*>(dst);
      std::memset(begin, 0, static_cast<size_t>(span.lo - begin));
      zero_pages(span);
      std::memset(span.hi, 0, static_cast<size_t>(begin + width - span.hi));
    };
  } else {
    w.run = [=] {
      for (size_t r = 0; r < height; ++r) {
        populate_for_write(static_cast<char*>(dst) + r * pitch, width);
        std::memset(static_cast<char*>(dst) + r * pitch, value, width);
      }
    };
  }
  cudaError_t e = submit(stream, std::move(w));
  if (e != cudaSuccess) return e;
  if (sync) {
    wait_stream(resolve_stream(stream));
    if (cudaError_t s = sticky_error()) return s;
  }
  return cudaSuccess;
}

cudaError_t common_checks() {
  if (!current_card()) return fail(cudaErrorNoDevice);
  return sticky_error();
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = common_checks()) return e;
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (count && (!dst || !src)) return fail(cudaErrorInvalidValue);
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  if (count) note_write(dst);
  return enqueue_copy(dst, src, count, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t e = common_checks()) return e;
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (count && (!dst || !src)) return fail(cudaErrorInvalidValue);
  if (fault_hits(FaultSite::async_copy)) return fail(cudaErrorInvalidValue);
  if (count) note_write(dst);
  return enqueue_async_copy(dst, src, count, stream);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  if (cudaError_t e = common_checks()) return e;
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (width > dpitch || width > spitch) return fail(cudaErrorInvalidPitchValue);
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  return enqueue_copy2d(dst, dpitch, src, spitch, width, height, nullptr, true);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t e = common_checks()) return e;
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (width > dpitch || width > spitch) return fail(cudaErrorInvalidPitchValue);
  // Pageable memory on either side: the copy completes before the call returns.
  const bool sync = height && width && async_copy_mode(dst, src, stream) != AsyncCopyMode::asynchronous;
  return enqueue_copy2d(dst, dpitch, src, spitch, width, height, stream, sync);
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  if (cudaError_t e = common_checks()) return e;
  if (!visible_card(dstDevice) || !visible_card(srcDevice)) return fail(cudaErrorInvalidDevice);
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  return enqueue_copy(dst, src, count, nullptr, true);
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                cudaStream_t stream) {
  if (cudaError_t e = common_checks()) return e;
  if (!visible_card(dstDevice) || !visible_card(srcDevice)) return fail(cudaErrorInvalidDevice);
  return enqueue_copy(dst, src, count, stream, false);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (cudaError_t e = common_checks()) return e;
  if (count && !devPtr) return fail(cudaErrorInvalidValue);
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  if (count) note_write(devPtr);
  return enqueue_memset(devPtr, count, value, count, 1, nullptr, true);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  if (cudaError_t e = common_checks()) return e;
  if (count && !devPtr) return fail(cudaErrorInvalidValue);
  if (count) note_write(devPtr);
  return enqueue_memset(devPtr, count, value, count, 1, stream, false);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  if (cudaError_t e = common_checks()) return e;
  if (width > pitch) return fail(cudaErrorInvalidPitchValue);
  if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  return enqueue_memset(devPtr, pitch, value, width, height, nullptr, true);
}

cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  if (cudaError_t e = common_checks()) return e;
  if (width > pitch) return fail(cudaErrorInvalidPitchValue);
  return enqueue_memset(devPtr, pitch, value, width, height, stream, false);
}

namespace trevik::hostcuda {

namespace {
cudaError_t symbol_copy(cudaStream_t stream, bool async, std::function<void(Card*)> body) {
  if (cudaError_t e = common_checks()) return e;
  if (!async && unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  Card* card = s->card;
  Work w;
  w.type = cudaGraphNodeTypeMemcpy;
  w.run = [card, body = std::move(body)] { body(card); };
  if (cudaError_t e = submit(stream, std::move(w))) return e;
  if (!async) {
    wait_stream(s);
    return sticky_error();
  }
  return cudaSuccess;
}
}  // namespace

cudaError_t copy_to_symbol(void* symbol, size_t symbol_bytes, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  if (!symbol) return fail(cudaErrorInvalidSymbol);
  if (offset > symbol_bytes || count > symbol_bytes - offset || (count && !src)) return fail(cudaErrorInvalidValue);
  auto* addr = static_cast<unsigned char*>(symbol);
  return symbol_copy(stream, async, [=](Card* card) { symbol_write(card, addr, symbol_bytes, offset, src, count); });
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, size_t symbol_bytes, size_t count, size_t offset,
                             cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  if (!symbol) return fail(cudaErrorInvalidSymbol);
  if (offset > symbol_bytes || count > symbol_bytes - offset || (count && !dst)) return fail(cudaErrorInvalidValue);
  auto* addr = static_cast<const unsigned char*>(symbol);
  return symbol_copy(stream, async, [=](Card* card) { symbol_read(card, addr, symbol_bytes, offset, dst, count); });
}

}  // namespace trevik::hostcuda
