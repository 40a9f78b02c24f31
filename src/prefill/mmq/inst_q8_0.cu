// The MMQ tile instances of weight type q8_0.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(8)
