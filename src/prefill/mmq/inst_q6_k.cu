// The MMQ tile instances of weight type q6_k.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(14)
