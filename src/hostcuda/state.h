// The stand-in's shared state: cards, per-thread runtime state, timelines, streams, events,
// graphs and the grid executor's entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "hostcuda/testing.h"

namespace trevik::hostcuda {

// cudaErrorMisalignedAddress, which the public header does not name yet.
constexpr cudaError_t kMisalignedAddress = static_cast<cudaError_t>(716);

// A monotonic completion counter: streams advance theirs as work finishes, events name a value.
struct Timeline {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t done = 0;
  void advance(std::uint64_t v) {
    {
      std::lock_guard<std::mutex> g(m);
      if (v > done) done = v;
    }
    cv.notify_all();
  }
  void wait(std::uint64_t v) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done >= v; });
  }
  bool reached(std::uint64_t v) {
    std::lock_guard<std::mutex> g(m);
    return done >= v;
  }
};

struct Dep {
  std::shared_ptr<Timeline> tl;
  std::uint64_t value = 0;
};

struct Card {
  // Identity and figures.
  std::string model, name, uuid, pci;
  int cc_major = 12, cc_minor = 0;
  int sms = 8;
  std::uint64_t total = 8ull << 30;
  std::uint64_t reserved = 0;  // taken by the context before any allocation
  // VRAM a cudaMalloc allocation takes beyond its size once a memset or a copy first writes into
  // it (pages the driver commits only when they are touched); 0: none.
  std::uint64_t write_cost = 0;
#if defined(_WIN32)
  // The Windows stand-in has no virtual memory management (driver.cpp).
  bool integrated = false, vmm = false, host_numa_vmm = false, peer = true, nvml_cc = true;
#else
  bool integrated = false, vmm = true, host_numa_vmm = true, peer = true, nvml_cc = true;
#endif
  int bus = 1;
  int clock_mhz = 2400, mem_clock_mhz = 14000, bus_width = 512, l2_bytes = 64 << 20;
  int pcie_gen = 5, pcie_width = 16;          // the link's maximum
  int pcie_now_gen = 0, pcie_now_width = 0;   // the link as it runs now (0: at its maximum)
  int smem_optin = 101376;                    // dynamic shared memory per block, opted in
  // What NVML reports of the card's state.
  int clock_now_mhz = 0, mem_clock_now_mhz = 0;  // 0: at the maximum
  unsigned power_limit_mw = 0, power_min_mw = 0, power_max_mw = 0, power_mw = 0;
  unsigned temperature_c = 45, util_gpu = 0, util_memory = 0;
  std::uint64_t nvml_extra_used = 0;  // memory NVML counts as used by other processes
  bool nvml_zero_total = false;       // NVML reports a total of 0
  int ordinal = 0;  // CUDA's number of the card (position in the visible list), -1 when hidden

  // Accounting and state.
  std::mutex mem_mutex;
  std::uint64_t used = 0;
  std::atomic<bool> ctx_active{false};
  std::atomic<int> sticky{0};
  std::set<int> peers_enabled;  // guarded by the runtime mutex

  // Streams of the card: the legacy stream and every blocking stream (guarded by stream_mutex).
  std::mutex stream_mutex;
  CUstream_st* legacy = nullptr;
  std::vector<CUstream_st*> blocking;
  std::vector<CUstream_st*> all;

  // Each kernel's dynamic shared memory limit as raised on this card with
  // cudaFuncSetAttribute; a kernel not raised here has the 48 KiB default. A raise is per
  // device, as in CUDA: one card's raise does not carry to another card, nor to the cards of a
  // later configuration (guarded by the executor's kernel-settings mutex).
  std::map<const void*, int> smem_raised;
};

struct Runtime {
  std::mutex m;
  std::vector<std::unique_ptr<Card>> physical;  // configured order, which is PCI bus order
  std::vector<Card*> visible;                    // CUDA's numbering
  std::vector<std::unique_ptr<Card>> retired;    // cards of earlier configurations
  std::atomic<std::uint64_t> epoch{1};  // read by every runtime call, moved by a reconfiguration
};

Runtime& runtime();
Card* visible_card(int device);  // null when out of range
// Some card of the configuration has a write cost (the copies look their allocation up only then).
extern std::atomic<bool> write_costs;

// Per-thread runtime state.
struct ThreadState {
  std::uint64_t epoch = 0;
  int device = 0;
  cudaError_t pending = cudaSuccess;
  cudaStreamCaptureMode capture_mode = cudaStreamCaptureModeGlobal;
};
ThreadState& thread_state();

// Records a failing result as the thread's pending error and returns it.
cudaError_t fail(cudaError_t e);
// The sticky error of the current card, or cudaSuccess.
cudaError_t sticky_error();
// Card of the current thread; makes its context active. Null when there is no card.
Card* current_card();

// Fault injection: true when this call at `site` is to fail.
bool fault_hits(FaultSite site);
bool host_register_refused(const void* ptr, size_t bytes);

// Device clock.
std::uint64_t device_time_ns();
// The copy rate of the card's streams (its own when set, else the global one).
double copy_rate(int device);

// Memory book-keeping for device allocations made by the driver's VMM calls.
bool charge_device_memory(Card* card, std::uint64_t bytes);
void release_device_memory(Card* card, std::uint64_t bytes);

// ---- streams, events, graphs ----

// One launch of a kernel, as programmatic dependent launch sees it. A dependent launched with
// programmatic stream serialisation right behind its primary on a stream may, in the early-start
// mode, start once every block of the primary has signalled launch_dependents or exited; its
// griddepcontrol.wait then waits for the primary's end.
struct KernelRun : std::enable_shared_from_this<KernelRun> {
  std::function<void()> execute;  // runs the grid to completion
  std::mutex m;
  std::condition_variable cv;
  bool triggered = false;      // every block of the running grid has signalled or exited
  bool started_early = false;  // started at its primary's trigger, before the primary's end
  bool early_done = false;
  bool complete = false;       // the stream's operation for this launch is over
  std::shared_ptr<KernelRun> dependent;  // to start at this launch's trigger
  std::shared_ptr<KernelRun> primary;    // what griddepcontrol.wait waits for (early start only)
  std::atomic<bool> finished{false};     // the grid has ended and its writes are visible

  // The stream operation: runs the grid, or waits for the early-started run to end.
  void run();
  // Every block of the grid has signalled or exited.
  void trigger();
  // Links `d` behind this launch (called under the stream's lock, before either runs).
  void attach(const std::shared_ptr<KernelRun>& d);
  // griddepcontrol.wait from a device thread of this launch.
  void wait_primary();
};

// One piece of work on a stream or in a graph.
struct Work {
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  std::function<void()> run;   // does the work, returning when it is complete
  const void* func = nullptr;  // kernel nodes: the kernel
  cudaEvent_t event = nullptr;  // event record and wait nodes
  std::shared_ptr<KernelRun> kernel;  // kernel launches
  bool programmatic = false;          // launched with programmatic stream serialisation
};

struct Capture;

// The value behind a conditional handle. One per handle: executable graphs made from the same
// graph share it.
struct Conditional {
  std::atomic<unsigned> value{0};
  unsigned default_value = 0;
  unsigned flags = 0;
};

struct Op {
  std::vector<Dep> deps;
  std::function<void()> run;
  std::uint64_t ticket = 0;
};

// Puts the cuBLASLt test hooks back (clear_faults).
void reset_blas_hooks();

}  // namespace trevik::hostcuda

struct CUstream_st {
  int device = 0;  // visible ordinal
  trevik::hostcuda::Card* card = nullptr;
  unsigned flags = 0;
  int priority = 0;
  bool legacy = false;
  std::shared_ptr<trevik::hostcuda::Timeline> tl = std::make_shared<trevik::hostcuda::Timeline>();
  // The queue, and whether a pooled thread is running it (both guarded by qm).
  std::mutex qm;
  std::deque<trevik::hostcuda::Op> queue;
  bool running = false;
  std::uint64_t enqueued = 0;  // guarded by the card's stream_mutex
  bool closing = false;        // destroyed: freed once its queue is empty (guarded by qm)
  // Capture state (guarded by the capture mutex).
  trevik::hostcuda::Capture* capture = nullptr;
  std::vector<CUgraphNode_st*> tails;
  // The last kernel launched on the stream and its ticket (guarded by the card's stream_mutex).
  std::shared_ptr<trevik::hostcuda::KernelRun> last_kernel;
  std::uint64_t last_kernel_ticket = 0;
};

struct CUevent_st {
  unsigned flags = 0;
  std::mutex m;
  trevik::hostcuda::Dep dep;  // the last record; an event never recorded has no timeline
  bool recorded = false;
  std::uint64_t stamp_ns = 0;
  std::uint64_t stamp_value = 0;
  // Set when recorded into a capture: the capture and the nodes the record follows.
  trevik::hostcuda::Capture* capture = nullptr;
  std::vector<CUgraphNode_st*> capture_nodes;
};

struct CUgraphNode_st {
  trevik::hostcuda::Work work;
  std::vector<CUgraphNode_st*> deps;
};

struct CUgraph_st {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;
  std::vector<std::shared_ptr<trevik::hostcuda::Conditional>> conditionals;
  std::vector<std::shared_ptr<CUgraph_st>> bodies;  // graphs owned by conditional nodes
};

struct CUgraphExec_st {
  std::vector<trevik::hostcuda::Work> works;
  std::vector<std::vector<int>> succ;
  std::vector<int> indegree;
  std::vector<std::shared_ptr<trevik::hostcuda::Conditional>> conditionals;
  int device = 0;
};

namespace trevik::hostcuda {

// The stream a handle stands for (0, legacy and per-thread handles: the current card's legacy stream).
CUstream_st* resolve_stream(cudaStream_t s);
// Enqueues work on a stream, or adds it to the stream's capture. `extra` are further
// dependencies (event waits).
cudaError_t submit(cudaStream_t stream, Work work, std::vector<Dep> extra = {});
// Waits until all work enqueued so far on the stream is complete.
void wait_stream(CUstream_st* s);
// Whether the call is prohibited by an ongoing capture (the captures are invalidated).
bool capture_prohibits_unsafe_call();
// Waits until all streams of the card are idle.
void wait_card(Card* card);
// Whether an address lies in a virtual address range reserved for device memory.
bool in_device_reservation(const void* p);

// Runs a grid on the calling thread until every block is complete. Returns the fault, if any.
// Non-cooperative grids start with one worker per host core; a worker whose block only sleeps
// (spinning on words other blocks write) makes room for another, up to `resident` blocks at once
// (the card's residency); larger grids run in waves.
struct GridDesc {
  dim3 grid, block;
  size_t smem = 0;
  bool cooperative = false;
  dim3 cluster{1, 1, 1};
  std::uint64_t resident = 0;  // most blocks resident at once (0: one per host core)
  KernelRun* pdl = nullptr;  // the launch, while its grid runs
  const void* func = nullptr;  // the kernel (as launched)
  // What every device thread runs: call(pack.get()) (the kernel with its own copy of the
  // arguments); called straight, without a wrapper, since it runs once per device thread.
  void (*call)(void*) = nullptr;
  std::shared_ptr<void> pack;
};
// Whether programmatic launches may start early (testing.h).
bool programmatic_early_start();
cudaError_t run_grid(const GridDesc& g);

// Held blocks (holds.cpp): whether block `linear_block` of a grid of `func` takes the hold a test
// set (once), whether the hold is still in force, and the held block's report that it stands.
bool hold_taken_by(const void* func, std::uint64_t linear_block);
bool hold_in_force();
void hold_set_waiting(bool waiting);

// Per-card instances of __device__ and __constant__ variables (symbols.cpp): copies run in
// stream order against the card's instance; every grid is bracketed by enter and leave.
void symbol_write(Card* card, unsigned char* addr, size_t size, size_t offset, const void* src, size_t count);
void symbol_read(Card* card, const unsigned char* addr, size_t size, size_t offset, void* dst, size_t count);
void enter_grid(Card* card);
void leave_grid(Card* card);

// The cores this process may run on (its CPU affinity), fixed at the first call.
unsigned host_cores();

#if defined(_WIN32)
// Windows' thread-local storage (tls_win32.cpp): the calling thread's table of copies, and the
// address in another thread's table of what `own` is in this thread's copy of a variable (that
// thread's copy made if it has none; null if `own` is in no thread-local variable here).
void* thread_tls_table();
void* tls_address_in(void* table, const void* own);
#endif

// Whether the products (tensor-core tiles and the library's) take their 256-bit path (ptx.cpp);
// the bits are the same either way.
bool wide_products_in_use();

// Half codes to floats, as half_to_float gives each (ptx.cpp: the tiles' conversion, SSE2 eight at
// a time where it is there).
void widen_halves(const std::uint16_t* in, float* out, int n);

// A pool of OS threads that grows whenever every thread is busy, so that every task starts at once.
void pool_submit(std::function<void()> task);

}  // namespace trevik::hostcuda
