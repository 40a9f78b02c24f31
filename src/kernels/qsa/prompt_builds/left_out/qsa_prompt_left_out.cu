// Stands in for the QSA prompt attention's kernel builds (prompt_builds/prompt_*.cu) in a build that
// leaves them out.
#include "kernels/left_out.h"
#include "kernels/qsa/prompt_builds/prompt_builds.h"

namespace trevik::kernels::qsa_prompt {

template <int G, bool Gated>
bool dispatch(int, const PromptArgs&, const QsaAttnPools&, int64_t, int64_t, cudaStream_t) {
  left_out_instance("qsa_prompt");
}

TREVIK_QSA_PROMPT_INSTANCES

bool union_launch(const UnionCall&) {
  left_out_instance("qsa_prompt");
}

bool union_probe() {
  left_out_instance("qsa_prompt");
}

}  // namespace trevik::kernels::qsa_prompt
