// The fused GR read of the 2048-wide geometry (low rank 320).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kernels/gdn/window_helpers.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/hc8_gr.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::q4_moe {

constexpr int kWidth = 2048, kRank = 320, kOptinCap = 65536;
constexpr const char* kPlainName = "the plain read (the norm per token, the down projection on 41 blocks)";

#define NS_SELF q4_moe
#include "kernels/hyper/fused_gr_impl.h"
#undef NS_SELF

}  // namespace trevik::kernels::q4_moe
