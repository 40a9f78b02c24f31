// The MMQ tile instances of weight type iq3_xxs.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(18)
