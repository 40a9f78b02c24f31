// The shared-expert feed-forward: orchestration of the native and S-form products, the SwiGLU
// kernels and the sigmoid gate.
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <stdexcept>
#include <string>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/shared_expert.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/quantize/quantize.h"

namespace trevik::kernels {

__global__ void __launch_bounds__(128) swiglu_kernel(const float* gate, const float* up, float* out, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 128 + threadIdx.x;
  if (i >= n) return;
  const double g = gate[i];
  const float silu = static_cast<float>(g / (1.0 + exp(-g)));
  out[i] = up[i] * silu;
}

__global__ void __launch_bounds__(128) native_swiglu_kernel(const float* gate, const float* up, float* out,
                                                            int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 128 + threadIdx.x;
  if (i >= n) return;
  const float g = gate[i];
  out[i] = fast_div(g, 1.0f + fast_exp2(-g * 1.442695f)) * up[i];
}

__global__ void __launch_bounds__(128) sigmoid_scale_rows_kernel(float* rows, const float* logits, int64_t n) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 128 + threadIdx.x;
  if (c >= n) return;
  const float l = logits[blockIdx.y];
  rows[static_cast<int64_t>(blockIdx.y) * n + c] *= fast_div(1.0f, 1.0f + fast_exp2(-l * 1.442695f));
}

namespace {

constexpr int32_t kChunk = 320;

int64_t round16(int64_t x) { return (x + 15) / 16 * 16; }

unsigned blocks128(int64_t n) { return static_cast<unsigned>((n + 127) / 128); }

void sform_product(const SharedExpertSForm& m, const void* x_q8_0, const void* x_q8_K, float* y, int64_t n_in,
                   int64_t n_out, int s2_threads, cudaStream_t stream) {
  if (m.info->code_bits == 2)
    native::s2_gemv_q8(x_q8_0, m.codes, m.scales, y, n_in, n_out, s2_threads, stream);
  else if (m.info->act_contract == 1)
    native::s_gemv_q8k_split(x_q8_K, m.codes, m.scales, m.offsets, y, n_in, n_out, m.info, stream);
  else
    native::s_gemv_q8_0_split(x_q8_0, m.codes, m.scales, m.offsets, y, n_in, n_out, m.info, stream);
}

// SwiGLU of n columns, its q8_1 rows and the down product (fused for int8 rows).
void native_down_step(const SharedExpertNative& nv, const float* gate, const float* up, float* out, int32_t n_ff,
                      int32_t n_embd, int32_t n, cudaStream_t stream) {
  const int8_t* w = static_cast<const int8_t*>(nv.down);
  if (nv.down_type == kInt8RowType && native_i8row_swiglu_down_ok(n_ff, n, w)) {
    native_i8row_swiglu_down(gate, up, w, out, n_ff, n_embd, n, stream);
    return;
  }
  native_swiglu_quantize_q8_1(gate, up, nv.act_q8_1, n_ff, n, stream);
  native_mmvq(nv.down_type, nv.down, nv.act_q8_1, out, n_ff, n_embd, n, stream);
}

void gate_and_up(const SharedExpertNative& nv, const block_q8_1* act, float* gate_out, float* up_out, int32_t n_embd,
                 int32_t n_ff, int32_t n, cudaStream_t stream) {
  if (nv.gate_type == static_cast<uint32_t>(kInt8RowType) && nv.up_type == kInt8RowType) {
    const I8RowMatrix mats[2] = {{static_cast<const int8_t*>(nv.gate), gate_out, n_ff},
                                 {static_cast<const int8_t*>(nv.up), up_out, n_ff}};
    native_i8row_mmvq_multi(mats, 2, act, n_embd, n, stream);
    return;
  }
  native_mmvq(static_cast<int32_t>(nv.gate_type), nv.gate, act, gate_out, n_embd, n_ff, n, stream);
  native_mmvq(nv.up_type, nv.up, act, up_out, n_embd, n_ff, n, stream);
}

void throw_on_launch_error(const char* prefix) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string(prefix) + cudaGetErrorString(e));
}

}  // namespace

int64_t shared_expert_scratch_bytes(int64_t n) {
  return round16(292 * (n / 256)) + round16(34 * (n / 32)) + 2 * (round16(4 * n) + 16);
}

void shared_expert(const void* x_q8_0, const void* x_q8_K, const SharedExpertSForm& gate, const SharedExpertSForm& up,
                   const SharedExpertSForm& down, const uint16_t* gate_vec, void* scratch, float* out, int64_t n_embd,
                   int64_t n_ff, int s2_threads, cudaStream_t stream, const float* x_f32,
                   const SharedExpertNative* native) {
  if (n_embd <= 0 || n_ff <= 0) return;
  if (!x_f32) throw std::invalid_argument("shared_expert requires the unrounded x_f32");
  const auto is_native = [&](const void* w, int32_t type) { return native && w && native_mmvq_supports(type); };
  const bool g_native = native && is_native(native->gate, static_cast<int32_t>(native->gate_type));
  const bool u_native = native && is_native(native->up, native->up_type);
  const bool d_native = native && is_native(native->down, native->down_type);
  if (g_native || u_native || d_native) {
    if (!native->act_q8_1 || !stream || n_embd > 2147483647 || n_ff > 2147483647)
      throw std::invalid_argument("shared_expert native projections require scratch, stream and int32 dimensions");
    const int32_t e32 = static_cast<int32_t>(n_embd), f32 = static_cast<int32_t>(n_ff);
    if (g_native) native_weight_bytes(static_cast<int32_t>(native->gate_type), e32, f32);
    if (u_native) native_weight_bytes(native->up_type, e32, f32);
    if (d_native) native_weight_bytes(native->down_type, f32, e32);
  }
  if (!scratch) experts_fatal("shared_expert: scratch is null; the caller owns it (see shared_expert_scratch_bytes)");
  const int64_t F = round16(4 * n_ff);
  uint8_t* base = static_cast<uint8_t*>(scratch);
  float* h = reinterpret_cast<float*>(base);
  float* u = reinterpret_cast<float*>(base + F);
  uint8_t* q80 = base + 2 * F;
  uint8_t* q8k = q80 + round16(34 * (n_ff / 32));
  float* logit = reinterpret_cast<float*>(q8k + round16(292 * (n_ff / 256)));
  const int32_t e32 = static_cast<int32_t>(n_embd), f32 = static_cast<int32_t>(n_ff);
  if (g_native || u_native) native_quantize_q8_1(x_f32, native->act_q8_1, e32, 1, stream);
  if (g_native)
    native_mmvq(static_cast<int32_t>(native->gate_type), native->gate, native->act_q8_1, h, e32, f32, 1, stream);
  else
    sform_product(gate, x_q8_0, x_q8_K, h, n_embd, n_ff, s2_threads, stream);
  if (u_native)
    native_mmvq(native->up_type, native->up, native->act_q8_1, u, e32, f32, 1, stream);
  else
    sform_product(up, x_q8_0, x_q8_K, u, n_embd, n_ff, s2_threads, stream);
  if (d_native) {
    native_down_step(*native, h, u, out, f32, e32, 1, stream);
  } else {
    LaunchShape shape;
    shape.grid = dim3(blocks128(n_ff));
    shape.block = dim3(128);
    shape.stream = stream;
    if (g_native || u_native)
      launch(shape, native_swiglu_kernel, h, u, h, n_ff);
    else
      launch(shape, swiglu_kernel, h, u, h, n_ff);
    if (down.info->act_contract == 1) {
      if (n_ff % 256 != 0)
        experts_fatal("shared_expert: the down weight wants Q8_K but n_ff %lld is not a multiple of 256; Q8_K is "
                 "structurally impossible here",
                 static_cast<long long>(n_ff));
      quantize_q8_K(h, q8k, n_ff, stream);
    } else {
      quantize_q8_0(h, q80, n_ff, stream);
    }
    sform_product(down, q80, q8k, out, n_ff, n_embd, s2_threads, stream);
  }
  bf16_gemv_fp32_mmvf(x_f32, gate_vec, logit, n_embd, 1, stream);
  LaunchShape shape;
  shape.grid = dim3(blocks128(n_embd));
  shape.block = dim3(128);
  shape.stream = stream;
  launch(shape, sigmoid_scale_rows_kernel, out, static_cast<const float*>(logit), n_embd);
  if (!stream) {
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) experts_fatal("shared_expert: %s", cudaGetErrorString(e));
  }
}

void shared_expert_multi(int32_t n, const float* x, const SharedExpertNative* native, const uint16_t* gate_vec,
                         float* gate_out, float* up_out, float* logits, float* out, int64_t n_embd, int64_t n_ff,
                         cudaStream_t stream, cudaEvent_t event) {
  for (int32_t done = 0; done < n || done == 0; done += kChunk) {
    const int32_t m = n - done < kChunk ? n - done : kChunk;
    if (m < 1 || n_ff > n_embd || !native || !native->act_q8_1 || !native->gate || !native->up || !native->down ||
        !stream)
      throw std::invalid_argument("shared_expert_multi: needs tokens, native weights, scratch and a stream");
    SharedExpertNative nv = *native;
    nv.act_q8_1 = native->act_q8_1 + static_cast<int64_t>(done) * (n_embd / 32);
    const float* xc = x + static_cast<int64_t>(done) * n_embd;
    float* g = gate_out + static_cast<int64_t>(done) * n_ff;
    float* u = up_out + static_cast<int64_t>(done) * n_ff;
    float* lg = logits + done;
    float* o = out + static_cast<int64_t>(done) * n_embd;
    const int32_t e32 = static_cast<int32_t>(n_embd), f32 = static_cast<int32_t>(n_ff);
    if (m == 1 && native_shexp_q6k_ok(static_cast<int32_t>(nv.gate_type), nv.up_type, nv.down_type, e32, f32)) {
      if (!gate_vec) throw std::invalid_argument("shared_expert_multi: the fused one-token path dots its gate");
      shexp_q6k_multi(xc, nv.act_q8_1, nv.gate, nv.up, nv.down, gate_vec, g, u, lg, o, e32, f32, stream);
      throw_on_launch_error("shared_expert_multi: ");
      continue;
    }
    native_quantize_q8_1(xc, nv.act_q8_1, e32, m, stream);
    gate_and_up(nv, nv.act_q8_1, g, u, e32, f32, m, stream);
    native_down_step(nv, g, u, o, f32, e32, m, stream);
    if (!gate_vec && event) cudaStreamWaitEvent(stream, event, 0);
    if (gate_vec) {
      if (m == 1)
        bf16_gemv_fp32_mmvf(xc, gate_vec, lg, n_embd, 1, stream);
      else
        bf16_gemv_fp32_mmvf_multi(xc, n_embd, gate_vec, lg, 1, n_embd, 1, m, stream);
    }
    const dim3 grid(blocks128(n_embd), static_cast<unsigned>(m));
    if (m == 1) {
      LaunchShape shape;
      shape.grid = grid;
      shape.block = dim3(128);
      shape.stream = stream;
      launch(shape, sigmoid_scale_rows_kernel, o, static_cast<const float*>(lg), n_embd);
    } else {
      launch_dependent(grid, dim3(128), 0, stream, sigmoid_scale_rows_kernel, o, static_cast<const float*>(lg), n_embd);
    }
    throw_on_launch_error("shared_expert_multi: ");
  }
}

void shared_expert_multi_rows(int32_t n, const SharedExpertNative* native, float* gate_out, float* up_out, float* out,
                              int64_t n_embd, int64_t n_ff, cudaStream_t stream, cudaStream_t side_stream,
                              cudaEvent_t event) {
  for (int32_t done = 0; done < n || done == 0; done += kChunk) {
    const int32_t m = n - done < kChunk ? n - done : kChunk;
    if (m < 1 || n_ff > n_embd || !native || !native->act_q8_1 || !native->gate || !native->up || !native->down ||
        !stream || (side_stream && !event))
      throw std::invalid_argument("shared_expert_multi_rows: needs tokens, native weights, rows and a stream");
    SharedExpertNative nv = *native;
    nv.act_q8_1 = native->act_q8_1 + static_cast<int64_t>(done) * (n_embd / 32);
    float* g = gate_out + static_cast<int64_t>(done) * n_ff;
    float* u = up_out + static_cast<int64_t>(done) * n_ff;
    float* o = out + static_cast<int64_t>(done) * n_embd;
    const int32_t e32 = static_cast<int32_t>(n_embd), f32 = static_cast<int32_t>(n_ff);
    if (nv.gate_type == static_cast<uint32_t>(kInt8RowType) && nv.up_type == kInt8RowType) {
      gate_and_up(nv, nv.act_q8_1, g, u, e32, f32, m, stream);
    } else {
      native_mmvq(static_cast<int32_t>(nv.gate_type), nv.gate, nv.act_q8_1, g, e32, f32, m, stream);
      if (side_stream) {
        native_mmvq(nv.up_type, nv.up, nv.act_q8_1, u, e32, f32, m, side_stream);
        cudaEventRecord(event, side_stream);
        cudaStreamWaitEvent(stream, event, 0);
      } else {
        native_mmvq(nv.up_type, nv.up, nv.act_q8_1, u, e32, f32, m, stream);
      }
    }
    native_down_step(nv, g, u, o, f32, e32, m, stream);
    throw_on_launch_error("shared_expert_multi_rows: ");
  }
}

}  // namespace trevik::kernels
