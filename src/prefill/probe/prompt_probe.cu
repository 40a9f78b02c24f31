// The prompt kernels' module probe.
#include "prefill/probe/prompt_probe.h"

#include <cuda_runtime.h>

#include "kernels/gdn/gdn_prompt.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "prefill/kernels/copies.h"
#include "prefill/lowp/moe_fp4.h"

namespace trevik::prefill {

void prompt_kernels_probe() {
  prefill_a3b::load_module();
  (void)kernels::gdn_kernels_loadable();
  (void)kernels::qsa_indexer_probe();
  (void)kernels::qsa_prompt_union_probe();
  (void)fp4::preload();
  (void)cudaGetLastError();
}

}  // namespace trevik::prefill
