// The MMQ tile instances of weight type iq4_xs.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(23)
