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

TREVIK_QSA_ATTN_INSTANCES(8)
TREVIK_QSA_ATTN_INSTANCES(12)
TREVIK_QSA_ATTN_VERIFY_INSTANCES

}  // namespace trevik::kernels::qsa_attn
