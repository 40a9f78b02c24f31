// The launchers of the gate/up kernels that give each warp two adjacent rows (the fixed-width
// kernel of the IQ types and Q2_0 at n_embd 2560 and 5120, and the NVFP4 kernel at n_embd 2048):
// the choice of the build (row_builds/) for the types and the width, and the grid.
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/experts/row_builds/row_builds.h"

namespace trevik::kernels {
namespace {

using GuBuild = void (*)(dim3, cudaStream_t, const NativeExpertLayout&, const GateUpArgs&);

GuBuild gu2_kernel(int32_t gate, int32_t up, int k_blocks) {
#define TREVIK_GU2(G, U, K) \
  if (gate == G && up == U && k_blocks == K) return gu2_build<G, U, K>;
  TREVIK_GU2_BUILDS(TREVIK_GU2)
#undef TREVIK_GU2
  return nullptr;
}

}  // namespace

bool gu2_instance(int32_t gate_type, int32_t up_type, int k_blocks) {
  return gu2_kernel(gate_type, up_type, k_blocks) != nullptr;
}

void launch_gu2(int32_t gate_type, int32_t up_type, int k_blocks, const NativeExpertLayout& layout,
                const GateUpArgs& a, unsigned groups, cudaStream_t stream) {
  const GuBuild build = gu2_kernel(gate_type, up_type, k_blocks);
  if (!build) experts_fatal("launch_gu2: no build for gate %d / up %d at %d blocks", gate_type, up_type, k_blocks);
  build(dim3(static_cast<unsigned>((2 * layout.n_ff + 15) / 16), groups), stream, layout, a);
}

void launch_gu_rows2(const NativeExpertLayout& layout, const GateUpArgs& a, unsigned groups,
                     cudaStream_t stream) {
  gu_rows2_build(dim3(static_cast<unsigned>((layout.n_ff + 7) / 8), groups), stream, layout, a);
}

}  // namespace trevik::kernels
