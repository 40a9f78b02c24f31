// The one-token read and write entries: path choice, workspace checks and the plain path.
#include <cstdlib>
#include <stdexcept>

#include "kernels/dequant/native_bf16.h"
#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/hyper/hc8_gr.h"
#include "kernels/hyper/native_gr.h"
#include "platform/log.h"

namespace trevik::kernels {
namespace {

size_t plane_bytes(int64_t floats) {
  return static_cast<size_t>((4 * floats + 15) / 16 * 16);
}

[[noreturn]] void fail_exit() {
  std::exit(1);
}

void wait_or_fail(const char* what) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", what, cudaGetErrorString(e));
    fail_exit();
  }
}

}  // namespace

size_t gr_workspace_init(const GrGeometry* g, void* base, GrWorkspace* ws) {
  const size_t a = plane_bytes(g->hc * g->n_embd), b = plane_bytes(g->hc_lr);
  ws->bytes = 2 * a + b;
  if (base) {
    char* p = static_cast<char*>(base);
    ws->normed = reinterpret_cast<float*>(p);
    ws->up_out = reinterpret_cast<float*>(p + a);
    ws->low_rank = reinterpret_cast<float*>(p + 2 * a);
  }
  return ws->bytes;
}

void gr_read(const float* streams, const float* norm_weight, const uint16_t* down, const uint16_t* up,
             const uint16_t* inject, float eps, const GrGeometry* g, const GrWorkspace* ws, float* layer_in,
             float* post_logits, cudaStream_t stream) {
  const int64_t E = g->n_embd, H = g->hc, R = g->hc_lr;
  if (E <= 0 || H <= 0 || R <= 0) return;
  if (!ws->normed || !ws->up_out || !ws->low_rank) {
    platform::log_error("trevik", "gr_read: GrWorkspace is not initialised (see gr_workspace_init)");
    fail_exit();
  }
  GrWorkspace needed;
  gr_workspace_init(g, nullptr, &needed);
  if (ws->bytes < needed.bytes) {
    platform::log_error("trevik", "gr_read: GrWorkspace is %zu bytes but this geometry needs %zu", ws->bytes,
                        needed.bytes);
    fail_exit();
  }
  FusedGrArgs r;
  r.streams_in = streams;
  r.norm_weight = norm_weight;
  r.down = down;
  r.up = up;
  r.inject = inject;
  r.eps = eps;
  r.lr_buf = ws->low_rank;
  r.aux_buf = ws->up_out;
  r.post_out = post_logits;
  r.layer_in = layer_in;
  if (hc_fp8_has(down)) {
    if (hc_fp8_args_of(r, static_cast<int32_t>(E)).fp8_read(stream)) return;
    platform::log_error("trevik", "gr_read: the FP8 read refused its arguments");
    fail_exit();
  }
  if (hc8_gr_read(&r, 1, E, H, stream)) {
    if (!stream && cudaDeviceSynchronize() != cudaSuccess) {
      platform::log_error("trevik", "gr_read: the 8-bit read failed");
      fail_exit();
    }
    return;
  }
  if ((H * E) % 2 != 0 || R % 2 != 0) throw std::invalid_argument("gr_read MMVF requires even hc*n_embd and hc_lr");
  const int n = static_cast<int>(E), h = static_cast<int>(H), lr = static_cast<int>(R);
  native_gr_rms_norm(streams, norm_weight, ws->normed, n, h, eps, stream);
  bf16_gemv_fp32_mmvf(ws->normed, down, ws->low_rank, H * E, R, stream);
  native_gr_down_silu(ws->low_rank, lr, h, stream);
  bf16_gemv_fp32_mmvf(ws->low_rank, up, ws->up_out, R, H * E, stream);
  native_gr_pre_gated(ws->normed, ws->up_out, layer_in, n, h, inject != nullptr, stream);
  if (inject) bf16_gemv_fp32_mmvf(ws->normed, inject, post_logits, H * E, H, stream);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "gr_read launch: %s", cudaGetErrorString(e));
    fail_exit();
  }
  if (!stream) wait_or_fail("gr_read");
}

void gr_write(const float* streams, const float* layer_out, const float* post_logits, const GrGeometry* g,
              float* out, cudaStream_t stream) {
  if (g->n_embd <= 0 || g->hc <= 0) return;
  native_gr_post(streams, layer_out, post_logits, out, static_cast<int>(g->n_embd), static_cast<int>(g->hc),
                 stream);
  if (!stream) wait_or_fail("gr_write");
}

}  // namespace trevik::kernels
