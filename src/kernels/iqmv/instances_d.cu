// Instances of the IQ matrix-vector kernel (one file per group of types, built in parallel).
#include "kernels/iqmv/iq_mmvq_kernel.h"

namespace trevik::kernels {

TREVIK_IQ_MMVQ_INSTANCE(29)
TREVIK_IQ_MMVQ_INSTANCE(39)
TREVIK_IQ_MMVQ_INSTANCE(40)
TREVIK_IQ_MMVQ_INSTANCE(42)
TREVIK_IQ_MMVQ_INSTANCE(46)

}  // namespace trevik::kernels
