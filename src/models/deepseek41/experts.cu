// The experts of a decode window: the grouped launch of a list of routed experts, and the shared
// expert of every row.
#include "kernels/dense/dense_ops.h"
#include "kernels/experts/expert_kernels.h"
#include "models/deepseek41/expert_groups.h"
#include "models/deepseek41/kernels/ops.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"

#include <exception>

namespace trevik::models::deepseek41 {

void launch_expert_list(const kernels::NativeExpertLayout& layout, float limit, const GroupListForm& form,
                        const void* host_list, int32_t count, int32_t rows, void* device_list, const void* x_q8,
                        void* scratch, float* y, cudaStream_t stream) {
  if (count <= 0 || rows <= 0) return;
  auto* list = static_cast<uint8_t*>(device_list);
  put_words(static_cast<const int*>(host_list), static_cast<int*>(device_list), static_cast<int>(form.bytes / 4),
            stream);
  kernels::native_expert_grouped_limit(
      layout, limit, reinterpret_cast<const uint64_t*>(list), reinterpret_cast<const int32_t*>(list + form.offsets_at),
      reinterpret_cast<const int32_t*>(list + form.count_at), reinterpret_cast<const int32_t*>(list + form.picks_at),
      reinterpret_cast<const int32_t*>(list + form.tokens_at), count, rows, x_q8, scratch, y, stream);
}

bool KernelOps::shared_experts_token(int32_t layer, const float* x, float* out, cudaStream_t stream,
                                     std::string& error) {
  return shared_experts_rows(layer, 1, x, out, stream, error);
}

bool KernelOps::shared_experts_rows(int32_t L, int32_t rows, const float* x, float* out, cudaStream_t stream,
                                    std::string& error) {
  const DeviceTensor* gate = layer_tensor(model_, L, "ffn_gate_shexp.weight");
  const DeviceTensor* up = layer_tensor(model_, L, "ffn_up_shexp.weight");
  const DeviceTensor* down = layer_tensor(model_, L, "ffn_down_shexp.weight");
  if (!owns_layer(L) || !gate || !up || !down) {
    error = "deepseek41: layer " + std::to_string(L) + " lacks shared expert tensors";
    return false;
  }
  if (rows < 1 || rows > 64 || !scratch_) {
    error = "deepseek41: the shared expert of " + std::to_string(rows) + " rows";
    return false;
  }
  CardScratch& s = *scratch_;
  const int32_t w = static_cast<int32_t>(s.shared_width);
  const auto& limits = model_.pack.swiglu_clamp_shexp;
  const float limit = static_cast<size_t>(L) < limits.size() ? limits[static_cast<size_t>(L)] : 10.0f;
  auto* xq = static_cast<kernels::Q81Block*>(s.sh_x_q8);
  auto* aq = static_cast<kernels::Q81Block*>(s.sh_act_q8);
  try {
    kernels::native_quantize_q8_1(x, xq, kHidden, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(gate->type), gate->ptr, xq, s.sh_gate, kHidden, w, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(up->type), up->ptr, xq, s.sh_up, kHidden, w, rows, stream);
    kernels::swiglu_clamped(s.sh_gate, s.sh_up, limit, s.sh_act, rows, w, w, stream);
    kernels::native_quantize_q8_1(s.sh_act, aq, w, rows, stream);
    kernels::native_mmvq(static_cast<int32_t>(down->type), down->ptr, aq, out, w, kHidden, rows, stream);
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
