// The width-2560 copy of the mid chain (namespace mkmid).
#include "kernels/midchain/mid_copy.h"

TREVIK_MID_CHAIN_COPY(mkmid, Geometry<2560, 16, 48, 640, 384, 48, 160, false>)
