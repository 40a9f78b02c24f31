// The peer card's persistent decode MoE kernel: one cooperative launch per window walks the
// window's MoE layers as a ring of slots, computes the layer's kind-2 entries from the published
// plan and rows, writes one output row per entry into mapped memory and raises the done word.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/mix_rec.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels {

// Most token rows a slot serves.
inline constexpr int kDmPeerTokens = 12;

struct DmPeerArgs {
  const DmHostPlan* host_plans;
  const uint8_t* rows;
  int64_t row_stride;
  uint32_t* doorbell;
  uint32_t* done;
  float* out;
  const uint64_t* experts;
  const NativeExpertLayout* layouts;
  int32_t n_expert;
  int32_t picks;
  int32_t hidden;
  int32_t width;
  int32_t n_slots;
  uint8_t* scratch;
  uint32_t* ctrl;
  uint64_t* stamps;
  uint32_t fast_paths;
  DmAbortRecord* abort;
  const int8_t* warm_w;
  const float* warm_scale;
  const uint8_t* mix_flags;
  uint32_t* mix_doorbell;
  uint32_t* mix_done;
  const uint8_t* mix_rows;
  uint8_t* mix_rows_dev;
  const float* mix_x;
  const DmMixRec* mix_rec;
  float* mix_out;

  // Launches the kernel cooperatively on `blocks` blocks (the mixer build when `mix_rec` is
  // set); false (logged) on a launch error.
  bool dec_moe_peer_launch(int blocks, cudaStream_t stream, bool q) const;
};

int dm_peer_max_blocks(bool q);
int64_t dm_peer_scratch_bytes(int hidden, int width);

template <bool Q, bool M>
__global__ void dm_peer_kernel(DmPeerArgs a);

}  // namespace trevik::kernels
