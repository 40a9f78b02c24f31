// The process-wide control vector: a per-layer row that is added to each residual stream, or a
// per-layer unit direction projected out of it with a per-layer strength, after steered layers.
// One host copy, one device copy per card (made by cvec_set on the current card and by
// cvec_replicate on the others), applied by one kernel that can fold in the hyper-connection
// write of the layer's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/device_handles.h"

namespace trevik::kernels {

struct CvecState {
  const float* data = nullptr;  // the table on the card current at installation; null = none
  const float* scales = nullptr;
  const int32_t* flag = nullptr;
  int32_t mode = 0;  // 0 = project, nonzero = add
  int32_t layer_first = 0;
  int32_t layer_last = -1;
  int64_t n_embd = 0;
  int64_t streams = 0;
  std::vector<bool> layers;  // bit L: scale L is nonzero (NaN counts)

  bool cvec_has_layer(int64_t layer) const;
};

// Installs a control vector (one row of n_embd floats and one scale per layer index), replacing
// any earlier one and freeing every card's copy. False with a message on bad sizes or a failed
// device copy (then no control vector is installed).
bool cvec_set(const std::vector<float>& table, const std::vector<float>& scales, int mode, int layer_first,
              int layer_last, int64_t n_embd, int64_t streams, std::string& error);
// Removes the control vector, if any: every card's copy freed, nothing steered after it.
void cvec_clear();
CvecState* cvec_global();
// Makes sure the current card holds a copy when a control vector is installed.
bool cvec_replicate(std::string& error);
bool cvec_to_device(std::string& error);

// Steers `rows` tokens of `hidden` (token t's stream k at t * row_stride + k * n_embd). With
// `fused`, each stream first takes the layer output times 2 sigmoid(post logit / streams).
// Throws std::runtime_error when the card holds no copy, the layer is outside the table, or the
// launch fails; nothing happens without a control vector or for rows <= 0.
void cvec_apply(float* hidden, int64_t layer, int64_t rows, int64_t row_stride, const float* layer_out,
                int64_t out_stride, const float* post_logits, int64_t post_stride, bool fused,
                cudaStream_t stream);

}  // namespace trevik::kernels
