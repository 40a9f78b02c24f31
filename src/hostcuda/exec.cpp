// The SIMT executor: grids, blocks on OS threads, device threads as fibers, barriers and warp
// collectives; kernel launch, function attributes and occupancy.
#if defined(_WIN32)
#include <windows.h>
#else
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "hostcuda/ptx.h"
#include "hostcuda/state.h"

#if !defined(_WIN32) && (!defined(__x86_64__) || defined(TREVIK_HOSTCUDA_PORTABLE_SWITCH))
#include <boost/context/detail/fcontext.hpp>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTCUDA_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define HOSTCUDA_TSAN 1
#endif

// The executor's thread-local state is read and written at every switch. The stand-in lives in
// executables (never in a library loaded later), so its variables take the initial-exec model:
// one load of a fixed offset instead of the general model's address computation.
#define HOSTCUDA_TLS __attribute__((tls_model("initial-exec")))

namespace trevik::hostcuda {

HOSTCUDA_TLS constinit thread_local DeviceThread* tl_thread = nullptr;
HOSTCUDA_TLS constinit thread_local DeviceBlock* tl_block = nullptr;

}  // namespace trevik::hostcuda

HOSTCUDA_TLS constinit thread_local uint3 threadIdx{};
HOSTCUDA_TLS constinit thread_local uint3 blockIdx{};
HOSTCUDA_TLS constinit thread_local dim3 blockDim;
HOSTCUDA_TLS constinit thread_local dim3 gridDim;

// The return through an indirect jump that the waits, kernels and their starting calls take
// (HOSTCUDA_JUMP_RETURN in hostcuda/device.h).
#if defined(HOSTCUDA_JUMP_RETURNS)
asm(R"(
  .pushsection .text
  .p2align 4
  .globl __x86_return_thunk
  .hidden __x86_return_thunk
  .type __x86_return_thunk, @function
__x86_return_thunk:
  popq %r11
  jmpq *%r11
  .size __x86_return_thunk, .-__x86_return_thunk
  .popsection
)");
#endif

namespace trevik::hostcuda {
namespace {

#if !defined(_WIN32)
// `__shared__` arrays are thread-local storage here, so the static TLS block of an executable
// holds the shared memory of every kernel in it: megabytes. glibc carves that block out of the
// top of each new thread's stack and, when it exceeds the default stack size, makes the default
// just large enough to hold it, so a thread made without a size of its own (std::thread) would
// keep a few kilobytes of stack below it. At start-up the default for new threads is raised to
// the usual stack (the stack limit, at least 8 MiB) on top of the static TLS.
int add_tls_bytes(dl_phdr_info* info, size_t, void* total) {
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_TLS)
      *static_cast<size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
  return 0;
}

size_t thread_stack_bytes() {
  size_t tls = 0;
  dl_iterate_phdr(add_tls_bytes, &tls);
  size_t usual = size_t{8} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > usual)
    usual = static_cast<size_t>(limit.rlim_cur);
  const size_t page = 4096;
  return (usual + tls + page - 1) / page * page;
}

struct ThreadStacks {
  ThreadStacks() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    size_t now = 0;
    const size_t want = thread_stack_bytes();
    if (pthread_attr_getstacksize(&attr, &now) == 0 && now < want && pthread_attr_setstacksize(&attr, want) == 0)
      (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
};
const ThreadStacks thread_stacks;
#endif

// Fiber stacks are kept per OS thread and reused: a fresh stack per device thread costs far
// more than the switches themselves.
constexpr size_t kStackBytes = 256 << 10;
constexpr size_t kGuardBytes = 4096;
// Fibers' stack tops are offset by one of kStackColours steps of kColourStep bytes (a page's
// worth in all).
constexpr size_t kStackColours = 32;
constexpr size_t kColourStep = 4096 / kStackColours;

#if !defined(_WIN32)
// A fiber that ends by unwinding, or is dropped mid-frame, can leave its frames'
// redzones poisoned in the address sanitizer's shadow; a stack is cleared of them
// before it is reused or unmapped, or memory mapped later at that address would
// read as a stack.
void clear_stack_poison(void* base) {
#if HOSTCUDA_ASAN
  __asan_unpoison_memory_region(static_cast<char*>(base) + kGuardBytes, kStackBytes);
#else
  (void)base;
#endif
}

// Stacks come from slabs of kSlabStacks. A guard page below each stack catches an overflow.
// Where the kernel installs guard pages within a mapping (MADV_GUARD_INSTALL, Linux 6.13), a guard
// costs a few page-table entries; elsewhere it is a protection change, which splits the mapping
// in two, and the kernel's limit on mappings per process (vm.max_map_count) is modest. Either
// way a quarter of that limit goes to guarded stacks, the rest of a large resident grid's stacks
// come unguarded. A worker's fibers keep their stacks (at most a full
// block's worth); a worker that closes its fibers hands their stacks to a shared pool that
// keeps the pages of kWarmStacks and gives the others' back to the system, so a large resident
// grid's memory does not stay taken after it ends.
constexpr size_t kSlabStacks = 32;
constexpr size_t kWarmStacks = 2048;

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

// Makes the page at `base` a guard. The protection change takes the process's mapping lock
// for writing and splits the mapping, a cost that a process mapping thousands of stacks felt;
// it is the fallback where guard installation is refused.
void guard_page(char* base) {
  static std::atomic<bool> installs{true};
  if (installs.load(std::memory_order_relaxed)) {
    if (madvise(base, kGuardBytes, MADV_GUARD_INSTALL) == 0) return;
    installs.store(false, std::memory_order_relaxed);
  }
  mprotect(base, kGuardBytes, PROT_NONE);
}

struct SharedStacks {
  std::mutex m;
  std::vector<void*> warm, cold;
  size_t guard_budget = 0, guarded = 0, mapped = 0;
  SharedStacks() {
    size_t max_maps = 65530;
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      unsigned long v = 0;
      if (std::fscanf(f, "%lu", &v) == 1 && v > 0) max_maps = v;
      std::fclose(f);
    }
    guard_budget = max_maps / 8;  // two mappings per guarded stack
  }
};
SharedStacks& shared_stacks() {
  static auto* s = new SharedStacks;
  return *s;
}

// Moves up to `want` stacks into `out`: pooled ones first, then a fresh slab (mapped outside the
// pool's lock; all of its stacks go to `out`).
void take_shared_stacks(std::vector<void*>& out, size_t want) {
  SharedStacks& s = shared_stacks();
  bool guard;
  {
    std::lock_guard<std::mutex> g(s.m);
    for (auto* v : {&s.warm, &s.cold})
      while (want && !v->empty()) {
        out.push_back(v->back());
        v->pop_back();
        --want;
      }
    if (!want) return;
    guard = s.guarded + kSlabStacks <= s.guard_budget;
    s.mapped += kSlabStacks;
    if (guard) s.guarded += kSlabStacks;
  }
  const size_t each = kStackBytes + kGuardBytes;
  void* slab = mmap(nullptr, each * kSlabStacks, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (slab == MAP_FAILED) {
    std::fprintf(stderr, "hostcuda: cannot map fiber stacks (%zu mapped)\n", s.mapped);
    std::abort();
  }
  for (size_t i = 0; i < kSlabStacks; ++i) {
    char* base = static_cast<char*>(slab) + i * each;
    if (guard) guard_page(base);
    out.push_back(base);
  }
}

void give_shared_stacks(std::vector<void*>& stacks, size_t keep) {
  if (stacks.size() <= keep) return;
  SharedStacks& s = shared_stacks();
  std::lock_guard<std::mutex> g(s.m);
  while (stacks.size() > keep) {
    void* p = stacks.back();
    stacks.pop_back();
    if (s.warm.size() < kWarmStacks) {
      s.warm.push_back(p);
    } else {
      madvise(static_cast<char*>(p) + kGuardBytes, kStackBytes, MADV_DONTNEED);
      s.cold.push_back(p);
    }
  }
}

struct StackCache {
  std::vector<void*> free;
  ~StackCache() { give_shared_stacks(free, 0); }
};
HOSTCUDA_TLS thread_local StackCache tl_stacks;

// A stack for a fiber: from the worker's cache, else the shared pool. Fibers hand theirs to the
// shared pool when their worker's pool closes.
void* take_stack() {
  if (tl_stacks.free.empty()) take_shared_stacks(tl_stacks.free, kSlabStacks);
  void* base = tl_stacks.free.back();
  tl_stacks.free.pop_back();
  return base;
}
#endif

struct Fiber;
[[noreturn]] void fiber_main(Fiber* f) noexcept;

// Stack switching. A suspended stack is known by the word switch_stack saves for it; switch_stack
// saves the caller's into *save, continues on `to` and returns the `arg` of the switch that comes
// back. What a call must preserve survives a switch (the floating-point control words aside:
// they are the OS thread's and no device code changes them, so they are left as they are).
#if defined(_WIN32)

#define HOSTCUDA_WAIT_RETURN

// Windows: device threads are the system's fibers. Their switch also moves the stack bounds in
// the thread's environment block, which the system's unwinder checks every frame against, so a
// kernel unwinds (Unwind, thrown on a fiber's stack) as it does elsewhere. A suspended stack's
// word is its fiber; the scheduler's is the fiber its worker thread became at its first switch
// (turned back into a plain thread when the worker's fibers close). A switch's argument crosses
// in a word of the thread's.
HOSTCUDA_TLS thread_local void* tl_switch_arg = nullptr;
HOSTCUDA_TLS thread_local bool tl_made_fiber = false;

void* switch_stack(void** save, void* to, void* arg) {
  if (!IsThreadAFiber()) {
    if (!ConvertThreadToFiberEx(nullptr, 0)) {
      std::fprintf(stderr, "hostcuda: cannot make the worker thread a fiber (error %lu)\n", GetLastError());
      std::abort();
    }
    tl_made_fiber = true;
  }
  // GetCurrentFiber's own read of the environment block (gs:0x20), which GCC 12 takes for an
  // access past an empty array.
  void* self;
  asm("movq %%gs:0x20, %0" : "=r"(self));
  *save = self;
  tl_switch_arg = arg;
  SwitchToFiber(to);
  return tl_switch_arg;
}

// The first switch to a new fiber carries its Fiber record.
void WINAPI windows_fiber_start(void*) { fiber_main(static_cast<Fiber*>(tl_switch_arg)); }

// A fiber with kStackBytes of stack reserved (committed as deep as it runs, behind the system's
// guard page), whose first switch enters fiber_main.
void* new_fiber() {
  void* f = CreateFiberEx(0, kStackBytes, 0, &windows_fiber_start, nullptr);
  if (!f) {
    std::fprintf(stderr, "hostcuda: cannot make a fiber (error %lu)\n", GetLastError());
    std::abort();
  }
  return f;
}

// After the worker's fibers are deleted: its thread is a plain thread again, if it was made a
// fiber here.
void end_worker_fiber() {
  if (tl_made_fiber && IsThreadAFiber()) ConvertFiberToThread();
  tl_made_fiber = false;
}

#elif defined(__x86_64__) && !defined(TREVIK_HOSTCUDA_PORTABLE_SWITCH)

// The switch is inline assembly in its callers, and tells the compiler that it changes every
// register but the stack and frame pointers: the compiler keeps across it only what the caller
// needs afterwards, where it likes, instead of a call saving a fixed set. A suspended stack's
// word points at two words just below its red zone (which a leaf frame may still use): where it
// resumes, and its frame pointer (kept by the switch itself, since a build that keeps frame
// pointers does not let an asm change it). It resumes with its stack pointer kResumeGap above.
constexpr long kResumeGap = 128 + 16;

__attribute__((always_inline)) inline void* switch_stack(void** save, void* to, void* arg) {
  void** s = save;
  void* t = to;
  // rdi carries arg over (and is fiber_main's argument on a new stack); rsi and rdx come back
  // with whatever the switch that resumes this side left in them.
  asm volatile(
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rsp, %%rcx\n\t"
      "movq (%[to]), %%r8\n\t"
      "movq 8(%[to]), %%r9\n\t"
      "leaq %c[gap](%[to]), %%rsp\n\t"
      "movq %%rax, -%c[gap](%%rcx)\n\t"
      "movq %%rbp, 8-%c[gap](%%rcx)\n\t"
      "subq $%c[gap], %%rcx\n\t"
      "movq %%rcx, (%[save])\n\t"
      "movq %%r9, %%rbp\n\t"
      "jmp *%%r8\n"
      "1:"
      : "+D"(arg), [save] "+S"(s), [to] "+d"(t)
      : [gap] "i"(kResumeGap)
      : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",  //
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",             //
        "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",       //
#if defined(__AVX512F__)
        "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",  //
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31",  //
        "k1", "k2", "k3", "k4", "k5", "k6", "k7",                                //
#endif
        "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "cc", "memory");
  return arg;
}

// A device thread that waits resumes the next one, which returns from the wait it entered one
// step earlier: often from another call site of the kernel than the one the thread before it
// has just called from, so the return stack's guess for a plain `ret` is wrong at nearly every
// switch. The waits a kernel calls therefore return through an indirect jump (the thunk below),
// whose guess follows the last target taken there: the lanes of one step all return to the same
// place.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__CET__)
#define HOSTCUDA_WAIT_RETURN HOSTCUDA_JUMP_RETURN
#else
#define HOSTCUDA_WAIT_RETURN
#endif

// A stack (top: its highest address, 16-aligned) whose first switch enters fiber_main as a call
// from a null return address would (so with a call's alignment, and nothing unwinds past it),
// with a null frame pointer.
void* new_stack(char* top) {
  auto* ret = reinterpret_cast<void**>(top) - 1;
  *ret = nullptr;
  auto* words = reinterpret_cast<void**>(reinterpret_cast<char*>(ret) - kResumeGap);
  words[0] = reinterpret_cast<void*>(&fiber_main);
  words[1] = nullptr;
  return words;
}

#else

#define HOSTCUDA_WAIT_RETURN

// Elsewhere: Boost.Context's context switch, which also carries the control words.
namespace bcd = boost::context::detail;

struct Handover {
  void** save;
  void* arg;
};

void* switch_stack(void** save, void* to, void* arg) {
  Handover h{save, arg};
  const bcd::transfer_t t = bcd::jump_fcontext(static_cast<bcd::fcontext_t>(to), &h);
  const auto* back = static_cast<const Handover*>(t.data);
  *back->save = t.fctx;
  return back->arg;
}

void portable_fiber_start(bcd::transfer_t t) {
  const auto* h = static_cast<const Handover*>(t.data);
  *h->save = t.fctx;
  fiber_main(static_cast<Fiber*>(h->arg));
}

void* new_stack(char* top) {
  return bcd::make_fcontext(top, kStackBytes, &portable_fiber_start);
}

#endif

struct Unwind {};

struct Block;

// One cp.async of a device thread, performed when a wait needs it.
struct PendingCopy {
  void* dst;
  const void* src;
  unsigned bytes;  // copied from src
  unsigned fill;   // zero bytes written after them
};

struct Thread;

// A fiber of a worker. It outlives the blocks: a device thread takes a free one when it starts
// and gives it back when it ends. A thread that waits or ends passes control straight to the next
// thread the round runs (see pass_on), and only the round's last one switches back to the
// scheduler. When a thread ends and the next one to run has not started, the fiber runs it itself,
// so threads that reach no barrier, collective or sleep run one after another on one stack.
struct Fiber {
  void* sp = nullptr;              // its stack pointer while it is suspended without a thread
  void* stack = nullptr;           // the stack's mapping (its guard page first)
  Thread* current = nullptr;       // the device thread it runs (null: it is free)
  bool quit = false;               // the pool is closing: end instead of waiting for a thread
  const void* stack_lo = nullptr;  // the fiber's stack, for the address sanitizer
  size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan_fiber = nullptr;      // its context in the thread sanitizer
};

// A worker's scheduler: where the block's rounds begin and end.
struct Scheduler {
  void* sp = nullptr;          // its stack pointer while a fiber runs
  const void* lo = nullptr;    // its stack, for the address sanitizer (learnt at a switch from it)
  size_t size = 0;
  bool entering = false;       // a switch from the scheduler to a fiber is under way
  void* tsan_fiber = nullptr;  // the worker's own context in the thread sanitizer
};
HOSTCUDA_TLS thread_local Scheduler tl_sched;

// What a device thread starts every block with: the fields every switch and round read, which
// with its indices fill one cache line.
struct WarpEntry;
struct ThreadRun {
  void* sp = nullptr;      // its fiber's stack pointer while the thread is suspended
  Fiber* fiber = nullptr;  // the fiber the thread runs on, from its start
  Block* block = nullptr;
  WarpEntry* entry = nullptr;  // the warp collective entry it took part in last, if any
  bool done = false;
  bool started = false;
  bool waited = false;  // yielded from a sleep or clock read in this round
  bool copies = false;  // it has issued cp.async copies that its side record holds
  unsigned released = 0;  // lanes of its warp its last collective released, while it has not waited since
};

struct alignas(64) Thread : DeviceThread, ThreadRun {};
static_assert(sizeof(Thread) == 64, "a thread record is one cache line");

void perform(const PendingCopy* c, const PendingCopy* end) {
  for (; c != end; ++c) {
    // The wrappers' whole copies (16, 8 or 4 bytes) as moves of a known size, not library calls.
    if (c->fill == 0 && (c->bytes == 16 || c->bytes == 8 || c->bytes == 4)) {
      if (c->bytes == 16)
        std::memcpy(c->dst, c->src, 16);
      else if (c->bytes == 8)
        std::memcpy(c->dst, c->src, 8);
      else
        std::memcpy(c->dst, c->src, 4);
      continue;
    }
    if (c->bytes) std::memcpy(c->dst, c->src, c->bytes);
    if (c->fill) std::memset(static_cast<unsigned char*>(c->dst) + c->bytes, 0, c->fill);
  }
}

// A thread's cp.async copies not yet performed, in issue order: the committed groups (oldest
// first), then the copies not yet in a group. One array and the groups' ends in it, which keep
// their storage from block to block, so that issuing, committing and waiting allocate nothing
// once a worker has run a like block.
struct CopyQueue {
  std::vector<PendingCopy> copies;  // copies[head..] are pending
  std::vector<std::size_t> ends;    // ends[first..]: where each committed group ends in copies
  std::size_t head = 0, first = 0;

  std::size_t groups() const { return ends.size() - first; }
  void issue(const PendingCopy& c) { copies.push_back(c); }
  void commit() { ends.push_back(copies.size()); }  // an empty group counts as one
  // Performs the oldest committed group.
  void perform_oldest() {
    const std::size_t end = ends[first++];
    perform(copies.data() + head, copies.data() + end);
    head = end;
    if (first == ends.size() || head >= 64) compact();
  }
  // Performs every committed group, oldest first, then the copies not yet in a group.
  void perform_all() {
    perform(copies.data() + head, copies.data() + copies.size());
    clear();
  }
  void clear() {
    copies.clear();
    ends.clear();
    head = first = 0;
  }

 private:
  // Drops what has been performed.
  void compact() {
    copies.erase(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(head));
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(first));
    for (std::size_t& e : ends) e -= head;
    head = first = 0;
  }
};

// What few threads use, kept apart from the records that every round walks.
struct ThreadSide {
  CopyQueue copies;               // cp.async ops issued and not yet performed
  std::uint64_t cluster_gen = 0;  // the cluster barrier generation it arrived in
};

// One warp collective of a mask: the lanes' contributions as they arrive, and what the last
// completion handed out (each lane reads it after it resumes, before it can arrive again). An
// entry stays with its mask for the rest of the block, so a result keeps its place. What a lane
// arriving reads and writes of it, apart from its slot, is in its first cache line.
struct alignas(64) WarpEntry {
  unsigned mask = 0;
  unsigned arrived = 0;
  unsigned result_arrived = 0;
  unsigned exited = 0;  // the warp's lanes that have exited or do not exist
  std::uint64_t gen = 0;
  WarpCompute compute = nullptr;  // run by the last lane to arrive, before any lane resumes
  std::uint64_t slots[32] = {};
  std::uint64_t result[32] = {};
};

// A warp's collectives: an entry per mask its lanes have used in the block, which each lane's
// record points to from its last collective, so a lane that uses the same mask again goes
// straight to it. The entries are kept from block to block (the first `open` belong to the
// running block).
struct Warp {
  std::vector<std::unique_ptr<WarpEntry>> entries;
  unsigned open = 0;
  unsigned exited = 0;  // lanes that have exited or do not exist
};

constexpr unsigned kNamedBarriers = 16;

struct Barrier {
  std::uint64_t* waiters = nullptr;  // a bit per thread of the block suspended until it completes
  unsigned arrived = 0;
  unsigned expected = 0;
  unsigned count_true = 0;
  std::uint64_t gen = 0;
  unsigned result_true = 0;
  unsigned result_arrived = 0;
};

// A cluster's barrier: every live thread of its blocks arrives before any of them leaves the wait.
struct ClusterBarrier {
  std::mutex m;
  unsigned arrived = 0;
  unsigned exited = 0;
  std::atomic<std::uint64_t> gen{0};
};

// Where a running block of a cluster keeps its shared memory: its dynamic shared memory and the
// thread pointer of its OS thread (static __shared__ variables are thread-local storage).
struct BlockSlot {
  std::atomic<unsigned char*> dynamic{nullptr};
  std::atomic<char*> tls{nullptr};
};

// What the workers only read comes first, in a cache line of its own: the counters that every
// block start, idle round or exit writes sit on other lines, so that a worker taking a block does
// not take from the other workers the line their threads read at every exit and wait.
struct Grid {
  const GridDesc* desc = nullptr;
  std::uint64_t nblocks = 0;
  unsigned cluster_size = 1;
  std::unique_ptr<ClusterBarrier[]> clusters;
  std::unique_ptr<BlockSlot[]> slots;
  // Workers: the most at once, and the host's cores.
  std::uint64_t resident = 1;
  unsigned cores = 2;
  alignas(64) std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> signalled{0};  // blocks that called launch_dependents or exited
  alignas(64) std::atomic<int> fault{0};
  std::atomic<bool> stalled{false};
  alignas(64) std::atomic<unsigned> workers{0}, idle{0};  // how many run, how many of their blocks only sleep
  std::atomic<std::int64_t> busy_ns{0};  // when a block last did more than sleep
  std::mutex done_m;
  std::condition_variable done_cv;
  unsigned finished = 0;
};

// The fields that every arrival, wait and switch reads or writes come first, in one cache line
// of their own (the block's record lives on its worker's stack for the block's life).
struct alignas(64) Block : DeviceBlock {
  alignas(64) Thread* threads = nullptr;  // the running worker's records (see take_records)
  // A bit per thread that a round would resume: set while it has not ended and does not wait for
  // a barrier or collective generation that has not moved on. Threads that wait enlist with their
  // barrier or warp entry, which sets their bits when it completes.
  std::uint64_t* runnable = nullptr;
  std::uint64_t progress = 0;  // bumped by every arrival, completion, exit and sleep
  Warp* warps = nullptr;
  unsigned size = 0;        // threads in the block
  unsigned cursor = 0;      // the next thread index the current round visits
  unsigned rewinds = 0;     // how many more times the round may go back to a warp's released lanes
  unsigned live = 0;        // threads that have not exited
  bool aborted = false;
  bool any_waited = false;  // a thread slept or read the clock in the current round
  Grid* grid = nullptr;
  void (*call)(void*) = nullptr;  // the grid's kernel call and its arguments (GridDesc)
  void* pack = nullptr;
  ThreadSide* side = nullptr;
  Barrier bar0;
  Barrier named[kNamedBarriers];
  int fault = 0;           // the error an aborted block reports (0: an unspecified launch failure)
  bool signalled = false;  // launch_dependents called
  bool idle = false;       // counted among the grid's idle blocks
  std::uint64_t sleeps = 0;    // bumped by every sleep and clock read
  bool held = false;           // stops at its next sleep or clock read while a test holds it
  bool clustered = false;      // the grid's blocks form clusters of more than one
  bool primary_ended = false;  // a thread's griddepcontrol.wait has returned: the primary has ended
  KernelRun* pdl = nullptr;    // the launch (GridDesc::pdl)
  // The threads waiting for the cluster barrier's generation cluster_wait_gen to move on (those
  // that began to wait for an earlier one are not counted: that one has moved on).
  unsigned cluster_waiters = 0;
  std::uint64_t cluster_wait_gen = 0;
};

// Stack switches announced to the address sanitizer (no-ops otherwise). A fiber that is left
// saves its fake stack in its record; the scheduler's is a local of the switch.
inline void start_switch(void** fake, const void* lo, size_t size) {
#if HOSTCUDA_ASAN
  __sanitizer_start_switch_fiber(fake, lo, size);
#else
  (void)fake, (void)lo, (void)size;
#endif
}
inline void back_in_scheduler(void* fake) {
#if HOSTCUDA_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  (void)fake;
#endif
}
inline void arrived_in_fiber(Fiber* t) {
#if HOSTCUDA_ASAN
  const void* lo = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(t->fake_stack, &lo, &size);
  if (tl_sched.entering) {
    tl_sched.lo = lo;
    tl_sched.size = size;
  }
  tl_sched.entering = false;
#else
  (void)t;  // without the sanitizer nothing is learnt at a switch
#endif
}

// The thread sanitizer keeps a call stack and a clock per context: each fiber is a context of its
// own, told of just before every switch to it (no-ops otherwise). A switch orders what the fiber
// left did before what the one resumed does, as running them on one OS thread in turn does; what
// blocks on other workers do stays unordered with them.
inline void* tsan_new_fiber() {
#if HOSTCUDA_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}
inline void tsan_end_fiber(void* fiber) {
#if HOSTCUDA_TSAN
  if (fiber) __tsan_destroy_fiber(fiber);
#else
  (void)fiber;
#endif
}
inline void tsan_switch(void* to) {
#if HOSTCUDA_TSAN
  __tsan_switch_to_fiber(to, 0);
#else
  (void)to;
#endif
}
inline void tsan_leave_scheduler() {
#if HOSTCUDA_TSAN
  tl_sched.tsan_fiber = __tsan_get_current_fiber();
#endif
}

HOSTCUDA_TLS thread_local Block* tl_impl_block = nullptr;
HOSTCUDA_TLS thread_local std::vector<unsigned char> tl_smem;

// The thread and warp records of the blocks a worker runs, one block at a time. They outlive
// the blocks, so that once a worker has run a block as large, starting one allocates nothing
// (their containers keep their storage between blocks).
struct BlockRecords {
  std::vector<Thread> threads;
  std::vector<ThreadSide> side;
  std::vector<Warp> warps;
  std::vector<std::uint64_t> bits;  // the runnable threads, then the barriers' waiters
  // The first `indexed` thread records hold the indices of a block of `shape` (a worker mostly
  // runs blocks of one shape, many grids over).
  dim3 shape{0, 0, 0};
  unsigned indexed = 0;
};
HOSTCUDA_TLS thread_local BlockRecords tl_records;

// Points the block at the worker's records for n threads, as fresh as newly made ones, with
// their indices in the block. Records that hold the indices of a block of the same shape keep
// them: the engine's row kernels run millions of small blocks, and writing every index of every
// record again for each of them showed in the profiles of its tests.
void take_records(Block& blk, unsigned n) {
  BlockRecords& r = tl_records;
  const unsigned nwarps = (n + 31) / 32;
  if (r.threads.size() < n) {
    r.threads.resize(n);
    r.side.resize(n);
  }
  if (r.warps.size() < nwarps) r.warps.resize(nwarps);
  const dim3 bd = blk.block_dim;
  const bool indexed = r.indexed >= n && r.shape.x == bd.x && r.shape.y == bd.y && r.shape.z == bd.z;
  uint3 idx{0, 0, 0};
  for (unsigned i = 0; i < n; ++i) {
    Thread& t = r.threads[i];
    // A thread's copies are all performed by its exit; these are left only if a block ended
    // some other way.
    if (t.copies) r.side[i].copies.clear();
    static_cast<ThreadRun&>(t) = ThreadRun{};
    t.block = &blk;
    if (indexed) continue;
    t.thread_idx = idx;
    t.linear = i;
    t.lane = i % 32;
    t.warp = i / 32;
    if (++idx.x == bd.x) {
      idx.x = 0;
      if (++idx.y == bd.y) {
        idx.y = 0;
        ++idx.z;
      }
    }
  }
  if (!indexed) {
    r.shape = bd;
    r.indexed = n;
  }
  for (unsigned w = 0; w < nwarps; ++w) {
    r.warps[w].open = 0;
    r.warps[w].exited = 0;
  }
  // Every thread is runnable at the start; no barrier has waiters.
  const unsigned words = (n + 63) / 64;
  r.bits.assign(std::size_t{words} * (2 + kNamedBarriers), 0);
  for (unsigned i = 0; i < n / 64; ++i) r.bits[i] = ~std::uint64_t{0};
  if (n % 64) r.bits[n / 64] = (std::uint64_t{1} << (n % 64)) - 1;
  blk.runnable = r.bits.data();
  blk.bar0.waiters = r.bits.data() + words;
  for (unsigned i = 0; i < kNamedBarriers; ++i) blk.named[i].waiters = r.bits.data() + words * (2 + i);
  blk.threads = r.threads.data();
  blk.side = r.side.data();
  blk.warps = r.warps.data();
  blk.size = n;
}

// A worker's fibers. Between blocks every one is free; a worker that gives its stacks back
// closes them first.
struct FiberPool {
  std::vector<std::unique_ptr<Fiber>> all;
  std::vector<Fiber*> free;

  Fiber* take() {
    if (!free.empty()) {
      Fiber* f = free.back();
      free.pop_back();
      return f;
    }
    all.push_back(std::make_unique<Fiber>());
    Fiber* f = all.back().get();
#if defined(_WIN32)
    // The fiber is its stack.
    f->stack = new_fiber();
    f->sp = f->stack;
#else
    f->stack = take_stack();
    f->stack_lo = static_cast<char*>(f->stack) + kGuardBytes;
    f->stack_size = kStackBytes;
    f->tsan_fiber = tsan_new_fiber();
    // Stacks lie a page-multiple apart, so their tops would share the same few sets of the
    // data cache, and a warp's lanes resumed one after another evict each other's frames: each
    // fiber's top is moved down by a different multiple of a few cache lines within a page.
    const size_t colour = (all.size() - 1) % kStackColours * kColourStep;
    f->sp = new_stack(static_cast<char*>(f->stack) + kGuardBytes + kStackBytes - colour);
#endif
    return f;
  }
  void give(Fiber* f) { free.push_back(f); }
  // Ends every fiber; their stacks go to the shared pool (not the worker's cache, which may be
  // gone already when the pool closes at the thread's exit).
  void close();
  ~FiberPool() { close(); }
};
HOSTCUDA_TLS thread_local FiberPool tl_fibers;
FiberPool& fiber_pool() { return tl_fibers; }

Thread* me() { return static_cast<Thread*>(tl_thread); }

inline void set_runnable_bit(std::uint64_t* bits, unsigned i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }
inline void clear_runnable(Block* b, unsigned i) { b->runnable[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

// The thread the round resumes next: the first from the cursor on that is runnable (in a block
// that aborts, every thread that has not ended, so that all of them unwind).
__attribute__((always_inline)) inline Thread* next_in_round(Block* b) {
  unsigned i = b->cursor;
  if (i >= b->size) return nullptr;
  if (b->aborted) {
    for (; i < b->size; ++i)
      if (!b->threads[i].done) return &b->threads[i];
    return nullptr;
  }
  unsigned w = i / 64;
  std::uint64_t bits = b->runnable[w] & (~std::uint64_t{0} << (i % 64));
  // Mostly the thread at the cursor runs next (the next lane of a warp at a collective): its
  // record's address then does not wait for the bitmap's scan.
  if ((bits >> (i % 64)) & 1u) return &b->threads[i];
  const unsigned words = (b->size + 63) / 64;
  while (!bits) {
    if (++w >= words) return nullptr;
    bits = b->runnable[w];
  }
  return &b->threads[w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))];
}

// Gives a thread that starts a free fiber (kept out of the switch's path, which it seldom takes).
__attribute__((noinline)) void start_on_free_fiber(Thread* t) {
  t->started = true;
  t->fiber = fiber_pool().take();
  t->fiber->current = t;
}

// Makes t the running device thread; returns the fiber it runs on (a free one if it starts).
__attribute__((always_inline)) inline Fiber* enter_thread(Thread* t) {
  if (!t->started) start_on_free_fiber(t);
  tl_thread = t;
  threadIdx = t->thread_idx;
  t->waited = false;
  return t->fiber;
}

// Asks for the cache lines a switch to the suspended stack `sp` reads first (null: none).
inline void prefetch_stack(const void* sp) {
  const auto* p = static_cast<const char*>(sp);
  __builtin_prefetch(p);
#if defined(__x86_64__) && !defined(TREVIK_HOSTCUDA_PORTABLE_SWITCH) && !defined(_WIN32)
  __builtin_prefetch(p + kResumeGap);
  __builtin_prefetch(p + kResumeGap + 64);
#endif
}

// Leaves fiber f, whose stack pointer goes to *save (its thread's record while it has one), for
// the next thread of the round, or for the scheduler when the round is over; the block's cursor is
// past f's thread. Returns when the fiber is resumed: its thread goes on, or, if it was free, it
// has a new thread or its pool closes.
__attribute__((always_inline)) inline void pass_on(Fiber* f, void** save, Block* b) {
  Thread* next = next_in_round(b);
  if (!next) {
    start_switch(&f->fake_stack, tl_sched.lo, tl_sched.size);
    tsan_switch(tl_sched.tsan_fiber);
    switch_stack(save, tl_sched.sp, nullptr);
    arrived_in_fiber(f);
    return;
  }
  const bool fresh = !next->started;
  Fiber* to = enter_thread(next);
  if (to == f) return;  // f was free and starts the next thread itself
  // The stacks a round resumes are far apart and seldom still cached: the thread after next,
  // likely the one the next switch resumes, has the top of its stack fetched while this one runs.
  if (next->linear + 1 < b->size) prefetch_stack(next[1].sp);
  start_switch(&f->fake_stack, to->stack_lo, to->stack_size);
  tsan_switch(to->tsan_fiber);
  switch_stack(save, fresh ? to->sp : next->sp, to);
  arrived_in_fiber(f);
}

// What pass_on does when the round's next thread is t + 1, already started: mostly so, as
// threads released together by a barrier or a warp's last collective run in index order. Returns
// false, having done nothing, otherwise; true once t has been resumed. (While t + 1 shares t's
// word of the bitmap, whose bits past the block are clear, t + 1's record is read only when its
// bit is set.)
__attribute__((always_inline)) inline bool resume_next_thread(Thread* t, Block* b) {
  const unsigned i = t->linear + 1;
  if (i % 64 == 0 || b->aborted || !((b->runnable[i / 64] >> (i % 64)) & 1u) || !t[1].started) return false;
  Thread* next = t + 1;
  Fiber* f = t->fiber;
  tl_thread = next;
  threadIdx = next->thread_idx;
  next->waited = false;
  if (i + 1 < b->size) prefetch_stack(next[1].sp);
  start_switch(&f->fake_stack, next->fiber->stack_lo, next->fiber->stack_size);
  tsan_switch(next->fiber->tsan_fiber);
  switch_stack(&t->sp, next->sp, next->fiber);
  arrived_in_fiber(f);
  return true;
}

// Suspends the thread until the round resumes it again.
__attribute__((always_inline)) inline void yield_thread(Thread* t) {
  Block* b = t->block;
  if (t->waited) b->any_waited = true;
  b->cursor = t->linear + 1;
  t->released = 0;
  if (!resume_next_thread(t, b)) pass_on(t->fiber, &t->sp, b);
  if (b->aborted) throw Unwind{};
}

// Suspends a lane that waits at a warp collective. When its last collective released lanes
// below it and it has not waited since (so none of them has run), the lowest of them runs next,
// before the round goes on: a warp then goes through a run of collectives on the few stacks of
// its own lanes, which stay in the data cache, instead of every collective step taking a turn
// through the block. A round goes back at most kRewinds times, so that a warp whose lanes spin
// on collectives alone cannot keep the rest of the block from running.
constexpr unsigned kRewinds = 4096;

__attribute__((always_inline)) inline void yield_at_collective(Thread* t) {
  Block* b = t->block;
  if (t->waited) b->any_waited = true;
  const unsigned below = t->released & ((1u << t->lane) - 1u);
  t->released = 0;
  if (below && b->rewinds) {
    --b->rewinds;
    b->cursor = t->warp * 32 + static_cast<unsigned>(__builtin_ctz(below));
  } else {
    b->cursor = t->linear + 1;
    if (resume_next_thread(t, b)) {
      if (b->aborted) throw Unwind{};
      return;
    }
  }
  pass_on(t->fiber, &t->sp, b);
  if (b->aborted) throw Unwind{};
}

// Waits until `gen` moves on; `enlist` makes the thread a waiter of what moves it on, which sets
// the thread runnable again. Rounds skip the thread until then.
template <class Enlist>
void wait_generation(Thread* t, const std::uint64_t& gen, Enlist enlist) {
  const std::uint64_t value = gen;
  while (gen == value) {
    enlist();
    clear_runnable(t->block, t->linear);
    yield_thread(t);
  }
}

// Completes the entry; returns the lanes it released. Every lane that has arrived but `self` (the
// lane that completes it, if it arrived) waits for it. A computed collective's contributions
// are pointers to its lanes' own records, which `compute` reads and writes: they are not copied
// out as results (its callers, the tensor-core products and matrix loads, read none).
unsigned complete_entry(Block* b, unsigned warp, WarpEntry& e, unsigned self) {
  if (WarpCompute f = e.compute) {
    e.compute = nullptr;
    void* lanes[32] = {};
    for (unsigned l = 0; l < 32; ++l)
      if ((e.arrived >> l) & 1u) lanes[l] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.slots[l]));
    f(lanes, e.arrived);
  } else if (e.arrived == ~0u)
    std::memcpy(e.result, e.slots, sizeof e.result);
  else
    for (unsigned l = 0; l < 32; ++l)
      if ((e.arrived >> l) & 1u) e.result[l] = e.slots[l];
  const unsigned released = e.arrived & ~self;
  e.result_arrived = e.arrived;
  e.arrived = 0;
  e.gen++;
  b->runnable[warp / 2] |= std::uint64_t{released} << (32 * (warp % 2));
  return released;
}

void complete_barrier(Block* blk, Barrier& b) {
  b.result_true = b.count_true;
  b.result_arrived = b.arrived;
  b.arrived = 0;
  b.count_true = 0;
  b.gen++;
  const unsigned words = (blk->size + 63) / 64;
  for (unsigned i = 0; i < words; ++i) {
    blk->runnable[i] |= b.waiters[i];
    b.waiters[i] = 0;
  }
}

ThreadSide& side_of(Thread* t) { return t->block->side[t->linear]; }

void flush_async_copies(Thread* t) {
  if (!t->copies) return;
  side_of(t).copies.perform_all();
  t->copies = false;
}

ClusterBarrier* cluster_of(Block* b);
void cluster_complete_if_done(ClusterBarrier& c, unsigned total);
unsigned cluster_threads(Block* b);

void on_thread_exit(Thread* t) {
  flush_async_copies(t);
  Block* b = t->block;
  if (b->clustered) {
    ClusterBarrier* c = cluster_of(b);
    std::lock_guard<std::mutex> g(c->m);
    c->exited++;
    cluster_complete_if_done(*c, cluster_threads(b));
  }
  b->progress++;
  b->live--;
  clear_runnable(b, t->linear);
  Warp& w = b->warps[t->warp];
  w.exited |= 1u << t->lane;
  for (unsigned i = 0; i < w.open; ++i) {
    WarpEntry& e = *w.entries[i];
    e.exited = w.exited;
    if (e.arrived && ((e.arrived | w.exited) & e.mask) == e.mask) complete_entry(b, t->warp, e, 0);
  }
  if (b->bar0.arrived && b->bar0.arrived >= b->live) complete_barrier(b, b->bar0);
}

// A fiber's life: it runs its thread, then passes on and waits for its next thread, until its
// pool closes.
[[noreturn]] void fiber_main(Fiber* f) noexcept {
  arrived_in_fiber(f);
  while (!f->quit) {
    Thread* t = f->current;
    Block* b = t->block;
    try {
      if (!b->aborted) b->call(b->pack);
    } catch (const Unwind&) {
    }
    t->done = true;
    on_thread_exit(t);
    // The next thread has not started: it is the next one the round runs, here on this fiber.
    const unsigned next = t->linear + 1;
    if (next < b->size && !b->threads[next].started) {
      Thread* n = &b->threads[next];
      n->started = true;
      n->fiber = f;
      f->current = n;
      enter_thread(n);
      continue;
    }
    f->current = nullptr;
    fiber_pool().give(f);
    b->cursor = next;
    pass_on(f, &f->sp, b);
  }
  start_switch(nullptr, tl_sched.lo, tl_sched.size);
  tsan_switch(tl_sched.tsan_fiber);
  void* gone = nullptr;
  switch_stack(&gone, tl_sched.sp, nullptr);
  __builtin_unreachable();  // a closed fiber is never resumed
}

// Switches from the scheduler to fiber f, suspended at sp; returns when a fiber switches back.
void resume(Fiber* f, void* sp) {
  void* fake = nullptr;
  tl_sched.entering = true;
  start_switch(&fake, f->stack_lo, f->stack_size);
  tsan_leave_scheduler();
  tsan_switch(f->tsan_fiber);
  switch_stack(&tl_sched.sp, sp, f);
  back_in_scheduler(fake);
}

// Starts a round at thread t.
void resume_thread(Thread* t) {
  const bool fresh = !t->started;
  Fiber* f = enter_thread(t);
  resume(f, fresh ? f->sp : t->sp);
}

void FiberPool::close() {
#if defined(_WIN32)
  for (auto& f : all) {
    f->quit = true;
    resume(f.get(), f->sp);
    DeleteFiber(f->stack);
  }
  all.clear();
  free.clear();
  end_worker_fiber();
#else
  std::vector<void*> stacks;
  for (auto& f : all) {
    f->quit = true;
    resume(f.get(), f->sp);
    tsan_end_fiber(f->tsan_fiber);
    clear_stack_poison(f->stack);
    stacks.push_back(f->stack);
  }
  all.clear();
  free.clear();
  give_shared_stacks(stacks, 0);
#endif
}


std::atomic<std::int64_t> g_stall_limit_ns{10'000'000'000};
std::atomic<std::uint64_t> g_resident_limit{0};  // 0: as many as the card holds

void start_worker(Grid& g);

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A block signalled launch_dependents or exited.
void grid_signal(Grid& g) {
  if (g.signalled.fetch_add(1) + 1 == g.nblocks && g.desc->pdl) g.desc->pdl->trigger();
}

// Idle rounds a block of a grid that fits the cores spends yielding before it naps.
constexpr unsigned kYieldRounds = 256;

// After an idle round: let another block start if the residency allows, report a grid whose
// resident blocks all wait on blocks that cannot start, and back off so that sleeping blocks
// leave the cores to the others.
void block_idle(Grid& g, unsigned rounds) {
  if (!g.desc->cooperative && g.next.load() < g.nblocks && !g.fault.load()) {
    unsigned w = g.workers.load();
    while (w < g.resident && w - std::min(w, g.idle.load()) < g.cores) {
      if (g.workers.compare_exchange_weak(w, w + 1)) {
        start_worker(g);
        break;
      }
    }
    if (g.workers.load() >= g.resident && g.idle.load() >= g.workers.load() &&
        steady_ns() - g.busy_ns.load() > g_stall_limit_ns.load() && !g.stalled.exchange(true)) {
      std::fprintf(stderr,
                   "hostcuda: grid of %llu blocks cannot progress: its %llu resident blocks (as many as the card "
                   "holds at once) wait on blocks that cannot start\n",
                   static_cast<unsigned long long>(g.nblocks), static_cast<unsigned long long>(g.resident));
      int none = 0;
      g.fault.compare_exchange_strong(none, cudaErrorLaunchFailure);
    }
  }
  // While the grid's workers fit the host's cores, a sleeping block yields (a host or another
  // grid answering it is seen at once); after a long wait it naps briefly, so that a block
  // waiting on a slow host or another card does not keep a core busy. Beyond that, sleeping
  // blocks sleep, and wake less often when many of them sleep or busy blocks want the cores.
  const unsigned idle = g.idle.load(), workers = g.workers.load();
  if (workers <= g.cores) {
    if (rounds < kYieldRounds)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::min(100u, 10u << std::min(4u, (rounds - kYieldRounds) / 64))));
    return;
  }
  if (rounds < 16) {
    std::this_thread::yield();
    return;
  }
  unsigned cap = 200u * std::max(1u, idle / (4 * g.cores));
  if (workers - std::min(workers, idle) >= g.cores) cap = std::max(cap, 2000u);
  const unsigned us = std::min(cap, 10u << std::min(8u, (rounds - 16) / 4));
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void run_block(Grid& g, std::uint64_t linear) {
  const GridDesc& d = *g.desc;
  Block blk;
  blk.grid = &g;
  blk.call = d.call;
  blk.pack = d.pack.get();
  std::uint64_t gx = d.grid.x, gy = d.grid.y;
  blk.block_idx = uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % gy),
                        static_cast<unsigned>(linear / (gx * gy))};
  blk.block_dim = d.block;
  blk.grid_dim = d.grid;
  blk.held = hold_taken_by(d.func, linear);
  blk.clustered = g.cluster_size > 1;
  blk.pdl = d.pdl;
  // Aligned as a card's shared memory window is, so swizzle patterns on address bits line up.
  if (tl_smem.size() < d.smem + 1024) tl_smem.resize(d.smem + 1024);
  auto aligned = (reinterpret_cast<std::uintptr_t>(tl_smem.data()) + 1023) & ~std::uintptr_t{1023};
  blk.dynamic_smem = reinterpret_cast<unsigned char*>(aligned);
  blk.dynamic_smem_bytes = d.smem;
  unsigned n = d.block.x * d.block.y * d.block.z;
  take_records(blk, n);
  if (n % 32) blk.warps[n / 32].exited = ~((1u << (n % 32)) - 1u);
  blk.live = n;
  if (g.slots) {
    g.slots[linear].dynamic = blk.dynamic_smem;
#if defined(_WIN32)
    g.slots[linear].tls = static_cast<char*>(thread_tls_table());
#else
    g.slots[linear].tls = static_cast<char*>(__builtin_thread_pointer());
#endif
  }
  tl_block = &blk;
  tl_impl_block = &blk;
  blockIdx = blk.block_idx;
  blockDim = blk.block_dim;
  gridDim = blk.grid_dim;
  unsigned idle_rounds = 0;
  // Each round resumes, in index order, every thread that can go on; a thread that waits or ends
  // hands over to the next one, and the last one back to here.
  while (blk.live) {
    std::uint64_t progress_before = blk.progress, sleeps_before = blk.sleeps;
    unsigned live_before = blk.live;
    if (g.stalled.load(std::memory_order_relaxed)) blk.aborted = true;
    // Every live thread waits for a cluster barrier that has not completed: the round would only
    // resume each of them to see so and sleep again. It is spent as that idle round, unrun.
    if (blk.clustered && blk.cluster_waiters == blk.live && !blk.aborted && !blk.held &&
        cluster_of(&blk)->gen.load() == blk.cluster_wait_gen) {
      if (!blk.idle) {
        blk.idle = true;
        g.idle.fetch_add(1);
      }
      block_idle(g, ++idle_rounds);
      continue;
    }
    blk.any_waited = false;
    blk.cursor = 0;
    blk.rewinds = kRewinds;
    if (Thread* t = next_in_round(&blk)) resume_thread(t);
    // A round in which threads only slept: the block waits for something outside it.
    const bool idle = blk.live == live_before && blk.sleeps != sleeps_before &&
                      blk.progress - progress_before == blk.sleeps - sleeps_before;
    if (idle) {
      if (!blk.idle) {
        blk.idle = true;
        g.idle.fetch_add(1);
      }
      block_idle(g, ++idle_rounds);
    } else {
      if (blk.idle) {
        blk.idle = false;
        g.idle.fetch_sub(1);
      }
      idle_rounds = 0;
      std::int64_t now = steady_ns();
      if (now - g.busy_ns.load(std::memory_order_relaxed) > 1'000'000)
        g.busy_ns.store(now, std::memory_order_relaxed);
      if (blk.any_waited) std::this_thread::yield();
    }
    if (!blk.aborted && blk.progress == progress_before && blk.live == live_before) {
      // Every live thread waits at a barrier or warp collective that the others never reach:
      // on a card the block would hang. Fail the launch instead.
      std::fprintf(stderr,
                   "hostcuda: block (%u,%u,%u) cannot progress: its threads wait at barriers or warp "
                   "collectives that the other threads never reach\n",
                   blk.block_idx.x, blk.block_idx.y, blk.block_idx.z);
      blk.aborted = true;
    }
  }
  tl_thread = nullptr;
  tl_block = nullptr;
  tl_impl_block = nullptr;
  if (blk.idle) g.idle.fetch_sub(1);
  if (!blk.signalled) grid_signal(g);
  if (blk.aborted && g.fault == 0) g.fault = blk.fault ? blk.fault : cudaErrorLaunchFailure;
}

void grid_worker(Grid& g, bool extra) {
  for (;;) {
    if (g.fault.load()) break;
    std::uint64_t b = g.next.fetch_add(1);
    if (b >= g.nblocks) break;
    run_block(g, b);
  }
  // A worker added for a resident grid hands its stacks back.
  if (extra) {
    tl_fibers.close();
#if !defined(_WIN32)
    give_shared_stacks(tl_stacks.free, 0);
#endif
  }
  std::lock_guard<std::mutex> l(g.done_m);
  g.finished++;
  g.workers.fetch_sub(1);
  g.done_cv.notify_all();
}

void start_worker(Grid& g) {
  pool_submit([&g] { grid_worker(g, true); });
}

}  // namespace

unsigned host_cores() {
#if defined(_WIN32)
  // The processors of the process's affinity mask (its processor group's).
  static const unsigned n = [] {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
      return static_cast<unsigned>(__builtin_popcountll(process));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
#else
  static const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
#endif
}

// ---- device-side entry points ----

HOSTCUDA_WAIT_RETURN int block_barrier(int mode, int predicate) {
  Thread* t = me();
  Block* b = t->block;
  Barrier& bar = b->bar0;
  b->progress++;
  bar.arrived++;
  bar.count_true += predicate ? 1u : 0u;
  if (bar.arrived >= b->live) {
    complete_barrier(b, bar);
  } else {
    wait_generation(t, bar.gen, [&] { set_runnable_bit(bar.waiters, t->linear); });
  }
  switch (mode) {
    case 1: return static_cast<int>(bar.result_true);
    case 2: return bar.result_true == bar.result_arrived;
    case 3: return bar.result_true > 0;
    default: return 0;
  }
}

HOSTCUDA_WAIT_RETURN void named_barrier(unsigned id, unsigned thread_count) {
  Thread* t = me();
  Block* b = t->block;
  if (id == 0 && (thread_count == 0 || thread_count >= b->live)) {
    block_barrier(0, 0);
    return;
  }
  Barrier& bar = b->named[id & 15];
  unsigned expected = thread_count ? thread_count : b->live;
  b->progress++;
  bar.arrived++;
  if (bar.arrived >= expected) {
    complete_barrier(b, bar);
  } else {
    wait_generation(t, bar.gen, [&] { set_runnable_bit(bar.waiters, t->linear); });
  }
}

WarpExchange warp_exchange(unsigned mask, std::uint64_t value) { return warp_collective(mask, value, nullptr); }

namespace {

// The entry of `mask` in the thread's warp, made on its first use in the block.
WarpEntry* find_entry(Thread* t, unsigned mask) {
  Warp& w = t->block->warps[t->warp];
  unsigned i = 0;
  while (i < w.open && w.entries[i]->mask != mask) ++i;
  if (i == w.open) {
    if (i == w.entries.size())
      w.entries.push_back(std::make_unique<WarpEntry>());
    else
      *w.entries[i] = WarpEntry{};
    w.entries[i]->mask = mask;
    w.entries[i]->exited = w.exited;
    w.open++;
  }
  return w.entries[i].get();
}

}  // namespace

HOSTCUDA_WAIT_RETURN WarpExchange warp_collective(unsigned mask, std::uint64_t value, WarpCompute compute) {
  Thread* t = me();
  const unsigned bit = 1u << t->lane;
  mask |= bit;
  WarpEntry* e = t->entry;
  if (!e || e->mask != mask) t->entry = e = find_entry(t, mask);
  e->slots[t->lane] = value;
  e->arrived |= bit;
  if (compute) e->compute = compute;
  t->block->progress++;
  if (((e->arrived | e->exited) & mask) == mask) {
    t->released |= complete_entry(t->block, t->warp, *e, bit);
  } else {
    // Mostly the lanes arrive one after another in one run and the last of them releases the
    // rest, so a lane stays marked runnable when it first waits: only a lane that a round
    // resumes before its collective has completed unmarks itself (the completion marks it again).
    const std::uint64_t value = e->gen;
    yield_at_collective(t);
    while (e->gen == value) {
      clear_runnable(t->block, t->linear);
      yield_at_collective(t);
    }
  }
  return WarpExchange{e->result, e->result_arrived};
}

void async_copy(void* dst, const void* src, unsigned bytes, unsigned fill) {
  // A card faults on a destination, or a source it reads, not aligned to the copy's size.
  const unsigned size = bytes + fill;
  // The wrappers' sizes are powers of two (16, 8 or 4): a mask then, not a division.
  const bool power = size != 0 && (size & (size - 1)) == 0;
  const auto misaligned = [&](const void* p) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    return power ? (a & (size - 1)) != 0 : a % size != 0;
  };
  Thread* t = me();
  if (misaligned(dst) || (bytes > 0 && misaligned(src))) {
    t->block->fault = kMisalignedAddress;
    device_trap();
  }
  t->copies = true;
  side_of(t).copies.issue(PendingCopy{dst, src, bytes, fill});
}

void async_copy_commit() {
  Thread* t = me();
  t->copies = true;
  side_of(t).copies.commit();
}

void async_copy_wait(unsigned newest_pending) {
  Thread* t = me();
  if (!t->copies) return;
  CopyQueue& q = side_of(t).copies;
  while (q.groups() > newest_pending) q.perform_oldest();
}

void async_copy_complete_all() { flush_async_copies(me()); }

unsigned warp_active_mask() {
  Thread* t = me();
  return ~t->block->warps[t->warp].exited;
}

namespace {

// A held block's thread stands here until the test releases the block.
void stand_while_held(Thread* t) {
  hold_set_waiting(true);
  while (hold_in_force()) {  // each round as a sleep, so the block counts as waiting on others
    t->waited = true;
    t->block->progress++;
    t->block->sleeps++;
    yield_thread(t);
  }
  t->block->held = false;
  hold_set_waiting(false);
}

}  // namespace

HOSTCUDA_WAIT_RETURN void device_sleep(unsigned) {
  Thread* t = me();
  if (!t) {
    std::this_thread::yield();
    return;
  }
  t->waited = true;
  t->block->progress++;
  t->block->sleeps++;
  yield_thread(t);
  if (t->block->held) stand_while_held(t);
}

unsigned long long device_globaltimer_ns() {
  std::uint64_t now = device_time_ns();
  if (Thread* t = me()) {
    t->waited = true;
    t->block->progress++;
    t->block->sleeps++;
    yield_thread(t);
    if (t->block->held) stand_while_held(t);
  }
  return now;
}

long long device_clock() {
  // Cycles at the card's clock, on the (possibly slowed) device time base.
  return static_cast<long long>(device_globaltimer_ns() * 24 / 10);
}

void device_trap() {
  Thread* t = me();
  if (!t) std::abort();
  t->block->aborted = true;
  throw Unwind{};
}

namespace {

Grid* grid_of(Block* b) { return b->grid; }

ClusterBarrier* cluster_of(Block* b) {
  Grid* g = grid_of(b);
  if (g->cluster_size <= 1) return nullptr;
  const dim3 c = g->desc->cluster, gd = g->desc->grid;
  unsigned cx = b->block_idx.x / c.x, cy = b->block_idx.y / c.y, cz = b->block_idx.z / c.z;
  unsigned nx = gd.x / c.x, ny = gd.y / c.y;
  return &g->clusters[cx + nx * (cy + ny * cz)];
}

unsigned cluster_threads(Block* b) {
  const dim3 bd = b->block_dim;
  return grid_of(b)->cluster_size * bd.x * bd.y * bd.z;
}

void cluster_complete_if_done(ClusterBarrier& c, unsigned total) {
  if (c.arrived && c.arrived + c.exited >= total) {
    c.arrived = 0;
    c.gen.fetch_add(1);
  }
}

Block* my_block() { return me()->block; }

}  // namespace

unsigned cluster_size() { return grid_of(my_block())->cluster_size; }

dim3 cluster_dim() { return grid_of(my_block())->desc->cluster; }

uint3 cluster_block_index() {
  Block* b = my_block();
  const dim3 c = grid_of(b)->desc->cluster;
  return uint3{b->block_idx.x % c.x, b->block_idx.y % c.y, b->block_idx.z % c.z};
}

unsigned cluster_rank() {
  const dim3 c = cluster_dim();
  uint3 i = cluster_block_index();
  return i.x + c.x * (i.y + c.y * i.z);
}

void cluster_barrier_arrive() {
  Thread* t = me();
  ClusterBarrier* c = cluster_of(t->block);
  if (!c) {
    side_of(t).cluster_gen = 0;
    return;
  }
  std::lock_guard<std::mutex> g(c->m);
  side_of(t).cluster_gen = c->gen.load();
  c->arrived++;
  cluster_complete_if_done(*c, cluster_threads(t->block));
}

void cluster_barrier_wait() {
  Thread* t = me();
  ClusterBarrier* c = cluster_of(t->block);
  if (!c) {
    block_barrier(0, 0);
    return;
  }
  const std::uint64_t mine = side_of(t).cluster_gen;
  if (c->gen.load() != mine) return;
  Block* b = t->block;
  if (b->cluster_wait_gen != mine) {
    b->cluster_wait_gen = mine;
    b->cluster_waiters = 0;
  }
  b->cluster_waiters++;
  while (c->gen.load() == mine) device_sleep(0);
  if (b->cluster_wait_gen == mine) b->cluster_waiters--;
}

void* map_shared_rank(const void* p, unsigned rank) {
  Block* b = my_block();
  Grid* g = grid_of(b);
  if (g->cluster_size <= 1) return const_cast<void*>(p);
  const dim3 c = g->desc->cluster, gd = g->desc->grid;
  if (rank >= g->cluster_size) device_trap();
  uint3 target{b->block_idx.x / c.x * c.x + rank % c.x, b->block_idx.y / c.y * c.y + (rank / c.x) % c.y,
               b->block_idx.z / c.z * c.z + rank / (c.x * c.y)};
  std::uint64_t linear = target.x + 1ull * gd.x * (target.y + 1ull * gd.y * target.z);
  BlockSlot& s = g->slots[linear];
  // The blocks of a cluster run at once; wait until the target has set itself up.
  while (!s.tls.load()) device_sleep(0);
  auto* q = static_cast<const unsigned char*>(p);
  if (q >= b->dynamic_smem && q < b->dynamic_smem + b->dynamic_smem_bytes)
    return s.dynamic.load() + (q - b->dynamic_smem);
  // A static __shared__ variable: the same offset from the target block's thread pointer.
#if defined(_WIN32)
  // Windows: each thread-local variable is an allocation of its own in each thread, found through
  // the target thread's table of them.
  if (void* there = tls_address_in(s.tls.load(), q)) return there;
  std::fprintf(stderr, "hostcuda: map_shared_rank: %p is in no shared variable of the block\n", p);
  std::abort();
#else
  auto* mine = static_cast<char*>(__builtin_thread_pointer());
  return s.tls.load() + (reinterpret_cast<const char*>(q) - mine);
#endif
}

cudaError_t run_grid(const GridDesc& d) {
  Grid g;
  g.desc = &d;
  g.nblocks = static_cast<std::uint64_t>(d.grid.x) * d.grid.y * d.grid.z;
  if (g.nblocks == 0) return cudaSuccess;
  g.cluster_size = d.cluster.x * d.cluster.y * d.cluster.z;
  if (g.cluster_size > 1) {
    g.clusters.reset(new ClusterBarrier[g.nblocks / g.cluster_size]);
    g.slots.reset(new BlockSlot[g.nblocks]);
  }
  g.cores = std::max(2u, host_cores());
  g.resident = d.cooperative ? g.nblocks : std::max<std::uint64_t>(1, d.resident ? d.resident : g.cores);
  if (!d.cooperative && g_resident_limit.load() > 0) g.resident = std::min(g.resident, g_resident_limit.load());
  g.busy_ns = steady_ns();
  std::uint64_t workers = d.cooperative ? g.nblocks : std::min<std::uint64_t>({g.nblocks, g.cores, g.resident});
  g.workers = static_cast<unsigned>(workers);
  for (std::uint64_t i = 1; i < workers; ++i) pool_submit([&g] { grid_worker(g, false); });
  grid_worker(g, false);
  {
    std::unique_lock<std::mutex> l(g.done_m);
    g.done_cv.wait(l, [&] { return g.workers.load() == 0; });
  }
  return static_cast<cudaError_t>(g.fault.load());
}

void set_resident_stall_limit(double seconds) {
  g_stall_limit_ns = static_cast<std::int64_t>(seconds * 1e9);
}

void set_resident_block_limit(unsigned blocks) {
  g_resident_limit = blocks;
}

// ---- programmatic dependent launch ----

namespace {
std::atomic<bool> g_early_start{false};
}

void set_programmatic_launch(ProgrammaticLaunch mode) { g_early_start = mode == ProgrammaticLaunch::early_start; }
bool programmatic_early_start() { return g_early_start.load(); }

void KernelRun::run() {
  {
    std::unique_lock<std::mutex> l(m);
    if (started_early) {
      cv.wait(l, [&] { return early_done; });
    } else {
      l.unlock();
      execute();
    }
  }
  std::lock_guard<std::mutex> l(m);
  complete = true;
  dependent = nullptr;  // never started: it runs in stream order
}

void KernelRun::trigger() {
  std::shared_ptr<KernelRun> d;
  {
    std::lock_guard<std::mutex> l(m);
    triggered = true;
    d = std::move(dependent);
  }
  if (!d) return;
  {
    std::lock_guard<std::mutex> l(d->m);
    d->started_early = true;
  }
  pool_submit([d] {
    d->execute();
    std::lock_guard<std::mutex> l(d->m);
    d->early_done = true;
    d->cv.notify_all();
  });
}

void KernelRun::attach(const std::shared_ptr<KernelRun>& d) {
  d->primary = shared_from_this();
  std::unique_lock<std::mutex> l(m);
  if (complete) return;
  if (!triggered) {
    dependent = d;
    return;
  }
  dependent = d;
  l.unlock();
  trigger();
}

void KernelRun::wait_primary() {
  std::shared_ptr<KernelRun> p = primary;
  if (!p) return;
  while (!p->finished.load(std::memory_order_acquire)) device_sleep(0);
}

void grid_dependency_wait() {
  Thread* t = me();
  if (!t) return;
  // The primary's end is for good: once one thread of the block has seen it, the others need
  // not look again.
  Block* b = t->block;
  if (b->primary_ended) return;
  if (KernelRun* k = b->pdl) k->wait_primary();
  b->primary_ended = true;
}

void launch_dependents() {
  Thread* t = me();
  if (!t) return;
  Block* b = t->block;
  if (b->signalled) return;
  b->signalled = true;
  grid_signal(*b->grid);
}

// ---- kernel launch ----

namespace {

// A kernel's dynamic shared memory limit on a card it has not been raised on.
constexpr int kDefaultDynamicSmem = 48 << 10;

struct FuncInfo {
  int carveout = -1;
  std::vector<int> archs = {120, 89};
};
std::mutex& func_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<const void*, FuncInfo>& funcs() {
  static auto* m = new std::unordered_map<const void*, FuncInfo>;
  return *m;
}
FuncInfo func_info(const void* f) {
  std::lock_guard<std::mutex> g(func_mutex());
  return funcs()[f];
}

// What a launch needs of its kernel's settings, read in place (a copy of them would allocate
// the list of architectures at every launch).
struct LaunchFacts {
  bool runs_on_card = false;
  int max_dynamic_smem = 0;
};
// The kernel's dynamic shared memory limit on the card (the function mutex held).
int smem_limit_locked(const Card* c, const void* f) {
  auto it = c->smem_raised.find(f);
  return it == c->smem_raised.end() ? kDefaultDynamicSmem : it->second;
}
int smem_limit(const Card* c, const void* f) {
  std::lock_guard<std::mutex> g(func_mutex());
  return smem_limit_locked(c, f);
}
LaunchFacts launch_facts(const void* f, const Card* c) {
  const int cc = c->cc_major * 10 + c->cc_minor;
  std::lock_guard<std::mutex> g(func_mutex());
  const FuncInfo& info = funcs()[f];
  return {std::find(info.archs.begin(), info.archs.end(), cc) != info.archs.end(), smem_limit_locked(c, f)};
}

int card_cc(const Card* c) { return c->cc_major * 10 + c->cc_minor; }

int blocks_per_sm(const Card* c, int threads, size_t smem) {
  if (threads <= 0) return 0;
  int by_blocks = c->cc_major >= 12 ? 32 : 24;
  int by_threads = 1536 / threads;
  int by_smem = static_cast<int>(static_cast<size_t>(c->smem_optin + 1024) / (smem + 1024));
  return std::max(0, std::min({by_blocks, by_threads, by_smem}));
}

}  // namespace

void set_kernel_architectures(const void* func, std::vector<int> ccs) {
  std::lock_guard<std::mutex> g(func_mutex());
  funcs()[func].archs = std::move(ccs);
}

namespace {
std::atomic<bool> g_recording{false};
std::mutex g_records_mutex;
std::vector<LaunchRecord> g_records;
}  // namespace

void record_launches(bool on) {
  std::lock_guard<std::mutex> g(g_records_mutex);
  g_records.clear();
  g_recording.store(on);
}

std::vector<LaunchRecord> launch_records() {
  std::lock_guard<std::mutex> g(g_records_mutex);
  return g_records;
}

cudaError_t launch_kernel(const cudaLaunchConfig_t* config, const void* func, KernelArgs args, size_t param_bytes) {
  // The pack is ours from here on, freed with the last grid that refers to it (or now, on an error).
  std::shared_ptr<void> pack(args.pack, args.release);
  if (!config || !func) return fail(cudaErrorInvalidValue);
  // The most a kernel's parameters may take (CUDA 12.1 and later).
  if (param_bytes > 32764) return fail(cudaErrorLaunchOutOfResources);
  Card* card = current_card();
  if (!card) return fail(cudaErrorNoDevice);
  if (cudaError_t e = sticky_error()) return e;
  if (fault_hits(FaultSite::kernel_launch)) return fail(cudaErrorLaunchOutOfResources);
  CUstream_st* s = resolve_stream(config->stream);
  if (s) card = s->card;
  const LaunchFacts info = launch_facts(func, card);
  if (!info.runs_on_card) return fail(cudaErrorNoKernelImageForDevice);
  const dim3 gdim = config->gridDim, bdim = config->blockDim;
  unsigned long long threads = 1ull * bdim.x * bdim.y * bdim.z;
  if (threads == 0 || threads > 1024 || bdim.x > 1024 || bdim.y > 1024 || bdim.z > 64 || gdim.x == 0 ||
      gdim.y == 0 || gdim.z == 0 || gdim.x > 2147483647u || gdim.y > 65535 || gdim.z > 65535)
    return fail(cudaErrorInvalidConfiguration);
  if (config->dynamicSmemBytes > static_cast<size_t>(info.max_dynamic_smem) ||
      config->dynamicSmemBytes > static_cast<size_t>(card->smem_optin))
    return fail(cudaErrorInvalidValue);
  bool cooperative = false, programmatic = false;
  dim3 cluster(1, 1, 1);
  for (unsigned i = 0; i < config->numAttrs; ++i) {
    const cudaLaunchAttribute& a = config->attrs[i];
    switch (a.id) {
      case cudaLaunchAttributeCooperative: cooperative = a.val.cooperative != 0; break;
      case cudaLaunchAttributeClusterDimension:
        cluster = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
        break;
      case cudaLaunchAttributeProgrammaticStreamSerialization:
        programmatic = a.val.programmaticStreamSerializationAllowed != 0;
        break;
      case cudaLaunchAttributePriority:
      case cudaLaunchAttributeIgnore:
      case cudaLaunchAttributeAccessPolicyWindow:
      case cudaLaunchAttributeSynchronizationPolicy:
      case cudaLaunchAttributeClusterSchedulingPolicyPreference:
      case cudaLaunchAttributeProgrammaticEvent:
        break;
      default:
        return fail(cudaErrorInvalidValue);
    }
  }
  if (cluster.x == 0 || cluster.y == 0 || cluster.z == 0 || gdim.x % cluster.x || gdim.y % cluster.y ||
      gdim.z % cluster.z || cluster.x * cluster.y * cluster.z > 8)
    return fail(cudaErrorInvalidClusterSize);
  if (cooperative) {
    unsigned long long total = 1ull * gdim.x * gdim.y * gdim.z;
    int per_sm = blocks_per_sm(card, static_cast<int>(threads), config->dynamicSmemBytes);
    if (total > 1ull * static_cast<unsigned>(per_sm) * static_cast<unsigned>(card->sms))
      return fail(cudaErrorCooperativeLaunchTooLarge);
  }
  if (g_recording.load()) {
    std::lock_guard<std::mutex> g(g_records_mutex);
    g_records.push_back({func, gdim, bdim, config->dynamicSmemBytes, programmatic});
  }
  auto desc = std::make_shared<GridDesc>();
  desc->grid = gdim;
  desc->block = bdim;
  desc->smem = config->dynamicSmemBytes;
  // Cooperative grids and cluster launches run all their blocks at once, each on its own OS thread.
  desc->cooperative = cooperative || cluster.x * cluster.y * cluster.z > 1;
  desc->cluster = cluster;
  desc->resident = 1ull * std::max(1, blocks_per_sm(card, static_cast<int>(threads), config->dynamicSmemBytes)) *
                   static_cast<unsigned>(card->sms);
  desc->call = args.call;
  desc->pack = std::move(pack);
  desc->func = func;
  auto run = std::make_shared<KernelRun>();
  desc->pdl = run.get();
  // The launch does not own itself: the grid description refers to it only while it runs.
  run->execute = [desc, card, k = run.get()] {
    k->finished = false;
    {
      std::lock_guard<std::mutex> l(k->m);
      k->triggered = false;
    }
    if (!card->sticky) {  // a faulted context runs nothing more
      enter_grid(card);
      cudaError_t e = run_grid(*desc);
      leave_grid(card);
      if (e != cudaSuccess) card->sticky = e;
    }
    k->primary = nullptr;
    k->finished.store(true, std::memory_order_release);
  };
  Work w;
  w.type = cudaGraphNodeTypeKernel;
  w.func = func;
  w.kernel = run;
  w.programmatic = programmatic;
  w.run = [run] { run->run(); };
  return submit(config->stream, std::move(w));
}

}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (!func) return fail(cudaErrorInvalidDeviceFunction);
  Card* card = current_card();
  if (!card) return fail(cudaErrorNoDevice);
  std::lock_guard<std::mutex> g(func_mutex());
  FuncInfo& f = funcs()[func];
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || value > card->smem_optin) return fail(cudaErrorInvalidValue);
      card->smem_raised[func] = value;  // on this card only
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
      f.carveout = value;
      return cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
      return cudaSuccess;
    default:
      return fail(cudaErrorInvalidValue);
  }
}

cudaError_t cudaGetFuncBySymbol(cudaFunction_t* functionPtr, const void* symbolPtr) {
  if (!functionPtr) return fail(cudaErrorInvalidValue);
  if (!symbolPtr) return fail(cudaErrorInvalidDeviceFunction);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  FuncInfo f = func_info(symbolPtr);
  if (std::find(f.archs.begin(), f.archs.end(), card_cc(c)) == f.archs.end()) return fail(cudaErrorNoKernelImageForDevice);
  // The handle is the kernel's address: the driver calls taking it find the kernel by it.
  *functionPtr = reinterpret_cast<cudaFunction_t>(const_cast<void*>(symbolPtr));
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (!attr) return fail(cudaErrorInvalidValue);
  if (!func) return fail(cudaErrorInvalidDeviceFunction);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  FuncInfo f = func_info(func);
  int cc = card_cc(c);
  if (std::find(f.archs.begin(), f.archs.end(), cc) == f.archs.end()) return fail(cudaErrorNoKernelImageForDevice);
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->numRegs = 32;
  attr->ptxVersion = cc;
  attr->binaryVersion = cc;
  attr->maxDynamicSharedSizeBytes = smem_limit(c, func);
  attr->preferredShmemCarveout = f.carveout;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int) {
  if (!numBlocks || blockSize <= 0 || blockSize > 1024) return fail(cudaErrorInvalidValue);
  if (!func) return fail(cudaErrorInvalidDeviceFunction);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  // A kernel built for none of the card's architectures has no occupancy on it.
  const FuncInfo f = func_info(func);
  if (std::find(f.archs.begin(), f.archs.end(), card_cc(c)) == f.archs.end()) return fail(cudaErrorNoKernelImageForDevice);
  *numBlocks = blocks_per_sm(c, blockSize, dynamicSMemSize);
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize, 0);
}

cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, const void* func, const cudaLaunchConfig_t* config) {
  if (!numClusters || !config) return fail(cudaErrorInvalidValue);
  if (!func) return fail(cudaErrorInvalidDeviceFunction);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  unsigned size = 1;
  for (unsigned i = 0; i < config->numAttrs; ++i)
    if (config->attrs[i].id == cudaLaunchAttributeClusterDimension) {
      auto& d = config->attrs[i].val.clusterDim;
      size = d.x * d.y * d.z;
    }
  if (size == 0 || size > 8) return fail(cudaErrorInvalidClusterSize);
  const dim3 b = config->blockDim;
  int per_sm = blocks_per_sm(c, static_cast<int>(b.x * b.y * b.z), config->dynamicSmemBytes);
  *numClusters = per_sm * c->sms / static_cast<int>(size);
  return cudaSuccess;
}
