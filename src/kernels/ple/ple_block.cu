// The PLE block: key and value products, post-ops, output copies; the history advance; keys of
// many tokens.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kernels/dequant/native_bf16.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/native/s_gemv.h"
#include "kernels/ple/ple_block.h"
#include "kernels/quantize/quantize.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

constexpr size_t r16(size_t b) { return (b + 15) / 16 * 16; }

bool native_key_type(int32_t t) { return t == 8 || t == 18 || t == 23 || t == 42; }

__global__ void history_advance_kernel(float* history, const float* normalized, int channels) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  float* h = history + 9 * c;
  for (int j = 0; j < 8; ++j) h[j] = h[j + 1];
  h[8] = normalized[c];
}

bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return a && b && x < y + bn && y < x + an;
}

[[noreturn]] void die(const char* what, cudaError_t e) {
  platform::log_error("trevik", "ple_block: %s: %s", what, cudaGetErrorString(e));
  std::exit(1);
}

}  // namespace

size_t ple_block_scratch_bytes(int n) {
  return r16(static_cast<size_t>(n) / 32 * 34) + r16((21 * static_cast<size_t>(n) + 4) * 4) + 256;
}

void ple_block(int n, const float* e, const float* hidden, float* history, const PleWeights& w,
               const PleBlockOutputs& out, void* scratch, cudaStream_t stream) {
  const bool native = w.key_native != nullptr && w.key_bf16 == nullptr;
  if (native && (!e || !hidden || !history || !out.result || !scratch || !stream || !w.key_native_q8_1 ||
                 !native_key_type(w.key_native_type)))
    throw std::invalid_argument(
        "ple_block: native key requires Q2_0, IQ3_XXS, IQ4_XS or Q8_0 weights, input/output, private scratch and "
        "explicit stream");
  if (!e || !hidden || !history || !out.result) return;
  if (scratch == nullptr) {
    platform::log_error("trevik", "ple_block: scratch is null; the caller owns it (see ple_block_scratch_bytes)");
    std::exit(1);
  }
  const size_t N = static_cast<size_t>(n), f = sizeof(float), scratch_bytes = ple_block_scratch_bytes(n);
  struct Named {
    const char* name;
    const void* p;
    size_t bytes;
  };
  const Named outputs[] = {{"key", out.key, 4 * N * f},     {"value", out.value, N * f},
                           {"gate", out.gate, 4 * f},       {"gated", out.gated, 4 * N * f},
                           {"normalized", out.normalized, 4 * N * f}, {"conv", out.conv, 4 * N * f},
                           {"result", out.result, 4 * N * f}};
  for (const Named& o : outputs)
    if (overlaps(o.p, o.bytes, scratch, scratch_bytes))
      throw std::invalid_argument(std::string("ple_block: output ") + o.name + " overlaps scratch");
  const size_t q81_bytes = N / 32 * 36;
  if (native) {
    if (reinterpret_cast<uintptr_t>(w.key_native) % 4 || reinterpret_cast<uintptr_t>(w.key_native_q8_1) % 4)
      throw std::invalid_argument("ple_block: native key buffers require four-byte alignment");
    const Named others[] = {{"", scratch, scratch_bytes},
                            {"", e, N * f},
                            {"", hidden, 4 * N * f},
                            {"", history, 36 * N * f},
                            {"", w.key_native, native_weight_bytes(w.key_native_type, n, 4 * n)},
                            {"", w.value, 2 * N * N},
                            {"", w.norm_key, 4 * N * f},
                            {"", w.norm_query, 4 * N * f},
                            {"", w.norm_conv, 4 * N * f},
                            {"", w.conv, 32 * N}};
    for (const Named& o : others)
      if (overlaps(w.key_native_q8_1, q81_bytes, o.p, o.bytes))
        throw std::invalid_argument("ple_block: native key scratch overlaps workspace, input or weight");
    for (const Named& o : outputs)
      if (overlaps(w.key_native_q8_1, q81_bytes, o.p, o.bytes))
        throw std::invalid_argument(std::string("ple_block: native key scratch overlaps output ") + o.name);
  }
  float* s = static_cast<float*>(scratch);
  float* raw_key = s;
  float* key_norm = s + 4 * N;
  float* query_norm = s + 8 * N;  // then the normalized gated value
  float* gated = s + 12 * N;
  float* conv = s + 16 * N;
  float* value = s + 20 * N;
  float* gates = s + 21 * N;
  uint8_t* q80 = static_cast<uint8_t*>(scratch) + r16((21 * N + 4) * 4);
  // The products and post-ops report a refused launch as std::runtime_error (their own text holds
  // the CUDA error); a failed launch ends the block's caller like a failed copy does.
  try {
    if (w.key_bf16) {
      bf16_gemv_fp32_mmvf(e, w.key_bf16, raw_key, n, 4 * n, stream);
    } else if (native) {
      native_quantize_q8_1(e, static_cast<Q81Block*>(w.key_native_q8_1), n, 1, stream);
      native_mmvq(w.key_native_type, w.key_native, static_cast<const Q81Block*>(w.key_native_q8_1), raw_key, n,
                  4 * n, 1, stream);
    } else {
      quantize_q8_0(e, q80, n, stream);
      native::s2_gemv_q8(q80, w.key_s2_codes, w.key_s2_scales, raw_key, n, 4 * n, 8, stream);
    }
    bf16_gemv_fp32_mmvf(e, w.value, value, n, n, stream);
    native_ple_postops(n, raw_key, hidden, value, history, w, key_norm, query_norm, gates, gated, query_norm, conv,
                       out.result, stream);
  } catch (const std::runtime_error& x) {
    platform::log_error("trevik", "ple_block: %s: %s", "launch", x.what());
    std::exit(1);
  }
  const struct {
    const char* what;
    float* dst;
    const float* src;
    size_t bytes;
  } copies[] = {{"key", out.key, key_norm, 4 * N * f}, {"value", out.value, value, N * f},
                {"gate", out.gate, gates, 4 * f},      {"gated", out.gated, gated, 4 * N * f},
                {"norm", out.normalized, query_norm, 4 * N * f}, {"conv", out.conv, conv, 4 * N * f}};
  for (const auto& c : copies) {
    if (c.dst == nullptr) continue;
    const cudaError_t err = cudaMemcpyAsync(c.dst, c.src, c.bytes, cudaMemcpyDeviceToDevice, stream);
    if (err != cudaSuccess) die(c.what, err);
  }
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) die("launch", err);
}

void ple_history_advance(int n, float* history, const float* normalized, cudaStream_t stream) {
  if (history == nullptr || normalized == nullptr)
    throw std::invalid_argument("ple_history_advance: null history or normalized input");
  const size_t C = 4 * static_cast<size_t>(n);
  if (overlaps(history, 9 * C * sizeof(float), normalized, C * sizeof(float)))
    throw std::invalid_argument("ple_history_advance: history and normalized input overlap");
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((C + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  const cudaError_t err = launch(shape, &history_advance_kernel, history, normalized, static_cast<int>(C));
  if (err != cudaSuccess) die("history advance launch", err);
}

void ple_key_rows(int n, const float* rows, int count, const PleWeights& w, float* keys, void* q8_1_scratch,
                  cudaStream_t stream) {
  for (int done = 0; count - done > 64; done += 64)
    ple_key_rows(n, rows + static_cast<size_t>(done) * n, 64, w, keys + static_cast<size_t>(done) * 4 * n,
                 q8_1_scratch ? static_cast<uint8_t*>(q8_1_scratch) + static_cast<size_t>(done) * n / 32 * 36 : nullptr,
                 stream);
  if (count > 64) {
    const int done = (count - 1) / 64 * 64;
    rows += static_cast<size_t>(done) * n;
    keys += static_cast<size_t>(done) * 4 * n;
    if (q8_1_scratch) q8_1_scratch = static_cast<uint8_t*>(q8_1_scratch) + static_cast<size_t>(done) * n / 32 * 36;
    count -= done;
  }
  if (rows == nullptr || keys == nullptr || stream == nullptr || count <= 0)
    throw std::invalid_argument("ple_key_rows: null input or no rows");
  if (w.key_bf16) {
    bf16_gemv_fp32_mmvf_multi(rows, n, w.key_bf16, keys, 4 * static_cast<int64_t>(n), n, 4 * n, count, stream);
  } else if (w.key_native && q8_1_scratch && native_q6k_staged_enabled() && native_key_type(w.key_native_type)) {
    native_quantize_q8_1(rows, static_cast<Q81Block*>(q8_1_scratch), n, count, stream);
    native_mmvq(w.key_native_type, w.key_native, static_cast<const Q81Block*>(q8_1_scratch), keys, n, 4 * n, count,
                stream);
  } else {
    throw std::invalid_argument(
        "ple_key_rows: the key needs BF16 or a Q2_0, IQ3_XXS, IQ4_XS or Q8_0 native key, q8_1 scratch and the exact "
        "multi-column layout");
  }
}

}  // namespace trevik::kernels
