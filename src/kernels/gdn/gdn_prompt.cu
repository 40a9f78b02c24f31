// The prompt gated-delta-net pass's host side: the gates kernel, the scratch and geometry rules,
// the value split, and the choice of the pass build (prompt_builds/) for the input type.
#include <cuda_bf16.h>

#include <cstdint>

#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_prompt.h"
#include "kernels/gdn/gdn_steps.h"
#include "kernels/gdn/prompt_builds/prompt_builds.h"

namespace trevik::kernels {

using namespace gdn;

template <int H>
__global__ void __launch_bounds__(256)
    gdn_gates_kernel(const float* gate_rows, const float* dt_bias, const float* decay, float* g, float* beta,
                     int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= n * H) return;
  const int64_t t = i / H;
  const int h = static_cast<int>(i % H);
  const float a = gate_rows[t * 2 * H + h] + dt_bias[h];
  g[i] = softplus(a) * decay[h];
  beta[i] = sigmoid(gate_rows[t * 2 * H + H + h]);
}

namespace {

template <class E>
void recurrence(float* state, float* history, const E* qkv, const float* conv_w, const float* g,
                const float* beta, const E* z, const float* norm_w, float eps, void* scratch,
                __nv_bfloat16* o, int64_t n, cudaStream_t stream, GdnGate gate, int H, const PromptOutputs& out) {
  if (n > 0) prompt_pass<E>(state, history, qkv, conv_w, g, beta, z, norm_w, eps, scratch, o, n, stream, gate, H, out);
  check_launch("gdn_recurrence", true);
}

}  // namespace

void gdn_gates(const float* gate_rows, const float* dt_bias, const float* decay, float* g, float* beta,
               int64_t n, cudaStream_t stream, int H) {
  if (n <= 0) return;
  const dim3 grid(static_cast<unsigned>((n * H + 255) / 256));
  if (H == 32)
    launch(shape_of(grid, dim3(256), stream), gdn_gates_kernel<32>, gate_rows, dt_bias, decay, g, beta, n);
  else
    launch(shape_of(grid, dim3(256), stream), gdn_gates_kernel<48>, gate_rows, dt_bias, decay, g, beta, n);
  check_launch("gdn_gates", true);
}

int64_t gdn_prompt_scratch_bytes(int64_t n, int H) {
  return (n + 15) / 16 * (static_cast<int64_t>(H) * kControlBytes + 16 * kQkBytes);
}

bool gdn_prompt_geometry_ok(int64_t state_size, int64_t group_count, int64_t time_step_rank,
                            int64_t conv_kernel) {
  return state_size == 128 && group_count == 16 && (time_step_rank == 32 || time_step_rank == 48) &&
         conv_kernel == 4;
}

cudaError_t gdn_kernels_loadable() {
  cudaFuncAttributes attr{};
  cudaFuncGetAttributes(&attr, gdn_gates_kernel<32>);
  return cudaGetLastError();
}

int gdn_pick_value_split(int H, int sm_count) {
  struct Row {
    int V, k;
    double p, f;
  };
  static constexpr Row rows[] = {
      {8, 2, 463.0, 621.0}, {16, 2, 486.0, 812.0}, {32, 2, 530.0, 912.0}, {64, 1, 884.0, 884.0}};
  int best = 64;
  double best_cost = 1e300;
  const int S = sm_count > 0 ? sm_count : 1;
  for (const Row& r : rows) {
    const int blocks = H * (128 / r.V), per_wave = r.k * S;
    const int waves = blocks / per_wave, rest = blocks % per_wave;
    double cost = waves * r.f;
    if (rest > 0) {
      cost += r.p;
      if (rest > S) cost += static_cast<double>(rest - S) / S * (r.f - r.p);
    }
    if (cost < best_cost) best = r.V, best_cost = cost;
  }
  return best;
}

void gdn_recurrence(float* state, float* conv_history, const float* qkv, const float* conv_w, const float* g,
                    const float* beta, const float* z, const float* norm_w, float eps, void* scratch,
                    __nv_bfloat16* o, uint16_t* f16_out, int64_t n, cudaStream_t stream, GdnGate gate,
                    float* f32_out, uint8_t* fp8_out, float* fp8_scales, int H, uint8_t* i8_out,
                    float* i8_scales) {
  const PromptOutputs out{i8_out, i8_scales, fp8_out, fp8_scales, nullptr, nullptr, f16_out, f32_out};
  recurrence(state, conv_history, qkv, conv_w, g, beta, z, norm_w, eps, scratch, o, n, stream, gate, H, out);
}

void gdn_recurrence_bf16(float* state, float* conv_history, const __nv_bfloat16* qkv, const float* conv_w,
                         const float* g, const float* beta, const __nv_bfloat16* z, const float* norm_w,
                         float eps, void* scratch, __nv_bfloat16* o, int64_t n, cudaStream_t stream,
                         GdnGate gate, uint8_t* fp8_out, float* fp8_scales, __nv_bfloat16* bf16_out,
                         float* bf16_absmax, int H, uint8_t* i8_out, float* i8_scales) {
  const PromptOutputs out{i8_out, i8_scales, fp8_out, fp8_scales, bf16_out, bf16_absmax, nullptr, nullptr};
  recurrence(state, conv_history, qkv, conv_w, g, beta, z, norm_w, eps, scratch, o, n, stream, gate, H, out);
}

}  // namespace trevik::kernels
