// The prompt layer kernels of the "moe" geometry.
#define TREVIK_PREFILL_COPY prefill_moe
#define TREVIK_PREFILL_W 2048
#define TREVIK_PREFILL_H 16
#define TREVIK_PREFILL_F 512
#define TREVIK_PREFILL_R 320
#include "prefill/kernels/kernels.cuh"
