// Width-2560 mid-chain kernels: the mixed, int8-row, Q6_K and Q6_K timed variants.
#include "kernels/midchain/mid_kernel.h"

TREVIK_MID_INSTANCES(mkmid, Geo2560, part_b, 3, 4, 5, 6)
