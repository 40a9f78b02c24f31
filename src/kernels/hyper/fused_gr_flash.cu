// The fused GR read's host side for the 2560-wide geometry (low rank 320).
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
#include "kernels/hyper/gr_builds/gr_builds.h"
#include "kernels/hyper/hc8_gr.h"
#include "platform/device_caches.h"
#include "platform/log.h"

namespace trevik::kernels::q4_flash {

constexpr int kOptinCap = 81920;
constexpr const char* kPlainName = "the plain read (the norm per token, the down projection on 41 blocks)";

#define NS_SELF q4_flash
#include "kernels/hyper/fused_gr_impl.h"
#undef NS_SELF

}  // namespace trevik::kernels::q4_flash
