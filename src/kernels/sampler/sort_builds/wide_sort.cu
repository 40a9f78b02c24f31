// The wide sampler path's row sort: CUB's radix sort of (key, id) pairs.
#include "kernels/sampler/sort_builds/wide_sort.h"

#include <cub/cub.cuh>

namespace trevik::kernels::sampler_detail {

cudaError_t wide_sort_pairs(void* temp, size_t& temp_bytes, const uint32_t* keys, uint32_t* sorted_keys,
                            const int32_t* ids, int32_t* sorted_ids, int n, cudaStream_t stream) {
  return cub::DeviceRadixSort::SortPairs(temp, temp_bytes, keys, sorted_keys, ids, sorted_ids, n, 0, 32, stream);
}

}  // namespace trevik::kernels::sampler_detail
