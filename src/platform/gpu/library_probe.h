// A kernel of the device code that is never launched: asking CUDA for its attributes tells
// whether the library's code runs on a card.
#pragma once

namespace trevik::core {

// The address of `poison_kernel` (writes the quiet-NaN pattern into n floats), for
// cudaFuncGetAttributes.
const void* poison_kernel_address();

}  // namespace trevik::core
