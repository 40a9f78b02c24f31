// What a layer's attention preparation takes from the layer's weights, the model's geometry and
// cache form and the visit's cache state: the same for a decode window and a prompt chunk.
#pragma once

#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/session.h"

namespace trevik::models::inkling2 {

// `windowed`: a sliding-window layer (its keys go to a ring, no layer switch, 8-bit cells in the
// NVFP4 cache form). The caller sets the rows, positions, caches and outputs.
inline void set_layer_inputs(AttnPrep& p, const InklingModel& model, const InklingLayer& L,
                             const InklingGeometry& g, const KvCache& c, bool windowed) {
  p.layer_switch = !windowed;
  p.w0 = static_cast<const float*>(L.k_conv);
  p.w1 = static_cast<const float*>(L.v_conv);
  p.w2 = static_cast<const float*>(L.q_clip);
  p.w3 = static_cast<const float*>(L.rel_clip);
  p.f0 = g.qk_clip;
  p.f1 = g.relative_clip;
  p.f2 = g.rms_eps;
  p.f3 = g.log_scale_floor;
  p.f4 = g.log_scale_alpha;
  p.c0 = static_cast<float*>(c.state[0]);
  p.c1 = static_cast<float*>(c.state[1]);
  p.kv_fp8 = model.kv_fp8 || (model.kv_nvfp4 && windowed);
  p.kv_int8 = model.kv_int8;
  p.kv_nvfp4 = model.kv_nvfp4 && !windowed;
}

}  // namespace trevik::models::inkling2
