// Host-side encoding of TMA tensor maps through the driver's cuTensorMapEncodeTiled, which the
// engine does not link against: the entry point is looked up by name through the runtime.
//
// tensor_map_encode is the fixed-policy encoder of the fused reads and the mid chain: element
// strides 1, no interleave, no swizzle, 256-byte L2 promotion, no out-of-bounds fill value
// (elements outside the tensor read as zeros). It resolves the entry point once per process
// (never retried) and returns false when it is missing, when the base is null or when the
// driver refuses the map; it prints nothing.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <mutex>

namespace trevik::kernels {

using TensorMapEncodeFn = CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*,
                                       const cuuint64_t*, const cuuint64_t*, const cuuint32_t*,
                                       const cuuint32_t*, CUtensorMapInterleave, CUtensorMapSwizzle,
                                       CUtensorMapL2promotion, CUtensorMapFloatOOBfill);

// One lookup of the entry point (driver interface 12.0, default flags); null when it is
// missing, with the runtime's error cleared. Callers keep the answer in their own one-time
// initialisation.
inline TensorMapEncodeFn lookup_tensor_map_encode() {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  const cudaError_t e =
      cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &status);
  if (e != cudaSuccess || status != cudaDriverEntryPointSuccess || fn == nullptr) {
    cudaGetLastError();
    return nullptr;
  }
  return reinterpret_cast<TensorMapEncodeFn>(fn);
}

namespace tensor_map_detail {
inline TensorMapEncodeFn fixed_policy_entry() {
  static std::once_flag once;
  static TensorMapEncodeFn fn = nullptr;
  std::call_once(once, [] { fn = lookup_tensor_map_encode(); });
  return fn;
}
}  // namespace tensor_map_detail

// dims in elements (rank entries), strides in bytes for dimensions 1 and up (rank - 1 entries),
// box in elements (rank entries).
inline bool tensor_map_encode(CUtensorMap* map, const void* base, CUtensorMapDataType type, unsigned rank,
                              const uint64_t* dims, const uint64_t* strides, const uint32_t* box) {
  const TensorMapEncodeFn fn = tensor_map_detail::fixed_policy_entry();
  if (fn == nullptr || base == nullptr) return false;
  const cuuint32_t elem[5] = {1, 1, 1, 1, 1};
  return fn(map, type, rank, const_cast<void*>(base), reinterpret_cast<const cuuint64_t*>(dims),
            reinterpret_cast<const cuuint64_t*>(strides), reinterpret_cast<const cuuint32_t*>(box), elem,
            CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
            CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS;
}

// The rank-2 form: dimension 0 (innermost) and 1 in elements, the row stride in bytes.
inline bool tensor_map_encode_2d(CUtensorMap* map, const void* base, CUtensorMapDataType type, uint64_t dim0,
                                 uint64_t dim1, uint64_t row_stride, uint32_t box0, uint32_t box1) {
  const uint64_t dims[2] = {dim0, dim1};
  const uint64_t strides[1] = {row_stride};
  const uint32_t box[2] = {box0, box1};
  return tensor_map_encode(map, base, type, 2, dims, strides, box);
}

}  // namespace trevik::kernels
