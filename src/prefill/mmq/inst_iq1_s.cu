// The MMQ tile instances of weight type iq1_s.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(19)
