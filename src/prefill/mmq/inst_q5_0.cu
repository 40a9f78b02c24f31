// The MMQ tile instances of weight type q5_0.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(6)
