// Stands in for the sparse decode attention's kernel builds (attn_builds/attn_g*.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "kernels/qsa/attn_builds/attn_builds.h"

namespace trevik::kernels::qsa_attn {

template <int G>
void batch(int, const AttnCall&) {
  left_out_instance("qsa_attn");
}

template <int G>
void seg_k8v5(const AttnCall&) {
  left_out_instance("qsa_attn");
}

template <int G>
void seg_f32(const AttnCall&) {
  left_out_instance("qsa_attn");
}

void seg_int8_g12(const AttnCall&) {
  left_out_instance("qsa_attn");
}

template <int G>
void long_row(const AttnCall&) {
  left_out_instance("qsa_attn");
}

template <bool Seg>
void verify(const AttnCall&) {
  left_out_instance("qsa_attn");
}

#define TREVIK_QSA_ATTN_LEFT_OUT(G)             \
  template void batch<G>(int, const AttnCall&); \
  template void seg_k8v5<G>(const AttnCall&);   \
  template void seg_f32<G>(const AttnCall&);    \
  template void long_row<G>(const AttnCall&);
TREVIK_QSA_ATTN_LEFT_OUT(8)
TREVIK_QSA_ATTN_LEFT_OUT(12)
#undef TREVIK_QSA_ATTN_LEFT_OUT
template void verify<false>(const AttnCall&);
template void verify<true>(const AttnCall&);

}  // namespace trevik::kernels::qsa_attn
