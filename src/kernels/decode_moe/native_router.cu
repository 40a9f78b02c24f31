// The native router's entry points: the checks of the buffers and the choice of build (the kernels
// build in router_builds/).
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/decode_moe/router_builds/router_builds.h"

namespace trevik::kernels {

namespace {

bool aligned_span(const void* p, uint64_t bytes) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  return p && a % 4 == 0 && a + bytes >= a;
}

void after_launch() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(cudaGetErrorString(e));
}

// Calls f.template operator()<V, K, NORM>() for the built instance.
template <class F>
void dispatch(int32_t n_expert, int32_t k, bool norm, F&& f) {
  const int which = (n_expert == 512 ? 4 : 0) + (k == 10 ? 2 : 0) + (norm ? 1 : 0);
  switch (which) {
    case 0:
      f.template operator()<8, 8, false>();
      break;
    case 1:
      f.template operator()<8, 8, true>();
      break;
    case 2:
      f.template operator()<8, 10, false>();
      break;
    case 3:
      f.template operator()<8, 10, true>();
      break;
    case 4:
      f.template operator()<16, 8, false>();
      break;
    case 5:
      f.template operator()<16, 8, true>();
      break;
    case 6:
      f.template operator()<16, 10, false>();
      break;
    default:
      f.template operator()<16, 10, true>();
      break;
  }
}

}  // namespace

bool native_router_built_for(int32_t n_expert, int32_t k) {
  return (n_expert == 256 || n_expert == 512) && (k == 8 || k == 10);
}

void native_route(const float* logits, int32_t* ids, float* weights, int32_t n_expert, int32_t k,
                  cudaStream_t stream) {
  if (!native_router_built_for(n_expert, k))
    throw std::invalid_argument("native router: not built for these experts and picks");
  const uint64_t lb = 4ull * static_cast<uint64_t>(n_expert), kb = 4ull * static_cast<uint64_t>(k);
  const auto disjoint = [](const void* a, uint64_t na, const void* b, uint64_t nb) {
    const uint64_t x = reinterpret_cast<uint64_t>(a), y = reinterpret_cast<uint64_t>(b);
    return x + na <= y || y + nb <= x;
  };
  if (!stream || !aligned_span(logits, lb) || !aligned_span(ids, kb) || !aligned_span(weights, kb) ||
      !disjoint(logits, lb, ids, kb) || !disjoint(logits, lb, weights, kb) || !disjoint(ids, kb, weights, kb))
    throw std::invalid_argument("native router requires a stream, aligned spans, and disjoint outputs");
  dispatch(n_expert, k, true, [&]<int V, int K, bool NORM>() {
    router_build::route_one<V, K, NORM>(logits, ids, weights, stream);
  });
  after_launch();
}

void native_route_multi(const float* logits, int32_t* ids, float* weights, int32_t rows, int32_t n_expert,
                        int32_t k, cudaStream_t stream, bool normalise) {
  if (!native_router_built_for(n_expert, k))
    throw std::invalid_argument("native router (multi): not built for these experts and picks");
  const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
  if (!stream || rows < 1 || !aligned_span(logits, r * 4 * static_cast<uint64_t>(n_expert)) ||
      !aligned_span(ids, r * 4 * static_cast<uint64_t>(k)) ||
      !aligned_span(weights, r * 4 * static_cast<uint64_t>(k)))
    throw std::invalid_argument(
        "native router (multi) requires a stream and aligned [n,experts]/[n,k] buffers");
  dispatch(n_expert, k, normalise, [&]<int V, int K, bool NORM>() {
    router_build::route_rows<V, K, NORM>(logits, ids, weights, rows, stream);
  });
  after_launch();
}

void native_route_plan(const float* logits, int32_t* ids, float* weights, int32_t rows, int32_t n_expert,
                       int32_t k, bool normalise, const ResidentPlanArgs& args, cudaStream_t stream) {
  if (!native_router_built_for(n_expert, k))
    throw std::invalid_argument("native router (plan): not built for these experts and picks");
  const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
  const int64_t entries = static_cast<int64_t>(rows) * k;
  if (!stream || rows < 1 || entries > 1024 ||
      !aligned_span(logits, r * 4 * static_cast<uint64_t>(n_expert)) ||
      !aligned_span(ids, r * 4 * static_cast<uint64_t>(k)) ||
      !aligned_span(weights, r * 4 * static_cast<uint64_t>(k)) || !args.plan || !args.slot_of)
    throw std::invalid_argument(
        "native router (plan) requires a stream, aligned buffers, a plan and at most 1024 entries");
  if (entries > args.cap)
    throw std::invalid_argument("native router (plan): " + std::to_string(entries) +
                                " entries exceed the plan's capacity of " + std::to_string(args.cap));
  dispatch(n_expert, k, normalise, [&]<int V, int K, bool NORM>() {
    router_build::route_planned<V, K, NORM>(logits, ids, weights, rows, args, stream);
  });
  after_launch();
}


void native_route_prior(const float* logits, ResidentTabs tabs, float lambda, int32_t* ids, float* weights,
                        int32_t rows, RouteStats* stats, cudaStream_t stream) {
  const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
  if (!stream || rows < 1 || !aligned_span(logits, r * 2048) || !aligned_span(ids, r * 40) ||
      !aligned_span(weights, r * 40))
    throw std::invalid_argument("route prior requires a stream and aligned [n,512]/[n,10] buffers");
  const float mult = expf(lambda);
  router_build::prior(logits, tabs, mult, ids, weights, rows, stats, stream);
  after_launch();
}

void route_tail_skip(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k, int32_t R,
                     int32_t n_expert, RouteStats* stats, cudaStream_t stream) {
  if (k < 1 || R < 1 || R >= k || entries < 1 || entries > 128) return;
  dm_check_launch("route_tail_skip",
                  router_build::tail_skip(ids, weights, tabs, entries, k, R, n_expert, stats, stream));
}

}  // namespace trevik::kernels
