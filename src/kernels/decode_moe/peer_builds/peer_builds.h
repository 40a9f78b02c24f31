// The builds of the peer card's persistent decode MoE kernel (the sources of this folder): for
// each kind, a cooperative launch of the build `a` selects (with or without the mixer share) and
// the co-resident blocks per multiprocessor of the build without mixer.
#pragma once

#include <cuda_runtime.h>

#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/peer.h"

namespace trevik::kernels {

// The generic builds (peer_generic.cu).
cudaError_t dm_peer_launch_generic(const LaunchShape& shape, const DmPeerArgs& a);
cudaError_t dm_peer_occupancy_generic(int* per_sm);

// The builds with the Q2_0 path (peer_q.cu).
cudaError_t dm_peer_launch_q(const LaunchShape& shape, const DmPeerArgs& a);
cudaError_t dm_peer_occupancy_q(int* per_sm);

}  // namespace trevik::kernels
