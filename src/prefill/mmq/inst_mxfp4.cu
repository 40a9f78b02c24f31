// The MMQ tile instances of weight type mxfp4.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(39)
