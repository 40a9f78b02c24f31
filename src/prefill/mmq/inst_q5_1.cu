// The MMQ tile instances of weight type q5_1.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(7)
