// The CPU expert pool: a fixed set of worker threads that computes routed
// experts whose weights are in host memory. The thread that submits a batch
// works on it too. Each expert of a batch is split into gate/up tasks and
// down tasks; threads claim tasks from one 64-bit claim word per batch (per
// L3 group when the workers are pinned) with a compare-and-swap until none
// is left: every gate/up task expert by expert, then the down tasks part by
// part over the experts, so that a batch ends on small tasks. An EXL3
// expert's gate/up tasks write raw gate and up rows; the task that completes
// them applies the output transforms and SiLU. Idle workers spin on an epoch
// counter, yield, and after 20 ms sleep on a condition variable. A wait that
// sees no progress for 60 s ends the engine with status 70, so that a
// supervising server can start it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/step_plan.h"
#include "platform/cpu_topology.h"

namespace trevik::kernels::cpu {


// ---------------------------------------------------------------- task split

// The tasks of each expert of one batch.
struct PoolTaskSplit {
  int gate_up = 0;     // gate/up tasks per expert
  int down = 0;        // down tasks per expert
  double share = 0.0;  // the gate/up share of the layer's bytes
};

// How n experts (1 to 96) of one layer are split for `threads` threads (the
// active workers and the host). `avx512` selects the larger task factor.
// Each count is the expert's share of threads x the factor, at least one and
// at most one per row (EXL3: one per 16 gate/up rows, one per 128 down rows).
PoolTaskSplit pool_task_split(const ActivationFormat& layout, int n, int threads, bool avx512);

// The per-group counts of a batch over g L3 groups.
struct PoolGroupSplit {
  int gate_up = 0;  // gate/up tasks per expert and group
  int down = 0;     // down tasks per expert and group
  int threads = 0;  // threads per group
};
PoolGroupSplit pool_group_split(const PoolTaskSplit& split, const ActivationFormat& layout, int threads,
                                int groups);

// Rows [first, last) of task k of t tasks over `rows` rows for `threads`
// threads: the last min(t / 2, threads) tasks are tail tasks of a quarter of
// the weight of the others.
struct PoolRowRange {
  int first = 0;
  int last = 0;
};
PoolRowRange pool_task_rows(int k, int t, int rows, int threads);

// ---------------------------------------------------------------- the pool

class ExpertPool {
 public:
  // The largest batch the pool runs at once (one scratch area per expert).
  static constexpr int max_batch_experts = 96;
  // Each scratch area holds the gate and up rows of 8 tokens of at most
  // this many intermediate values, then the rows converted for the down rows.
  static constexpr int max_intermediate = 2304;
  static constexpr std::uint64_t converted_row_bytes = 6656;
  static constexpr std::uint64_t scratch_area_bytes = 200704;
  // A wait without progress for this long stops the engine.
  static constexpr std::int64_t stall_ns = 60'000'000'000;

  // A background job: (data, task, active workers, stop word). It should
  // return soon after the stop word becomes 1.
  using BackgroundJob = void (*)(void* data, int task, int workers, const std::atomic<std::int32_t>* stop);
  // The clock of the stall watchdogs, in nanoseconds.
  using Clock = std::int64_t (*)();
  // Receives the pool's host spans: (kind, sub-kind, start in steady ns).
  using SpanSink = void (*)(std::uint8_t kind, std::uint8_t sub_kind, std::int64_t start_ns);

  // Starts `workers` threads (at least 1). `affinity_mode`: 0 automatic,
  // 1 P-cores only, 2 and more every core. Throws std::system_error when a
  // thread cannot be started.
  ExpertPool(int workers, int affinity_mode);
  ~ExpertPool();
  ExpertPool(const ExpertPool&) = delete;
  ExpertPool& operator=(const ExpertPool&) = delete;

  // Runs n jobs (experts) of one layer in batches of at most 96 and returns
  // when they are done.
  void run(const ActivationFormat& layout, const CpuJob* jobs, int n);
  // The same split in two. begin_batch returns true when the batch runs in
  // the background; the pool then stays taken until wait_batch. More than 96
  // jobs run to their end inside begin_batch, which then returns false.
  // layout and jobs must stay valid until wait_batch.
  bool begin_batch(const ActivationFormat& layout, const CpuJob* jobs, int n);
  void wait_batch();

  // Workers that take part in batches, clamped to 1..workers; returns the
  // count in force.
  int set_active_workers(int n);
  // Leaves the batches to the calling thread alone (no worker takes a task)
  // until the next set_active_workers.
  void set_caller_only();
  // Pins worker i to group i mod g (2 to 4 non-empty groups of logical
  // processors, at most one per worker). False with nothing changed otherwise
  // or when a worker cannot be pinned.
  bool pin_workers(const platform::CpuGroups& groups);

  // Background jobs: each active worker runs `job` once with its task number;
  // the host does not wait. Nothing on a pool of one worker or for a null job.
  void post(BackgroundJob job, void* data);
  // Appends each group's slices of the gate, up and down rows of the expert
  // at `base` to that group's pre-read list, in pieces of at most 64 KiB.
  void split_rows(const ActivationFormat& layout, const void* base);
  // Posts the pre-read of the listed rows (with groups and more than one
  // worker): each worker reads the ranges of its processor's group.
  void post_rows();
  void clear_rows();
  // Stops a running background job and waits for it.
  void close_batch();

  // The state report.
  void dump(std::FILE* file) const;

  int workers() const { return workers_; }
  int active_workers() const { return active_.load(); }
  int groups() const { return group_count_; }
  const platform::CpuTopology& topology() const { return topology_; }
  // Timing totals (ms) and the weight bytes processed.
  double gate_up_ms() const { return gate_up_ms_; }
  double down_ms() const { return down_ms_; }
  std::uint64_t bytes_processed() const { return bytes_; }
  // The sum of the words read ahead (keeps the reads from being optimised away).
  std::int64_t preread_sum() const { return preread_sum_.load(); }

  // The watchdogs' clock (the steady clock by default); tests speed it up.
  void set_clock(Clock clock) { clock_.store(clock); }

 private:
  friend struct ExpertPoolTestAccess;

  struct alignas(64) Counter32 {
    std::atomic<std::int32_t> value{0};
  };
  struct alignas(64) ExpertSync {
    std::atomic<std::int32_t> pending{0};
    std::atomic<std::int32_t> gate_up_done{0};
  };
  struct alignas(64) GroupClaim {
    std::atomic<std::uint64_t> word{0};
  };
  struct RowPiece {
    const std::uint8_t* address;
    std::size_t bytes;
  };
  struct alignas(64) GroupRows {
    std::vector<RowPiece> pieces;
    std::atomic<std::int32_t> cursor{0};
  };

  void worker_main(int i);
  std::uint32_t start_batch(int tasks);
  void wake();
  void run_tasks(int i, std::uint32_t epoch);
  void run_group_tasks(int i, std::uint32_t epoch);
  bool claim_group_task(int group, std::uint32_t epoch, bool gate_up_only, int* task);
  void run_expert_task(int c, int group, std::uint32_t epoch, int i);
  PoolRowRange task_rows(int rows, int group, int part, bool down) const;
  void gate_up_task(int expert, int group, int part);
  void down_task(int expert, int group, int part, std::uint32_t epoch, int i);
  void scratch_rows(int expert, int rows, float** gate, float** up) const;
  void gate_up_rows(int expert, int first, int last);
  void finish_gate_up(int expert);
  void down_rows(int expert, int first, int last);
  void preread_down(int expert, int first, int last);
  void wait_gate_up(int expert, bool grouped);
  void split_tasks(const ActivationFormat& layout, const CpuJob* jobs, int n);
  void start_grouped(int n);
  void run_batches(const ActivationFormat& layout, const CpuJob* jobs, int n);
  void wait_done(std::uint32_t tasks);
  void wait_parked(const char* reason);
  void lock_host();
  void unlock_host();
  void set_state(int i, int task);
  bool q2_0_gate_up(const CpuJob& job) const;
  bool q2_0_down() const;
  std::uint8_t* area(int expert) const;
  int host_group() const;
  static void touch_rows_job(void* data, int task, int workers, const std::atomic<std::int32_t>* stop);

  std::atomic<std::int32_t> host_lock_{1};
  int workers_ = 1;
  std::atomic<std::int32_t> active_{1};
  std::unique_ptr<std::atomic<std::int32_t>[]> states_;
  std::atomic<std::int32_t> host_state_{-10};
  std::atomic<std::int64_t> host_state_ms_{0};
  alignas(64) std::atomic<std::uint64_t> claim_{0};
  Counter32 done_;
  Counter32 parked_;
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::int32_t> stop_{0};
  std::atomic<std::int32_t> sleeping_{0};
  mutable std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::int32_t spin_limit_us_ = 20000;
  std::vector<std::thread> threads_;

  BackgroundJob job_ = nullptr;
  void* job_data_ = nullptr;
  bool background_open_ = false;
  std::atomic<std::int32_t> job_stop_{0};
  std::int32_t batch_tasks_ = 0;
  std::atomic<std::int32_t> mode_{0};

  const CpuJob* jobs_ = nullptr;
  const ActivationFormat* layout_ = nullptr;
  std::unique_ptr<ExpertSync[]> sync_;

  std::vector<std::int32_t> worker_group_;
  std::vector<std::int32_t> cpu_group_;
  std::int32_t group_count_ = 0;
  std::unique_ptr<GroupClaim[]> group_claims_;
  std::unique_ptr<GroupRows[]> group_rows_;

  PoolTaskSplit split_;
  int threads_in_batch_ = 1;
  int experts_ = 0;
  PoolGroupSplit group_split_;
  bool exl3_ = false;

  bool batch_open_ = false;
  std::uint32_t open_epoch_ = 0;
  std::uint32_t open_tasks_ = 0;
  int open_experts_ = 0;
  double open_share_ = 0.0;
  std::int64_t open_start_ns_ = 0;

  std::uint8_t* scratch_ = nullptr;
  std::int32_t affinity_mode_ = 0;
  platform::CpuTopology topology_;

  double gate_up_ms_ = 0.0;
  double down_ms_ = 0.0;
  std::uint64_t bytes_ = 0;
  std::atomic<std::int64_t> preread_sum_{0};
  std::atomic<Clock> clock_{nullptr};
};

// Dumps the most recent live pool (nothing without one); the stall report
// calls it through its pool slot, which every pool registers.
void expert_pool_dump(std::FILE* file);
// The most recent live pool, or null.
ExpertPool* live_expert_pool();
// Where pools report their host spans (kind 1, sub-kind 6); null drops them.
void expert_pool_span_sink_install(ExpertPool::SpanSink sink);

}  // namespace trevik::kernels::cpu
