// Instances of the IQ matrix-vector kernel (one file per group of types, built in parallel).
#include "kernels/iqmv/iq_mmvq_kernel.h"

namespace trevik::kernels {

TREVIK_IQ_MMVQ_INSTANCE(12)
TREVIK_IQ_MMVQ_INSTANCE(13)
TREVIK_IQ_MMVQ_INSTANCE(16)
TREVIK_IQ_MMVQ_INSTANCE(17)
TREVIK_IQ_MMVQ_INSTANCE(18)

}  // namespace trevik::kernels
