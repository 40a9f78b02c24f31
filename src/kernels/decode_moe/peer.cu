// The peer card's persistent decode MoE kernel: its scratch size, its co-resident blocks and its
// launcher (the kernel's builds are in peer_builds/).
#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/decode_moe/peer_builds/peer_builds.h"

namespace trevik::kernels {

int64_t dm_peer_scratch_bytes(int hidden, int width) {
  return static_cast<int64_t>(width) * 1024 + static_cast<int64_t>(hidden) / 32 * 864 + 27440;
}

int dm_peer_max_blocks(bool q) {
  int device = 0, sms = 0, coop = 0, per_sm = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&coop, cudaDevAttrCooperativeLaunch, device) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  if (!coop) return 0;
  const cudaError_t e = q ? dm_peer_occupancy_q(&per_sm) : dm_peer_occupancy_generic(&per_sm);
  if (e != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  const int b = per_sm * sms;
  return b > 0 ? b : 0;
}

bool DmPeerArgs::dec_moe_peer_launch(int blocks, cudaStream_t stream, bool q) const {
  DmPeerArgs a = *this;
  a.fast_paths = 1;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(blocks));
  shape.block = dim3(256);
  shape.stream = stream;
  shape.cooperative = true;
  const cudaError_t e = q ? dm_peer_launch_q(shape, a) : dm_peer_launch_generic(shape, a);
  return dm_launched("dec_moe_peer_launch", e);
}

}  // namespace trevik::kernels
