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

// The copies' namespaces: width 2560 (mkmid), width 2048 (mkmid_a3b). The declarations and the
// left-out stub expand this one list.
#define TREVIK_MID_COPIES(X) \
  X(mkmid)                   \
  X(mkmid_a3b)

TREVIK_MID_COPIES(TREVIK_MID_COPY_ENTRIES)
