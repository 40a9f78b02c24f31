/*
 * Splits the rows of a batch of experts into tasks that the workers and the calling thread claim
 * from one atomic word, or from one word per processor group. Gate/up tasks fill an expert's
 * scratch area; the last of them converts the result and raises gate_up_done, which that expert's
 * down tasks wait for before they write the job's output. A host lock admits one caller at a time
 * and stays held from begin_batch to wait_batch. Raising epoch_ starts a batch, so its fields and
 * claim words must be stored first. Background jobs are stopped before the next batch or setting
 * change.
 */
#include "kernels/cpu/expert_pool.h"

#include <emmintrin.h>  // _mm_pause alone

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"
#include "kernels/cpu/int8_blocks.h"
#include "platform/log.h"
#include "platform/stall_watchdog.h"

namespace trevik::kernels::cpu {

namespace {

constexpr const char* kTag = "trevik";
constexpr std::uint64_t kRowBytes = ExpertPool::max_intermediate * sizeof(float);
// An expert's scratch area holds max_rows gate rows, then max_rows up rows, then max_rows
// converted down inputs. The gate rows also receive the activated result.
constexpr std::uint64_t kUpOffset = CpuJob::max_rows * kRowBytes;
constexpr std::uint64_t kConvertedOffset = 2 * kUpOffset;
// The converted rows must end exactly at the end of the area, or one expert's rows would run into
// the next expert's.
static_assert(kConvertedOffset + CpuJob::max_rows * ExpertPool::converted_row_bytes ==
              ExpertPool::scratch_area_bytes);
static_assert(sizeof(Int8ActivationBlocks) <= ExpertPool::converted_row_bytes);
constexpr std::uint64_t kPieceBytes = 64 * 1024;

// States of a worker and of the host.
constexpr std::int32_t kParked = -1;
// The states are negative because the same variables hold a task number, 0 or more, while a thread
// runs a task.
constexpr std::int32_t kSleeping = -2;
constexpr std::int32_t kDraining = -3;
constexpr std::int32_t kHostIdle = -10;
constexpr std::int32_t kHostParking = -11;
constexpr std::int32_t kHostWaiting = -12;

// Pool modes.
constexpr std::int32_t kModeIdle = 0;
constexpr std::int32_t kModeBackground = 7;
constexpr std::int32_t kModeExperts = 8;
constexpr std::int32_t kModeGrouped = 9;

// The claim word has 16 bits for the task count and 16 for the tasks taken, so 65535 is the
// largest count that fits.
constexpr std::uint64_t kMaxTasks = 65535;

std::atomic<ExpertPool*> g_live_pool{nullptr};
std::atomic<ExpertPool::SpanSink> g_span_sink{nullptr};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::int64_t steady_ms() {
  return steady_ns() / 1'000'000;
}

inline void pause() {
  _mm_pause();
}

// A claim word holds the epoch in bits 32 to 63, the task count in bits 16 to 31 and the number
// taken in bits 0 to 15. One compare-exchange thus checks the batch and takes a task together, and
// adding 1 to the word takes the next task.
std::uint32_t claim_epoch(std::uint64_t w) {
  return static_cast<std::uint32_t>(w >> 32);
}
std::uint32_t claim_tasks(std::uint64_t w) {
  return static_cast<std::uint32_t>((w >> 16) & 0xFFFF);
}
std::uint32_t claim_taken(std::uint64_t w) {
  return static_cast<std::uint32_t>(w & 0xFFFF);
}
std::uint64_t claim_word(std::uint32_t epoch, std::uint64_t tasks) {
  return (static_cast<std::uint64_t>(epoch) << 32) | (tasks << 16);
}

// Spins with pause until done() holds. Every 1024 spins it yields and reads
// the watchdog clock (the steady clock when none is set); when the value of
// progress() has not changed for 60 s it ends the engine with the text
// stalled(that value) returns.
template <class Done, class Progress, class Stalled>
void watch(ExpertPool::Clock clock, Done done, Progress progress, Stalled stalled) {
  auto now = [clock] { return clock != nullptr ? clock() : steady_ns(); };
  std::int32_t last = progress();
  std::int64_t since = now();
  std::uint32_t spins = 0;
  while (!done()) {
    pause();
    // The clock and the progress value are read once in 1024 spins, so a short wait costs little
    // more than the pauses.
    if (++spins % 1024 != 0) continue;
    std::this_thread::yield();
    const std::int32_t p = progress();
    const std::int64_t t = now();
    // Any change of the progress value restarts the stall time, so a slow batch that still
    // finishes tasks is not ended.
    if (p != last) {
      last = p;
      since = t;
      continue;
    }
    if (t - since < ExpertPool::stall_ns) continue;
    const std::string text = stalled(p);
    platform::log_error(kTag, "%s", text.c_str());
    platform::fatal_exit(platform::kStallExitStatus);
  }
}

int exl3_level_now() {
  return cpu_has_avx512() ? 2 : (cpu_has_avx2() ? 1 : 0);
}

// Values below 1, negative ones included, select the automatic choice.
platform::CpuSelection selection_of(int mode) {
  if (mode == 1) return platform::CpuSelection::p_cores_only;
  if (mode >= 2) return platform::CpuSelection::every_core;
  return platform::CpuSelection::automatic;
}

// Rows [first, last) of a slice [0, rows) of group a of g.
PoolRowRange group_slice(int a, int g, int rows) {
  if (g <= 0) return {0, rows};
  // The product is taken in 64 bits and the end of slice a is the same expression as the start of
  // slice a + 1, so the slices cover the rows without gap or overlap. For example, 10 rows in 3
  // groups give [0, 3), [3, 6) and [6, 10).
  return {static_cast<int>(static_cast<std::int64_t>(rows) * a / g),
          static_cast<int>(static_cast<std::int64_t>(rows) * (a + 1) / g)};
}

// Aborts a batch the scratch areas cannot hold; layouts that passed
// check_native_experts always fit.
void check_batch(const ActivationFormat& layout, const CpuJob* jobs, int n) {
  if (layout.n_ff < 1 || layout.n_ff > ExpertPool::max_intermediate ||
      layout.down_act_bytes > ExpertPool::converted_row_bytes) {
    platform::log_error(kTag, "expert pool: an expert layer of %lld x %lld does not fit the pool's scratch",
                        static_cast<long long>(layout.n_in), static_cast<long long>(layout.n_ff));
    std::abort();
  }
  for (int x = 0; x < n; ++x) {
    if (jobs[x].rows < 1 || jobs[x].rows > CpuJob::max_rows || jobs[x].blob == nullptr) {
      platform::log_error(kTag, "expert pool: job %d of the batch has %d rows or no expert bytes", x,
                          jobs[x].rows);
      std::abort();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- task split

PoolTaskSplit pool_task_split(const ActivationFormat& layout, int n, int threads, bool avx512) {
  // The batch aims at 12 tasks per thread with AVX-512 and 8 without, divided over the experts and
  // between the two phases by their weight bytes. With 9 threads, AVX-512, 4 experts and a share
  // of 2/3, x is 108 and each expert gets 18 gate/up and 9 down tasks.
  PoolTaskSplit s;
  const double gate_up =
      static_cast<double>(layout.n_ff) * static_cast<double>(layout.gate_row_bytes + layout.up_row_bytes);
  const double down = static_cast<double>(layout.n_in) * static_cast<double>(layout.down_row_bytes);
  s.share = gate_up + down > 0 ? gate_up / (gate_up + down) : 0.5;
  const double x = static_cast<double>(threads) * (avx512 ? 12.0 : 8.0);
  const long n_ff = static_cast<long>(layout.n_ff), n_in = static_cast<long>(layout.n_in);
  n = std::max(n, 1);
  long g = std::min(std::max(std::lround(x * s.share / n), 1L), n_ff);
  long d = std::min(std::max(std::lround((1.0 - s.share) * x / n), 1L), n_in);
  // EXL3 tasks are kept to an average of at least 16 gate/up rows or 128 down rows when the layer
  // has that many. An n_ff of 1024 therefore allows at most 64 gate/up tasks.
  if (exl3_bits_x2(layout.gate_type) != 0) {
    g = std::min(g, std::max(n_ff / 16, 1L));
    d = std::min(d, std::max(n_in / 128, 1L));
  }
  s.gate_up = static_cast<int>(std::max(g, 1L));
  s.down = static_cast<int>(std::max(d, 1L));
  return s;
}

PoolGroupSplit pool_group_split(const PoolTaskSplit& split, const ActivationFormat& layout, int threads,
                                int groups) {
  // The per-group counts are rounded up, so the batch may have more tasks than the ungrouped
  // split: 18 gate/up tasks over 4 groups become 5 per group, 20 in all.
  PoolGroupSplit s;
  const int g = std::max(groups, 1);
  const int n_ff = static_cast<int>(layout.n_ff), n_in = static_cast<int>(layout.n_in);
  // A slice narrower than the group count still takes one task.
  s.gate_up = std::max(std::min(std::max((split.gate_up + g - 1) / g, 1), n_ff / g), 1);
  s.down = std::max(std::min(std::max((split.down + g - 1) / g, 1), n_in / g), 1);
  s.threads = std::max(threads / g, 1);
  return s;
}

// The last m parts have weight 1 and the parts before them weight 4, so a phase ends on small
// parts and threads finish close together. With t = 18 and 9 threads, m is 9 and the total weight
// is 45; 4500 rows then give nine parts of 400 rows and nine of 100.
PoolRowRange pool_task_rows(int k, int t, int rows, int threads) {
  const std::int64_t m = std::min(t / 2, threads);
  const std::int64_t regular = t - m;
  const std::int64_t total = 4 * regular + m;
  // Returns the summed weight of the parts before j. Part k ends where part k + 1 begins, and
  // weight(t) equals the total, so the last part ends at rows. A part can be empty when there are
  // few rows.
  auto weight = [&](std::int64_t j) {
    return 4 * std::min(j, regular) + std::max<std::int64_t>(j - regular, 0);
  };
  if (total <= 0) return {0, rows};
  return {static_cast<int>(rows * weight(k) / total), static_cast<int>(rows * weight(k + 1) / total)};
}

// ---------------------------------------------------------------- life

ExpertPool::ExpertPool(int workers, int affinity_mode) {
  workers_ = std::max(workers, 1);
  affinity_mode_ = affinity_mode;
  topology_ = platform::cpu_topology(true, selection_of(affinity_mode));
  active_.store(workers_);
  states_ = std::make_unique<std::atomic<std::int32_t>[]>(static_cast<std::size_t>(workers_));
  for (int i = 0; i < workers_; ++i) states_[i].store(kParked);
  host_state_ms_.store(steady_ms());
  g_live_pool.store(this);
  platform::stall_report_hook_install(0, expert_pool_dump);
  sync_ = std::make_unique<ExpertSync[]>(max_batch_experts);
  // The scratch is one 64-byte aligned block with an area for each expert of a full batch. Aligned
  // operator new needs the matching aligned delete, here and in the destructor.
  scratch_ = static_cast<std::uint8_t*>(
      ::operator new (scratch_area_bytes* max_batch_experts, std::align_val_t{64}));
  std::memset(scratch_, 0, scratch_area_bytes * max_batch_experts);
  threads_.reserve(static_cast<std::size_t>(workers_));
  try {
    for (int i = 0; i < workers_; ++i) threads_.emplace_back(&ExpertPool::worker_main, this, i);
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process. The workers already started must therefore be stopped and joined
    // before the exception goes on.
    stop_.store(1);
    wake();
    for (std::thread& t : threads_) t.join();
    ExpertPool* self = this;
    g_live_pool.compare_exchange_strong(self, nullptr);
    ::operator delete (scratch_, std::align_val_t{64});
    throw;
  }
}

ExpertPool::~ExpertPool() {
  ExpertPool* self = this;
  // Clears the global pointer only if it still names this pool, so a pool registered later stays
  // reachable. The exchange overwrites its expected value on failure, hence the local copy of
  // this.
  g_live_pool.compare_exchange_strong(self, nullptr);
  // An open batch holds the host lock, so it must be finished here first; lock_host would
  // otherwise wait forever.
  wait_batch();
  lock_host();
  close_batch();
  // The stop flag is set before the epoch moves, so a worker that leaves its wait because of the
  // new epoch sees the flag and returns instead of looking for tasks.
  stop_.store(1);
  wake();
  for (std::thread& t : threads_) t.join();
  unlock_host();
  ::operator delete (scratch_, std::align_val_t{64});
}

ExpertPool* live_expert_pool() {
  return g_live_pool.load();
}

void expert_pool_dump(std::FILE* file) {
  if (ExpertPool* pool = g_live_pool.load()) pool->dump(file);
}

void expert_pool_span_sink_install(ExpertPool::SpanSink sink) {
  g_span_sink.store(sink);
}

// ---------------------------------------------------------------- workers

void ExpertPool::worker_main(int i) {
  // parked_ counts the workers that are not running tasks, sleeping and inactive ones included. A
  // worker adds itself at its start, so wait_parked also waits for threads that have not begun
  // yet.
  parked_.value.fetch_add(1);
  std::uint32_t seen = 0;
  for (;;) {
    std::int64_t spin_start = steady_ns();
    std::int64_t last_yield = spin_start;
    std::uint32_t spins = 0;
    while (epoch_.load() == seen) {
      if (stop_.load() != 0) return;
      pause();
      if (++spins % 64 != 0) continue;
      const std::int64_t now = steady_ns();
      // After spin_limit_us_ without a new epoch the worker stops spinning and sleeps on the
      // condition variable. Until then it yields about every 50 microseconds.
      if (now - spin_start >= static_cast<std::int64_t>(spin_limit_us_) * 1000) {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        states_[i].store(kSleeping);
        // The worker counts itself as sleeping before it tests the epoch, while wake() raises the
        // epoch before it reads the count. So either wake() sees the sleeper and notifies, or the
        // sleeper sees the new epoch and does not block.
        sleeping_.fetch_add(1);
        sleep_cv_.wait(lock, [&] { return epoch_.load() != seen || stop_.load() != 0; });
        sleeping_.fetch_sub(1);
        states_[i].store(kParked);
        spin_start = last_yield = steady_ns();
      } else if (now - last_yield >= 50'000) {
        std::this_thread::yield();
        last_yield = now;
      }
    }
    if (stop_.load() != 0) return;
    // The epoch is read again, so a worker that was held up goes straight to the newest batch and
    // skips those it missed.
    seen = epoch_.load();
    // An inactive worker only notes the epoch and waits again; it stays counted as parked.
    if (i < active_.load()) {
      parked_.value.fetch_sub(1);
      states_[i].store(kDraining);
      run_tasks(i, seen);
      states_[i].store(kParked);
      parked_.value.fetch_add(1);
    }
  }
}

void ExpertPool::wake() {
  epoch_.fetch_add(1);
  if (sleeping_.load() > 0) {
    // Taking the mutex keeps the notification from falling between a sleeper's test of the epoch
    // and its wait, where it would be lost.
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    sleep_cv_.notify_all();
  }
}

std::uint32_t ExpertPool::start_batch(int tasks) {
  if (tasks < 0 || static_cast<std::uint64_t>(tasks) > kMaxTasks) {
    platform::log_error(kTag, "expert pool batch of %d jobs is out of range", tasks);
    std::abort();
  }
  // The counters and the claim word are stored before wake() raises the epoch, so a worker that
  // sees epoch e finds the word of e. Computing e in advance relies on the host lock: no one else
  // may raise the epoch in between.
  done_.value.store(0);
  batch_tasks_ = tasks;
  const std::uint32_t e = epoch_.load() + 1;
  claim_.store(claim_word(e, static_cast<std::uint64_t>(tasks)));
  wake();
  return e;
}

// An index below 0 means the calling thread, whose state also gets a time stamp for dump().
void ExpertPool::set_state(int i, int task) {
  if (i >= 0) {
    states_[i].store(task);
  } else {
    host_state_.store(task);
    host_state_ms_.store(steady_ms());
  }
}

void ExpertPool::run_tasks(int i, std::uint32_t epoch) {
  if (mode_.load() == kModeGrouped) {
    run_group_tasks(i, epoch);
    return;
  }
  for (;;) {
    std::uint64_t w = claim_.load();
    for (;;) {
      // A thread still holding an older epoch returns here instead of taking a task of a newer
      // batch under the wrong number. The test of the count also keeps the low 16 bits from
      // running over into the task count.
      if (claim_epoch(w) != epoch || claim_taken(w) >= claim_tasks(w)) return;
      if (claim_.compare_exchange_weak(w, w + 1)) break;
    }
    // After a successful exchange w still holds the old word, so its taken count is the number of
    // the task just claimed.
    const int c = static_cast<int>(claim_taken(w));
    set_state(i, c);
    if (mode_.load() == kModeBackground) {
      job_(job_data_, c, active_.load(), &job_stop_);
    } else {
      run_expert_task(c, -1, epoch, i);
    }
    // Counted after the task's work, so once wait_done returns the rows of the claimed tasks have
    // been written.
    done_.value.fetch_add(1);
  }
}

bool ExpertPool::claim_group_task(int group, std::uint32_t epoch, bool gate_up_only, int* task) {
  std::atomic<std::uint64_t>& word = group_claims_[group].word;
  // Each group numbers its gate/up tasks before its down tasks, so a limit on the taken count is
  // enough to claim gate/up tasks alone.
  const std::uint32_t gate_up_tasks = static_cast<std::uint32_t>(group_split_.gate_up * experts_);
  std::uint64_t w = word.load();
  for (;;) {
    const std::uint32_t taken = claim_taken(w);
    if (claim_epoch(w) != epoch || taken >= claim_tasks(w) || taken == 0xFFFF) return false;
    if (gate_up_only && taken >= gate_up_tasks) return false;
    if (word.compare_exchange_weak(w, w + 1)) {
      *task = static_cast<int>(taken);
      return true;
    }
  }
}

void ExpertPool::run_group_tasks(int i, std::uint32_t epoch) {
  // A thread takes from its own group while that has tasks and only then from the following groups
  // in ring order. The search restarts at its own group after each task, and the thread leaves
  // when a full round finds nothing.
  const int g = group_count_;
  const int start = i >= 0 ? worker_group_[static_cast<std::size_t>(i)] : host_group();
  for (;;) {
    bool ran = false;
    for (int k = 0; k < g && !ran; ++k) {
      const int a = (start + k) % g;
      int c = 0;
      if (!claim_group_task(a, epoch, false, &c)) continue;
      set_state(i, c);
      run_expert_task(c, a, epoch, i);
      done_.value.fetch_add(1);
      ran = true;
    }
    if (!ran) return;
  }
}

int ExpertPool::host_group() const {
  const int cpu = platform::current_cpu();
  // An unknown processor, or one that belongs to no group, starts at group 0.
  if (cpu < 0 || static_cast<std::size_t>(cpu) >= cpu_group_.size()) return 0;
  return std::max(cpu_group_[static_cast<std::size_t>(cpu)], 0);
}

// Task c of a batch: the gate/up tasks expert by expert, so that the first
// experts' down inputs are ready early; then the down tasks part by part
// over the experts, so that the batch ends on the small tail parts of every
// expert rather than on the large parts of the last one.
void ExpertPool::run_expert_task(int c, int group, std::uint32_t epoch, int i) {
  // With 3 experts and 4 gate/up tasks each, task 5 is gate/up part 1 of expert 1. Task 13 gives k
  // = 1, down part 0 of expert 1, and task 15 gives k = 3, down part 1 of expert 0.
  const int n = experts_;
  const int g_tasks = group < 0 ? split_.gate_up : group_split_.gate_up;
  if (c < g_tasks * n) {
    gate_up_task(c / g_tasks, group, c % g_tasks);
  } else {
    const int k = c - g_tasks * n;
    down_task(k % n, group, k / n, epoch, i);
  }
}

PoolRowRange ExpertPool::task_rows(int rows, int group, int part, bool down) const {
  if (group < 0) return pool_task_rows(part, down ? split_.down : split_.gate_up, rows, threads_in_batch_);
  // A group takes its own slice of the rows and splits it with its own counts.
  const PoolRowRange slice = group_slice(group, group_count_, rows);
  const PoolRowRange in = pool_task_rows(part, down ? group_split_.down : group_split_.gate_up,
                                         slice.last - slice.first, group_split_.threads);
  return {slice.first + in.first, slice.first + in.last};
}

void ExpertPool::gate_up_task(int expert, int group, int part) {
  const PoolRowRange r = task_rows(static_cast<int>(layout_->n_ff), group, part, false);
  gate_up_rows(expert, r.first, r.last);
  ExpertSync& s = sync_[expert];
  // pending starts at the number of the expert's gate/up tasks over all groups, and exactly one
  // thread brings it to 0. That thread converts the whole rows and raises the flag afterwards, so
  // a down task that sees the flag finds its input complete. A part with no rows still has to
  // count down.
  if (s.pending.fetch_sub(1) == 1) {
    finish_gate_up(expert);
    s.gate_up_done.store(1);
  }
}

void ExpertPool::down_task(int expert, int group, int part, std::uint32_t epoch, int i) {
  const PoolRowRange r = task_rows(static_cast<int>(layout_->n_in), group, part, true);
  ExpertSync& s = sync_[expert];
  // Without groups, one counter hands out all gate/up tasks before the first down task, so whoever
  // waits here waits for tasks that are already running. With groups, another group's gate/up
  // tasks may still be unclaimed.
  if (s.gate_up_done.load() == 0) {
    if (group >= 0) {
      // Every gate/up task of the batch must be claimed before this thread
      // waits for one: help with those still open in any group.
      for (int b = 0; b < group_count_; ++b) {
        int c = 0;
        while (claim_group_task(b, epoch, true, &c)) {
          set_state(i, c);
          gate_up_task(c / group_split_.gate_up, b, c % group_split_.gate_up);
          // A helped task was claimed from a group's word like any other, so it must be counted
          // here or wait_done would never reach the batch total.
          done_.value.fetch_add(1);
        }
      }
      // Puts back the number of the down task itself, the inverse of the split in run_expert_task,
      // so dump() does not keep showing the last helped task.
      set_state(i, group_split_.gate_up * experts_ + part * experts_ + expert);
    }
    // The wait is used to bring this part's down weights into the cache; the pass breaks off once
    // the gate/up rows are done.
    preread_down(expert, r.first, r.last);
    wait_gate_up(expert, group >= 0);
  }
  down_rows(expert, r.first, r.last);
}

void ExpertPool::preread_down(int expert, int first, int last) {
  const ExpertSync& s = sync_[expert];
  const auto* base = static_cast<const std::uint8_t*>(jobs_[expert].blob) + layout_->down_offset +
                     static_cast<std::uint64_t>(first) * layout_->down_row_bytes;
  const std::uint64_t bytes = static_cast<std::uint64_t>(last - first) * layout_->down_row_bytes;
  std::uint64_t sum = 0;
  // One 8-byte word is read per 64 bytes and the flag is tested every 4096. The sum goes into
  // preread_sum_ so that the loads have a use and cannot be dropped.
  for (std::uint64_t off = 0; off + 8 <= bytes; off += 64) {
    std::uint64_t word;
    std::memcpy(&word, base + off, 8);
    sum += word;
    if (off % 4096 == 0 && s.gate_up_done.load(std::memory_order_relaxed) != 0) break;
  }
  preread_sum_.fetch_add(static_cast<std::int64_t>(sum), std::memory_order_relaxed);
}

void ExpertPool::wait_gate_up(int expert, bool grouped) {
  const ExpertSync& s = sync_[expert];
  watch(
      clock_.load(),
      [&] { return s.gate_up_done.load() != 0; },
      [&] { return done_.value.load(); },
      [&](std::int32_t d) {
        if (grouped) {
          return platform::format_string(
              "the CPU expert pool stalled: the gate/up rows of expert %d of the grouped batch did not "
              "finish "
              "(%u of %d tasks done) - stopping the engine so the server can start it again",
              expert, static_cast<unsigned>(d), batch_tasks_);
        }
        return platform::format_string(
            "the CPU expert pool stalled: the gate/up rows of expert %d of the batch did not finish (%u of "
            "%d "
            "tasks done, %u of %d workers parked) - stopping the engine so the server can start it again",
            expert, static_cast<unsigned>(d), batch_tasks_, static_cast<unsigned>(parked_.value.load()),
            workers_);
      });
}

// ---------------------------------------------------------------- row work

std::uint8_t* ExpertPool::area(int expert) const {
  return scratch_ + static_cast<std::uint64_t>(expert) * scratch_area_bytes;
}

// The Q2_0 kernel reads the inputs as int8 blocks from job.aux, so one row without them sends the
// whole job to native_gu_rows. The answer is the same for every part of an expert, as it depends
// on the job and layer and not on the rows.
bool ExpertPool::q2_0_gate_up(const CpuJob& job) const {
  if (layout_->gate_type != type_id::Q2_0 || !cpu_has_avx2() || layout_->n_in > 2560) return false;
  for (int j = 0; j < job.rows; ++j)
    if (job.aux[j] == nullptr) return false;
  return true;
}

bool ExpertPool::q2_0_down() const {
  return layout_->down_type == type_id::Q2_0 && cpu_has_avx2() && layout_->n_ff <= 2560;
}

void ExpertPool::scratch_rows(int expert, int rows, float** gate, float** up) const {
  std::uint8_t* a = area(expert);
  for (int j = 0; j < rows; ++j) {
    gate[j] = reinterpret_cast<float*>(a + j * kRowBytes);
    up[j] = reinterpret_cast<float*>(a + kUpOffset + j * kRowBytes);
  }
}

void ExpertPool::gate_up_rows(int expert, int first, int last) {
  // A part can be empty when a group's slice has fewer rows than tasks.
  if (first >= last) return;
  const CpuJob& job = jobs_[expert];
  const ActivationFormat& f = *layout_;
  float* gate[CpuJob::max_rows];
  float* up[CpuJob::max_rows];
  scratch_rows(expert, job.rows, gate, up);
  if (exl3_) {
    // Raw gate and up rows (bounds moved up to multiples of 16): the output
    // transforms and SiLU wait for the expert's last gate/up task.
    exl3_gu_raw_rows(exl3_level_now(), f, job.blob, reinterpret_cast<const float* const*>(job.in), job.rows, gate,
                     up, first, last);
    return;
  }
  if (q2_0_gate_up(job)) {
    const auto* blob = static_cast<const std::uint8_t*>(job.blob);
    const auto* const* acts = reinterpret_cast<const Int8ActivationBlocks* const*>(job.aux);
    const int nb = static_cast<int>(f.n_in / 64);
    q2_0_rows_dot(blob, f.gate_row_bytes, nb, acts, job.rows, gate, first, last);
    q2_0_rows_dot(blob + f.up_offset, f.up_row_bytes, nb, acts, job.rows, up, first, last);
    // The activation is written over the gate values, where finish_gate_up expects it;
    // native_gu_rows leaves its result in the same rows. Parts touch separate row ranges, so
    // threads can do this side by side.
    for (int j = 0; j < job.rows; ++j)
      gate_activation_rows(f.activation, gate[j] + first, up[j] + first, gate[j] + first, last - first);
    return;
  }
  native_gu_rows(f, job.blob, job.in, job.rows, gate, first, last);
}

void ExpertPool::finish_gate_up(int expert) {
  const CpuJob& job = jobs_[expert];
  const ActivationFormat& f = *layout_;
  float* gate[CpuJob::max_rows];
  float* up[CpuJob::max_rows];
  scratch_rows(expert, job.rows, gate, up);
  // The EXL3 parts left raw gate and up rows, and their finish needs the complete rows. That is
  // why it runs once per expert here, with the gate rows as both input and output.
  if (exl3_) exl3_gu_finish(exl3_level_now(), f, job.blob, job.rows, gate, up, gate);
  // The format chosen here must be the one down_rows reads, so both ask q2_0_down().
  const bool q2 = q2_0_down();
  for (int j = 0; j < job.rows; ++j) {
    std::uint8_t* dst = area(expert) + kConvertedOffset + j * converted_row_bytes;
    if (q2) {
      quantize_activation_blocks(gate[j], static_cast<int>(f.n_ff),
                                 reinterpret_cast<Int8ActivationBlocks*>(dst));
    } else {
      f.convert_padded(gate[j], dst);
    }
  }
}

void ExpertPool::down_rows(int expert, int first, int last) {
  if (first >= last) return;
  const CpuJob& job = jobs_[expert];
  const ActivationFormat& f = *layout_;
  std::uint8_t* a = area(expert);
  const void* acts[CpuJob::max_rows];
  for (int j = 0; j < job.rows; ++j) acts[j] = a + kConvertedOffset + j * converted_row_bytes;
  if (q2_0_down()) {
    q2_0_rows_dot(static_cast<const std::uint8_t*>(job.blob) + f.down_offset, f.down_row_bytes,
                  static_cast<int>(f.n_ff / 64), reinterpret_cast<const Int8ActivationBlocks* const*>(acts),
                  job.rows, job.out, first, last);
    return;
  }
  native_job_rows(f, job.blob, acts, job.rows, job.out, first, last);
}

// ---------------------------------------------------------------- batches

void ExpertPool::split_tasks(const ActivationFormat& layout, const CpuJob* jobs, int n) {
  check_batch(layout, jobs, n);
  // The layout and the jobs are kept as pointers, so after begin_batch the caller must leave them
  // alive and unchanged until wait_batch returns. The previous batch must be finished, since its
  // tasks read the same fields.
  layout_ = &layout;
  jobs_ = jobs;
  experts_ = n;
  // The calling thread works on the tasks too, hence the extra one.
  threads_in_batch_ = active_.load() + 1;
  split_ = pool_task_split(layout, n, threads_in_batch_, cpu_has_avx512());
  exl3_ = exl3_bits_x2(layout.gate_type) != 0;
  for (int x = 0; x < n; ++x) {
    ExpertSync& s = sync_[x];
    s.pending.store(split_.gate_up);
    s.gate_up_done.store(0);
  }
}

void ExpertPool::run_batches(const ActivationFormat& layout, const CpuJob* jobs, int n) {
  const std::int64_t span_start = steady_ns();
  // A longer list runs as several batches in turn, each reusing the same scratch areas. With a
  // limit of 8, for instance, 20 jobs would run as 8, 8 and 4.
  for (int b = 0; b < n; b += max_batch_experts) {
    const int m = std::min(max_batch_experts, n - b);
    close_batch();
    split_tasks(layout, jobs + b, m);
    const int tasks = m * (split_.gate_up + split_.down);
    mode_.store(kModeExperts);
    const std::int64_t t0 = steady_ns();
    const std::uint32_t e = start_batch(tasks);
    run_tasks(-1, e);
    wait_done(static_cast<std::uint32_t>(tasks));
    set_state(-1, kHostIdle);
    const double ms = static_cast<double>(steady_ns() - t0) / 1e6;
    // The two phases overlap, so their times are not measured apart: the elapsed time is divided
    // by the phases' share of the weight bytes.
    gate_up_ms_ += split_.share * ms;
    down_ms_ += (1.0 - split_.share) * ms;
  }
  bytes_ += static_cast<std::uint64_t>(n) * layout.blob_bytes;
  mode_.store(kModeIdle);
  if (SpanSink sink = g_span_sink.load()) sink(1, 6, span_start);
}

void ExpertPool::run(const ActivationFormat& layout, const CpuJob* jobs, int n) {
  if (n <= 0) return;
  lock_host();
  run_batches(layout, jobs, n);
  unlock_host();
}

void ExpertPool::start_grouped(int n) {
  const int g = group_count_;
  group_split_ = pool_group_split(split_, *layout_, threads_in_batch_, g);
  // Replaces the ungrouped count from split_tasks, because now every group runs
  // group_split_.gate_up tasks for each expert.
  for (int x = 0; x < n; ++x) sync_[x].pending.store(g * group_split_.gate_up);
  mode_.store(kModeGrouped);
  const int per_group = n * (group_split_.gate_up + group_split_.down);
  // The limit itself is refused too, because claim_group_task treats a taken count of 0xFFFF as
  // closed.
  if (static_cast<std::uint64_t>(per_group) >= kMaxTasks) {
    platform::log_error(kTag, "expert pool batch of %d jobs is out of range", per_group);
    std::abort();
  }
  done_.value.store(0);
  batch_tasks_ = g * per_group;
  const std::uint32_t e = epoch_.load() + 1;
  // The shared word gets the new epoch with no tasks, so a worker of this batch that reads the
  // mode after it went back to idle finds nothing to take. It also means dump() shows 0 of 0 jobs
  // claimed during a grouped batch.
  claim_.store(claim_word(e, 0));
  for (int a = 0; a < g; ++a)
    group_claims_[a].word.store(claim_word(e, static_cast<std::uint64_t>(per_group)));
  wake();
  open_epoch_ = e;
  open_tasks_ = static_cast<std::uint32_t>(batch_tasks_);
}

// Returns true when a batch was left running. The host lock then stays held until wait_batch, so
// another run, post or setting change waits until then. False means there was no job, or that the
// list was too long for one batch and has already been run here.
bool ExpertPool::begin_batch(const ActivationFormat& layout, const CpuJob* jobs, int n) {
  if (n <= 0) return false;
  lock_host();
  batch_open_ = true;
  if (n > max_batch_experts) {
    run_batches(layout, jobs, n);
    batch_open_ = false;
    unlock_host();
    return false;
  }
  open_start_ns_ = steady_ns();
  close_batch();
  split_tasks(layout, jobs, n);
  if (group_count_ == 0) {
    const int tasks = n * (split_.gate_up + split_.down);
    mode_.store(kModeExperts);
    open_epoch_ = start_batch(tasks);
    open_tasks_ = static_cast<std::uint32_t>(tasks);
  } else {
    start_grouped(n);
  }
  open_experts_ = n;
  open_share_ = split_.share;
  return true;
}

void ExpertPool::wait_batch() {
  if (!batch_open_) return;
  if (open_tasks_ > 0) {
    // The calling thread joins in until no task is left to claim, then waits for those the workers
    // still run. With no active workers it does the whole batch here.
    run_tasks(-1, open_epoch_);
    wait_done(open_tasks_);
    set_state(-1, kHostIdle);
    const double ms = static_cast<double>(steady_ns() - open_start_ns_) / 1e6;
    gate_up_ms_ += open_share_ * ms;
    down_ms_ += (1.0 - open_share_) * ms;
    bytes_ += static_cast<std::uint64_t>(open_experts_) * layout_->blob_bytes;
    mode_.store(kModeIdle);
    open_tasks_ = 0;
    if (SpanSink sink = g_span_sink.load()) sink(1, 6, open_start_ns_);
  }
  // Cleared while the lock is still held, since after unlock_host another caller may already be
  // opening its own batch.
  batch_open_ = false;
  unlock_host();
}

// ---------------------------------------------------------------- host waits

void ExpertPool::wait_done(std::uint32_t tasks) {
  set_state(-1, kHostWaiting);
  watch(
      clock_.load(), [&] { return static_cast<std::uint32_t>(done_.value.load()) >= tasks; },
      [&] { return done_.value.load(); },
      [&](std::int32_t d) {
        return platform::format_string(
            "the CPU expert pool stalled: %u of %d jobs done, %u of %d workers parked - stopping the engine "
            "so the "
            "server can start it again",
            static_cast<unsigned>(d), static_cast<int>(tasks), static_cast<unsigned>(parked_.value.load()),
            workers_);
      });
}

// Waits for all workers, inactive ones included. Callers hold the host lock with no batch open, so
// no new tasks can start and the settings that workers read can be changed afterwards.
void ExpertPool::wait_parked(const char* reason) {
  set_state(-1, kHostParking);
  watch(
      clock_.load(), [&] { return parked_.value.load() == workers_; }, [&] { return parked_.value.load(); },
      [&](std::int32_t p) {
        return platform::format_string(
            "the CPU expert pool stalled %s (%u of %d workers parked) - stopping the engine so the server "
            "can start "
            "it again",
            reason, static_cast<unsigned>(p), workers_);
      });
  set_state(-1, kHostIdle);
}

void ExpertPool::lock_host() {
  for (;;) {
    // The lock is 1 when free and 0 when held. The wait returns once the value is no longer 0, but
    // another thread may take the lock first, hence the loop. It is not recursive: a holder must
    // not call a method that locks again.
    std::int32_t free = 1;
    if (host_lock_.compare_exchange_strong(free, 0)) return;
    host_lock_.wait(0);
  }
}

void ExpertPool::unlock_host() {
  host_lock_.store(1);
  host_lock_.notify_all();
}

// ---------------------------------------------------------------- settings

int ExpertPool::set_active_workers(int n) {
  lock_host();
  close_batch();
  wait_parked("before changing the active workers");
  // The count is clamped to 1 up to workers_: with 8 workers, 0 becomes 1 and 20 becomes 8. The
  // value in force is returned.
  active_.store(std::min(workers_, std::max(n, 1)));
  const int active = active_.load();
  unlock_host();
  return active;
}

void ExpertPool::set_caller_only() {
  lock_host();
  close_batch();
  wait_parked("before changing the active workers");
  // With 0 active workers the threads stay parked and each batch is split for the calling thread
  // alone.
  active_.store(0);
  unlock_host();
}

bool ExpertPool::pin_workers(const platform::CpuGroups& groups) {
  const int g = static_cast<int>(groups.size());
  if (g < 2 || g > 4 || g > workers_) return false;
  int top = -1;
  for (const auto& group : groups) {
    if (group.empty()) return false;
    for (std::int32_t cpu : group) {
      if (cpu < 0) return false;
      top = std::max(top, static_cast<int>(cpu));
    }
  }
  // Maps a processor number to its group, with -1 for processors up to the highest one that are in
  // no group.
  std::vector<std::int32_t> cpu_group(static_cast<std::size_t>(top) + 1, -1);
  for (int a = 0; a < g; ++a)
    for (std::int32_t cpu : groups[static_cast<std::size_t>(a)]) cpu_group[static_cast<std::size_t>(cpu)] = a;
  lock_host();
  close_batch();
  wait_parked("before pinning the workers to their groups");
  std::vector<std::int32_t> worker_group(static_cast<std::size_t>(workers_));
  for (int i = 0; i < workers_; ++i) {
    // Workers go to the groups in turn, so group sizes differ by at most one: 7 workers in 3
    // groups give 3, 2 and 2.
    worker_group[static_cast<std::size_t>(i)] = i % g;
    if (!platform::CpuAffinity::pin(threads_[static_cast<std::size_t>(i)],
                                    groups[static_cast<std::size_t>(i % g)])) {
      platform::log_warning(kTag, "expert pool: cannot pin worker %d to its L3 group", i);
      unlock_host();
      return false;
    }
  }
  // The group fields are set only after every pin has worked; a failure leaves the earlier
  // grouping in place. New row lists start empty, so split_rows must be called after this.
  worker_group_ = std::move(worker_group);
  cpu_group_ = std::move(cpu_group);
  group_count_ = g;
  group_claims_ = std::make_unique<GroupClaim[]>(static_cast<std::size_t>(g));
  group_rows_ = std::make_unique<GroupRows[]>(static_cast<std::size_t>(g));
  unlock_host();
  return true;
}

// ---------------------------------------------------------------- background jobs

void ExpertPool::post(BackgroundJob job, void* data) {
  if (workers_ <= 1 || job == nullptr) return;
  lock_host();
  close_batch();
  job_ = job;
  job_data_ = data;
  job_stop_.store(0);
  mode_.store(kModeBackground);
  // Posts as many tasks as there are active workers and returns without waiting. The calling
  // thread takes none of them.
  start_batch(active_.load());
  background_open_ = true;
  unlock_host();
}

void ExpertPool::close_batch() {
  if (!background_open_) return;
  job_stop_.store(1);
  std::uint64_t w = claim_.load();
  for (;;) {
    // Sets the taken count to the task count, which stops further claims. The old word then tells
    // how many tasks had been claimed: with 5 of 8 taken, the word becomes 8 of 8 and the wait is
    // for 5. Needs the host lock.
    const std::uint64_t closed = (w & ~std::uint64_t{0xFFFF}) | claim_tasks(w);
    if (claim_.compare_exchange_weak(w, closed)) break;
  }
  wait_done(std::min(claim_taken(w), claim_tasks(w)));
  set_state(-1, kHostIdle);
  background_open_ = false;
  mode_.store(kModeIdle);
}

void ExpertPool::split_rows(const ActivationFormat& layout, const void* base) {
  if (group_count_ == 0 || base == nullptr) return;
  lock_host();
  close_batch();
  // Uses the same group slices as task_rows, so each group's list holds the weights its own tasks
  // will read. Further calls add to the lists, and the addresses must stay readable until
  // clear_rows.
  const auto* b = static_cast<const std::uint8_t*>(base);
  const int g = group_count_;
  for (int a = 0; a < g; ++a) {
    std::vector<RowPiece>& pieces = group_rows_[a].pieces;
    auto add = [&](const std::uint8_t* start, std::uint64_t row_bytes, PoolRowRange slice) {
      const std::uint8_t* p = start + static_cast<std::uint64_t>(slice.first) * row_bytes;
      std::uint64_t left = static_cast<std::uint64_t>(slice.last - slice.first) * row_bytes;
      // Cuts the range into pieces of 64 KiB with a shorter last one, so 150 KiB gives 64, 64 and
      // 22. A piece may end inside a row, as the bytes are only read.
      while (left > 0) {
        const std::uint64_t piece = std::min(left, kPieceBytes);
        pieces.push_back({p, static_cast<std::size_t>(piece)});
        p += piece;
        left -= piece;
      }
    };
    const int n_ff = static_cast<int>(layout.n_ff), n_in = static_cast<int>(layout.n_in);
    add(b, layout.gate_row_bytes, group_slice(a, g, n_ff));
    add(b + layout.up_offset, layout.up_row_bytes, group_slice(a, g, n_ff));
    add(b + layout.down_offset, layout.down_row_bytes, group_slice(a, g, n_in));
  }
  unlock_host();
}

void ExpertPool::post_rows() {
  if (group_count_ == 0 || workers_ <= 1) return;
  // post() takes the host lock itself, so it must not be held here.
  post(touch_rows_job, this);
}

void ExpertPool::clear_rows() {
  lock_host();
  close_batch();
  // The background job is closed first, because its tasks walk these lists. The cursors otherwise
  // keep their place, so a later post_rows goes on after the pieces already taken.
  for (int a = 0; a < group_count_; ++a) {
    group_rows_[a].pieces.clear();
    group_rows_[a].cursor.store(0);
  }
  unlock_host();
}

void ExpertPool::touch_rows_job(void* data, int task, int, const std::atomic<std::int32_t>* stop) {
  auto* pool = static_cast<ExpertPool*>(data);
  const int g = pool->group_count_;
  if (g == 0) return;
  const int cpu = platform::current_cpu();
  int own = cpu >= 0 && static_cast<std::size_t>(cpu) < pool->cpu_group_.size()
                ? pool->cpu_group_[static_cast<std::size_t>(cpu)]
                : -1;
  // A thread on a processor outside the groups starts at a group given by its task number, which
  // spreads such threads over the groups.
  if (own < 0) own = task % g;
  // The group of this processor first; then whatever the other groups left,
  // so that every range is read even when a group's workers are elsewhere.
  std::uint64_t sum = 0;
  for (int k = 0; k < g; ++k) {
    GroupRows& rows = pool->group_rows_[(own + k) % g];
    for (;;) {
      // Each piece goes to one task. The cursor keeps rising after the list is used up, and the
      // range test then ends the loop.
      const std::int32_t next = rows.cursor.fetch_add(1);
      if (next < 0 || static_cast<std::size_t>(next) >= rows.pieces.size()) break;
      const RowPiece& piece = rows.pieces[static_cast<std::size_t>(next)];
      for (std::size_t off = 0; off < piece.bytes; off += 64) {
        // The stop flag is tested every 4096 bytes, so close_batch does not have to wait for a
        // whole piece.
        if (off % 4096 == 0 && stop->load(std::memory_order_relaxed) != 0) {
          pool->preread_sum_.fetch_add(static_cast<std::int64_t>(sum), std::memory_order_relaxed);
          return;
        }
        std::uint64_t word = 0;
        // The copy is cut to the bytes left, so the last read stays inside the piece.
        std::memcpy(&word, piece.address + off, std::min<std::size_t>(8, piece.bytes - off));
        sum += word;
      }
    }
  }
  pool->preread_sum_.fetch_add(static_cast<std::int64_t>(sum), std::memory_order_relaxed);
}

// ---------------------------------------------------------------- report

void ExpertPool::dump(std::FILE* file) const {
  // Takes no lock, so it can report while a batch hangs; the values are read one after another and
  // may belong to slightly different moments.
  const std::uint64_t w = claim_.load();
  std::fprintf(
      file,
      "  expert pool: epoch %u, batch epoch %u: %u of %u jobs claimed, %u done; %u of %d workers parked, "
      "%u sleeping; mode %d\n",
      epoch_.load(), claim_epoch(w), claim_taken(w), claim_tasks(w),
      static_cast<unsigned>(done_.value.load()), static_cast<unsigned>(parked_.value.load()), workers_,
      static_cast<unsigned>(sleeping_.load()), mode_.load());
  std::fprintf(file, "  expert pool active workers: %d\n", active_.load());
  std::string line = "  expert pool threads:";
  for (int i = 0; i < workers_; ++i) {
    const std::int32_t s = states_[i].load();
    if (s == kParked)
      line += platform::format_string(" w%d=parked", i);
    else if (s == kSleeping)
      line += platform::format_string(" w%d=sleeping", i);
    else if (s == kDraining)
      line += platform::format_string(" w%d=draining", i);
    else
      line += platform::format_string(" w%d=job%d", i, s);
  }
  const std::int32_t h = host_state_.load();
  if (h == kHostIdle)
    line += "; host idle";
  else if (h == kHostParking)
    line += "; host waiting for the workers to park";
  else if (h == kHostWaiting)
    line += "; host waiting for the jobs to finish";
  else
    line += platform::format_string("; host running a job %d", h);
  // The time runs from the last change of the host's state, so a large value means the calling
  // thread has been in that state for that long.
  line +=
      platform::format_string(" for %lld ms\n", static_cast<long long>(steady_ms() - host_state_ms_.load()));
  std::fputs(line.c_str(), file);
}

}  // namespace trevik::kernels::cpu
