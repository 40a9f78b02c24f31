// Whether the current card can run this build's kernels, and the current CUDA context.
#pragma once

#include <string>

namespace trevik::tools::vision {

bool card_can_run(std::string& error);
void* current_cuda_context();

}  // namespace trevik::tools::vision
