// The width-2560 copy of the mid chain (namespace mkmid).
#include "kernels/midchain/mid_copy.h"

namespace trevik::kernels::midchain {
namespace mkmid {
using Geo = Geometry<2560, 16, 48, 640, 384, 48, 160, false>;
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
}  // namespace mkmid
}  // namespace trevik::kernels::midchain
