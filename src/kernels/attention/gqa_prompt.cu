// The prompt attention over a KV cache, host side: the split plan, the checks of the head layout
// and the choice of the kernel build (prompt_builds/) for the cache and the query type.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "kernels/attention/gqa_prompt.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/prompt_builds/gqa_prompt_builds.h"

namespace trevik::kernels {
namespace {

std::atomic<int32_t> g_plan_device{-1};

}  // namespace

void gqa_set_plan_device(int32_t device) {
  g_plan_device.store(device);
}

GqaPromptPlan gqa_prompt_plan(int32_t heads, int64_t rows, int64_t kv_len, int64_t scratch_floats) {
  int device = g_plan_device.load();
  if (device < 0 && cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  int sms = 0;
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
    cudaGetLastError();
    sms = 1;
  }
  sms = std::max(1, sms);
  auto ceil_div = [](double a, double b) { return std::ceil(a / b); };
  GqaPromptPlan best;
  double best_cost = 0.8 * ceil_div(ceil_div(static_cast<double>(rows), 64) * heads, sms) * kv_len;
  for (int S = 1; S <= 8; ++S) {
    if (S > 1 && static_cast<double>(heads) * S * rows * 258 > static_cast<double>(scratch_floats)) break;
    double cost = ceil_div(S * ceil_div(static_cast<double>(rows), 128) * heads, sms) * kv_len / S;
    if (S > 1) cost += static_cast<double>(rows) * S * heads / 48;
    if (cost < best_cost) {
      best_cost = cost;
      best.shape = 8;
      best.splits = S;
    }
  }
  return best;
}

void gqa_prompt_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads,
                     int64_t n_past, int64_t rows, float* out, cudaStream_t stream, const KvInt8* kv,
                     float* scratch, int64_t scratch_floats, const KvFar* far) {
  if (rows <= 0) return;
  const KvInt8 view = kv ? *kv : KvInt8{};
  const KvFar far_view = far ? *far : KvFar{};
  const bool tc = !view.k || view.k8v5;
  if (kv_heads < 1 || heads % kv_heads != 0 || (tc && 96 % (heads / kv_heads) != 0) ||
      n_past + rows > 2147483647LL || view.fp4)
    attn_fail("gqa_prompt_attn: unsupported head layout or cell count (an NVFP4 cache: kv4_to_int8 first)");
  if (view.k8v5) {
    gqa_prompt_k8v5(q, view, heads, kv_heads, n_past, rows, out, stream);
  } else if (view.k) {
    gqa_prompt_i8("gqa_prompt_attn", q, view, far_view, heads, kv_heads, n_past, rows, out, scratch,
                  scratch_floats, stream);
  } else {
    gqa_prompt_f16(q, k16, v16, heads, kv_heads, n_past, rows, out, far_view, view.row_stride, stream);
  }
}

void gqa_prompt_attn_bf16(const uint16_t* q, int heads, int kv_heads, int64_t n_past, int64_t rows,
                          uint16_t* out, cudaStream_t stream, const KvInt8* kv, float* scratch,
                          int64_t scratch_floats, const KvFar* far) {
  if (rows <= 0) return;
  const KvInt8 view = kv ? *kv : KvInt8{};
  const KvFar far_view = far ? *far : KvFar{};
  if (!view.k || view.fp4 || kv_heads < 1 || heads % kv_heads != 0 ||
      (view.k8v5 && 96 % (heads / kv_heads) != 0) || n_past + rows > 2147483647LL)
    attn_fail("gqa_prompt_attn_bf16: an int8 cache and a supported head layout");
  const auto* qb = reinterpret_cast<const Bf16Bits*>(q);
  auto* ob = reinterpret_cast<Bf16Bits*>(out);
  if (view.k8v5)
    gqa_prompt_k8v5(qb, view, heads, kv_heads, n_past, rows, ob, stream);
  else
    gqa_prompt_i8("gqa_prompt_attn_bf16", qb, view, far_view, heads, kv_heads, n_past, rows, ob, scratch,
                  scratch_floats, stream);
}

}  // namespace trevik::kernels
