// Stands in for the builds of the peer card's decode MoE kernel (peer_builds/*.cu) in a build
// that leaves them out.
#include "kernels/decode_moe/peer_builds/peer_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels {

cudaError_t dm_peer_launch_generic(const LaunchShape&, const DmPeerArgs&) {
  left_out_instance("peer");
}

cudaError_t dm_peer_occupancy_generic(int*) {
  left_out_instance("peer");
}

cudaError_t dm_peer_launch_q(const LaunchShape&, const DmPeerArgs&) {
  left_out_instance("peer");
}

cudaError_t dm_peer_occupancy_q(int*) {
  left_out_instance("peer");
}

}  // namespace trevik::kernels
