/*
 * Keeps two process-wide atomic function pointers through which the FP8 read is reached, and turns
 * a one-token record into the form that read takes. Query and read each load their pointer once
 * before testing it, and answer false when it is null.
 */
#include "kernels/hyper/fp8_hooks.h"

#include <atomic>

namespace trevik::kernels {
namespace {

std::atomic<bool (*)(const void*)> g_has{nullptr};
std::atomic<bool (*)(const HcFusedArgs&, cudaStream_t)> g_read{nullptr};

}  // namespace

void install_hc_fp8_hooks(HcFp8Hooks hooks) {
  // The read is stored before the query, so during a first install a caller told that a matrix has
  // an FP8 form also finds the read.
  g_read.store(hooks.read);
  g_has.store(hooks.has);
}

bool hc_fp8_has(const void* key) {
  const auto has = g_has.load();
  return has != nullptr && has(key);
}

HcFusedArgs hc_fp8_args_of(const FusedGrArgs& r, int32_t width) {
  HcFusedArgs a;
  a.n_tokens = 1;
  a.n_embd = width;
  a.streams_in = const_cast<float*>(r.streams_in);
  a.streams_out = r.streams_out ? r.streams_out : const_cast<float*>(r.streams_in);
  a.fused_write = r.fused_write;
  a.prev_out = const_cast<float*>(r.prev_out);
  a.prev_post = const_cast<float*>(r.prev_post);
  a.norm_weight = r.norm_weight;
  a.w_down = r.down;
  a.w_up = r.up;
  a.w_inject = r.inject;
  a.eps = r.eps;
  a.post_out = r.post_out;
  a.layer_in = r.layer_in;
  return a;
}

bool HcFusedArgs::fp8_read(cudaStream_t stream) const {
  const auto read = g_read.load();
  return read != nullptr && read(*this, stream);
}

}  // namespace trevik::kernels
