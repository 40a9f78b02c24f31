// The vocabulary split of the screened Q8_0 head across two cards: post, fetch, list and merge.
#include <cstdlib>

#include "kernels/heads/q80_vhead.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/sync.h"

namespace trevik::kernels {
namespace {

constexpr unsigned long long kHandOverLimitNs = 200000000ull;
constexpr uint32_t kInvalid = 0x80000000u;

// Waits until `accept(word)` holds; false after the limit on the device clock.
template <class Accept>
__device__ bool wait_word(const volatile uint32_t* word, Accept accept, uint32_t& seen) {
  const unsigned long long start = global_timer_ns();
  for (unsigned n = 1;; ++n) {
    seen = *word;
    if (accept(seen)) return true;
    wait_pause(32);
    if (n % 64 == 0 && global_timer_ns() - start > kHandOverLimitNs) return false;
  }
}

__global__ void q80p_post_kernel(const uint4* x, int units, int word_unit, const int32_t* list_length,
                                 uint4* staging, uint32_t* mailbox) {
  volatile uint4* dst = staging;
  for (int i = threadIdx.x; i < units; i += blockDim.x) {
    const uint4 v = x[i];
    dst[i].x = v.x;
    dst[i].y = v.y;
    dst[i].z = v.z;
    dst[i].w = v.w;
  }
  if (threadIdx.x == 0) reinterpret_cast<volatile int32_t*>(staging + word_unit)[0] = *list_length;
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) {
    volatile uint32_t* mb = mailbox;
    mb[head_mailbox::kPosted] = mb[head_mailbox::kSequence];
    __threadfence_system();
  }
}

__global__ void q80p_fetch_kernel(const uint4* staging, const uint32_t* mailbox, uint4* columns, int units,
                                  int word_unit, int32_t* list_length, VScratch* scratch) {
  __shared__ int ok;
  grid_dependency_wait();
  if (threadIdx.x == 0) {
    const volatile uint32_t* mb = mailbox;
    const uint32_t seq = mb[head_mailbox::kSequence];
    uint32_t seen = 0;
    ok = wait_word(mb + head_mailbox::kPosted, [seq](uint32_t w) { return w == seq; }, seen);
    if (!ok) {
      *list_length = 0;
      scratch->peer_failed = 1;
    }
    __threadfence_system();
  }
  __syncthreads();
  if (!ok) return;
  const volatile uint4* src = staging;
  for (int i = threadIdx.x; i < units; i += blockDim.x) {
    uint4 v;
    v.x = src[i].x;
    v.y = src[i].y;
    v.z = src[i].z;
    v.w = src[i].w;
    columns[i] = v;
  }
  if (threadIdx.x == 0) *list_length = reinterpret_cast<const volatile int32_t*>(staging + word_unit)[0];
}

template <int N>
__global__ void q80p_list_kernel(const float* logits, int rows, const int32_t* list_length, VScratch* scratch,
                                 uint8_t* list, uint32_t* mailbox) {
  __shared__ float thr[N];
  __shared__ int last;
  grid_dependency_wait();
  if (threadIdx.x < N) thr[threadIdx.x] = scratch->thr[threadIdx.x];
  __syncthreads();
  const bool listing = *list_length != 0;
  if (listing) {
    auto* entries = reinterpret_cast<uint32_t*>(list + 64);
    const long long total = static_cast<long long>(N) * rows;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < total;
         i += static_cast<long long>(gridDim.x) * blockDim.x) {
      const int c = static_cast<int>(i / rows), r = static_cast<int>(i % rows);
      const float v = logits[i];
      if (v < thr[c]) continue;
      const uint32_t slot = atomicAdd(&scratch->list_count[c], 1u);
      volatile uint32_t* e = entries + 2 * (static_cast<long long>(c) * rows + slot);
      e[0] = static_cast<uint32_t>(r);
      e[1] = __float_as_uint(v);
    }
  }
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) last = atomicAdd(&scratch->list_done, 1u) == gridDim.x - 1;
  __syncthreads();
  if (!last) return;
  __threadfence();
  if (threadIdx.x < 8) {
    const int c = threadIdx.x;
    volatile uint32_t* header = reinterpret_cast<uint32_t*>(list);
    const uint32_t count = listing && c < N ? atomicAdd(&scratch->list_count[c], 0u) : 0u;
    header[c] = count;
    header[8 + c] = c < N ? __float_as_uint(thr[c]) : 0u;
    scratch->list_count[c] = 0;
  }
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) {
    scratch->list_done = 0;
    volatile uint32_t* mb = mailbox;
    const uint32_t failed = scratch->peer_failed;
    mb[head_mailbox::kListReady] = mb[head_mailbox::kSequence] | (failed ? kInvalid : 0u);
    scratch->peer_failed = 0;
    __threadfence_system();
  }
}

__global__ void q80p_merge_kernel(float* logits, int n_out, int first, int ncols, int rows,
                                  const int32_t* list_length, const uint8_t* list, uint32_t* mailbox) {
  __shared__ int ok;
  grid_dependency_wait();
  if (*list_length == 0) return;
  if (threadIdx.x == 0) {
    volatile uint32_t* mb = mailbox;
    const uint32_t seq = mb[head_mailbox::kSequence];
    uint32_t seen = 0;
    const bool arrived =
        wait_word(mb + head_mailbox::kListReady, [seq](uint32_t w) { return (w & ~kInvalid) == seq; }, seen);
    ok = arrived && !(seen & kInvalid);
    if (!ok) mb[head_mailbox::kFailed] = seq;
    __threadfence_system();
  }
  __syncthreads();
  if (!ok) return;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  if (warp >= ncols) return;
  const volatile uint32_t* header = reinterpret_cast<const uint32_t*>(list);
  const uint32_t count = header[warp];
  const volatile uint32_t* entries = reinterpret_cast<const uint32_t*>(list + 64) + 2ll * warp * rows;
  for (uint32_t i = lane; i < count && i < static_cast<uint32_t>(rows); i += 32) {
    const uint32_t r = entries[2 * i];
    if (r >= static_cast<uint32_t>(rows)) continue;
    logits[static_cast<long long>(warp) * n_out + first + r] = __uint_as_float(entries[2 * i + 1]);
  }
}

[[noreturn]] void fail() { std::exit(1); }

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

bool width_ok(int n_in) { return n_in == 2048 || n_in == 2560; }

// 16-byte units of a column buffer's activations and the unit of its trailing word.
int payload_units(int n_in, int ncols) { return (ncols * (n_in / 32) * 36 + 15) / 16; }

template <int... N>
void launch_list(int ncols, LaunchShape& shape, const float* logits, int rows, const int32_t* word,
                 VScratch* scratch, uint8_t* list, uint32_t* mailbox, std::integer_sequence<int, N...>) {
  ((ncols == N + 1 ? (void)launch(shape, &q80p_list_kernel<N + 1>, logits, rows, word, scratch, list, mailbox)
                   : void()),
   ...);
}

template <int... N>
void load_lists(std::integer_sequence<int, N...>) {
  cudaFuncAttributes a;
  (cudaFuncGetAttributes(&a, &q80p_list_kernel<N + 1>), ...);
}

}  // namespace

namespace detail {
// Loads the split kernels' code before a graph capture (part of q80p_vhead_prepare).
void q80p_split_load() {
  cudaFuncAttributes a;
  cudaFuncGetAttributes(&a, &q80p_post_kernel);
  cudaFuncGetAttributes(&a, &q80p_fetch_kernel);
  cudaFuncGetAttributes(&a, &q80p_merge_kernel);
  load_lists(std::make_integer_sequence<int, 8>{});
}
}  // namespace detail

size_t q80p_list_bytes(int ncols, int rows) {
  if (ncols < 1 || ncols > 8 || rows < 0) return 0;
  return (static_cast<size_t>(rows) + 1) * 64;
}

uint32_t head_next_sequence(uint32_t seq) {
  const uint32_t next = (seq & ~kInvalid) + 1;
  return next >= kInvalid ? 1u : next;
}

bool head_peer_share_pending(const uint32_t* mailbox) {
  const volatile uint32_t* mb = mailbox;
  const uint32_t failed = mb[head_mailbox::kFailed];
  return failed != 0 && failed == mb[head_mailbox::kSequence];
}

void q80p_vhead_post(const void* x, int n_in, int ncols, const int32_t* list_length, void* staging,
                     uint32_t* mailbox, cudaStream_t stream) {
  if (!width_ok(n_in) || ncols < 1 || ncols > 8 || x == nullptr || list_length == nullptr || staging == nullptr ||
      mailbox == nullptr) {
    platform::log_error("trevik", "q80p_vhead_post: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  LaunchShape shape;
  shape.block = dim3(256);
  shape.stream = stream;
  const int units = payload_units(n_in, ncols);
  launch(shape, &q80p_post_kernel, static_cast<const uint4*>(x), units, units, list_length,
         static_cast<uint4*>(staging), mailbox);
  check("q80p_vhead_post");
}

void q80p_vhead_fetch(const void* staging, const uint32_t* mailbox, void* columns, int32_t* list_length, int n_in,
                      int ncols, VScratch* scratch, cudaStream_t stream) {
  if (!width_ok(n_in) || ncols < 1 || ncols > 8 || staging == nullptr || mailbox == nullptr || columns == nullptr ||
      list_length == nullptr || scratch == nullptr) {
    platform::log_error("trevik", "q80p_vhead_fetch: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  LaunchShape shape;
  shape.block = dim3(256);
  shape.stream = stream;
  const int units = payload_units(n_in, ncols);
  launch(shape, &q80p_fetch_kernel, static_cast<const uint4*>(staging), mailbox, static_cast<uint4*>(columns), units,
         units, list_length, scratch);
  check("q80p_vhead_fetch");
}

void q80p_vhead_list(const float* logits, int rows, int ncols, const int32_t* list_length, VScratch* scratch,
                     void* list, uint32_t* mailbox, cudaStream_t stream) {
  if (ncols < 1 || ncols > 8 || rows <= 0 || logits == nullptr || list_length == nullptr || scratch == nullptr ||
      list == nullptr || mailbox == nullptr) {
    platform::log_error("trevik", "q80p_vhead_list: unsupported shape (n_out %d, ncols %d)", rows, ncols);
    fail();
  }
  int dev = 0, sms = 0;
  cudaGetDevice(&dev);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(sms > 1 ? sms : 1));
  shape.block = dim3(256);
  shape.stream = stream;
  launch_list(ncols, shape, logits, rows, list_length, scratch, static_cast<uint8_t*>(list), mailbox,
              std::make_integer_sequence<int, 8>{});
  check("q80p_vhead_list");
}

void q80p_vhead_merge(float* logits, int n_out, int first, int ncols, int rows, const int32_t* list_length,
                      const void* list, uint32_t* mailbox, cudaStream_t stream) {
  if (ncols < 1 || ncols > 8 || first < 0 || rows < 0 || static_cast<long long>(n_out) < static_cast<long long>(first) + rows ||
      logits == nullptr || list_length == nullptr || list == nullptr || mailbox == nullptr) {
    platform::log_error("trevik", "q80p_vhead_merge: unsupported shape (n_out %d, first %d, rows %d, ncols %d)",
                        n_out, first, rows, ncols);
    fail();
  }
  LaunchShape shape;
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, &q80p_merge_kernel, logits, n_out, first, ncols, rows, list_length,
         static_cast<const uint8_t*>(list), mailbox);
  check("q80p_vhead_merge");
}

}  // namespace trevik::kernels
