// The prompt layer kernels of the "flash" geometry.
#define TREVIK_PREFILL_COPY prefill_flash
#define TREVIK_PREFILL_W 2560
#define TREVIK_PREFILL_H 24
#define TREVIK_PREFILL_F 640
#define TREVIK_PREFILL_R 320
#include "prefill/kernels/kernels.cuh"
