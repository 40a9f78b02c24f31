#include "models/gemma4/window_experts.h"

#include <algorithm>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"

namespace trevik::models::gemma4 {

void WindowExperts::run(int32_t rows, cudaStream_t stream) const {
  if (rows <= 0) return;
  kernels::moe_plan(ids, rows, k, n_expert, table, plan_weights, plan_start, plan_groups, pair_of, row_of, stream);
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, gate_type, down_type, n_embd, n_ff, 0.0f);
  // The family's experts gate with GELU, as their CPU share does.
  layout.gelu_gate = true;
  const int64_t pairs = static_cast<int64_t>(rows) * k;
  kernels::native_expert_grouped(layout, plan_weights, plan_start, plan_groups, pair_of, row_of,
                                 std::min<int64_t>(n_expert, pairs), pairs, input, work, out, stream);
}

int64_t window_expert_work_bytes(int64_t pairs, int64_t n_ff) { return kernels::native_expert_grouped_bytes(pairs, n_ff); }

}  // namespace trevik::models::gemma4
