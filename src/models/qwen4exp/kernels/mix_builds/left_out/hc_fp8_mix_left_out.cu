// Stands in for the FP8 hyper-connection read's kernel builds (mix_builds/mix_kernels.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "models/qwen4exp/kernels/mix_builds/mix_builds.h"

namespace trevik::models::qwen4exp::mix_build {

void read(const kernels::HcFusedArgs&, const HcFp8Matrix&, const HcFp8Matrix&, char*, cudaStream_t, HcFp8Path) {
  kernels::left_out_instance("hc_fp8_mix");
}

}  // namespace trevik::models::qwen4exp::mix_build
