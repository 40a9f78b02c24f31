// The host side of the width-2048 copy of the mid chain (namespace mkmid_a3b).
#include "kernels/midchain/mid_copy.h"

TREVIK_MID_CHAIN_COPY(mkmid_a3b, Geo2048)
