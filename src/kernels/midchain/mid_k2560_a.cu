// Width-2560 mid-chain kernels: the generic, generic timed and Q8_0 variants.
#include "kernels/midchain/mid_kernel.h"

TREVIK_MID_INSTANCES(mkmid, Geo2560, part_a, 0, 1, 2)
