// Which expert forms the device-planned MoE tail serves, and which layers take the glue path.
// Pure functions of a layer's forms and widths.
#pragma once

#include <cstdint>

#include "kernels/cpu/activation_format.h"
#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {

// The (gate/up, down) pairs the decode expert kernels cover (the kernels call it too: constexpr
// functions are device functions under --expt-relaxed-constexpr).
constexpr bool dm_pair_covered(int32_t gate, int32_t down) {
  switch (gate) {
    case 8:
    case 13:
    case 14:
      return down == 8;
    case 12:
      return down == 7 || down == 8;
    case 16:
    case 17:
    case 29:
    case 42:
      return down == 6 || down == 20 || down == 42;
    case 18:
    case 22:
      return down == 6 || down == 7 || down == 20 || down == 42;
    case 21:
      return down == 6 || down == 7 || down == 8 || down == 20 || down == 42;
    case 23:
      return down == 6 || down == 8 || down == 20 || down == 42;
    case 40:
      return down == 40;
    default:
      return false;
  }
}

// up below 0: the gate's type. hidden: the model width; width: the expert's inner width.
bool dm_forms_supported(int32_t gate, int32_t down, int64_t hidden, int64_t width, int32_t up, bool peer);
// A layer row of the expert layout, with the fallback to the generic grouped kernels.
bool dm_layer_supported(const cpu::ActivationFormat& row, bool peer);
// Whether a layer runs on the glue kernels.
bool dm_glue_eligible(const NativeExpertLayout& layout);
// Whether a layer's forms run on the packed MoE path of the device-planned tail: the glue
// kernels are that path, so the rule is theirs.
bool pk_moe_eligible(const NativeExpertLayout& layout);

}  // namespace trevik::kernels
