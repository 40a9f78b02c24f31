// The peer card's persistent decode MoE kernel: the generic builds (with and without the mixer
// share), their launch and their occupancy.
#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/peer_body.h"
#include "kernels/decode_moe/peer_builds/peer_builds.h"

namespace trevik::kernels {

template __global__ void dm_peer_kernel<false, false>(DmPeerArgs);
template __global__ void dm_peer_kernel<false, true>(DmPeerArgs);

cudaError_t dm_peer_launch_generic(const LaunchShape& shape, const DmPeerArgs& a) {
  return a.mix_rec ? launch(shape, dm_peer_kernel<false, true>, a)
                   : launch(shape, dm_peer_kernel<false, false>, a);
}

cudaError_t dm_peer_occupancy_generic(int* per_sm) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(
      per_sm, reinterpret_cast<const void*>(dm_peer_kernel<false, false>), 256, 0);
}

}  // namespace trevik::kernels
