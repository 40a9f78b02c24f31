#include "kernels/cpu/iq_tables.h"

namespace trevik::kernels::cpu {

#include "kernels/cpu/iq_tables.inc"

}  // namespace trevik::kernels::cpu
