// The prompt path's dense products: the thin tensor-core kernel, the per-shape pinned cuBLASLt
// algorithm and the cublasGemmEx fallback.
#include "prefill/gemm/gemm.h"

#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <tuple>

#include "kernels/dequant/dequant_bf16.h"
#include "kernels/gemm8/i8_gemm.h"
#include "kernels/hyper/hc8_store.h"
#include "platform/log.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/probe/prompt_probe.h"
#include "platform/trace_settings.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::prefill {

struct Gemm::Pinned {
  bool probed = false;
  bool valid = false;
  size_t workspace = 0;
  cublasLtMatmulDesc_t desc = nullptr;
  cublasLtMatrixLayout_t a = nullptr;
  cublasLtMatmulAlgo_t algo{};
  bool warned = false;
  std::map<int64_t, std::pair<cublasLtMatrixLayout_t, cublasLtMatrixLayout_t>> widths;
};

namespace {

constexpr int kThinTokens = 64;    // token rows of a block
constexpr int kThinFeatures = 32;  // output features of a block
constexpr int kThinK = 64;         // k values of a pipeline stage
constexpr int kThinStages = 3;
constexpr int kThinStageWords = (kThinTokens + kThinFeatures) * kThinK;  // 16-bit words of a stage
constexpr size_t kThinSmem = static_cast<size_t>(kThinStages) * kThinStageWords * 2;

// Word offset of (row, kk) in a 64-wide tile whose 16-byte chunks are XOR-swizzled by row.
__device__ __forceinline__ int swz(int row, int kk) { return row * kThinK + ((((kk >> 3) ^ row) & 7) << 3) + (kk & 7); }

__device__ __forceinline__ unsigned word_at(const uint16_t* tile, int row, int kk) {
  unsigned v;
  std::memcpy(&v, tile + swz(row, kk), 4);
  return v;
}

template <bool F16>
__global__ void thin_kernel(const uint16_t* x, ThinSegs segs, int n, int k, float beta) {
  const int bx = static_cast<int>(blockIdx.x), by = static_cast<int>(blockIdx.y);
  int s = 0;
  while (s + 1 < segs.count && bx >= segs.first_block[s + 1]) ++s;
  const uint16_t* w = segs.w[s];
  const int rows = segs.rows[s];
  const int f0 = (bx - segs.first_block[s]) * kThinFeatures, t0 = by * kThinTokens;
  uint16_t* smem = kernels::dynamic_smem<uint16_t>();
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32, g = lane / 4, q = lane % 4;
  const int steps = k / kThinK;

  auto load = [&](int step, int stage) {
    uint16_t* xs = smem + stage * kThinStageWords;
    uint16_t* ws = xs + kThinTokens * kThinK;
    const int64_t k0 = static_cast<int64_t>(step) * kThinK;
    for (int c = tid; c < (kThinTokens + kThinFeatures) * 8; c += 128) {
      const int row = c / 8, chunk = c % 8;
      if (row < kThinTokens) {
        const int t = t0 + row;
        const bool in = t < n;
        const uint16_t* src = in ? x + static_cast<int64_t>(t) * k + k0 + chunk * 8 : x;
        kernels::cp_async_16_zfill(xs + swz(row, chunk * 8), src, in ? 16u : 0u);
      } else {
        const int r = row - kThinTokens, f = f0 + r;
        const bool in = f < rows;
        const uint16_t* src = in ? w + static_cast<int64_t>(f) * k + k0 + chunk * 8 : w;
        kernels::cp_async_16_zfill(ws + swz(r, chunk * 8), src, in ? 16u : 0u);
      }
    }
  };

  float acc[4][4] = {};
  for (int st = 0; st < kThinStages - 1; ++st) {
    if (st < steps) load(st, st);
    kernels::cp_async_commit();
  }
  for (int step = 0; step < steps; ++step) {
    kernels::cp_async_wait<kThinStages - 2>();
    __syncthreads();
    if (step + kThinStages - 1 < steps) load(step + kThinStages - 1, (step + kThinStages - 1) % kThinStages);
    kernels::cp_async_commit();
    const uint16_t* xs = smem + (step % kThinStages) * kThinStageWords;
    const uint16_t* ws = xs + kThinTokens * kThinK;
    const int r0 = warp * 16;
    for (int kk = 0; kk < kThinK; kk += 16) {
      const unsigned a[4] = {word_at(xs, r0 + g, kk + 2 * q), word_at(xs, r0 + g + 8, kk + 2 * q),
                             word_at(xs, r0 + g, kk + 2 * q + 8), word_at(xs, r0 + g + 8, kk + 2 * q + 8)};
      for (int j = 0; j < 4; ++j) {
        const unsigned b[2] = {word_at(ws, j * 8 + g, kk + 2 * q), word_at(ws, j * 8 + g, kk + 2 * q + 8)};
        float d[4];
        if constexpr (F16) {
          kernels::mma_m16n8k16_f16_f32(d, a, b, acc[j]);
        } else {
          kernels::mma_m16n8k16_bf16_f32(d, a, b, acc[j]);
        }
        for (int e = 0; e < 4; ++e) acc[j][e] = d[e];
      }
    }
  }
  kernels::cp_async_wait<0>();
  float* out = segs.out[s];
  const int64_t ld = segs.ld[s];
  for (int j = 0; j < 4; ++j)
    for (int e = 0; e < 4; ++e) {
      const int t = t0 + warp * 16 + g + (e >= 2 ? 8 : 0), f = f0 + j * 8 + 2 * q + (e & 1);
      if (t >= n || f >= rows) continue;
      float* at = out + static_cast<int64_t>(t) * ld + f;
      if (beta == 0.0f) {
        *at = acc[j][e];
      } else {
        *at += acc[j][e];
      }
    }
}

// y[(i / cols) x ld + i mod cols] = bf16 round-to-nearest of the compact rows x cols input.
__global__ void narrow_bf16_kernel(const float* in, uint16_t* out, int64_t rows, int64_t cols, int64_t ld) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= rows * cols) return;
  out[(i / cols) * ld + i % cols] = __bfloat16_as_ushort(__float2bfloat16_rn(in[i]));
}

[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_fatal_v("trevik", format, args);
}

void continuing(cublasStatus_t status, const char* what) {
  if (status != CUBLAS_STATUS_SUCCESS)
    platform::log_warning("trevik", "prefill gemm: %s: cuBLAS status %d (continuing)", what, static_cast<int>(status));
}

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// Process-wide state.
cublasHandle_t g_handles[16] = {};
std::mutex g_pinned_mutex;
std::map<std::tuple<int, int64_t, int64_t, int64_t>, Gemm::Pinned*>& pinned_table() {
  static auto* table = new std::map<std::tuple<int, int64_t, int64_t, int64_t>, Gemm::Pinned*>();
  return *table;
}
cublasLtHandle_t g_probe_lt = nullptr;

std::mutex g_warm_mutex;
std::set<std::pair<int, int64_t>> g_warm_set;
// Kept until the process ends, whose static destruction waits for them.
std::vector<std::future<void>>& warm_futures() {
  static std::vector<std::future<void>> futures;
  return futures;
}

// The background warm-up: its own handle, stream and block; every failure skips the rest.
void warm_task(int device, int64_t rows, int64_t width, int64_t wide) {
  if (cudaSetDevice(device) != cudaSuccess) {
    (void)cudaGetLastError();
    return;
  }
  cublasHandle_t h = nullptr;
  cudaStream_t stream = nullptr;
  uint8_t* block = nullptr;
  const size_t a_bytes = static_cast<size_t>(width * wide * 2), b_bytes = static_cast<size_t>(width * rows * 2);
  const size_t c_bytes = static_cast<size_t>(rows * wide * 4), ws_bytes = size_t(32) << 20;
  if (cublasCreate(&h) == CUBLAS_STATUS_SUCCESS &&
      cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess &&
      cudaMalloc(&block, a_bytes + b_bytes + c_bytes + ws_bytes) == cudaSuccess &&
      cudaMemsetAsync(block, 0, a_bytes + b_bytes, stream) == cudaSuccess &&
      cublasSetStream(h, stream) == CUBLAS_STATUS_SUCCESS &&
      cublasSetWorkspace(h, block + a_bytes + b_bytes + c_bytes, ws_bytes) == CUBLAS_STATUS_SUCCESS) {
    const float alpha = 1.0f, beta = 0.0f;
    for (int64_t m : {wide, width}) {
      if (cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(m), static_cast<int>(rows),
                       static_cast<int>(width), &alpha, block, CUDA_R_16BF, static_cast<int>(width), block + a_bytes,
                       CUDA_R_16BF, static_cast<int>(width), &beta, block + a_bytes + b_bytes, CUDA_R_32F,
                       static_cast<int>(m), CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT) != CUBLAS_STATUS_SUCCESS)
        break;
    }
    (void)cudaStreamSynchronize(stream);
  }
  if (h) (void)cublasDestroy(h);
  if (stream) (void)cudaStreamDestroy(stream);
  if (block) (void)cudaFree(block);
  (void)cudaGetLastError();
}

constexpr int64_t kProbeWidths[] = {1, 7, 37, 64, 128, 300, 511, 512, 700, 1024, 2048, 4096};

// Whether the start-up warm-up runs: TREVIK_CUBLAS_WARMUP=0 leaves it out (read at each card's
// preparation, which happens once per card).
bool startup_warmup_wanted() {
  const char* v = std::getenv("TREVIK_CUBLAS_WARMUP");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

// One warm-up product (T, N, f32 output, default algorithm); a failure only warns.
void warm_product(cublasHandle_t h, cudaDataType_t type, int64_t m, int64_t n, int64_t k, const void* a,
                  const void* b, float* c, const char* name) {
  const float alpha = 1.0f, beta = 0.0f;
  continuing(cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                          &alpha, a, type, static_cast<int>(k), b, type, static_cast<int>(k), &beta, c, CUDA_R_32F,
                          static_cast<int>(m), CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
             name);
}

// Runs the product shapes the first prompts will take on the card's new handle, so that cuBLAS's
// one-time costs (its kernels' modules, its own allocations) fall in the start, before the caller
// reads the free memory. Every failure is swallowed: the start goes on without the warm-up.
void startup_warmup(cublasHandle_t h) {
  constexpr int64_t kGib = int64_t{1} << 30, kMib = int64_t{1} << 20;
  const int64_t w = current_geometry().width;
  const int64_t a_elems = std::max<int64_t>(4 * w * w, 16 * kMib);
  const int64_t d_elems = std::max<int64_t>(w, 2048) + 8 * w;
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
    (void)cudaGetLastError();
    free = 0;
  }
  std::vector<int64_t> widths = {4096};
  for (const int64_t width : {int64_t{16384}, int64_t{32768}})
    if ((a_elems + d_elems * width) * 2 + 4 * kGib + 96 * kMib < static_cast<int64_t>(free)) widths.push_back(width);
  const int64_t last = widths.back();
  const size_t c_bytes = static_cast<size_t>(std::max<int64_t>(4 * w, 8192) * last * 4);
  const size_t b_bytes = static_cast<size_t>(std::max<int64_t>(w, 2048) * last * 2);
  const size_t a_bytes = static_cast<size_t>(2 * a_elems);
  const size_t ws_bytes = size_t(32) << 20;
  uint8_t* block = nullptr;
  if (cudaMalloc(&block, c_bytes + b_bytes + a_bytes + ws_bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    return;
  }
  float* c = reinterpret_cast<float*>(block);
  uint8_t* b = block + c_bytes;
  uint8_t* a = b + b_bytes;
  (void)cudaMemset(b, 0, b_bytes + a_bytes);
  continuing(cublasSetWorkspace(h, a + a_bytes, ws_bytes), "cublasSetWorkspace");
  warm_product(h, CUDA_R_16F, 8192, 256, 2048, a, b, c, "cublasGemmEx f16 warm-up");
  for (const int64_t u : widths)
    for (const int64_t m : {4 * w, w}) warm_product(h, CUDA_R_16BF, m, u, w, a, b, c, "cublasGemmEx bf16 warm-up");
  (void)cudaDeviceSynchronize();
  continuing(cublasSetWorkspace(h, nullptr, 0), "cublasSetWorkspace");
  (void)cudaFree(block);
  (void)cudaGetLastError();
}

}  // namespace

Gemm::~Gemm() {
  if (card_ < 0) return;
  int previous = -1;
  (void)cudaGetDevice(&previous);
  if (previous != card_) (void)cudaSetDevice(card_);
  if (blas_) (void)cublasDestroy(blas_);
  if (lt_) (void)cublasLtDestroy(lt_);
  if (!borrowed_) {
    (void)cudaFree(half_ws_);
    (void)cudaFree(cublas_ws_);
  }
  if (previous >= 0 && previous != card_) (void)cudaSetDevice(previous);
}

bool Gemm::create_handle(std::string& error) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    (void)cudaGetLastError();
    device = 0;
  }
  if (device < 0 || device > 15 || g_handles[device]) return true;
  cublasHandle_t h = nullptr;
  const cublasStatus_t status = cublasCreate(&h);
  if (status != CUBLAS_STATUS_SUCCESS) {
    g_handles[device] = nullptr;
    error = "prefill gemm: cublasCreate: cuBLAS status " + std::to_string(static_cast<int>(status));
    return false;
  }
  g_handles[device] = h;
  // The prompt kernels' modules and this file's own, so that their memory is taken now (and
  // counted by a caller sizing its caches from the free memory after this).
  prompt_kernels_probe();
  cudaFuncAttributes attributes{};
  (void)cudaFuncGetAttributes(&attributes, thin_kernel<false>);
  (void)cudaGetLastError();
  if (startup_warmup_wanted()) startup_warmup(h);
  return true;
}

bool Gemm::init(cudaStream_t stream, uint16_t* half_ws, int64_t half_elements, void* cublas_ws, size_t ws_bytes,
                std::string& error) {
  int device = 0;
  (void)cudaGetDevice(&device);
  card_ = device;
  cublasHandle_t h = nullptr;
  if (device >= 0 && device <= 15 && g_handles[device]) {
    h = g_handles[device];
    g_handles[device] = nullptr;
  } else {
    const cublasStatus_t status = cublasCreate(&h);
    if (status != CUBLAS_STATUS_SUCCESS) {
      error = "prefill gemm: cublasCreate: cuBLAS status " + std::to_string(static_cast<int>(status));
      return false;
    }
  }
  blas_ = h;
  stream_ = stream;
  borrowed_ = 1;
  continuing(cublasSetStream(blas_, stream_), "cublasSetStream");
  cublas_ws_ = cublas_ws;
  ws_bytes_ = ws_bytes;
  continuing(cublasSetWorkspace(blas_, cublas_ws_, ws_bytes_), "cublasSetWorkspace");
  continuing(cublasLtCreate(&lt_), "cublasLtCreate");
  continuing(cublasSetMathMode(blas_, CUBLAS_DEFAULT_MATH), "cublasSetMathMode");
  half_ws_ = half_ws;
  half_elements_ = half_elements;
  return true;
}

void Gemm::rebind(uint16_t* half_ws, int64_t half_elements, void* cublas_ws, size_t ws_bytes) {
  half_ws_ = half_ws;
  half_elements_ = half_elements;
  cublas_ws_ = cublas_ws;
  ws_bytes_ = ws_bytes;
  if (blas_) (void)cublasSetWorkspace(blas_, cublas_ws_, ws_bytes_);
}

Gemm::Pinned* Gemm::pin_algorithm(cudaDataType_t type, int64_t m, int64_t k, int64_t ldc, size_t limit) {
  std::lock_guard<std::mutex> lock(g_pinned_mutex);
  Pinned*& slot = pinned_table()[{static_cast<int>(type), m, k, ldc}];
  if (!slot) slot = new Pinned();
  Pinned* e = slot;
  if (e->probed) return e;
  e->probed = true;
  int previous = 0;
  (void)cudaGetDevice(&previous);
  (void)cudaSetDevice(0);
  if (!g_probe_lt && cublasLtCreate(&g_probe_lt) != CUBLAS_STATUS_SUCCESS) g_probe_lt = nullptr;
  bool found = false;
  cublasLtMatrixLayout_t b = nullptr, c = nullptr;
  cublasLtMatmulPreference_t pref = nullptr;
  const cublasOperation_t ta = CUBLAS_OP_T, tb = CUBLAS_OP_N;
  const uint64_t um = static_cast<uint64_t>(m), uk = static_cast<uint64_t>(k);
  bool ok = g_probe_lt && cublasLtMatmulDescCreate(&e->desc, CUBLAS_COMPUTE_32F, CUDA_R_32F) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatmulDescSetAttribute(e->desc, CUBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatmulDescSetAttribute(e->desc, CUBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatrixLayoutCreate(&e->a, type, uk, um, k) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatrixLayoutCreate(&b, type, uk, 512, k) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatrixLayoutCreate(&c, CUDA_R_32F, um, 512, ldc) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatmulPreferenceCreate(&pref) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasLtMatmulPreferenceSetAttribute(pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &limit,
                                                  sizeof limit) == CUBLAS_STATUS_SUCCESS;
  if (ok) {
    cublasLtMatmulHeuristicResult_t results[16] = {};
    int returned = 0;
    if (cublasLtMatmulAlgoGetHeuristic(g_probe_lt, e->desc, e->a, b, c, c, pref, 16, results, &returned) ==
        CUBLAS_STATUS_SUCCESS) {
      for (int i = 0; i < returned && !found; ++i) {
        if (results[i].state != CUBLAS_STATUS_SUCCESS || results[i].workspaceSize > limit) continue;
        int32_t splits = 0;
        size_t written = 0;
        if (cublasLtMatmulAlgoConfigGetAttribute(&results[i].algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &splits,
                                                 sizeof splits, &written) != CUBLAS_STATUS_SUCCESS ||
            splits != 1)
          continue;
        e->algo = results[i].algo;
        e->workspace = results[i].workspaceSize;
        found = true;
      }
    }
  }
  if (pref) (void)cublasLtMatmulPreferenceDestroy(pref);
  if (b) (void)cublasLtMatrixLayoutDestroy(b);
  if (c) (void)cublasLtMatrixLayoutDestroy(c);
  bool valid = found;
  for (int64_t width : kProbeWidths) {
    if (!valid) break;
    cublasLtMatrixLayout_t wb = nullptr, wc = nullptr;
    valid = cublasLtMatrixLayoutCreate(&wb, type, uk, static_cast<uint64_t>(width), k) == CUBLAS_STATUS_SUCCESS &&
            cublasLtMatrixLayoutCreate(&wc, CUDA_R_32F, um, static_cast<uint64_t>(width), ldc) ==
                CUBLAS_STATUS_SUCCESS;
    cublasLtMatmulHeuristicResult_t check{};
    valid = valid && cublasLtMatmulAlgoCheck(g_probe_lt, e->desc, e->a, wb, wc, wc, &e->algo, &check) ==
                         CUBLAS_STATUS_SUCCESS;
    if (wb) (void)cublasLtMatrixLayoutDestroy(wb);
    if (wc) (void)cublasLtMatrixLayoutDestroy(wc);
  }
  e->valid = valid;
  if (!valid)
    platform::log_warning("trevik",
                          "prefill gemm: no one algorithm for a %lld x %lld product at every window width: "
                          "cublasGemmEx runs every width (a chunk's bits may depend on its width)",
                          static_cast<long long>(m), static_cast<long long>(k));
  (void)cudaSetDevice(previous);
  (void)cudaGetLastError();
  return e;
}

bool Gemm::pinned_valid(const Pinned* entry) {
  std::lock_guard<std::mutex> lock(g_pinned_mutex);
  return entry && entry->valid;
}

bool Gemm::width_layouts(Pinned* e, cudaDataType_t type, int64_t m, int64_t k, int64_t n, int64_t ldc,
                         cublasLtMatrixLayout_t* b, cublasLtMatrixLayout_t* c) {
  std::lock_guard<std::mutex> lock(g_pinned_mutex);
  auto it = e->widths.find(n);
  if (it == e->widths.end()) {
    cublasLtMatrixLayout_t nb = nullptr, nc = nullptr;
    const bool ok =
        cublasLtMatrixLayoutCreate(&nb, type, static_cast<uint64_t>(k), static_cast<uint64_t>(n), k) ==
            CUBLAS_STATUS_SUCCESS &&
        cublasLtMatrixLayoutCreate(&nc, CUDA_R_32F, static_cast<uint64_t>(m), static_cast<uint64_t>(n), ldc) ==
            CUBLAS_STATUS_SUCCESS;
    if (!ok) {
      if (nb) (void)cublasLtMatrixLayoutDestroy(nb);
      if (nc) (void)cublasLtMatrixLayoutDestroy(nc);
      return false;
    }
    it = e->widths.emplace(n, std::make_pair(nb, nc)).first;
  }
  *b = it->second.first;
  *c = it->second.second;
  return true;
}

void Gemm::thin(bool f16, const uint16_t* x, ThinSegs segs, int64_t n, int64_t k, float beta, cudaStream_t stream) {
  int32_t total = 0;
  for (int s = 0; s < segs.count; ++s) {
    segs.first_block[s] = total;
    total += (segs.rows[s] + kThinFeatures - 1) / kThinFeatures;
  }
  segs.first_block[segs.count] = total;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(total), static_cast<unsigned>((n + kThinTokens - 1) / kThinTokens));
  shape.block = dim3(128);
  shape.smem = kThinSmem;
  shape.stream = stream;
  if (f16) {
    (void)kernels::launch(shape, thin_kernel<true>, x, segs, static_cast<int>(n), static_cast<int>(k), beta);
  } else {
    (void)kernels::launch(shape, thin_kernel<false>, x, segs, static_cast<int>(n), static_cast<int>(k), beta);
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fatal("prefill gemm: thin product: %s", cudaGetErrorString(e));
}

void Gemm::product(cudaDataType_t type, const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m,
                   int64_t k, int64_t ldc, float beta, const char* name) {
  if (ldc <= 0) ldc = m;
  const bool sixteen = type == CUDA_R_16BF || type == CUDA_R_16F;
  if (sixteen && m <= 256 && k % kThinK == 0 && aligned16(x) && aligned16(w) && (beta == 0.0f || beta == 1.0f)) {
    ThinSegs segs{};
    segs.w[0] = w;
    segs.out[0] = y;
    segs.rows[0] = static_cast<int32_t>(m);
    segs.ld[0] = ldc;
    segs.count = 1;
    thin(type == CUDA_R_16F, x, segs, n, k, beta, stream_);
    ++paths_.thin;
    return;
  }
  const float alpha = 1.0f;
  if (lt_ && (card_ == 0 || platform::trace_settings().main_card_bits)) {
    Pinned* e = pin_algorithm(type, m, k, ldc, ws_bytes_);
    if (pinned_valid(e) && ws_bytes_ >= e->workspace) {
      cublasLtMatrixLayout_t b = nullptr, c = nullptr;
      const bool layouts = width_layouts(e, type, m, k, n, ldc, &b, &c);
      cublasLtMatmulHeuristicResult_t check{};
      if (layouts && cublasLtMatmulAlgoCheck(lt_, e->desc, e->a, b, c, c, &e->algo, &check) == CUBLAS_STATUS_SUCCESS) {
        const cublasStatus_t status = cublasLtMatmul(lt_, e->desc, &alpha, w, e->a, x, b, &beta, y, c, y, c, &e->algo,
                                                     cublas_ws_, ws_bytes_, stream_);
        if (status != CUBLAS_STATUS_SUCCESS)
          fatal("prefill gemm: %s: cuBLAS status %d", "cublasLtMatmul", static_cast<int>(status));
        ++paths_.pinned;
        return;
      }
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(g_pinned_mutex);
        first = !e->warned;
        e->warned = true;
      }
      if (first)
        platform::log_warning("trevik",
                              "prefill gemm: the pinned algorithm is not valid at a %lld-row chunk of a %lld x %lld "
                              "product: that width takes cublasGemmEx, so its bits may differ from a pinned width's",
                              static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(k));
    }
  }
  const cublasStatus_t status =
      cublasGemmEx(blas_, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                   &alpha, w, type, static_cast<int>(k), x, type, static_cast<int>(k), &beta, y, CUDA_R_32F,
                   static_cast<int>(ldc), CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
  if (status != CUBLAS_STATUS_SUCCESS) fatal("prefill gemm: %s: cuBLAS status %d", name, static_cast<int>(status));
  ++paths_.gemm_ex;
}

void Gemm::warm_ple_products(int64_t rows) {
  if (rows <= 0) return;
  int device = 0;
  (void)cudaGetDevice(&device);
  std::lock_guard<std::mutex> lock(g_warm_mutex);
  if (!g_warm_set.insert({device, rows}).second) return;
  const int64_t width = current_geometry().width;
  warm_futures().push_back(std::async(std::launch::async, warm_task, device, rows, width, 4 * width));
}

int64_t Gemm::warm_tasks_started() {
  std::lock_guard<std::mutex> lock(g_warm_mutex);
  return static_cast<int64_t>(warm_futures().size());
}

std::vector<int64_t> Gemm::warmed_rows(int device) {
  std::lock_guard<std::mutex> lock(g_warm_mutex);
  std::vector<int64_t> rows;
  for (const auto& [card, n] : g_warm_set)
    if (card == device) rows.push_back(n);
  return rows;
}

void Gemm::wait_warm_tasks() {
  std::lock_guard<std::mutex> lock(g_warm_mutex);
  for (auto& f : warm_futures())
    if (f.valid()) f.wait();
}

void Gemm::bf16(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k, int64_t ldc,
                float beta) {
  if (n > 0 && m > 0) product(CUDA_R_16BF, x, w, y, n, m, k, ldc, beta, "cublasGemmEx");
}

void Gemm::f16(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k, int64_t ldc,
               float beta) {
  if (n > 0 && m > 0) product(CUDA_R_16F, x, w, y, n, m, k, ldc, beta, "cublasGemmEx f16");
}

void Gemm::bind_buffers(float* f32_scratch, int64_t f32_count, void* act_plane, size_t act_bytes) {
  f32_scratch_ = f32_scratch;
  f32_count_ = f32_count;
  act_plane_ = act_plane;
  act_bytes_ = act_bytes;
}

void Gemm::bf16_weights(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k,
                        int64_t ldc) {
  if (ldc <= 0) ldc = m;
  kernels::Hc8Copy copy;
  if (kernels::hc8_lookup(w, &copy) && copy.codes) {
    if (copy.rows != m || copy.cols != k)
      fatal("prefill gemm: an 8-bit copy is %d x %d, the product wants %lld x %lld", copy.rows, copy.cols,
            static_cast<long long>(m), static_cast<long long>(k));
    const int64_t r = k > 0 ? std::min(half_elements_ / k, m) : 0;
    if (r < 1 || !half_ws_) fatal("prefill gemm: no scratch for an 8-bit matrix (K=%lld)", static_cast<long long>(k));
    for (int64_t first = 0; first < m; first += r) {
      const int64_t rows = std::min(r, m - first);
      kernels::hc8_dequant_bf16(copy, first, rows, half_ws_, stream_);
      if (n > 0) product(CUDA_R_16BF, x, half_ws_, y + first, n, rows, k, ldc, 0.0f, "cublasGemmEx");
    }
    return;
  }
  if (n > 0 && m > 0) product(CUDA_R_16BF, x, w, y, n, m, k, ldc, 0.0f, "cublasGemmEx");
}

const uint16_t* Gemm::weight_bf16(const uint16_t* w, int64_t rows, int64_t cols) {
  kernels::Hc8Copy copy;
  if (!kernels::hc8_lookup(w, &copy) || !copy.codes) return w;
  if (copy.rows != rows || copy.cols != cols || !half_ws_ || half_elements_ < rows * cols) return nullptr;
  kernels::hc8_dequant_bf16(copy, 0, rows, half_ws_, stream_);
  return half_ws_;
}

void Gemm::i8_product(const void* x, int act_type, const int8_t* w, const float* scales, float* y, int64_t n,
                      int64_t m, int64_t k, int64_t ld, float beta) {
  if (n < 1) return;
  const I8Weight seg{w, scales, m, y, ld};
  i8_products(x, act_type, n, k, &seg, 1, beta != 0.0f ? 1 : 0);  // a NaN beta counts as not 0
}

void Gemm::i8_products(const void* x, int act_type, int64_t n, int64_t k, const I8Weight* segs, int count,
                       int out_kind) {
  if (n < 1 || count < 1) return;
  if (count > 5) fatal("prefill i8: %d weights share one product, at most 5", count);
  if (!act_plane_ || static_cast<int64_t>(act_bytes_) < i8::i8_plane_bytes(n, k))
    fatal("prefill i8: %lld x %lld activations past the bound plane", static_cast<long long>(n),
          static_cast<long long>(k));
  if (x) i8::i8_quantize(x, act_type == 1 ? 1 : 2, n, k, k, act_plane_, stream_);
  i8::I8Segment list[5];
  for (int s = 0; s < count; ++s) {
    list[s].weight = segs[s].weight;
    list[s].rows = segs[s].rows;
    list[s].out = segs[s].out;
    list[s].ld = segs[s].ld < 1 ? segs[s].rows : segs[s].ld;
    list[s].scales = segs[s].scales;
    list[s].row_map = nullptr;
  }
  i8::i8_gemm(list, count, k, act_plane_, n, out_kind, stream_, half_ws_, half_elements_ * 2);
}

void Gemm::dequant_f16(const uint16_t* x, int32_t wtype, const void* w, float* y, int64_t n, int64_t m, int64_t k,
                       int64_t ldc, float beta) {
  if (ldc <= 0) ldc = m;
  auto* half = reinterpret_cast<kernels::H16*>(half_ws_);
  if (half_ws_ && half_elements_ >= m * k) {
    kernels::dequant_rows(wtype, w, 0, m, k, half, stream_);
    if (n > 0 && m > 0) f16(x, half_ws_, y, n, m, k, ldc, beta);
    return;
  }
  const int64_t r = k > 0 && half_ws_ ? half_elements_ / k : 0;
  if (r < 1) fatal("prefill gemm: scratch too small for K=%lld", static_cast<long long>(k));
  for (int64_t first = 0; first < m; first += r) {
    const int64_t rows = std::min(r, m - first);
    kernels::dequant_rows(wtype, w, first, rows, k, half, stream_);
    if (n > 0) product(CUDA_R_16F, x, half_ws_, y + first, n, rows, k, ldc, beta, "cublasGemmEx f16");
  }
}

void Gemm::native_bf16(const uint16_t* x, int32_t wtype, const void* w, uint16_t* y, int64_t n, int64_t m, int64_t k,
                       int64_t ld_y) {
  if (n < 1 || m < 1) return;
  if (ld_y <= 0) ld_y = m;
  const int64_t r = k > 0 ? std::min(half_elements_ / k, m) : 0;
  if (r < 1 || !half_ws_ || !f32_scratch_ || f32_count_ < r)
    fatal("prefill gemm: no buffer for a native product of %lld x %lld", static_cast<long long>(m),
          static_cast<long long>(k));
  auto* half = reinterpret_cast<kernels::H16*>(half_ws_);
  for (int64_t first = 0; first < m; first += r) {
    const int64_t rows = std::min(r, m - first);
    kernels::dequant_rows(wtype, w, first, rows, k, half, stream_);
    const int64_t per_pass = f32_count_ / rows;
    for (int64_t t0 = 0; t0 < n; t0 += per_pass) {
      const int64_t tokens = std::min(per_pass, n - t0);
      product(CUDA_R_16F, x + t0 * k, half_ws_, f32_scratch_, tokens, rows, k, rows, 0.0f, "cublasGemmEx f16");
      kernels::LaunchShape shape;
      shape.grid = dim3(static_cast<unsigned>((tokens * rows + 255) / 256));
      shape.block = dim3(256);
      shape.stream = stream_;
      (void)kernels::launch(shape, narrow_bf16_kernel, f32_scratch_, y + t0 * ld_y + first, tokens, rows, ld_y);
      const cudaError_t e = cudaGetLastError();
      if (e != cudaSuccess) fatal("prefill gemm: %s: %s", "narrow_bf16", cudaGetErrorString(e));
    }
  }
}

void Gemm::thin_products(const uint16_t* x, const ThinSegment* segs, int count, int64_t n, int64_t k) {
  bool one = count >= 1 && count <= 3 && k % kThinK == 0 && aligned16(x);
  for (int s = 0; one && s < count; ++s) one = segs[s].rows <= 256 && aligned16(segs[s].weight);
  if (n < 1) return;
  if (!one) {
    for (int s = 0; s < count; ++s) bf16_weights(x, segs[s].weight, segs[s].out, n, segs[s].rows, k, segs[s].ld);
    return;
  }
  ThinSegs t{};
  for (int s = 0; s < count; ++s) {
    t.w[s] = segs[s].weight;
    t.out[s] = segs[s].out;
    t.rows[s] = static_cast<int32_t>(segs[s].rows);
    t.ld[s] = segs[s].ld < 1 ? segs[s].rows : segs[s].ld;
  }
  t.count = count;
  thin(false, x, t, n, k, 0.0f, stream_);
  ++paths_.thin;
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fatal("prefill gemm: thin products: %s", cudaGetErrorString(e));
}

}  // namespace trevik::prefill
