// The native down kernel instances.
#include "prefill/fused/native_kernel.cuh"

namespace trevik::prefill::fused::native {

namespace {

template <int N>
bool pick(int32_t down, Instance& out) {
  if (down == 20) return out = instance<20, false, N, 20>(), true;
  if (down == 42) return out = instance<42, false, N, 42>(), true;
  return false;
}

}  // namespace

bool down_instance(int n, int32_t down, Instance& out) { return n == 2 ? pick<2>(down, out) : pick<4>(down, out); }

}  // namespace trevik::prefill::fused::native
