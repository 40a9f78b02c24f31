// Width-2048 mid-chain kernels: the mixed, int8-row, Q6_K and Q6_K timed variants.
#include "kernels/midchain/mid_kernel.h"

TREVIK_MID_INSTANCES(mkmid_a3b, Geo2048, part_b, 3, 4, 5, 6)
