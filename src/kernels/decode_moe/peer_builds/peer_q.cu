// The peer card's persistent decode MoE kernel: the builds with the Q2_0 path, their launch and
// their occupancy.
#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/peer_body.h"
#include "kernels/decode_moe/peer_builds/peer_builds.h"

namespace trevik::kernels {

cudaError_t dm_peer_launch_q(const LaunchShape& shape, const DmPeerArgs& a) {
  return a.mix_rec ? launch(shape, dm_peer_kernel<true, true>, a)
                   : launch(shape, dm_peer_kernel<true, false>, a);
}

cudaError_t dm_peer_occupancy_q(int* per_sm) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(
      per_sm, reinterpret_cast<const void*>(dm_peer_kernel<true, false>), 256, 0);
}

}  // namespace trevik::kernels
