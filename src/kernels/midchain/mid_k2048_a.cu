// Width-2048 mid-chain kernels: the generic, generic timed and Q8_0 variants.
#include "kernels/midchain/mid_kernel.h"

TREVIK_MID_INSTANCES(mkmid_a3b, Geo2048, part_a, 0, 1, 2)
