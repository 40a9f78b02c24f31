// The entry points of each width's copy of the mid chain (mid_chain_2048.cu, mid_chain_2560.cu).
#pragma once

#include <cuda_runtime.h>

#include "kernels/midchain/mid_chain.h"

#define TREVIK_MID_COPY_ENTRIES(NS)                         \
  namespace trevik::kernels::midchain::NS {                 \
  void init();                                              \
  bool ok(const MidChainArgs& a);                           \
  void launch(const MidChainArgs& a, cudaStream_t stream); \
  MidChainDeviceView view();                                \
  }

// Width 2560.
TREVIK_MID_COPY_ENTRIES(mkmid)
// Width 2048.
TREVIK_MID_COPY_ENTRIES(mkmid_a3b)
