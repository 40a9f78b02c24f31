// Which expert forms the device-planned MoE tail serves, and which layers take the glue path.
// Pure functions of a layer's forms and widths.
#pragma once

#include <cstdint>

#include "kernels/cpu/activation_format.h"
#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {

// up below 0: the gate's type. hidden: the model width; width: the expert's inner width.
bool dm_forms_supported(int32_t gate, int32_t down, int64_t hidden, int64_t width, int32_t up, bool peer);
// A layer row of the expert layout, with the fallback to the generic grouped kernels.
bool dm_layer_supported(const cpu::ActivationFormat& row, bool peer);
// Whether a layer runs on the glue kernels.
bool dm_glue_eligible(const NativeExpertLayout& layout);

}  // namespace trevik::kernels
