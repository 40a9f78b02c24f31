// The width-2048 copy of the mid chain (namespace mkmid_a3b).
#include "kernels/midchain/mid_copy.h"

TREVIK_MID_CHAIN_COPY(mkmid_a3b, Geometry<2048, 16, 32, 512, 256, 32, 128, true>)
