// The MMQ tile instances of weight type iq2_xs.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(17)
