// The native gate/up kernel instances.
#include "prefill/fused/native_kernel.cuh"

namespace trevik::prefill::fused::native {

namespace {

template <int N>
bool pick(int32_t gate, int32_t up, Instance& out) {
  if (gate != up) {
    if (gate == 22 && up == 16) return out = instance<22, true, N, 16>(), true;
    return false;
  }
  switch (gate) {
    case 16: out = instance<16, true, N, 16>(); return true;
    case 17: out = instance<17, true, N, 17>(); return true;
    case 18: out = instance<18, true, N, 18>(); return true;
    case 21: out = instance<21, true, N, 21>(); return true;
    case 22: out = instance<22, true, N, 22>(); return true;
    case 23: out = instance<23, true, N, 23>(); return true;
    default: return false;
  }
}


}  // namespace

bool gate_up_instance(int n, int32_t gate, int32_t up, Instance& out) {
  return n == 2 ? pick<2>(gate, up, out) : pick<4>(gate, up, out);
}

}  // namespace trevik::prefill::fused::native
