// The fused GR read's host side for the 2048-wide geometry (low rank 256).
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

namespace trevik::kernels::q4_a3b {

constexpr int kOptinCap = 65536;
constexpr const char* kPlainName = "the plain read (the norm per token, the down projection on 33 blocks)";

#define NS_SELF q4_a3b
#include "kernels/hyper/fused_gr_impl.h"
#undef NS_SELF

}  // namespace trevik::kernels::q4_a3b
