// The inkling2 CPU experts: their set-up over the model's layers, the worker's poll loop over
// the doorbell, a layer's routed RAM experts as pool jobs of up to 8 pairs, the three window
// steps, the call accounting of the windows and the abort that stops the doorbell for good.
#include "models/inkling2/cpu_experts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <emmintrin.h>  // _mm_pause alone

#include "core/expert_pool_workers.h"
#include "core/peer_experts.h"
#include "kernels/cpu/cpu_features.h"
#include "models/inkling2/model.h"
#include "platform/fatal.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "platform/stall_watchdog.h"

namespace trevik::models::inkling2 {
namespace {

// A window on the GPU hands rows and routed expert ids to a CPU thread through sequence words in
// mapped memory, and gets expert outputs back without a host call. For each layer the order is
// fork, join, merge: fork publishes the rows on a private stream, join rings the job on the
// caller's stream, and merge takes the outputs there. Meanwhile poll converts the rows early, runs
// layer_job when rung, then posts the job's sequence number. Windows are counted by begin_call and
// end_call, so that abort can refuse new ones and wait for those in flight.
constexpr const char* kTag = "trevik inkling2";
constexpr uint64_t kRowBytes = 6144;
// After 20 ms without work the worker stops spinning and waits in slices of 1 ms, rereading the
// doorbell between slices.
constexpr int64_t kIdleNs = 20'000'000;
constexpr int64_t kSleepNs = 1'000'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The acquire load keeps the reads of rows and ids behind the read of the word that announces
// them; the release store below keeps finished results ahead of the word that reports them.
uint32_t load_word(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_word(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void check_cuda(cudaError_t status, const char* what) {
  if (status == cudaSuccess) return;
  // Reading the last error resets it, so a failure reported here does not surface again in a later
  // unrelated check.
  cudaGetLastError();
  throw std::runtime_error(std::string("inkling2 cpu experts: ") + what + ": " + cudaGetErrorString(status));
}

// The process-wide current CPU experts, for the exit hook of a fatal path.
std::mutex g_current_lock;
CpuExperts* g_current = nullptr;

// The lock is held throughout the abort. release takes the same lock before it tears anything
// down, so the object cannot be destroyed under the hook, though a release on another thread may
// wait as long as the abort does.
void cpu_experts_exit_hook(std::FILE*) {
  std::lock_guard<std::mutex> lock(g_current_lock);
  if (g_current != nullptr) g_current->abort();
}

}  // namespace

std::unique_ptr<CpuExperts> CpuExperts::make(const InklingModel& m, std::string& error) {
  error.clear();
  if (m.ram_expert_count < 1) return nullptr;
  const InklingGeometry& g = m.pack.geometry;
  // Row strides and mapped buffers are laid out for kWidth, so another width is refused. With 320
  // rows the pair limit allows at most 8 choices a row: 8 x 320 = 2560 passes, 9 x 320 = 2880 does
  // not.
  if (g.width != kWidth || g.block_count > 64 || g.expert_used * kRows > 2560) {
    error = "the CPU experts do not fit this geometry";
    return nullptr;
  }
  std::unique_ptr<CpuExperts> c(new CpuExperts());
  c->model_ = &m;
  c->experts_ = g.expert_count;
  c->top_k_ = g.expert_used;
  for (int32_t l = 0; l < g.block_count; ++l) {
    const ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(l)];
    kernels::cpu::ActivationFormat f{};
    std::string why;
    if (!kernels::cpu::check_native_experts(row.gate_up_type, row.down_type, g.width, g.expert_ff, &f, &why, 0.0f)) {
      error = why;
      return nullptr;
    }
    if (row.gate_up_type == 42 && kernels::cpu::cpu_has_avx2()) {
      error = "layer " + std::to_string(l) + ": Q2_0 gate/up experts have no softcapped CPU rows";
      return nullptr;
    }
    if (f.blob_bytes > row.blob_bytes) {
      error = "an expert's CPU form is larger than its blob";
      return nullptr;
    }
    // The softcaps are filled in after the format calls, here for the CPU and below for the second
    // card's layout, from the same two values, so an expert's result does not depend on which side
    // computes it.
    f.activation.gate_softcap = g.gate_softcap;
    f.activation.up_softcap = g.up_softcap;
    c->formats_.push_back(f);
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, row.gate_up_type, row.down_type, g.width, g.expert_ff, 0.0f);
    layout.gate_softcap = g.gate_softcap;
    layout.up_softcap = g.up_softcap;
    c->layouts_.push_back(layout);
  }
  // Room for the worst case of one job a pair, so a layer of up to kRows rows does not reallocate
  // the list.
  c->jobs_.reserve(static_cast<size_t>(c->top_k_) * kRows);
  c->job_of_expert_.assign(static_cast<size_t>(c->experts_), -1);
  c->pair_classes_.assign(static_cast<size_t>(c->top_k_) * kRows, 0);
  c->converted_.assign(kRows, std::vector<uint8_t>(kRowBytes));
  const uint64_t row_floats = static_cast<uint64_t>(kRows) * kWidth;
  void* p = nullptr;
  bool ok = cudaStreamCreateWithFlags(&c->stream_, cudaStreamNonBlocking) == cudaSuccess &&
            cudaEventCreateWithFlags(&c->fork_event_, cudaEventDisableTiming) == cudaSuccess &&
            cudaEventCreateWithFlags(&c->join_event_, cudaEventDisableTiming) == cudaSuccess;
  // Once a step has failed the later allocations are skipped and their pointers stay null, which
  // release relies on to free just what was made. The sizes follow from the rows: 320 x 2304
  // floats take 2,949,120 bytes, and the outputs of 8 choices a row take 23,592,960.
  const auto mapped = [&](uint64_t bytes, void** host, void** dev) {
    if (!ok) return;
    ok = cudaHostAlloc(host, bytes, cudaHostAllocMapped | cudaHostAllocPortable) == cudaSuccess &&
         cudaHostGetDevicePointer(dev, *host, 0) == cudaSuccess;
    if (ok) std::memset(*host, 0, bytes);
  };
  mapped(sizeof(CpuBell), reinterpret_cast<void**>(&c->bell_host_), reinterpret_cast<void**>(&c->bell_dev_));
  mapped(row_floats * 4, reinterpret_cast<void**>(&c->rows_host_), reinterpret_cast<void**>(&c->rows_dev_));
  mapped(static_cast<uint64_t>(c->top_k_) * kRows * 4, reinterpret_cast<void**>(&c->ids_host_),
         reinterpret_cast<void**>(&c->ids_dev_));
  mapped(static_cast<uint64_t>(c->top_k_) * row_floats * 4, reinterpret_cast<void**>(&c->out_host_),
         reinterpret_cast<void**>(&c->out_dev_));
  ok = ok && cudaMalloc(&p, 8) == cudaSuccess;
  if (ok) c->counters_ = static_cast<uint32_t*>(p);
  // The counters must be zero on the card before the first fork uses them, hence the sync here.
  ok = ok && cudaMemsetAsync(c->counters_, 0, 8, c->stream_) == cudaSuccess &&
       core::window_sync::host_sync(c->stream_) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    error = "cannot set up the CPU experts' buffers";
    return nullptr;
  }
  const int32_t mode = m.request.pool_affinity_set ? m.request.pool_affinity : 2;
  const int32_t workers = core::expert_pool_workers(m.request.pool_workers, m.request.pool_affinity_set, mode);
  c->pool_ = std::make_unique<kernels::cpu::ExpertPool>(std::max(workers, 1), mode);
  // Started after the buffers, formats and pool exist, since poll reads them without a lock. The
  // raw pointer stays good because release joins the thread before the object goes.
  c->worker_ = std::thread([raw = c.get()] { raw->poll(); });
  {
    std::lock_guard<std::mutex> lock(g_current_lock);
    g_current = c.get();
  }
  platform::exit_hook_install(&cpu_experts_exit_hook);
  platform::log_info(kTag, "experts in RAM run on the CPU: %d pool workers%s", c->pool_->workers(),
                     m.peer ? ", beside the second card's" : "");
  return c;
}

CpuExperts::~CpuExperts() { release(); }

// Also cleans up after a make that failed halfway, so each handle is tested first. The order
// matters: the private stream drains while the worker can still answer it, then the worker stops,
// and then the pool and the memory it uses go.
void CpuExperts::release() {
  {
    std::lock_guard<std::mutex> lock(g_current_lock);
    // A later make may have registered another object, which must stay registered.
    if (g_current == this) g_current = nullptr;
  }
  if (stream_ != nullptr) core::window_sync::host_sync(stream_);
  if (worker_.joinable()) {
    stop_.store(1);
    {
      std::lock_guard<std::mutex> lock(worker_lock_);
      worker_cond_.notify_all();
    }
    worker_.join();
  }
  pool_.reset();
  if (counters_ != nullptr) cudaFree(counters_);
  for (void* h : {static_cast<void*>(bell_host_), static_cast<void*>(rows_host_), static_cast<void*>(ids_host_),
                  static_cast<void*>(out_host_)})
    if (h != nullptr) cudaFreeHost(h);
  if (fork_event_ != nullptr) cudaEventDestroy(fork_event_);
  if (join_event_ != nullptr) cudaEventDestroy(join_event_);
  if (stream_ != nullptr) cudaStreamDestroy(stream_);
  counters_ = nullptr;
  bell_host_ = nullptr;
  rows_host_ = nullptr;
  ids_host_ = nullptr;
  out_host_ = nullptr;
  fork_event_ = join_event_ = nullptr;
  stream_ = nullptr;
}

void CpuExperts::convert_rows(int32_t layer, int32_t rows) {
  const kernels::cpu::ActivationFormat& f = formats_[static_cast<size_t>(layer)];
  for (int32_t r = 0; r < rows && r < kRows; ++r)
    f.convert(rows_host_ + static_cast<uint64_t>(r) * kWidth, converted_[static_cast<size_t>(r)].data());
  rows_converted_.fetch_add(static_cast<uint64_t>(rows));
}

void CpuExperts::layer_job(int32_t layer, int32_t rows, bool converted) {
  // An entry of -1 means that the expert has no job yet in this layer; indices left from the
  // previous layer would point into the cleared list.
  std::fill(job_of_expert_.begin(), job_of_expert_.end(), -1);
  jobs_.clear();
  std::vector<uint8_t> marked(static_cast<size_t>(rows), 0);
  const int32_t pairs = rows * top_k_;
  // The pairs of the experts the second card holds go there in shares of rows, one share in flight
  // at a time, its results written by the second card straight into the pairs' mapped output rows;
  // the CPU's jobs run while the last share is on the card.
  core::PeerExperts* peer = model_->peer.get();
  std::string peer_error;
  bool peer_failed = false;
  int32_t pending_share = -1;  // first row of the share on the second card
  const auto collect = [&] {
    if (pending_share < 0 || peer_failed) return;
    if (!peer->collect(nullptr, peer_error)) peer_failed = true;
    pending_share = -1;
  };
  if (peer != nullptr && peer->is_open() && !model_->peer_slot_of.empty()) {
    const uint64_t E = static_cast<uint64_t>(experts_);
    // A share holds at most 128 pairs when top_k_ is no larger than that: with 8 choices a row it
    // is 16 rows, so 320 rows go out in up to 20 shares.
    const int32_t share_rows = std::max(1, 128 / top_k_);
    for (int32_t first = 0; first < rows && !peer_failed; first += share_rows) {
      const int32_t n = std::min(share_rows, rows - first);
      bool any = false;
      for (int32_t p = first * top_k_; p < (first + n) * top_k_; ++p) {
        const int32_t id = ids_host_[p];
        // Slots are indexed by layer, then expert: with 256 experts, expert 10 of layer 3 has key
        // 778. The key of a negative id is meaningless, but the range test on the id comes first
        // and keeps it from being used.
        const uint64_t key = static_cast<uint64_t>(layer) * E + static_cast<uint64_t>(id);
        const bool there = id >= 0 && id < experts_ && key < model_->peer_slot_of.size() &&
                           model_->peer_slot_of[key] >= 0 &&
                           (key >= model_->copy_slot.size() || model_->copy_slot[key] == 0);
        pair_classes_[static_cast<size_t>(p)] = there ? 2 : 0;
        any = any || there;
      }
      if (!any) continue;
      // The previous share is collected only when another is ready to go, so the last one stays in
      // flight during the CPU's jobs.
      collect();
      if (peer_failed) break;
      if (!peer->compute_share(layer, layouts_[static_cast<size_t>(layer)],
                               rows_host_ + static_cast<uint64_t>(first) * kWidth,
                               ids_host_ + static_cast<uint64_t>(first) * top_k_, n, top_k_,
                               pair_classes_.data() + static_cast<uint64_t>(first) * top_k_, peer_error,
                               out_dev_ + static_cast<uint64_t>(first) * top_k_ * kWidth)) {
        peer_failed = true;
        break;
      }
      pending_share = first;
    }
  }
  for (int32_t p = 0; p < pairs; ++p) {
    const int32_t id = ids_host_[p];
    if (id < 0 || id >= experts_) continue;
    const uint8_t* blob = model_->cpu_expert_address(layer, id);
    if (blob == nullptr) continue;
    const int32_t r = p / top_k_;
    int32_t& j = job_of_expert_[static_cast<size_t>(id)];
    // Pairs that want the same expert share a job until it is full, then a new one opens. With 8
    // rows a job, an expert chosen by 19 rows gets jobs of 8, 8 and 3.
    if (j < 0 || jobs_[static_cast<size_t>(j)].rows >= kernels::cpu::CpuJob::max_rows) {
      jobs_.emplace_back();
      jobs_.back().blob = blob;
      j = static_cast<int32_t>(jobs_.size() - 1);
    }
    kernels::cpu::CpuJob& job = jobs_[static_cast<size_t>(j)];
    job.out[job.rows] = out_host_ + static_cast<uint64_t>(p) * kWidth;
    job.in[job.rows] = converted_[static_cast<size_t>(r)].data();
    ++job.rows;
    marked[static_cast<size_t>(r)] = 1;
  }
  // When the early conversion does not belong to this job, only rows with at least one CPU pair
  // are converted. The jobs already point at these buffers, so this must come before the pool
  // runs.
  if (!converted) {
    const kernels::cpu::ActivationFormat& f = formats_[static_cast<size_t>(layer)];
    for (int32_t r = 0; r < rows; ++r)
      if (marked[static_cast<size_t>(r)] != 0) {
        f.convert(rows_host_ + static_cast<uint64_t>(r) * kWidth, converted_[static_cast<size_t>(r)].data());
        rows_converted_.fetch_add(1);
      }
  }
  if (!jobs_.empty()) pool_->run(formats_[static_cast<size_t>(layer)], jobs_.data(), static_cast<int>(jobs_.size()));
  collect();
  if (peer_failed) {
    platform::log_error(kTag, "the second card failed: %s", peer_error.c_str());
    // Set before poll posts done_seq for this job, so a reader that sees the job done can also see
    // that the doorbell stopped.
    store_word(&bell_host_->stopped, 1);
  }
}

void CpuExperts::poll() {
  uint32_t last_rows = 0;
  uint64_t spins = 0;
  int64_t idle_start = now_ns();
  int32_t seen_generation = wake_generation_.load();
  CpuBell* b = bell_host_;
  for (;;) {
    const uint32_t rows_seq = load_word(&b->rows_seq);
    // Sequence 0 means that nothing was published yet; a number equal to last_rows was already
    // converted.
    if (rows_seq != 0 && rows_seq != last_rows) {
      const uint32_t header = load_word(&b->rows_doorbell);
      // The header carries the row count in its upper 16 bits and the layer in bits 8 to 15:
      // 0x012C0500 is 300 rows of layer 5. A count of 0 converts nothing but is still
      // acknowledged.
      if ((header >> 16) != 0) convert_rows(static_cast<int32_t>((header >> 8) & 255), static_cast<int32_t>(header >> 16));
      last_rows = rows_seq;
      store_word(&b->rows_ack, rows_seq);
      idle_start = now_ns();
      continue;
    }
    const uint32_t job = load_word(&b->ring_doorbell);
    if (job != 0) {
      const uint32_t seq = load_word(&b->ring_seq);
      const uint32_t job_rows_seq = load_word(&b->ring_rows_seq);
      // Cleared before the job runs and before done_seq is posted; clearing it later could erase a
      // job rung in answer to that report.
      store_word(&b->ring_doorbell, 0);
      // Rows may have been published after the check at the top of the loop but before the ring.
      // Taking them now lets the sequence comparison below match, so layer_job need not convert
      // them again.
      const uint32_t again = load_word(&b->rows_seq);
      if (again != 0 && again != last_rows) {
        const uint32_t header = load_word(&b->rows_doorbell);
        if ((header >> 16) != 0)
          convert_rows(static_cast<int32_t>((header >> 8) & 255), static_cast<int32_t>(header >> 16));
        last_rows = again;
        store_word(&b->rows_ack, again);
      }
      layer_job(static_cast<int32_t>((job >> 8) & 255), static_cast<int32_t>(job >> 16),
                job_rows_seq != 0 && job_rows_seq == last_rows);
      store_word(&b->done_seq, seq);
      idle_start = now_ns();
      continue;
    }
    // Tested only when neither doorbell word has work, so work already visible is served before
    // the thread ends.
    if (stop_.load() != 0) return;
    _mm_pause();
    // The clock and the wake generation are read once in 64 idle spins, which keeps the polling
    // cheap.
    if (++spins % 64 != 0) continue;
    const int64_t t = now_ns();
    const int32_t gen = wake_generation_.load();
    if (gen != seen_generation) {
      seen_generation = gen;
      idle_start = t;
    }
    if (t - idle_start < kIdleNs) continue;
    std::unique_lock<std::mutex> lock(worker_lock_);
    sleeping_.store(1);
    // Kernels write the doorbell in memory and cannot notify a condition variable, so the wait is
    // timed. After a timeout idle_start is unchanged: the loop polls 64 more times and sleeps
    // again until work or a wake arrives.
    worker_cond_.wait_for(lock, std::chrono::nanoseconds(kSleepNs), [&] {
      return wake_generation_.load() != seen_generation || stop_.load() != 0 || load_word(&b->ring_doorbell) != 0 ||
             load_word(&b->rows_seq) != last_rows;
    });
    sleeping_.store(0);
  }
}

void CpuExperts::wake() {
  // The generation changes even when the worker is awake, which restarts its idle period. The
  // notification is needed only while it sleeps.
  wake_generation_.fetch_add(1);
  if (sleeping_.load() != 0) {
    std::lock_guard<std::mutex> lock(worker_lock_);
    worker_cond_.notify_all();
  }
}

// The event makes the private stream wait for the input computed on the caller's stream, while
// that stream goes on with its own work beside the publishing.
void CpuExperts::fork(int32_t layer, int32_t rows, const float* input, cudaStream_t stream) {
  check_cuda(cudaEventRecord(fork_event_, stream), "fork");
  check_cuda(cudaStreamWaitEvent(stream_, fork_event_, 0), "fork wait");
  moe_cpu_rows(input, rows, layer, rows_dev_, bell_dev_, counters_, stream_);
}

// The reverse of fork's event: the caller's stream waits until the rows are published, so the ring
// follows them and the two streams do not use the counters at once.
void CpuExperts::join(int32_t layer, int32_t rows, const int32_t* ids, cudaStream_t stream) {
  check_cuda(cudaEventRecord(join_event_, stream_), "join");
  check_cuda(cudaStreamWaitEvent(stream, join_event_, 0), "join wait");
  const auto& L = model_->layers[static_cast<size_t>(layer)];
  moe_cpu_ring(ids, rows, top_k_, static_cast<const uint64_t*>(L.expert_table), layer, ids_dev_, bell_dev_, counters_,
               stream);
}

// Needs no event of its own when called on the stream that was given to join, since stream order
// puts it behind the ring.
void CpuExperts::merge(int32_t layer, int32_t rows, const int32_t* ids, float* pair_rows, uint32_t* lookup_counts,
                       cudaStream_t stream) {
  const auto& L = model_->layers[static_cast<size_t>(layer)];
  moe_cpu_merge(ids, rows, top_k_, static_cast<const uint64_t*>(L.expert_table), out_dev_, pair_rows, lookup_counts,
                stream, bell_dev_, counters_);
}

bool CpuExperts::stopped() {
  std::lock_guard<std::mutex> lock(call_lock_);
  return call_stopped_;
}

// Each true result needs one end_call, or a later abort waits out its full time limit; after false
// there is nothing to end.
bool CpuExperts::begin_call() {
  std::lock_guard<std::mutex> lock(call_lock_);
  if (call_stopped_) return false;
  ++calls_;
  return true;
}

bool CpuExperts::end_call(int32_t status, bool clean) {
  const bool bell_stopped = load_word(&bell_host_->stopped) != 0;
  std::lock_guard<std::mutex> lock(call_lock_);
  --calls_;
  // The first failing status is kept and, like unjoined_, never reset, so a later abort still
  // reports it even if the calls after it ended well.
  if (status != 0 && closing_status_ == 0) closing_status_ = status;
  if (!clean) unjoined_ = true;
  call_cond_.notify_all();
  // The bell word is included because layer_job can stop the doorbell without an abort, when the
  // second card fails.
  return !call_stopped_ && !bell_stopped;
}

void CpuExperts::abort() {
  const int64_t start = now_ns();
  std::unique_lock<std::mutex> lock(call_lock_);
  // Set under the lock, so no call can begin once the wait starts counting down.
  call_stopped_ = true;
  store_word(&bell_host_->stopped, 1);
  aborting_ = true;
  // The wait gives up call_lock_, which end_call needs to lower the count.
  call_cond_.wait_for(lock, std::chrono::milliseconds(5000), [&] { return calls_ <= 0; });
  aborting_ = false;
  const long long ms = static_cast<long long>((now_ns() - start) / 1'000'000);
  // Completion counts as confirmed only if the calls have all ended, none with a failed closing
  // sync or an unjoined fork. Otherwise one reason is logged, a sync error before an unjoined fork
  // before calls in flight, and the GPU is flagged as busy.
  if (calls_ <= 0 && closing_status_ == 0 && !unjoined_) {
    platform::log_info(kTag, "the CPU experts' doorbell was aborted: the GPU finished in %lld ms", ms);
    return;
  }
  std::string reason;
  if (closing_status_ != 0)
    reason = std::string(cudaGetErrorString(static_cast<cudaError_t>(closing_status_))) + " on a call's closing sync";
  else if (unjoined_)
    reason = "a call left a fork of its windows unjoined";
  else
    reason = std::to_string(calls_) + " calls still in flight";
  if (reason.size() > 95) reason.resize(95);
  platform::gpu_busy_raise();
  platform::log_error(kTag, "the CPU experts' doorbell was aborted: GPU completion unconfirmed after %lld ms (%s)", ms,
                      reason.c_str());
}

}  // namespace trevik::models::inkling2
