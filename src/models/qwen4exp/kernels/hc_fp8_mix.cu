// The FP8 hyper-connection read: the registry, the scratch and the checks of a read; the kernels
// and their launch order build in mix_builds/.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernels/hyper/fp8_hooks.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/kernels/mix_builds/mix_builds.h"
#include "platform/device_caches.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {
namespace {

using kernels::HcFusedArgs;

// The registry, the scratch of each card and the scratch half each card uses next.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, HcFp8Matrix> matrices;
  std::map<int, void*> scratch;
};
void forget_cards();
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: a read may look a matrix up until the process ends
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
  return *r;
}
std::atomic<int> g_half[64];

// The matrices and the scratch are allocations on the cards as they are. Only a test that
// reconfigures the emulated cards changes them under a running process, and that drops every
// allocation: the registry then forgets both (nothing to free) with the other device caches, and
// each card starts again at its first scratch half, as in a fresh process.
void forget_cards() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.matrices.clear();
  r.scratch.clear();
  for (std::atomic<int>& h : g_half) h.store(0);
}
std::atomic<std::vector<HcFp8Capture>*> g_capture{nullptr};

[[noreturn]] void invalid_read(int m, int width) {
  platform::log_error("trevik", "hc read: invalid read (%d tokens at width %d)", m, width);
  std::abort();
}

// A capture's rows copied to host memory on the read's stream, then handed to the store there.
struct CaptureRecord {
  std::vector<HcFp8Capture>* store = nullptr;
  HcFp8Capture shape;  // the read's key, token count and part count
  uint16_t* normalized = nullptr;
  float* low_rank = nullptr;
  uint8_t* q8 = nullptr;
  float *previous = nullptr, *part_rows = nullptr, *part_weights = nullptr, *shared = nullptr;
};

// Host memory of `bytes` (none for 0), allocated outside a capture's rules: no work of the stream.
template <class T>
T* host_buffer(uint64_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = nullptr;
  cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
  HC_FP8_CHECK(cudaThreadExchangeStreamCaptureMode(&mode));
  HC_FP8_CHECK(cudaMallocHost(&p, bytes));
  HC_FP8_CHECK(cudaThreadExchangeStreamCaptureMode(&mode));
  return static_cast<T*>(p);
}

template <class T>
void take(std::vector<T>& into, const T* from, uint64_t count) {
  if (from != nullptr) into.assign(from, from + count);
}

void hand_over(void* p) {
  const auto* r = static_cast<const CaptureRecord*>(p);
  HcFp8Capture c = r->shape;
  const uint64_t m = static_cast<uint64_t>(c.tokens), parts = static_cast<uint64_t>(c.parts);
  take(c.normalized, r->normalized, m * 4 * kHcFp8Width);
  take(c.low_rank, r->low_rank, m * 256);
  take(c.q8, r->q8, m * kHcFp8Width / 32 * 36);
  take(c.previous, r->previous, m * kHcFp8Width);
  take(c.part_rows, r->part_rows, m * parts * kHcFp8Width);
  take(c.part_weights, r->part_weights, m * parts);
  take(c.shared, r->shared, m * kHcFp8Width);
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  r->store->push_back(std::move(c));
}

// A copy of `bytes` from the card into the record's host buffer, on the stream.
void copy_out(void* to, const void* from, uint64_t bytes, cudaStream_t stream) {
  if (to != nullptr) HC_FP8_CHECK(cudaMemcpyAsync(to, from, bytes, cudaMemcpyDeviceToHost, stream));
}

// The capture of a read queued on `stream` after it (`h` its scratch half): n's BF16 codes, on
// the small path the low-rank vectors, the layer input's q8_1 blocks where the read writes them,
// and the previous block's output the read folds in (its row, or its parts, their weights and
// the shared row), copied out and handed to the store when the stream gets there, so a read
// recorded in a graph hands its rows over at every replay. A record lives until the process ends
// (one a recorded read; an unrecorded read's is handed over at once).
void capture(const HcFusedArgs& a, HcFp8Path path, const char* h, std::vector<HcFp8Capture>* store,
             cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  HC_FP8_CHECK(cudaStreamIsCapturing(stream, &status));
  const bool recorded = status != cudaStreamCaptureStatusNone;
  auto* r = new CaptureRecord();
  r->store = store;
  r->shape.down = a.w_down;
  r->shape.tokens = a.n_tokens;
  const uint64_t m = static_cast<uint64_t>(a.n_tokens), row = m * kHcFp8Width * 4;
  const bool small = hc_fp8_small_path(path, a.n_tokens);
  const bool parts = a.fused_write && a.prev_parts != nullptr;
  r->shape.parts = parts ? a.n_prev_parts : 0;
  const uint64_t part_count = static_cast<uint64_t>(r->shape.parts);
  r->normalized = host_buffer<uint16_t>(m * 4 * kHcFp8Width * 2);
  r->low_rank = host_buffer<float>(small ? m * 256 * 4 : 0);
  r->q8 = host_buffer<uint8_t>(a.q8_out != nullptr ? m * kHcFp8Width / 32 * 36 : 0);
  r->previous = host_buffer<float>(a.fused_write && !parts ? row : 0);
  r->part_rows = host_buffer<float>(parts ? row * part_count : 0);
  r->part_weights = host_buffer<float>(parts ? m * part_count * 4 : 0);
  r->shared = host_buffer<float>(parts && a.prev_shared != nullptr ? row : 0);
  copy_out(r->normalized, h + kHcFp8NormalizedAt, m * 4 * kHcFp8Width * 2, stream);
  copy_out(r->low_rank, h + kHcFp8LowRankAt, m * 256 * 4, stream);
  copy_out(r->q8, a.q8_out, m * kHcFp8Width / 32 * 36, stream);
  copy_out(r->previous, a.prev_out, row, stream);
  copy_out(r->part_rows, a.prev_parts, row * part_count, stream);
  copy_out(r->part_weights, a.prev_part_weights, m * part_count * 4, stream);
  copy_out(r->shared, a.prev_shared, row, stream);
  if (recorded) {
    HC_FP8_CHECK(cudaLaunchHostFunc(stream, hand_over, r));
    return;
  }
  HC_FP8_CHECK(cudaStreamSynchronize(stream));
  hand_over(r);
  for (void* p : {static_cast<void*>(r->normalized), static_cast<void*>(r->low_rank), static_cast<void*>(r->q8),
                  static_cast<void*>(r->previous), static_cast<void*>(r->part_rows),
                  static_cast<void*>(r->part_weights), static_cast<void*>(r->shared)})
    if (p != nullptr) HC_FP8_CHECK(cudaFreeHost(p));
  delete r;
}

bool read_through(const HcFusedArgs& a, HcFp8Path path, cudaStream_t stream) {
  HcFp8Matrix down, up;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto d = r.matrices.find(a.w_down);
    if (d == r.matrices.end()) return false;
    const auto u = r.matrices.find(a.w_up);
    if (u == r.matrices.end()) return false;
    down = d->second;
    up = u->second;
  }
  const bool with_inject = a.w_inject != nullptr;
  if (a.n_tokens < 1 || a.n_tokens > kHcFp8MostTokens || a.n_embd != kHcFp8Width ||
      (a.fused_write && !a.prev_post) || (with_inject && !a.post_out) ||
      (path != HcFp8Path::by_count && a.n_tokens > kHcFp8SmallMost))
    invalid_read(a.n_tokens, a.n_embd);
  char* base = static_cast<char*>(hc_fp8_scratch(false));
  int device = 0;
  HC_FP8_CHECK(cudaGetDevice(&device));
  const int half = g_half[device & 63].fetch_xor(1);
  mix_build::read(a, down, up, base + half * kHcFp8HalfBytes, stream, path);
  if (std::vector<HcFp8Capture>* store = g_capture.load(std::memory_order_acquire))
    capture(a, path, base + half * kHcFp8HalfBytes, store, stream);
  return true;
}

bool fp8_read(const HcFusedArgs& a, cudaStream_t stream) {
  return read_through(a, HcFp8Path::by_count, stream);
}

}  // namespace

bool hc_fp8_read_through(const HcFusedArgs& a, HcFp8Path path, cudaStream_t stream) {
  return read_through(a, path, stream);
}

void hc_fp8_capture(std::vector<HcFp8Capture>* store) { g_capture.store(store, std::memory_order_release); }

void* hc_fp8_scratch(bool allocate) {
  int device = 0;
  HC_FP8_CHECK(cudaGetDevice(&device));
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  void*& entry = r.scratch[device];
  if (!entry && allocate && cudaMalloc(&entry, kHcFp8ScratchBytes) != cudaSuccess) {
    entry = nullptr;
    (void)cudaGetLastError();
  }
  if (!entry) {
    platform::log_error("trevik", "hc read: no VRAM for the reads' scratch on CUDA%d", device);
    std::abort();
  }
  return entry;
}

void hc_fp8_register(const void* key, const uint8_t* codes, const uint16_t* scales) {
  hc_fp8_scratch(true);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.matrices[key] = HcFp8Matrix{codes, scales};
  }
  kernels::install_hc_fp8_hooks({[](const void* k) { return hc_fp8_has(k); }, fp8_read});
}

void hc_fp8_release_all() {
  kernels::install_hc_fp8_hooks({});
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.matrices.clear();
  int current = -1;
  if (cudaGetDevice(&current) != cudaSuccess) current = -1;
  for (const auto& [device, scratch] : r.scratch) {
    if (scratch == nullptr) continue;
    (void)cudaSetDevice(device);  // freed on the card it was made on
    (void)cudaFree(scratch);
  }
  if (current >= 0) (void)cudaSetDevice(current);
  (void)cudaGetLastError();
  r.scratch.clear();
}

bool hc_fp8_has(const void* key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.matrices.count(key) != 0;
}

}  // namespace trevik::models::qwen4exp
