// Instances of the IQ matrix-vector kernel (one file per group of types, built in parallel).
#include "kernels/iqmv/iq_mmvq_kernel.h"

namespace trevik::kernels {

TREVIK_IQ_MMVQ_INSTANCE(19)
TREVIK_IQ_MMVQ_INSTANCE(20)
TREVIK_IQ_MMVQ_INSTANCE(21)
TREVIK_IQ_MMVQ_INSTANCE(22)
TREVIK_IQ_MMVQ_INSTANCE(23)

}  // namespace trevik::kernels
