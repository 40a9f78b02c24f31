// Stands in for the native router's kernel builds (router_builds/router_kernels.cu) in a build that
// leaves them out.
#include "kernels/decode_moe/router_builds/router_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::router_build {

template <int V, int K, bool NORM>
void route_one(const float*, int32_t*, float*, cudaStream_t) {
  left_out_instance("moe_router");
}

template <int V, int K, bool NORM>
void route_rows(const float*, int32_t*, float*, int32_t, cudaStream_t) {
  left_out_instance("moe_router");
}

template <int V, int K, bool NORM>
void route_planned(const float*, int32_t*, float*, int32_t, const ResidentPlanArgs&, cudaStream_t) {
  left_out_instance("moe_router");
}

TREVIK_ROUTER_INSTANCES

void prior(const float*, ResidentTabs, float, int32_t*, float*, int32_t, RouteStats*, cudaStream_t) {
  left_out_instance("moe_router");
}

cudaError_t tail_skip(int32_t*, float*, ResidentTabs, int32_t, int32_t, int32_t, int32_t, RouteStats*,
                      cudaStream_t) {
  left_out_instance("moe_router");
}

}  // namespace trevik::kernels::router_build
