// The wide int8-row read (2048 wide, low rank 256, four streams): the checks of a read; the kernels
// and their pipeline build in wide_builds/.
#include "kernels/hyper/hc_wide.h"

#include <cstdlib>

#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/hyper/wide_builds/wide_builds.h"
#include "platform/log.h"

namespace trevik::kernels {
namespace {

[[noreturn]] void fail(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

}  // namespace

bool hc_wide_opt_in() {
  return hc_wide_build::opt_in();
}

void hc_wide_read(const HcFusedArgs& args, char* slot, int sm_count, HcMapsFn get_maps, cudaStream_t stream) {
  HcFusedArgs a = args;
  const int T = a.n_tokens;
  const bool ok = slot && T >= 1 && T <= 256 && a.streams_in && a.streams_out && a.norm_weight && a.lr_buf &&
                  a.inv_rms_out && a.layer_in && a.aux_buf && a.down_i8row && a.up_i8row &&
                  (!a.w_inject || a.post_out) &&
                  (!a.fused_write || (a.prev_out && a.prev_post && a.prev_post != a.post_out));
  if (!ok) fail("hc_fused_read: invalid arguments for a wide int8-row read");
  if (a.w_inject && !a.inject_codes && !hc8_find(a.w_inject, &a.inject_codes, &a.inject_scales))
    fail("hc_fused_read: w_inject needs its 8-bit copy (hc8_prepare)");
  if (!a.w_inject) a.inject_codes = nullptr;
  CUtensorMap all[6];
  if (!get_maps(a, all)) fail("hc_fused_read: the tensor maps of the 8-bit matrices failed");
  hc_wide_build::read(a, slot, sm_count, all, stream);
}

}  // namespace trevik::kernels
