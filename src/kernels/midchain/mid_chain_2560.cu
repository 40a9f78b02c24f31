// The host side of the width-2560 copy of the mid chain (namespace mkmid).
#include "kernels/midchain/mid_copy.h"

TREVIK_MID_CHAIN_COPY(mkmid, Geo2560)
