/*
 * Asks CUDA and NVML about the cards, such as free memory, link speed and peer access, and books
 * the time host threads spend on GPU work. Queries report failure through their result or an error
 * text, and they read the runtime's last error on failure so that a later check_kernel_launch or
 * check_cuda_error does not blame it on other work. Memory queries go through on_device, which
 * switches cards and switches back. Timed work fills a TimedSpan with a start time and hands it to
 * span_close, which adds it to per-thread totals or to process-wide counters.
 */
#include "platform/gpu/device_query.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/device_caches.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/library_probe.h"
#include "platform/gpu/nvml_library.h"
#include "platform/gpu/window_sync.h"
#include "platform/flight_recorder.h"
#include "platform/log.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

std::string cuda_call_error(const char* call, int code, int device) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 0) {
    cudaGetLastError();
    // The message is still built when the count cannot be read; it then says 0 devices.
    count = 0;
  }
  return std::string(call) + ": " + cudaGetErrorString(static_cast<cudaError_t>(code)) + " (code " +
         std::to_string(code) + "), device " + std::to_string(device) + " of " + std::to_string(count);
}

namespace {

// Runs `body` with `device` current (switching only when needed); on failure names the call.
template <class Body>
bool on_device(int device, std::string& error, const char* alloc_name, Body body) {
  int current = 0;
  cudaError_t e = cudaGetDevice(&current);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = cuda_call_error("cudaGetDevice", e, device);
    return false;
  }
  // A negative device means the one that is current.
  const int target = device >= 0 ? device : current;
  bool switched = false;
  if (target != current) {
    e = cudaSetDevice(target);
    if (e != cudaSuccess) {
      cudaGetLastError();
      // When the caller names its allocation, a failed switch is reported under that name.
      error = cuda_call_error(alloc_name ? alloc_name : "cudaSetDevice", e, target);
      return false;
    }
    switched = true;
  }
  // The body must set this name before its call can fail, because the error text is built from it.
  const char* failed = nullptr;
  e = body(failed);
  // The caller's card is restored before the result is judged, so this happens on failure too.
  if (switched) cudaSetDevice(current);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = cuda_call_error(failed, e, target);
    return false;
  }
  return true;
}

}  // namespace

bool device_memory(int device, uint64_t& free, uint64_t& total, std::string& error) {
  size_t f = 0, t = 0;
  bool ok = on_device(device, error, nullptr, [&](const char*& failed) {
    failed = "cudaMemGetInfo";
    return static_cast<cudaError_t>(cuda_mem_get_info(f, t));
  });
  // The outputs are written only on success; on failure the caller's values stay as they were.
  if (ok) {
    free = f;
    total = t;
  }
  return ok;
}

// Zero means either no free memory or a failed query; use device_memory where the difference
// matters.
uint64_t device_free_bytes(int device) {
  uint64_t free = 0, total = 0;
  std::string error;
  return device_memory(device, free, total, error) ? free : 0;
}

bool probe_devices(const std::vector<int>& devices, std::string& error) {
  for (int d : devices) {
    uint64_t free = 0, total = 0;
    if (!device_memory(d, free, total, error)) return false;
    // Reading the memory figures does not show that a card can allocate, so a small block is
    // really taken and freed at once. The first card that fails ends the probe.
    bool ok = on_device(d, error, "cudaMalloc of 1 MiB", [&](const char*& failed) {
      failed = "cudaMalloc of 1 MiB";
      void* p = nullptr;
      cudaError_t e = cudaMalloc(&p, 1048576);
      if (e == cudaSuccess) cudaFree(p);
      return e;
    });
    if (!ok) return false;
  }
  return true;
}

bool device_label(int device, std::string& text) {
  char bus[64] = {};
  if (cudaDeviceGetPCIBusId(bus, sizeof bus, device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  text = bus;
  return true;
}

namespace {
// Zero means not asked yet. Relaxed order is enough because each slot is a self-contained number
// that can be queried again.
std::atomic<int32_t> g_sm_counts[64];
// A value of zero or more overrides the device passed to sm_count; -1 means no override.
std::atomic<int32_t> g_sm_device{-1};

void forget_sm_counts() {
  for (auto& c : g_sm_counts) c.store(0, std::memory_order_relaxed);
}
}  // namespace

int32_t sm_count(int device) {
  // The static makes the registration happen once, on the first call, even with several threads.
  static const bool registered = platform::register_device_cache(&forget_sm_counts);
  (void)registered;
  // The override comes first, then the argument, then the current device, and device 0 if that
  // cannot be read.
  int d = g_sm_device.load(std::memory_order_relaxed);
  if (d < 0) d = device;
  if (d < 0) {
    if (cudaGetDevice(&d) != cudaSuccess) {
      cudaGetLastError();
      d = 0;
    }
  }
  // Keeps the index inside the 64 slots; higher device numbers are answered with device 0's count.
  if (d > 63) d = 0;
  int32_t cached = g_sm_counts[d].load(std::memory_order_relaxed);
  if (cached != 0) return cached;
  int count = 0;
  if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, d) != cudaSuccess || count <= 0) {
    cudaGetLastError();
    // A failed query counts as 1 and is cached like a real count, so the result is never zero.
    count = 1;
  }
  g_sm_counts[d].store(count, std::memory_order_relaxed);
  return count;
}

void set_sm_count_device(int device) {
  g_sm_device.store(device, std::memory_order_relaxed);
}

// Bytes per second for one lane in one direction. Generation 4 gives 1969e6, so 16 lanes come to
// about 31.5 GB/s; an unknown generation gives 0.
double pcie_lane_rate(unsigned generation) {
  static const double kRates[] = {250e6, 500e6, 985e6, 1969e6, 3938e6, 7877e6};
  return generation >= 1 && generation <= 6 ? kRates[generation - 1] : 0.0;
}

std::pair<double, double> nvml_link_info(int device) {
  if (device < 0) return {0, 0};
  char bus[64] = {};
  int sms = 0;
  // The PCI bus id links the two libraries, since CUDA and NVML may number the same cards
  // differently.
  if (cudaDeviceGetPCIBusId(bus, sizeof bus, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
    cudaGetLastError();
    return {0, 0};
  }
  auto init = nvml_function<NvmlInitFn>("nvmlInit_v2");
  auto shutdown = nvml_function<NvmlShutdownFn>("nvmlShutdown");
  auto by_bus = nvml_function<NvmlHandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
  auto gen_fn = nvml_function<NvmlUintFn>("nvmlDeviceGetMaxPcieLinkGeneration");
  auto width_fn = nvml_function<NvmlUintFn>("nvmlDeviceGetCurrPcieLinkWidth");
  auto clock_fn = nvml_function<NvmlClockFn>("nvmlDeviceGetMaxClockInfo");
  // These exits come before a successful init, so they need no shutdown; past this point the
  // shutdown below balances it.
  if (!init || !by_bus || init() != 0) return {0, 0};
  double link = 0, compute = 0;
  NvmlDevice handle = nullptr;
  if (by_bus(bus, &handle) == 0) {
    unsigned gen = 0, width = 0;
    // The maximum generation is used, as a card can lower its current one when idle, together with
    // the current width. Link and compute are filled independently, so either can stay 0 alone.
    if (gen_fn && width_fn && gen_fn(handle, &gen) == 0 && width_fn(handle, &width) == 0)
      link = static_cast<double>(width) * pcie_lane_rate(gen);
    unsigned clock = 0;
    // NVML gives the clock in MHz: 2000 MHz with 100 multiprocessors yields 2e11.
    if (clock_fn && clock_fn(handle, kNvmlClockSm, &clock) == 0)
      compute = static_cast<double>(clock) * static_cast<double>(sms) * 1e6;
  }
  if (shutdown) shutdown();
  return {link, compute};
}

double measure_pinned_copy_rate(std::string& text) {
  constexpr size_t kBytes = 268435456;
  text.clear();
  void* host = nullptr;
  void* dev = nullptr;
  if (cudaMallocHost(&host, kBytes) != cudaSuccess) {
    cudaGetLastError();
    return -1.0;
  }
  std::memset(host, 0, kBytes);
  if (cudaMalloc(&dev, kBytes) != cudaSuccess) {
    cudaGetLastError();
    cudaFreeHost(host);
    return -1.0;
  }
  cudaEvent_t ev[5] = {};
  int made = 0;
  for (; made < 5; ++made)
    if (cudaEventCreate(&ev[made]) != cudaSuccess) break;
  double best = -1.0;
  if (made == 5) {
    // The first copy runs before event 0 and is not timed; the next four each end in an event, so
    // every pair of neighbouring events encloses one copy.
    bool ok = cudaMemcpyAsync(dev, host, kBytes, cudaMemcpyHostToDevice, 0) == cudaSuccess &&
              cudaEventRecord(ev[0], 0) == cudaSuccess;
    for (int k = 1; ok && k <= 4; ++k)
      ok = cudaMemcpyAsync(dev, host, kBytes, cudaMemcpyHostToDevice, 0) == cudaSuccess &&
           cudaEventRecord(ev[k], 0) == cudaSuccess;
    ok = ok && cudaEventSynchronize(ev[4]) == cudaSuccess;
    for (int k = 0; ok && k < 4; ++k) {
      float ms = 0;
      if (cudaEventElapsedTime(&ms, ev[k], ev[k + 1]) != cudaSuccess) {
        ok = false;
        break;
      }
      // Gigabytes per second: 268435456 bytes in 10 ms give about 26.8. An interval of 0.01 ms or
      // less is too short to trust and counts as -1.
      double rate = ms > 0.01f ? static_cast<double>(kBytes) / (ms * 0.001) / 1e9 : -1.0;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%.1f", k ? " " : "", rate);
      text += buf;
      if (rate > best) best = rate;
    }
    if (!ok) {
      cudaGetLastError();
      // Copies queued before the failure may still be running, and the buffers are freed below.
      // The text can keep rates read before the failure, so callers should judge by the return
      // value.
      cudaStreamSynchronize(0);
      best = -1.0;
    }
  }
  cudaGetLastError();
  // Only the events that were created are destroyed, since creation may have stopped early.
  for (int k = 0; k < made; ++k) cudaEventDestroy(ev[k]);
  cudaFree(dev);
  cudaFreeHost(host);
  return best;
}

int32_t enable_peer_access(int device_count, int& capable_pairs) {
  capable_pairs = 0;
  int previous = 0;
  if (cudaGetDevice(&previous) != cudaSuccess) {
    cudaGetLastError();
    previous = 0;
  }
  int32_t enabled = 0;
  for (int i = 0; i < device_count; ++i) {
    for (int j = 0; j < device_count; ++j) {
      if (i == j) continue;
      int can = 0;
      if (cudaDeviceCanAccessPeer(&can, i, j) == cudaSuccess && can) {
        // Pairs are ordered: two cards that can reach each other count as 2.
        ++capable_pairs;
        // Access is granted from the current device to its peer, so each direction needs its own
        // card made current. Access that was already enabled counts as well, so a repeated call
        // gives the same total.
        if (cudaSetDevice(i) == cudaSuccess) {
          cudaError_t e = cudaDeviceEnablePeerAccess(j, 0);
          if (e == cudaSuccess || e == cudaErrorPeerAccessAlreadyEnabled) ++enabled;
        }
      }
      cudaGetLastError();
    }
  }
  cudaSetDevice(previous);
  cudaGetLastError();
  return enabled;
}

// After success the range must stay allocated until unpin_host_range is called with the same
// address. The portable flag makes the memory count as pinned for every CUDA context.
bool pin_host_range(void* address, uint64_t bytes) {
  // This platform reports no host-mapping allowance, so nothing is refused before CUDA is asked.
  if (cudaHostRegister(address, bytes, cudaHostRegisterPortable) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

void unpin_host_range(void* address) {
  if (cudaHostUnregister(address) != cudaSuccess) cudaGetLastError();
}

// Looking up a kernel's attributes needs the code image to be usable on the current card, so a bad
// image shows up here without launching anything. Empty text means success.
std::string kernel_image_error() {
  cudaFuncAttributes attr{};
  cudaError_t e = cudaFuncGetAttributes(&attr, poison_kernel_address());
  if (e == cudaSuccess) return "";
  cudaGetLastError();
  return cudaGetErrorString(e);
}

std::string prompt_split_text(const std::vector<PromptSplitPart>& parts) {
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PromptSplitPart& p = parts[i];
    char buf[160];
    // The end layer is exclusive: first 0 and end 20 print as 0-19. Bytes are shown in GiB, so
    // 1073741824 prints as 1.00.
    std::snprintf(buf, sizeof buf, "%s%d-%d on CUDA%d (%.2f GiB %s)", i ? ", " : "", p.first_layer,
                  p.end_layer - 1, p.card, static_cast<double>(p.bytes) / 1073741824.0,
                  p.in_ram ? "in page-locked RAM" : "on the card");
    list += buf;
  }
  return "prompt split: layers " + list;
}

void print_prompt_split(const char* tag, const std::vector<PromptSplitPart>& parts) {
  platform::log_info(tag, "%s", prompt_split_text(parts).c_str());
}

void print_prompt_split_off(const char* tag, const std::string& reason, bool as_warning) {
  if (as_warning)
    platform::log_warning(tag, "prompt split: off (%s)", reason.c_str());
  else
    platform::log_info(tag, "prompt split: off (%s)", reason.c_str());
}

void check_kernel_launch(const char* name) {
  // A kernel launch returns no status, so its failure is read from the calling thread's last
  // error. Call this on the launching thread straight after the launch, or an earlier error is
  // reported under this name.
  cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string(name) + ": " + cudaGetErrorString(e));
}

bool check_cuda_error(std::string& error) {
  cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return true;
  error = std::string("CUDA: ") + cudaGetErrorString(e);
  return false;
}

namespace {
thread_local HostTotals t_host_totals;
std::atomic<int64_t> g_side_gpu_wait_ns{0};
std::atomic<int64_t> g_side_cpu_ns{0};
// Spans shorter than 0.2 ms are added to the totals but not written to the trace.
constexpr int64_t kSpanEventNs = 200000;
}  // namespace

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HostTotals& host_totals() { return t_host_totals; }

// Returns the old value so that a caller can put it back when its section ends.
uint8_t set_span_booking(uint8_t booking) {
  const uint8_t previous = t_host_totals.booking;
  t_host_totals.booking = booking;
  return previous;
}

void span_close(const TimedSpan& span) {
  const int64_t end = steady_now_ns();
  const int64_t spent = end - span.start_ns;
  HostTotals& totals = t_host_totals;
  // With booking 1 the time goes to this thread's total for the span's kind. With 0 it goes to the
  // shared side counters, where every kind but 0 counts as CPU time. Other values book nothing,
  // though a long span still reaches the trace.
  if (totals.booking == 1) {
    if (span.kind == 0) totals.gpu_wait_ns += spent;
    if (span.kind == 1) totals.cpu_offload_ns += spent;
    if (span.kind == 2) totals.launch_ns += spent;
  } else if (totals.booking == 0) {
    (span.kind == 0 ? g_side_gpu_wait_ns : g_side_cpu_ns).fetch_add(spent, std::memory_order_relaxed);
  }
  if (spent >= kSpanEventNs && platform::trace_recording())
    platform::trace_emit(false, span.start_ns, end, span.sub_kind, 0, -1);
}

// Reads the calling thread's totals only; an unknown kind gives 0.
int64_t span_total_ns(int kind) {
  if (kind == 0) return t_host_totals.gpu_wait_ns;
  if (kind == 1) return t_host_totals.cpu_offload_ns;
  if (kind == 2) return t_host_totals.launch_ns;
  return 0;
}

// Relaxed reads suffice for these running sums from all threads; they order no other data.
int64_t side_gpu_wait_ns() { return g_side_gpu_wait_ns.load(std::memory_order_relaxed); }
int64_t side_cpu_ns() { return g_side_cpu_ns.load(std::memory_order_relaxed); }

namespace window_sync {

cudaError_t host_sync(cudaStream_t stream) {
  // Kind 0 books the whole wait as GPU wait time, whether or not the synchronization succeeds.
  TimedSpan span{0, 5, steady_now_ns()};
  cudaError_t e = cudaStreamSynchronize(stream);
  span_close(span);
  return e;
}

cudaError_t timed_graph_launch(cudaGraphExec_t exec, cudaStream_t stream) {
  // Kind 2 books launch time. The launch returns once the graph is queued, so this measures the
  // host's cost and not the graph's run time.
  TimedSpan span{2, 7, steady_now_ns()};
  cudaError_t e = cudaGraphLaunch(exec, stream);
  span_close(span);
  return e;
}

}  // namespace window_sync

}  // namespace trevik::core
