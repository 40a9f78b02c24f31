// The prompt layer kernels of the "a3b" geometry.
#define TREVIK_PREFILL_COPY prefill_a3b
#define TREVIK_PREFILL_W 2048
#define TREVIK_PREFILL_H 16
#define TREVIK_PREFILL_F 512
#define TREVIK_PREFILL_R 256
#include "prefill/kernels/kernels.cuh"
