// The MMQ tile instances of weight type iq3_s.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(21)
