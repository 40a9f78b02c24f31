#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "kernels/mmvq/native_mmvq.h"
#include "kernels/native/dense_tc.h"
#include "models/qwen4exp/state/window_dispatch.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

int window_projection_kinds(int64_t n_in) {
  return kernels::native::dense_tc_features() | (n_in == 2048 ? 0x22 : 0);
}

void window_projection(int kind, int32_t type, const void* weights, const void* activations, float* out,
                       int32_t n_in, int32_t n_out, int32_t columns, cudaStream_t stream) {
  if ((kind & window_projection_kinds(n_in)) != 0) {
    if (kernels::native::dense_tc_supported(type, n_in, n_out, weights) &&
        kernels::native::dense_tc_type_ok(type)) {
      kernels::native::dense_tc(type, weights, activations, out, n_in, n_out, columns, stream);
      return;
    }
    report_fallback("dense_tc projection on native_mmvq", kind, type);
  }
  kernels::native_mmvq(type, weights, static_cast<const kernels::Q81Block*>(activations), out, n_in, n_out,
                       columns, stream);
}

void report_fallback(const char* message, int first, int second) {
  static std::mutex mutex;
  static std::set<std::tuple<int, int, std::string>>* seen = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!seen) seen = new std::set<std::tuple<int, int, std::string>>();
  if (!seen->emplace(second, first, message).second) return;
  platform::log_warning("trevik verify", "fallback: %s (types %d / %d)", message, first, second);
}


}  // namespace trevik::models::qwen4exp
