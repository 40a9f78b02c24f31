// The wide sampler path's row sort, built on its own (CUB's radix sort of (key, id) pairs).
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels::sampler_detail {

// Sorts `n` (key, id) pairs by all 32 bits of the key, ascending, on `stream`, with `temp_bytes`
// bytes of temporary storage at `temp`. With a null `temp` it only writes the storage it needs to
// `temp_bytes`. Returns CUB's error.
cudaError_t wide_sort_pairs(void* temp, size_t& temp_bytes, const uint32_t* keys, uint32_t* sorted_keys,
                            const int32_t* ids, int32_t* sorted_ids, int n, cudaStream_t stream);

}  // namespace trevik::kernels::sampler_detail
