// Host flavour: the signatures of the driver functions reached through
// cudaGetDriverEntryPointByVersion, with CUDA's versioned names.
#pragma once

#include "cuda.h"

// Pairs each versioned function pointer type with a macro for its plain name, so engine code can
// write PFN_cuMemMap and get the matching signature. The pointer obtained at run time is untyped,
// so nothing checks the cast and the type must fit the version that was requested. The memory
// functions form a sequence: query the granularity, reserve addresses, create storage, map it,
// then set access. Teardown unmaps the range, releases the handle and frees the addresses.
typedef CUresult (*PFN_cuDeviceGet_v2000)(CUdevice* device, int ordinal);
#define PFN_cuDeviceGet PFN_cuDeviceGet_v2000
typedef CUresult (*PFN_cuDeviceGetAttribute_v2000)(int* pi, CUdevice_attribute attrib, CUdevice dev);
#define PFN_cuDeviceGetAttribute PFN_cuDeviceGetAttribute_v2000
// Reports whether the primary context is active without activating it, so a caller can look before
// doing anything that would create it.
typedef CUresult (*PFN_cuDevicePrimaryCtxGetState_v7000)(CUdevice dev, unsigned int* flags, int* active);
#define PFN_cuDevicePrimaryCtxGetState PFN_cuDevicePrimaryCtxGetState_v7000
typedef CUresult (*PFN_cuCtxGetCurrent_v4000)(CUcontext* pctx);
#define PFN_cuCtxGetCurrent PFN_cuCtxGetCurrent_v4000
// Sizes passed to the reserve, create and map calls must be multiples of this result. With a
// granularity of 2097152, a request for 3000000 bytes rounds up to 4194304.
typedef CUresult (*PFN_cuMemGetAllocationGranularity_v10020)(size_t* granularity, const CUmemAllocationProp* prop,
                                                      CUmemAllocationGranularity_flags option);
#define PFN_cuMemGetAllocationGranularity PFN_cuMemGetAllocationGranularity_v10020
// Reserves addresses only, with no storage behind them until PFN_cuMemMap. An addr of 0 leaves the
// choice of place to the driver.
typedef CUresult (*PFN_cuMemAddressReserve_v10020)(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                            unsigned long long flags);
#define PFN_cuMemAddressReserve PFN_cuMemAddressReserve_v10020
typedef CUresult (*PFN_cuMemAddressFree_v10020)(CUdeviceptr ptr, size_t size);
#define PFN_cuMemAddressFree PFN_cuMemAddressFree_v10020
typedef CUresult (*PFN_cuMemCreate_v10020)(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                                    unsigned long long flags);
#define PFN_cuMemCreate PFN_cuMemCreate_v10020
// Storage that is still mapped outlives this call and goes away once it is unmapped too.
typedef CUresult (*PFN_cuMemRelease_v10020)(CUmemGenericAllocationHandle handle);
#define PFN_cuMemRelease PFN_cuMemRelease_v10020
typedef CUresult (*PFN_cuMemMap_v10020)(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                                 unsigned long long flags);
#define PFN_cuMemMap PFN_cuMemMap_v10020
typedef CUresult (*PFN_cuMemUnmap_v10020)(CUdeviceptr ptr, size_t size);
#define PFN_cuMemUnmap PFN_cuMemUnmap_v10020
// A freshly mapped range cannot be accessed until this call grants it. The count is the number of
// entries in desc, not bytes.
typedef CUresult (*PFN_cuMemSetAccess_v10020)(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count);
#define PFN_cuMemSetAccess PFN_cuMemSetAccess_v10020
// globalDim, boxDim and elementStrides hold tensorRank entries, innermost dimension first.
// globalStrides is in bytes and holds one fewer, because the innermost stride is the element size:
// rank 2 takes two sizes and one stride.
typedef CUresult (*PFN_cuTensorMapEncodeTiled_v12000)(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                                      cuuint32_t tensorRank, void* globalAddress,
                                                      const cuuint64_t* globalDim, const cuuint64_t* globalStrides,
                                                      const cuuint32_t* boxDim, const cuuint32_t* elementStrides,
                                                      CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                                      CUtensorMapL2promotion l2Promotion,
                                                      CUtensorMapFloatOOBfill oobFill);
#define PFN_cuTensorMapEncodeTiled PFN_cuTensorMapEncodeTiled_v12000
typedef CUresult (*PFN_cuFuncLoad_v12040)(CUfunction function);
#define PFN_cuFuncLoad PFN_cuFuncLoad_v12040
typedef CUresult (*PFN_cuFuncIsLoaded_v12040)(CUfunctionLoadingState* state, CUfunction function);
#define PFN_cuFuncIsLoaded PFN_cuFuncIsLoaded_v12040

