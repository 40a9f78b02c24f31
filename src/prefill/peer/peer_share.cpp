// The peer share's state, its job thread and the queued work of a layer on the peer card.
#include "prefill/peer_share.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "kernels/signal_kernels.h"
#include "prefill/mmq/mmq.h"

namespace trevik::prefill {

namespace {

constexpr int64_t kMainRows = 2048;  // rows of the main card's q8_1 buffer
constexpr uint64_t kPlaneBytes = 144;

uint64_t round256(uint64_t n) {
  return (n + 255) / 256 * 256;
}

// Number of 144-byte planes for one row, with the width rounded up to a multiple of 512. A width
// of 4096 gives 32 planes, and 4097 gives 36.
uint64_t planes(uint64_t width) {
  return 4 * ((width + 511) / 512);
}

// Upper bound on offset table entries. A launch writes a leading 0 and one entry per expert, and
// it ends when it is full or when its group ends. With 4096 rows, 1024 rows per launch, 8 experts
// and groups of 4, that is 5 * (4 + 8 + 1) = 65 entries.
uint64_t offset_capacity(const PeerShare::Config& c) {
  const uint64_t lr = std::max<uint64_t>(c.launch_rows, 1);
  return static_cast<uint64_t>(c.experts_per_group + 1) *
         ((c.rows + lr - 1) / lr + static_cast<uint64_t>(std::max(c.experts, 0)) + 1);
}

// The current device, restored when the guard ends; `ok` false (the error cleared) when the
// device could not be made current.
struct DeviceGuard {
  int previous = 0;
  bool ok = true;
  explicit DeviceGuard(int device) {
    // With no known previous device the destructor restores nothing.
    if (cudaGetDevice(&previous) != cudaSuccess) previous = -1;
    if (cudaSetDevice(device) != cudaSuccess) {
      cudaGetLastError();
      ok = false;
    }
  }
  ~DeviceGuard() {
    if (previous >= 0) cudaSetDevice(previous);
  }
};

// A group of consecutive experts [begin, end) sharing one staging buffer.
struct Group {
  int32_t begin = 0;
  int32_t end = 0;
};

// A group ends at an expert marked new_group or at `per_group` experts. Six experts with a mark on
// number 2 and a limit of 4 give [0, 2) and [2, 6). `prepare` and `run` both cut with this
// function, so group i of one is group i of the other.
std::vector<Group> cut_groups(const std::vector<PeerShare::Expert>& experts, int32_t per_group) {
  std::vector<Group> groups;
  const int32_t n = static_cast<int32_t>(experts.size());
  for (int32_t e = 0; e < n; ++e) {
    if (groups.empty() || experts[static_cast<size_t>(e)].new_group || e - groups.back().begin >= per_group)
      groups.push_back({e, e});
    groups.back().end = e + 1;
  }
  return groups;
}

PeerShare::Blobs blobs_of(const std::vector<PeerShare::Expert>& experts, const Group& g) {
  PeerShare::Blobs pairs;
  for (int32_t e = g.begin; e < g.end; ++e)
    pairs.emplace_back(experts[static_cast<size_t>(e)].blob, experts[static_cast<size_t>(e)].on_device);
  return pairs;
}

// One pass over at most launch_rows rows of consecutive experts in a group. `row_start` indexes
// the row list of the whole run, `table_start` the offset table, and `first` counts from the
// group's first expert, which is how the weights lie in staging. `most_rows` is the largest share
// a single expert has in this launch.
struct LaunchEntry {
  int64_t row_start = 0;
  int64_t row_count = 0;
  int64_t most_rows = 0;
  int32_t table_start = 0;
  int32_t first = 0;
  int32_t experts = 0;
};

}  // namespace

// Sums the peer card's buffers that `create` allocates. The main card's quantize buffer, the
// pinned host memory and whatever the MMQ context allocates are not part of it. Factors of 4 are
// the bytes of a float or an int32, and the 8 covers gate and up values side by side.
uint64_t PeerShare::Config::bytes() const {
  const int64_t d = static_cast<int64_t>(width), f = static_cast<int64_t>(expert_width);
  uint64_t sum = round256(static_cast<uint64_t>(staging_buffers) * staging_bytes);
  sum += static_cast<uint64_t>(launch_buffers) * round256(mmq::q8_1_bytes(launch_rows, d) + launch_rows * width * 4);
  sum += round256(launch_rows * 4);
  sum += round256(rows * 4);
  sum += round256(offset_capacity(*this) * 4);
  sum += round256(launch_rows * expert_width * 8);
  sum += round256(launch_rows * expert_width * 4);
  sum += round256(mmq::q8_1_bytes(launch_rows, f));
  return sum;
}

// Shared by the caller's thread, which prepares and queues, and the job thread, which issues the
// peer card's work. The staging counters, the prepared fields and `pair` belong to the caller;
// `launch_sequence` belongs to the job thread. `first_error` is written by jobs and read by
// `finish` only after the queue has drained.
struct PeerShare::State {
  int32_t main_device = -1;
  int32_t peer_device = -1;
  Config config;

  // Peer card.
  uint8_t* staging[3] = {};
  uint8_t* launch_in[3] = {};
  float* launch_out[3] = {};
  float* gate_up = nullptr;
  float* swiglu_rows = nullptr;
  uint8_t* swiglu_q = nullptr;
  // Holds 0, 1, 2 and so on, so that a product writes its rows in launch order.
  int32_t* row_map = nullptr;
  int32_t* row_list = nullptr;
  int32_t* offsets = nullptr;
  mmq::ContextHolder mmq;
  cudaStream_t gather = nullptr, compute = nullptr, copy_out = nullptr;
  cudaEvent_t consumed = nullptr;
  // One event of each kind per buffer slot. The first pair guards staging between `gather` and
  // `compute`, the second guards the launch outputs between `compute` and `copy_out`. Waiting on
  // an event that was never recorded does nothing, so the first use of a slot needs no special
  // case.
  cudaEvent_t weights_ready[3] = {}, staging_free[3] = {}, output_ready[3] = {}, launch_free[3] = {};
  // Main card.
  cudaStream_t stream_a = nullptr, stream_b = nullptr;
  cudaEvent_t input_ready = nullptr, on_host = nullptr, done = nullptr;
  // Tells `copy_out` that `stream_b` has finished reading a host output buffer, which may then be
  // overwritten.
  cudaEvent_t rows_read[3] = {};
  uint8_t* main_q8 = nullptr;
  // Host memory, portable and mapped.
  uint8_t* host_act = nullptr;
  float* host_out[3] = {};
  int32_t* host_rows[2] = {};
  int32_t* host_offsets[2] = {};
  std::vector<void*> peer_allocations, host_allocations;

  // The job thread and its queue.
  std::thread thread;
  std::deque<std::function<void()>> queue;
  std::mutex mutex;
  std::condition_variable cv;
  // Jobs queued or running; it drops only after a job has returned, so zero means that all device
  // work has been issued, not that it has finished.
  int64_t pending = 0;
  bool busy = false;
  bool stop = false;
  int64_t runs_queued = 0;  // caller thread, under the mutex
  int64_t runs_issued = 0;  // job thread, under the mutex

  // Counters.
  uint64_t staging_sequence = 0;
  int32_t prepared = 0;
  uint64_t first_prepared = 0;
  std::vector<const uint8_t*> prepared_blobs;
  uint64_t launch_sequence = 0;
  // Which of the two host row and offset lists the next run fills.
  int32_t pair = 0;
  cudaError_t first_error = cudaSuccess;

  ~State();
  // Keeps a job's first CUDA error for `finish` and clears it from the thread, so that the
  // launchers that follow do not take it for their own.
  void note(cudaError_t e) {
    if (e == cudaSuccess || e == cudaErrorNotReady) return;
    cudaGetLastError();
    if (first_error == cudaSuccess) first_error = e;
  }
  // A query also makes drivers that batch commands submit them, which matters when a stream on the
  // other card waits for this work. The not-ready result is expected, and `note` ignores it.
  void query(cudaStream_t s) { note(cudaStreamQuery(s)); }
  void enqueue(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(job));
      ++pending;
    }
    cv.notify_all();
  }
  void loop();
  void weight_job(const Layer& layer, const Blobs& pairs, uint64_t n);
};

void PeerShare::State::loop() {
  // The current device is a property of each thread, so this one has to choose the peer card
  // itself.
  cudaSetDevice(peer_device);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    cv.wait(lock, [&] { return !queue.empty() || stop; });
    // `stop` ends the loop only once the queue is empty, so jobs queued before destruction still
    // run.
    if (queue.empty()) break;
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    // The job runs without the lock, so the caller can queue more work meanwhile and the job
    // itself can take the mutex to count its run.
    lock.unlock();
    job();
    lock.lock();
    busy = false;
    --pending;
    cv.notify_all();
  }
}

// Fills the staging buffer that group number `n` maps to: with 3 buffers, group 7 uses buffer 1.
// The wait keeps the copy from overwriting weights that launches of the buffer's previous group
// still read, and weights_ready then lets `compute` start on the new ones.
void PeerShare::State::weight_job(const Layer& layer, const Blobs& pairs, uint64_t n) {
  const uint64_t b = n % static_cast<uint64_t>(config.staging_buffers);
  note(cudaStreamWaitEvent(gather, staging_free[b], 0));
  if (layer.gather) {
    layer.gather(pairs, staging[b], gather);
  } else {
    for (size_t i = 0; i < pairs.size(); ++i)
      note(cudaMemcpyAsync(staging[b] + i * layer.blob_stride, pairs[i].first, layer.copy_bytes,
                           pairs[i].second ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, gather));
  }
  note(cudaEventRecord(weights_ready[b], gather));
  query(gather);
}

// Also cleans up after a `create` that failed halfway, hence the null and device checks. The
// thread is joined first so that no job issues work on streams being destroyed.
PeerShare::State::~State() {
  if (thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  if (main_device >= 0) {
    DeviceGuard on(main_device);
    // Peer streams may be waiting for main card work, so that work is submitted before the peer
    // streams are synchronized. The main streams, which wait for the peer in turn, are
    // synchronized afterwards, and only then is anything destroyed.
    if (stream_a) cudaStreamQuery(stream_a);
    if (stream_b) cudaStreamQuery(stream_b);
  }
  if (peer_device >= 0) {
    DeviceGuard on(peer_device);
    for (cudaStream_t s : {gather, compute, copy_out})
      if (s) {
        cudaStreamQuery(s);
        cudaStreamSynchronize(s);
      }
  }
  if (main_device >= 0) {
    DeviceGuard on(main_device);
    if (stream_a) cudaStreamSynchronize(stream_a);
    if (stream_b) cudaStreamSynchronize(stream_b);
  }
  if (peer_device >= 0) {
    DeviceGuard on(peer_device);
    for (cudaStream_t s : {gather, compute, copy_out})
      if (s) cudaStreamDestroy(s);
    if (consumed) cudaEventDestroy(consumed);
    for (int i = 0; i < 3; ++i)
      for (cudaEvent_t e : {weights_ready[i], staging_free[i], output_ready[i], launch_free[i]})
        if (e) cudaEventDestroy(e);
    // The context is released while the peer card is current, and before the buffers that its
    // products used.
    mmq.reset();
    for (void* p : peer_allocations) cudaFree(p);
  }
  if (main_device >= 0) {
    DeviceGuard on(main_device);
    for (cudaStream_t s : {stream_a, stream_b})
      if (s) cudaStreamDestroy(s);
    for (cudaEvent_t e : {input_ready, on_host, done, rows_read[0], rows_read[1], rows_read[2]})
      if (e) cudaEventDestroy(e);
    if (main_q8) cudaFree(main_q8);
  }
  // Host buffers go last because streams of both cards use them.
  for (void* p : host_allocations) cudaFreeHost(p);
}

PeerShare::PeerShare() = default;
PeerShare::~PeerShare() = default;
PeerShare::PeerShare(PeerShare&&) noexcept = default;
PeerShare& PeerShare::operator=(PeerShare&&) noexcept = default;

const PeerShare::Config* PeerShare::config() const {
  return state_ ? &state_->config : nullptr;
}
int32_t PeerShare::main_device() const {
  return state_ ? state_->main_device : -1;
}
int32_t PeerShare::peer_device() const {
  return state_ ? state_->peer_device : -1;
}
// Counts the runs that were queued, including those without any rows; a run that returned false is
// not counted.
int64_t PeerShare::runs() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->runs_queued;
}

bool PeerShare::create(PeerShare& share, int32_t main_device, int32_t peer_device, const Config& config,
                       std::string& error) {
  // Two launch buffers let one be computed while the other is copied out; three is the length of
  // the slot arrays.
  if (config.launch_buffers < 2 || config.launch_buffers > 3 || config.staging_buffers < 1 ||
      config.staging_buffers > 3) {
    error = "peer share: 2 or 3 launch buffers, 1 to 3 staging buffers";
    return false;
  }
  auto state = std::make_unique<State>();
  State& s = *state;
  s.config = config;
  s.peer_device = peer_device;
  const int64_t d = static_cast<int64_t>(config.width), f = static_cast<int64_t>(config.expert_width);
  const uint64_t lr = config.launch_rows;
  bool ok = true;
  // After the first failure the remaining allocations do nothing, so one check of `ok` at the end
  // is enough. Each pointer is also put in the list that the State destructor frees.
  auto peer_alloc = [&](auto*& p, uint64_t bytes) {
    if (!ok) return;
    void* v = nullptr;
    if (cudaMalloc(&v, std::max<uint64_t>(bytes, 1)) != cudaSuccess) {
      ok = false;
      return;
    }
    s.peer_allocations.push_back(v);
    p = static_cast<std::remove_reference_t<decltype(p)>>(v);
  };
  auto host_alloc = [&](auto*& p, uint64_t bytes) {
    if (!ok) return;
    void* v = nullptr;
    // Portable and mapped memory can be reached from both cards, each through its own device
    // pointer.
    if (cudaHostAlloc(&v, std::max<uint64_t>(bytes, 1), cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
      ok = false;
      return;
    }
    s.host_allocations.push_back(v);
    p = static_cast<std::remove_reference_t<decltype(p)>>(v);
  };
  auto check = [&](cudaError_t e) {
    if (ok && e != cudaSuccess) ok = false;
  };
  {
    DeviceGuard on(peer_device);
    ok = on.ok;
    for (int i = 0; i < config.staging_buffers; ++i) peer_alloc(s.staging[i], config.staging_bytes);
    for (int i = 0; i < config.launch_buffers; ++i) {
      peer_alloc(s.launch_in[i], mmq::q8_1_bytes(lr, d));
      peer_alloc(s.launch_out[i], lr * config.width * 4);
    }
    peer_alloc(s.gate_up, lr * config.expert_width * 8);
    peer_alloc(s.swiglu_rows, lr * config.expert_width * 4);
    peer_alloc(s.swiglu_q, mmq::q8_1_bytes(lr, f));
    peer_alloc(s.row_map, lr * 4);
    peer_alloc(s.row_list, config.rows * 4);
    peer_alloc(s.offsets, offset_capacity(config) * 4);
    for (cudaStream_t* st : {&s.gather, &s.compute, &s.copy_out})
      if (ok) check(cudaStreamCreateWithFlags(st, cudaStreamNonBlocking));
    if (ok) check(cudaEventCreateWithFlags(&s.consumed, cudaEventDisableTiming));
    for (int i = 0; i < 3; ++i)
      for (cudaEvent_t* e : {&s.weights_ready[i], &s.staging_free[i], &s.output_ready[i], &s.launch_free[i]})
        if (ok) check(cudaEventCreateWithFlags(e, cudaEventDisableTiming));
    if (ok) {
      s.mmq = mmq::make_context();
      if (!s.mmq) ok = false;
    }
    if (ok) {
      mmq::iota(s.row_map, static_cast<int64_t>(lr), s.compute);
      // The row map must be complete before any product reads it, and waiting here also brings out
      // a failure while `create` can still report it.
      check(cudaStreamSynchronize(s.compute));
    }
  }
  if (ok) {
    s.main_device = main_device;
    DeviceGuard on(main_device);
    ok = on.ok;
    if (ok) check(cudaStreamCreateWithFlags(&s.stream_a, cudaStreamNonBlocking));
    int least = 0, greatest = 0;
    if (ok) check(cudaDeviceGetStreamPriorityRange(&least, &greatest));
    // CUDA returns the highest priority in `greatest`, so the copies into the caller's output are
    // favoured over the quantizing on `stream_a`.
    if (ok) check(cudaStreamCreateWithPriority(&s.stream_b, cudaStreamNonBlocking, greatest));
    for (cudaEvent_t* e : {&s.input_ready, &s.on_host, &s.done, &s.rows_read[0], &s.rows_read[1], &s.rows_read[2]})
      if (ok) check(cudaEventCreateWithFlags(e, cudaEventDisableTiming));
    if (ok) {
      void* v = nullptr;
      if (cudaMalloc(&v, mmq::q8_1_bytes(kMainRows, d)) != cudaSuccess)
        ok = false;
      else
        s.main_q8 = static_cast<uint8_t*>(v);
    }
    host_alloc(s.host_act, config.activation_bytes);
    for (int i = 0; i < config.launch_buffers; ++i) host_alloc(s.host_out[i], lr * config.width * 4);
    for (int p = 0; p < 2; ++p) {
      host_alloc(s.host_rows[p], config.rows * 4);
      host_alloc(s.host_offsets[p], offset_capacity(config) * 4);
    }
  } else {
    s.main_device = main_device;
  }
  if (!ok) {
    cudaGetLastError();
    error = "out of memory for the second card's prompt share";
    return false;  // the new state is destroyed, the share keeps its previous one
  }
  // Started last, so a failed `create` has no thread to stop. The lambda refers to the State
  // object itself, whose address does not change when the unique_ptr is moved.
  s.thread = std::thread([&s] { s.loop(); });
  // This destroys the share's previous state, which joins its thread and waits for its streams.
  // Until then the old and the new buffers exist together.
  share.state_ = std::move(state);
  return true;
}

// Starts weight copies ahead of the `run` that will use them. The groups take consecutive staging
// numbers from `first_prepared`, and `run` finds them again by their position.
void PeerShare::prepare(const Layer& layer, const std::vector<Expert>& experts) {
  if (!state_) return;
  State& s = *state_;
  s.prepared = 0;
  s.first_prepared = s.staging_sequence;
  s.prepared_blobs.clear();
  for (const Group& g : cut_groups(experts, s.config.experts_per_group)) {
    // A further group would reuse the slot of the first prepared one, whose weights no launch has
    // read yet.
    if (s.prepared >= s.config.staging_buffers) break;
    Blobs pairs = blobs_of(experts, g);
    for (const auto& p : pairs) s.prepared_blobs.push_back(p.first);
    const uint64_t n = s.staging_sequence++;
    State* sp = &s;
    s.enqueue([sp, layer, pairs = std::move(pairs), n] { sp->weight_job(layer, pairs, n); });
    ++s.prepared;
  }
}

// Checks the input and builds the launch lists on the caller's thread, quantizes the activations
// on the main card, then queues one job that issues the peer card's work. A true result means only
// that the job is queued: `out` is ready for work on the caller's stream after `finish`, which
// also reports the errors of the job.
bool PeerShare::run(const Layer& layer, const float* activations, int32_t tokens, const std::vector<Expert>& experts,
                    float* out, void* stream, std::string& error) {
  if (!state_) {
    error = "peer share: a layer does not fit the share's buffers";
    return false;
  }
  State& s = *state_;
  const Config& c = s.config;
  const int32_t c_prepared = s.prepared;
  // Cleared before the checks, so a refused run uses up the prepared groups as well.
  s.prepared = 0;
  const char* no_fit = "peer share: a layer does not fit the share's buffers";
  // Without its own gather function a layer has its blobs copied at multiples of blob_stride, so a
  // stride must hold one copy and a staging buffer a full group.
  if (!layer.gather && (layer.blob_stride < layer.copy_bytes ||
                        c.staging_bytes < layer.blob_stride * static_cast<uint64_t>(c.experts_per_group))) {
    error = no_fit;
    return false;
  }
  // The host activation buffer must hold T rows of q8_1 planes as well.
  if (tokens < 0 || static_cast<uint64_t>(tokens) > c.tokens ||
      static_cast<uint64_t>(tokens) * planes(c.width) * kPlaneBytes > c.activation_bytes) {
    error = no_fit;
    return false;
  }
  if (!layer.swiglu) {
    error = "peer share: a layer without a SwiGLU function";
    return false;
  }
  if (c_prepared > 0) {
    // `prepare` may have stopped at the number of staging buffers, so its blobs need only match
    // the start of the list.
    bool same = s.prepared_blobs.size() <= experts.size();
    for (size_t i = 0; same && i < s.prepared_blobs.size(); ++i) same = s.prepared_blobs[i] == experts[i].blob;
    if (!same) {
      error = "peer share: the experts differ from the prepared ones";
      return false;
    }
  }
  for (const Expert& e : experts)
    if (e.count < 0 || (e.count > 0 && !e.rows)) {
      error = no_fit;
      return false;
    }

  // Launches, the row list and the offset table, built before anything is queued.
  const int32_t p = s.pair;
  int32_t* rows_out = s.host_rows[p];
  int32_t* table = s.host_offsets[p];
  const uint64_t capacity = offset_capacity(c);
  const uint64_t per_launch = static_cast<uint64_t>(c.experts_per_group + 1);
  const std::vector<Group> groups = cut_groups(experts, c.experts_per_group);
  std::vector<std::vector<LaunchEntry>> launches(groups.size());
  uint64_t total = 0, entries = 0;
  const int64_t launch_rows = static_cast<int64_t>(c.launch_rows);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    int32_t e = g.begin;
    int64_t r = 0;
    // Cuts a group into launches, splitting an expert where a launch fills up. With 4 rows per
    // launch and experts of 3, 5 and 0 rows, the first launch has table 0, 3, 4 and the second
    // starts at expert 1 with table 0, 4. The third would hold only the empty expert and is
    // dropped.
    while (e < g.end) {
      if (entries + per_launch > capacity) {
        error = "peer share: too many launches";
        return false;
      }
      LaunchEntry l;
      l.row_start = static_cast<int64_t>(total);
      l.table_start = static_cast<int32_t>(entries);
      l.first = e - g.begin;
      // Each launch has its own table that starts at 0, so offsets count from the launch's first
      // row and not from the start of the row list.
      table[entries++] = 0;
      while (e < g.end && l.row_count < launch_rows) {
        const Expert& x = experts[static_cast<size_t>(e)];
        const int64_t m = std::min<int64_t>(launch_rows - l.row_count, x.count - r);
        total += static_cast<uint64_t>(m);
        if (total > c.rows) {
          error = "peer share: more rows than the chunk has";
          return false;
        }
        for (int64_t i = 0; i < m; ++i) {
          const int32_t row = x.rows[r + i];
          if (row < 0 || row >= tokens) {
            error = no_fit;
            return false;
          }
          rows_out[l.row_start + l.row_count + i] = row;
        }
        l.row_count += m;
        ++l.experts;
        table[entries++] = static_cast<int32_t>(l.row_count);
        l.most_rows = std::max(l.most_rows, m);
        r += m;
        // `r` is the position inside expert `e`; when the expert is not finished it carries over
        // to the next launch.
        if (r == x.count) {
          ++e;
          r = 0;
        }
      }
      if (l.row_count == 0)
        entries = static_cast<uint64_t>(l.table_start);  // an empty launch is dropped
      else
        launches[gi].push_back(l);
    }
  }

  // A second run may not overwrite host activations before the first run's job has issued its
  // reads (the consumed event it records).
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.cv.wait(lock, [&] { return s.runs_issued == s.runs_queued; });
  }
  // The next run builds its lists in the other pair while this run's job still copies from this
  // one.
  s.pair ^= 1;

  if (total > 0) {
    DeviceGuard on(s.main_device);
    cudaStream_t caller = static_cast<cudaStream_t>(stream);
    cudaError_t e = cudaSuccess;
    // Keeps the first real failure; not-ready is the normal answer of the query below.
    auto step = [&](cudaError_t r) {
      if (e == cudaSuccess && r != cudaSuccess && r != cudaErrorNotReady) e = r;
    };
    // Quantizing must not start before the caller's stream has produced the activations, and
    // `stream_b` must not write the output before the caller's earlier work is done.
    step(cudaEventRecord(s.input_ready, caller));
    step(cudaStreamWaitEvent(s.stream_a, s.input_ready, 0));
    step(cudaStreamWaitEvent(s.stream_b, s.input_ready, 0));
    // The previous run's launches may still be reading the host activations that this run
    // overwrites.
    step(cudaStreamWaitEvent(s.stream_a, s.consumed, 0));
    const int64_t d = static_cast<int64_t>(c.width);
    for (int64_t start = 0; start < tokens && e == cudaSuccess; start += kMainRows) {
      const int64_t piece = std::min<int64_t>(kMainRows, tokens - start);
      mmq::quantize(activations + start * d, nullptr, s.main_q8, layer.gate_type, d, d, piece, s.stream_a);
      // The host buffer keeps each plane contiguous for all tokens, while a piece has planes of
      // its own length, so the copy goes plane by plane. With 3000 tokens a host plane is 432000
      // bytes, and the second piece, 952 rows, lands at byte 294912 of each one.
      step(cudaMemcpy2DAsync(s.host_act + start * kPlaneBytes, static_cast<size_t>(tokens) * kPlaneBytes, s.main_q8,
                             static_cast<size_t>(piece) * kPlaneBytes, static_cast<size_t>(piece) * kPlaneBytes,
                             planes(c.width), cudaMemcpyDeviceToHost, s.stream_a));
    }
    step(cudaEventRecord(s.on_host, s.stream_a));
    step(cudaStreamQuery(s.stream_a));
    if (e != cudaSuccess) {
      cudaGetLastError();
      // No job was queued with these lists, so the next run can fill the same pair again.
      s.pair ^= 1;
      error = std::string("peer share: ") + cudaGetErrorString(e);
      return false;
    }
  }

  // Staging numbers: prepared groups keep theirs, the rest take new ones.
  std::vector<uint64_t> numbers(groups.size());
  std::vector<Blobs> pairs(groups.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    // Group gi was given this number by `prepare`, which leads the job to the staging buffer that
    // already receives its weights.
    if (static_cast<int32_t>(gi) < c_prepared) {
      numbers[gi] = s.first_prepared + gi;
    } else {
      numbers[gi] = s.staging_sequence++;
      pairs[gi] = blobs_of(experts, groups[gi]);
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the job is queued, so that runs_issued never gets ahead of runs_queued.
    ++s.runs_queued;
  }
  // The job holds the State's address, which stays valid because the destructor joins the thread
  // before the members go. The layer, lists and numbers are captured by value, as `run` returns
  // before the job uses them.
  State* sp = &s;
  s.enqueue([sp, layer, tokens, out, total, entries, p, c_prepared, launches = std::move(launches),
             numbers = std::move(numbers), pairs = std::move(pairs)] {
    State& s = *sp;
    const Config& c = s.config;
    const int64_t d = static_cast<int64_t>(c.width), f = static_cast<int64_t>(c.expert_width);
    if (total > 0) {
      s.note(cudaMemcpyAsync(s.row_list, s.host_rows[p], total * 4, cudaMemcpyHostToDevice, s.compute));
      s.note(cudaMemcpyAsync(s.offsets, s.host_offsets[p], entries * 4, cudaMemcpyHostToDevice, s.compute));
      // Makes the peer card wait until the main card has written the quantized activations to host
      // memory.
      s.note(cudaStreamWaitEvent(s.compute, s.on_host, 0));
    }
    void* act_view = nullptr;
    s.note(cudaHostGetDevicePointer(&act_view, s.host_act, 0));
    // A product has a single weight type. Gate and up of the same type run as one product of 2 * f
    // rows; otherwise two products each fill half of every output row.
    const bool split_up = layer.up_type >= 0 && layer.up_type != layer.gate_type;
    for (size_t gi = 0; gi < launches.size(); ++gi) {
      // Issued inside the job, after the earlier groups have recorded staging_free, so its wait
      // sees the latest use of the slot.
      if (static_cast<int32_t>(gi) >= c_prepared) s.weight_job(layer, pairs[gi], numbers[gi]);
      const uint64_t b = numbers[gi] % static_cast<uint64_t>(c.staging_buffers);
      const uint8_t* weights = s.staging[b];
      if (!launches[gi].empty()) s.note(cudaStreamWaitEvent(s.compute, s.weights_ready[b], 0));
      for (const LaunchEntry& l : launches[gi]) {
        const uint64_t lb = s.launch_sequence++ % static_cast<uint64_t>(c.launch_buffers);
        const int32_t* rows = s.row_list + l.row_start;
        const int32_t* offsets = s.offsets + l.table_start;
        mmq::gather_q8(act_view, tokens, rows, s.launch_in[lb], l.row_count, d, s.compute);
        mmq::MmqProduct q;
        // Launches that start later in the group skip the weights of the experts before them,
        // since staging starts at the group's first expert.
        q.x = weights + layer.pair_bytes * static_cast<uint64_t>(l.first);
        q.type = layer.gate_type;
        q.rows = split_up ? f : 2 * f;
        q.k = d;
        q.expert_stride = static_cast<int64_t>(layer.pair_bytes);
        q.experts = l.experts;
        q.y = s.launch_in[lb];
        q.bounds = offsets;
        q.ids_dst = s.row_map;
        q.columns = l.row_count;
        q.max_columns = l.most_rows;
        q.dst = s.gate_up;
        q.dst_stride = 2 * f;
        mmq::mul_mat_q(s.mmq, q, s.compute);
        if (split_up) {
          q.x = static_cast<const uint8_t*>(q.x) + layer.gate_bytes;
          q.type = layer.up_type;
          // The stride stays 2 * f, so the up values land right behind the gate values of the same
          // row.
          q.dst = s.gate_up + f;
          mmq::mul_mat_q(s.mmq, q, s.compute);
        }
        Launch info;
        info.weights = weights;
        info.first = l.first;
        info.experts = l.experts;
        info.rows = rows;
        info.offsets = offsets;
        info.row_count = l.row_count;
        info.most_rows = l.most_rows;
        info.activations = act_view;
        info.tokens = tokens;
        layer.swiglu(s.gate_up, s.swiglu_rows, info, s.compute);
        mmq::quantize(s.swiglu_rows, nullptr, s.swiglu_q, layer.down_type, f, f, l.row_count, s.compute);
        // Only launch_out needs this wait, because `copy_out` reads it. The launch's other buffers
        // are used by `compute` alone, which runs in order.
        s.note(cudaStreamWaitEvent(s.compute, s.launch_free[lb], 0));
        mmq::MmqProduct down;
        down.x = weights + layer.down_offset + layer.down_bytes * static_cast<uint64_t>(l.first);
        down.type = layer.down_type;
        down.rows = d;
        down.k = f;
        down.expert_stride = static_cast<int64_t>(layer.down_bytes);
        down.experts = l.experts;
        down.y = s.swiglu_q;
        down.bounds = offsets;
        down.ids_dst = s.row_map;
        down.columns = l.row_count;
        down.max_columns = l.most_rows;
        down.dst = s.launch_out[lb];
        down.dst_stride = d;
        mmq::mul_mat_q(s.mmq, down, s.compute);
        s.note(cudaEventRecord(s.output_ready[lb], s.compute));
        s.note(cudaStreamWaitEvent(s.copy_out, s.output_ready[lb], 0));
        // The host buffer may still hold rows of an earlier launch that the main card has not
        // read.
        s.note(cudaStreamWaitEvent(s.copy_out, s.rows_read[lb], 0));
        s.note(cudaMemcpyAsync(s.host_out[lb], s.launch_out[lb], static_cast<size_t>(l.row_count * d) * 4,
                               cudaMemcpyDeviceToHost, s.copy_out));
        // Marks both ends of the copy: the peer output may be reused, and the host rows are ready
        // for `stream_b`.
        s.note(cudaEventRecord(s.launch_free[lb], s.copy_out));
        {
          DeviceGuard on(s.main_device);
          s.note(cudaStreamWaitEvent(s.stream_b, s.launch_free[lb], 0));
          void* view = nullptr;
          s.note(cudaHostGetDevicePointer(&view, s.host_out[lb], 0));
          // Rows land in the order of the row list, expert after expert, and not in token order. A
          // launch with row_start 1024 writes from value 1024 * d on.
          kernels::copy_from_mapped(out + l.row_start * d, static_cast<const float*>(view), l.row_count * d,
                                    s.stream_b);
          s.note(cudaEventRecord(s.rows_read[lb], s.stream_b));
          s.query(s.stream_b);
        }
      }
      // The buffer is free after its last user: `compute` when there were launches, or the weight
      // copy itself when the group had no rows.
      cudaStream_t last = launches[gi].empty() ? s.gather : s.compute;
      s.note(cudaEventRecord(s.staging_free[b], last));
      s.query(last);
    }
    // Recorded after the last launch has gathered its activations; the next run's quantizing waits
    // for it.
    s.note(cudaEventRecord(s.consumed, s.compute));
    {
      DeviceGuard on(s.main_device);
      // Recorded even for a run without rows, so `finish` has an up-to-date event to wait for.
      s.note(cudaEventRecord(s.done, s.stream_b));
    }
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.runs_issued;
    }
    s.cv.notify_all();
  });
  return true;
}

// Blocks the caller only until the jobs have been issued. The wait for the device work is put on
// the caller's stream, so later work there sees the complete output. Without a state there is
// nothing to wait for, and that counts as success.
bool PeerShare::finish(void* stream, std::string& error) {
  if (!state_) return true;
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.cv.wait(lock, [&] { return s.pending == 0 && !s.busy; });
  }
  if (s.first_error != cudaSuccess) {
    const cudaError_t e = s.first_error;
    // Reset so that a failure is reported once and does not make the next `finish` fail as well.
    s.first_error = cudaSuccess;
    cudaGetLastError();
    error = std::string("peer share: ") + cudaGetErrorString(e);
    return false;
  }
  DeviceGuard on(s.main_device);
  const cudaError_t e = cudaStreamWaitEvent(static_cast<cudaStream_t>(stream), s.done, 0);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = std::string("peer share: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

}  // namespace trevik::prefill
