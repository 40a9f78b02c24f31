/*
 * Owns one block of host memory, taken from the mapped host allocator when the budget permits and
 * otherwise as a plain 2 MiB aligned allocation, and works out how much host memory the GPUs'
 * adapters still let a process map. An allocation asks for the current device's allowance first,
 * and the buffer remembers which allocator served it so that release can hand the block back to
 * the same one. The allowance comes from a replaceable budget function, shared by the process
 * under a mutex, and is the smallest figure among the devices considered. A separate check
 * estimates whether a request would leave too little memory outside the CMA pool.
 */
#include "core/host_buffer.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/memory_figures.h"
#include "pack/weight_loader.h"
#include "platform/gpu/vmm.h"
#include "platform/host_memory.h"

namespace trevik::core {

namespace {

constexpr uint64_t k2MiB = uint64_t{2} << 20;
// The largest size that can be rounded up without wrapping: adding 2 MiB - 1 gives exactly 2^64 -
// 1, while one byte more would wrap to 0 and round to an empty block.
constexpr uint64_t kLargestRequest = ~uint64_t{0} - k2MiB + 1;  // 2^64 - 2 MiB

// Where on the host a new block should live; this platform places nothing.
void place_near_device(void*, uint64_t) {}
void place_outside_cma(void*, uint64_t) {}

std::mutex& budget_mutex() {
  static std::mutex m;
  return m;
}
// Read or written only with budget_mutex() held. An empty function means the platform's own budget
// applies.
AdapterBudget& budget_override() {
  static AdapterBudget b;
  return b;
}

// The platform's budget of a device's adapter.
bool platform_budget(int device, bool count_reservation, uint64_t& allowance, std::string& text) {
  (void)device;
  // This runtime exposes no adapter identifier; the budget query knows the
  // adapter by it and answers without a figure where there is no such budget.
  return dxgi_budget(allowance, text, AdapterLuid{}, 1, count_reservation);
}

// The driver calls, by their documented signatures.
using DeviceGetFn = CUresult (*)(CUdevice* device, int ordinal);
using PrimaryCtxGetStateFn = CUresult (*)(CUdevice dev, unsigned int* flags, int* active);

struct ContextCalls {
  DeviceGetFn device_get = nullptr;
  PrimaryCtxGetStateFn state = nullptr;
  bool ok = false;
};

// Resolved once, on first use. Both pointers are usable only when ok is set; finding just one
// entry leaves both null.
const ContextCalls& context_calls() {
  static const ContextCalls calls = [] {
    ContextCalls c;
    void* a = nullptr;
    void* b = nullptr;
    if (pack::resolve_driver_entry("cuDeviceGet", a) &&
        pack::resolve_driver_entry("cuDevicePrimaryCtxGetState", b)) {
      c.device_get = reinterpret_cast<DeviceGetFn>(a);
      c.state = reinterpret_cast<PrimaryCtxGetStateFn>(b);
      c.ok = true;
    }
    return c;
  }();
  return calls;
}

// Needs calls whose ok is set. It asks for the state without creating a context, so an idle device
// stays idle.
bool context_active(const ContextCalls& c, int device) {
  CUdevice dev = 0;
  unsigned flags = 0;
  int active = 0;
  return c.device_get(&dev, device) == CUDA_SUCCESS && c.state(dev, &flags, &active) == CUDA_SUCCESS &&
         active != 0;
}

// Brings up a device's primary context without changing the caller's device.
cudaError_t init_primary_context(int device) {
  // cudaSetDevice alone may leave the context uncreated; freeing null releases nothing but makes
  // the runtime initialize. The result reports the bring-up, not the return to the caller's
  // device.
  int entry = 0;
  const bool have_entry = cudaGetDevice(&entry) == cudaSuccess;
  cudaError_t e = cudaSetDevice(device);
  if (e == cudaSuccess) e = cudaFree(nullptr);
  if (have_entry) cudaSetDevice(entry);
  return e;
}

}  // namespace

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : address(other.address), bytes(other.bytes), mapped_bytes(other.mapped_bytes), vmm(other.vmm) {
  other.address = nullptr;
  other.bytes = 0;
  other.mapped_bytes = 0;
  other.vmm = false;
}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without this test, self-assignment would free the block and then keep nothing.
  if (this == &other) return *this;
  release();
  address = other.address;
  bytes = other.bytes;
  mapped_bytes = other.mapped_bytes;
  vmm = other.vmm;
  other.address = nullptr;
  other.bytes = 0;
  other.mapped_bytes = 0;
  other.vmm = false;
  return *this;
}

HostBuffer::~HostBuffer() {
  release();
}

void HostBuffer::release() {
  if (address != nullptr) {
    if (vmm)
      host_vmm_free(address, mapped_bytes);
    else
      platform::aligned_free_checked(address);
  }
  // Clearing the fields makes a second release, or the destructor after it, do nothing.
  address = nullptr;
  bytes = 0;
  mapped_bytes = 0;
  vmm = false;
}

// The old block goes first, so its contents are lost and a failed call leaves the buffer empty.
// Zero bytes succeeds with a null address.
bool HostBuffer::allocate(uint64_t n, bool try_vmm, bool hint) {
  release();
  if (n == 0) return true;
  if (n > kLargestRequest) return false;
  if (try_vmm) {
    uint64_t allowance = 0;
    std::string text;
    const bool known = host_mapping_allowance(allowance, text, true);
    // An unknown allowance does not rule out mapping; only a known figure below n does. A failed
    // mapping falls through to the aligned allocation.
    if (!known || allowance >= n) {
      uint64_t mapped = 0;
      void* p = host_vmm_alloc(n, mapped);
      if (p != nullptr) {
        address = p;
        mapped_bytes = mapped;
        vmm = true;
      }
    }
  }
  if (address == nullptr) {
    const uint64_t rounded = round_up_2mib(n);
    void* p = platform::aligned_alloc_checked(rounded, k2MiB);
    if (p == nullptr) return false;
    if (hint)
      place_near_device(p, rounded);
    else
      place_outside_cma(p, rounded);
    address = p;
    mapped_bytes = rounded;
    vmm = false;
  }
  // bytes keeps the requested size and mapped_bytes the size obtained: a plain request for 3 MiB
  // records 3 and 4 MiB.
  bytes = n;
  return true;
}

void set_adapter_budget(AdapterBudget budget) {
  std::lock_guard<std::mutex> lock(budget_mutex());
  budget_override() = std::move(budget);
}

bool host_mapping_allowance(uint64_t& allowance, std::string& text, bool current_only) {
  AdapterBudget budget;
  {
    // Only the copy is made under the lock, so a slow budget query holds up no other caller.
    std::lock_guard<std::mutex> lock(budget_mutex());
    budget = budget_override();
  }
  if (!budget) budget = platform_budget;
  return host_mapping_allowance_with(allowance, text, current_only, budget);
}

// False means no figure could be had. True with an allowance of 0 is a real answer, also given
// when a context cannot be brought up, and makes allocate skip mapping.
bool host_mapping_allowance_with(uint64_t& allowance, std::string& text, bool current_only,
                                 const AdapterBudget& budget) {
  allowance = 0;
  text.clear();
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
    cudaGetLastError();
    return false;
  }
  int current = -1;
  if (cudaGetDevice(&current) != cudaSuccess || current < 0 || current >= count) {
    cudaGetLastError();
    current = -1;
  }
  std::vector<int> devices;
  if (current_only) {
    devices.push_back(current < 0 ? 0 : current);
  } else {
    const ContextCalls& calls = context_calls();
    if (!calls.ok) cudaGetLastError();
    for (int d = 0; d < count; ++d) {
      // Other devices count only if their context is already active, so asking for the allowance
      // does not start contexts on unused GPUs.
      if (d == current)
        devices.push_back(d);
      else if (calls.ok && context_active(calls, d))
        devices.push_back(d);
    }
    if (devices.empty()) devices.push_back(0);
  }

  // Two passes: the first finds devices with a budget and brings up their contexts, the second
  // reads the figures again once all those contexts exist.
  std::vector<int> marked;
  for (int d : devices) {
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, d) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    uint64_t figure = 0;
    std::string figure_text;
    if (!budget(d, false, figure, figure_text)) continue;
    marked.push_back(d);
    const cudaError_t e = init_primary_context(d);
    if (e != cudaSuccess) {
      text = "CUDA" + std::to_string(d) + " context initialization refused: " + cudaGetErrorString(e);
      cudaGetLastError();
      allowance = 0;
      return true;
    }
  }
  const bool count_reservation = !current_only && devices.size() >= 2;
  bool any = false;
  for (int d : marked) {
    uint64_t figure = 0;
    std::string figure_text;
    if (!budget(d, count_reservation, figure, figure_text)) continue;
    // The tightest device decides: figures of 6 and 4 GiB give 4 GiB, with the text of that
    // device.
    if (!any || figure < allowance) {
      allowance = figure;
      text = "CUDA" + std::to_string(d) + " " + figure_text;
      any = true;
    }
  }
  return any;
}

bool mapping_allowance(uint64_t& allowance, std::string& text) {
  return host_mapping_allowance(allowance, text, false);
}

uint64_t round_up_2mib(uint64_t n) {
  // Works because 2 MiB is a power of two; exact multiples, including 0, stay unchanged.
  return (n + (k2MiB - 1)) & ~(k2MiB - 1);
}

bool cma_tight(uint64_t n) {
  MemoryFigures f;
  read_cgroup_memory(f, "", "", "");
  const uint64_t pool = std::max(f.cma_free, f.cma_total);
  if (pool < (uint64_t{256} << 20)) return false;
  // True when the pinnable memory left after n is less than the gap between free and pinnable.
  // With 10 GiB free and 7 pinnable, n = 5 leaves 2, below the gap of 3. The min keeps the
  // unsigned subtraction from wrapping.
  if (f.pinnable < f.free && f.pinnable - std::min(n, f.pinnable) < f.free - f.pinnable) return true;
  const uint64_t outside = f.mem_free - std::min(f.cma_free, f.mem_free);
  // Otherwise tight when the free memory outside the pool, less n, falls below the pool size: 6
  // GiB outside and a 4 GiB pool allow n = 2 but not 3.
  return !(outside - std::min(n, outside) >= pool);
}

}  // namespace trevik::core
