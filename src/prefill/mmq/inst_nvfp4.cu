// The MMQ tile instances of weight type nvfp4.
#include "prefill/mmq/mmq_tile.cuh"

TREVIK_MMQ_INSTANCE(40)
