// The MMQ tile instances of weight type iq4_nl.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(20)
