// The sparse decode attention's builds for 12 query heads per KV head, with the per-segment int8
// chunks.
#include "kernels/qsa/attn_builds/attn_kernels.cuh"

namespace trevik::kernels::qsa_attn {

TREVIK_QSA_ATTN_INSTANCES(12)

void seg_int8_g12(const AttnCall& c) {
  run_chunks<12, 1, true>(c);
}

}  // namespace trevik::kernels::qsa_attn
