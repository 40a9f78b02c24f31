/*
 * Turns a float into half bits with cuda_fp16.h, which models.h does not include.
 */
#include "models.h"

#include <cuda_fp16.h>

namespace prefill_test {

uint16_t f16(float f) { return __half_as_ushort(__float2half_rn(f)); }

}  // namespace prefill_test
