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
Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends, like the matrices
  return *r;
}
std::atomic<int> g_half[64];
std::atomic<std::vector<HcFp8Capture>*> g_capture{nullptr};

[[noreturn]] void invalid_read(int m, int width) {
  platform::log_error("trevik", "hc read: invalid read (%d tokens at width %d)", m, width);
  std::abort();
}

// A capture's rows copied to host memory on the read's stream, then handed to the store there.
struct CaptureRecord {
  std::vector<HcFp8Capture>* store = nullptr;
  HcFp8Capture shape;  // the read's key and token count
  uint16_t* normalized = nullptr;
  float* low_rank = nullptr;
};

void hand_over(void* p) {
  const auto* r = static_cast<const CaptureRecord*>(p);
  HcFp8Capture c = r->shape;
  c.normalized.assign(r->normalized, r->normalized + static_cast<size_t>(c.tokens) * 4 * kHcFp8Width);
  if (r->low_rank != nullptr) c.low_rank.assign(r->low_rank, r->low_rank + static_cast<size_t>(c.tokens) * 256);
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  r->store->push_back(std::move(c));
}

// The capture of a read queued on `stream` after it (`h` its scratch half): n's BF16 codes and,
// on the small path, the low-rank vectors, copied out and handed to the store when the stream
// gets there, so a read recorded in a graph hands its rows over at every replay. A record lives
// until the process ends (one a recorded read; an unrecorded read's is handed over at once).
void capture(const HcFusedArgs& a, HcFp8Path path, const char* h, std::vector<HcFp8Capture>* store,
             cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  HC_FP8_CHECK(cudaStreamIsCapturing(stream, &status));
  const bool recorded = status != cudaStreamCaptureStatusNone;
  auto* r = new CaptureRecord();
  r->store = store;
  r->shape.down = a.w_down;
  r->shape.tokens = a.n_tokens;
  const size_t m = static_cast<size_t>(a.n_tokens);
  const bool small = path == HcFp8Path::small || (path == HcFp8Path::by_count && a.n_tokens <= 4);
  // The host buffers are no work of the stream: allocated outside the capture's rules.
  cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
  HC_FP8_CHECK(cudaThreadExchangeStreamCaptureMode(&mode));
  HC_FP8_CHECK(cudaMallocHost(reinterpret_cast<void**>(&r->normalized), m * 4 * kHcFp8Width * 2));
  if (small) HC_FP8_CHECK(cudaMallocHost(reinterpret_cast<void**>(&r->low_rank), m * 256 * 4));
  HC_FP8_CHECK(cudaThreadExchangeStreamCaptureMode(&mode));
  HC_FP8_CHECK(cudaMemcpyAsync(r->normalized, h + kHcFp8NormalizedAt, m * 4 * kHcFp8Width * 2,
                               cudaMemcpyDeviceToHost, stream));
  if (small)
    HC_FP8_CHECK(cudaMemcpyAsync(r->low_rank, h + kHcFp8LowRankAt, m * 256 * 4, cudaMemcpyDeviceToHost, stream));
  if (recorded) {
    HC_FP8_CHECK(cudaLaunchHostFunc(stream, hand_over, r));
    return;
  }
  HC_FP8_CHECK(cudaStreamSynchronize(stream));
  hand_over(r);
  HC_FP8_CHECK(cudaFreeHost(r->normalized));
  if (r->low_rank != nullptr) HC_FP8_CHECK(cudaFreeHost(r->low_rank));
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
      (path != HcFp8Path::by_count && a.n_tokens > 4))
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

bool hc_fp8_has(const void* key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.matrices.count(key) != 0;
}

}  // namespace trevik::models::qwen4exp
