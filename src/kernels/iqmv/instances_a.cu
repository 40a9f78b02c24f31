// Instances of the IQ matrix-vector kernel (one file per group of types, built in parallel).
#include "kernels/iqmv/iq_mmvq_kernel.h"

namespace trevik::kernels {

TREVIK_IQ_MMVQ_INSTANCE(6)
TREVIK_IQ_MMVQ_INSTANCE(7)
TREVIK_IQ_MMVQ_INSTANCE(8)
TREVIK_IQ_MMVQ_INSTANCE(10)
TREVIK_IQ_MMVQ_INSTANCE(11)

}  // namespace trevik::kernels
