// The MMQ tile instances of weight type q3_k.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(11)
