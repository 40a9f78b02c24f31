// The sparse decode attention's builds for 8 query heads per KV head, with the verify path.
#include "kernels/qsa/attn_builds/attn_kernels.cuh"

namespace trevik::kernels::qsa_attn {

TREVIK_QSA_ATTN_INSTANCES(8)
TREVIK_QSA_ATTN_VERIFY_INSTANCES

}  // namespace trevik::kernels::qsa_attn
