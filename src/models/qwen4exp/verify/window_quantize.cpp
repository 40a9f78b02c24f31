// The window steps' activation quantizer, apart from the GDN headers (both name a q8_1 block).
#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/verify/window_builder.h"

namespace trevik::models::qwen4exp {

void quantize_rows_q8_1(const float* x, void* out, int32_t width, int32_t rows, cudaStream_t stream) {
  kernels::native_quantize_q8_1(x, static_cast<kernels::Q81Block*>(out), width, rows, stream);
}

}  // namespace trevik::models::qwen4exp
