/*
 * Gives the MMQ launches their device services: pooled scratch memory, cached device attributes,
 * the current device and explicit kernel loading. The attribute table and the cuFuncLoad pointer
 * are each filled once on first use; the forget functions registered with the platform swap in a
 * new once flag, so the next use fills them again. A CUDA call wrapped in MMQ_CUDA_CHECK ends the
 * process when it fails, so callers get no error code.
 */
#include "prefill/mmq/mmq_host.h"

#include <cuda.h>
#include <cudaTypedefs.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/device_caches.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::prefill::mmq {

void report_cuda_error(const char* call, const char* function, const char* file, int line,
                       const char* error) {
  platform::log_error("trevik", "mmq: %s: %s\n  in %s at %s:%d", error, call, function, file, line);
  std::abort();
}

void assert_failed(const char* condition) {
  platform::log_error("trevik", "GGML_ASSERT(%s) failed", condition);
  std::abort();
}

void fatal_error() {
  platform::log_error("trevik", "fatal error");
  std::abort();
}

int checked_device(int device) {
  if (device < 0 || device >= kMaxDevices) fatal_error();
  return device;
}

// Makes the pool's device current for the frees, then puts back the one the thread had. Errors are
// dropped and cleared so that a later CUDA check does not pick them up. Blocks still marked in use
// are freed too.
CachingPool::~CachingPool() {
  int current = -1;
  const bool switched =
      cudaGetDevice(&current) == cudaSuccess && current != device_ && cudaSetDevice(device_) == cudaSuccess;
  for (const Entry& e : blocks_) (void)cudaFree(e.ptr);
  if (switched) (void)cudaSetDevice(current);
  (void)cudaGetLastError();
}

// `actual` gets the block's size, not the request: with free blocks of 50 and 100 bytes, a request
// for 60 takes the second and reports 100.
void* CachingPool::alloc(size_t size, size_t* actual) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : blocks_) {
    if (!e.in_use && e.size >= size) {
      e.in_use = true;
      if (actual) *actual = e.size;
      return e.ptr;
    }
  }
  core::DeviceScope scope(device_);
  void* p = nullptr;
  MMQ_CUDA_CHECK(cudaMalloc(&p, size), "alloc", __FILE__);
  blocks_.push_back({p, size, true});
  if (actual) *actual = size;
  return p;
}

// Only clears the mark, and ignores a pointer the pool does not hold. The next alloc may hand the
// block out at once, so the caller must order the device work that uses it.
void CachingPool::free(void* ptr, size_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : blocks_) {
    if (e.ptr == ptr) {
      e.in_use = false;
      return;
    }
  }
}

size_t CachingPool::held_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Entry& e : blocks_) n += e.size;
  return n;
}

CachingPool& MmqContext::pool(int dev) {
  std::unique_ptr<CachingPool>& slot = pools[checked_device(dev)];
  if (!slot) slot = std::make_unique<CachingPool>(dev);
  return *slot;
}

namespace {

DeviceTable g_table;
// A std::once_flag cannot be reset, so it lives on the heap and is replaced. No other thread may
// be inside device_table while that happens.
std::once_flag* g_table_once = new std::once_flag;

void forget_table() {
  delete g_table_once;
  g_table_once = new std::once_flag;
  g_table = DeviceTable{};
}

}  // namespace

const DeviceTable& device_table() {
  static const bool registered = platform::register_device_cache(&forget_table);
  (void)registered;
  std::call_once(*g_table_once, [] {
    g_table = DeviceTable{};
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
      (void)cudaGetLastError();
      count = 0;
    }
    // Devices past the table's end get no entry, and a failed count leaves the table empty instead
    // of ending the process.
    g_table.count = count < kMaxDevices ? count : kMaxDevices;
    for (int id = 0; id < g_table.count; ++id) {
      int v = 0;
      cudaDeviceAttr a = cudaDevAttrMaxSharedMemoryPerBlockOptin;
      MMQ_CUDA_CHECK(cudaDeviceGetAttribute(&v, a, id), "operator ()", __FILE__);
      g_table.devices[id].smem_optin = v;
      a = cudaDevAttrWarpSize;
      MMQ_CUDA_CHECK(cudaDeviceGetAttribute(&v, a, id), "operator ()", __FILE__);
      g_table.devices[id].warp_size = v;
      g_table.devices[id].sm_count = core::sm_count(id);
    }
  });
  return g_table;
}

namespace {
std::atomic<int32_t> g_plan_device{-1};
}  // namespace

void mmq_set_plan_device(int32_t device) {
  g_plan_device.store(device);
}

int32_t mmq_plan_sm_count(int device) {
  const DeviceTable& table = device_table();
  const int32_t plan = g_plan_device.load();
  // A plan device outside the table, such as the initial -1, falls back to the launching device.
  return table.devices[plan >= 0 && plan < table.count ? plan : device].sm_count;
}

int ggml_cuda_get_device() {
  int id = 0;
  MMQ_CUDA_CHECK(cudaGetDevice(&id), "ggml_cuda_get_device", __FILE__);
  return id;
}

namespace {

PFN_cuFuncLoad_v12040 g_func_load = nullptr;
std::once_flag* g_load_once = new std::once_flag;

void forget_func_load() {
  delete g_load_once;
  g_load_once = new std::once_flag;
  g_func_load = nullptr;
}

}  // namespace

void ggml_cuda_func_load(const void* symbol) {
  static const bool registered = platform::register_device_cache(&forget_func_load);
  (void)registered;
  std::call_once(*g_load_once, [] {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    if (cudaGetDriverEntryPointByVersion("cuFuncLoad", &fn, 12040, cudaEnableDefault, &status) !=
            cudaSuccess ||
        status != cudaDriverEntryPointSuccess || !fn) {
      (void)cudaGetLastError();
      fn = nullptr;
    }
    g_func_load = reinterpret_cast<PFN_cuFuncLoad_v12040>(fn);
  });
  cudaFunction_t f = nullptr;
  MMQ_CUDA_CHECK(cudaGetFuncBySymbol(&f, symbol), "ggml_cuda_func_load", __FILE__);
  // A driver without the entry point left the pointer null above, and that ends the process here,
  // at the first kernel load.
  if (!g_func_load || g_func_load(reinterpret_cast<CUfunction>(f)) != CUDA_SUCCESS) {
    platform::log_error("trevik", "cannot load a kernel (cuFuncLoad)");
    std::abort();
  }
}

}  // namespace trevik::prefill::mmq
