// Mid-chain entry points: the plan, the instance choice, the coverage answer of the fused read
// and the dispatch between the two geometries.
#include "kernels/midchain/mid_chain.h"
#include "kernels/midchain/mid_copies.h"
#include "kernels/native/dense_tc.h"
#include "platform/device_caches.h"

namespace trevik::kernels::midchain {

namespace {
int unit_bytes_per_256(int type) {
  switch (type) {
    case 8:
      return 272;
    case 12:
      return 144;
    case 13:
      return 176;
    case 14:
      return 210;
    case 21:
      return 110;
    case 1001:
      return 256;
    default:
      return 136;
  }
}

int out_staged(int type, int width) {
  const bool w2560 = width == 2560;
  switch (type) {
    case 8:
      return w2560 ? 4896 : 4352;
    case 12:
      return w2560 ? 3456 : 2304;
    case 13:
      return w2560 ? 4224 : 2816;
    case 14:
      return w2560 ? 5040 : 3360;
    case 21:
      return w2560 ? 2640 : 1760;
    case 1001:
      return w2560 ? 6144 : 4096;
    default:
      return w2560 ? 3264 : 2176;
  }
}
}  // namespace

MidPlan mid_chain_plan(int type_qkv, int type_z, int type_out, int token_class, int width) {
  MidPlan p{};
  p.type_qkv = type_qkv;
  p.type_z = type_z;
  p.type_out = type_out;
  p.unit_qkv = unit_bytes_per_256(type_qkv) * (width / 256) * 16;
  p.unit_z = unit_bytes_per_256(type_z) * (width / 256) * 16;
  p.stage_bytes = p.unit_qkv > p.unit_z ? p.unit_qkv : p.unit_z;
  const int fit = 87040 / p.stage_bytes;
  p.stages = fit < 4 ? fit & ~1 : 4;
  p.out_staged = out_staged(type_out, width);
  p.out_pitch = width == 2560 && (p.out_staged & 16) ? p.out_staged : p.out_staged + 16;
  p.out_tile = 16 * p.out_pitch;
  p.tail_offset = token_class * 1536 + 16 * p.out_pitch + (width == 2048 ? 256 : 0);
  p.out_stride = width == 2560 && type_out == 8 ? 6528 : p.out_staged;
  return p;
}

int mid_chain_kernel_for(int type_qkv, int type_z, int type_out, bool timed, int tokens, int* token_class) {
  if (token_class) *token_class = tokens <= 4 ? tokens : 8;
  const auto all = [&](int t) { return type_qkv == t && type_z == t && type_out == t; };
  if (timed) return all(14) ? 6 : 1;
  if (all(8)) return 2;
  if (all(14)) return 5;
  if (all(1001)) return 4;
  if (type_qkv == 23 && type_z == 21 && type_out == 12) return 3;
  return 0;
}

void mid_chain_init() {
  mkmid_a3b::init();
  mkmid::init();
}

bool mid_chain_ok(const MidChainArgs& a) {
  return a.rec.width == 2048 ? mkmid_a3b::ok(a) : mkmid::ok(a);
}

void mid_chain(const MidChainArgs& a, cudaStream_t stream) {
  if (a.rec.width == 2048)
    mkmid_a3b::launch(a, stream);
  else
    mkmid::launch(a, stream);
}

bool dense_tc_plan_ok(int type_out, const void* w_out) {
  const int plan = native::dense_tc_plan(type_out, 6144, 2560, w_out);
  return type_out == 8 ? plan == 3 : plan == 1;
}

MidChainDeviceView mid_chain_device(int width) {
  return width == 2048 ? mkmid_a3b::view() : mkmid::view();
}

}  // namespace trevik::kernels::midchain
