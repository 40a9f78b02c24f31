#include "kernels/decode_moe/scratch.h"

#include <algorithm>

#include "kernels/decode_moe/s2_experts.h"
#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {

int64_t dec_moe_scratch_bytes(int64_t rows, int64_t hidden, int64_t expert_width) {
  if (rows <= 0) return 0;
  // The glue path's scratch (three float rows and the q8_1 rows of each entry) is the native
  // grouped path's at every width the decode MoE runs.
  return std::max({native_expert_grouped_bytes(rows, expert_width),
                   moe_grouped_s2_scratch_bytes(rows, hidden, expert_width),
                   exl3_scratch_bytes(rows, hidden, expert_width)});
}

}  // namespace trevik::kernels
