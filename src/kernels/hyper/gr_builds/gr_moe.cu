// The fused GR read kernels of the 2048-wide geometry (low rank 320).
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kernels/gdn/window_helpers.h"
#include "kernels/hyper/gr_builds/gr_builds.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::q4_moe {

#include "kernels/hyper/gr_builds/gr_kernels.cuh"

}  // namespace trevik::kernels::q4_moe
