// The width-2048 copy of the mid chain (namespace mkmid_a3b).
#include "kernels/midchain/mid_copy.h"

namespace trevik::kernels::midchain {
namespace mkmid_a3b {
using Geo = Geometry<2048, 16, 32, 512, 256, 32, 128, true>;
void init() {
  MidCopy<Geo>::init();
}
bool ok(const MidChainArgs& a) {
  return MidCopy<Geo>::ok(a);
}
void launch(const MidChainArgs& a, cudaStream_t stream) {
  MidCopy<Geo>::launch(a, stream);
}
MidChainDeviceView view() {
  return MidCopy<Geo>::view();
}
}  // namespace mkmid_a3b
}  // namespace trevik::kernels::midchain
