// Driver entry points: lookup, missing entry points, device queries and virtual memory.
#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cstring>

namespace hc = trevik::hostcuda;

namespace {

template <class F>
F entry(const char* name) {
  void* p = nullptr;
  cudaDriverEntryPointQueryResult q;
  EXPECT_EQ(cudaSuccess, cudaGetDriverEntryPointByVersion(name, &p, 12000, 0, &q));
  return q == cudaDriverEntryPointSuccess ? reinterpret_cast<F>(p) : nullptr;
}

struct Vmm {
  PFN_cuMemGetAllocationGranularity granularity = entry<PFN_cuMemGetAllocationGranularity>("cuMemGetAllocationGranularity");
  PFN_cuMemAddressReserve reserve = entry<PFN_cuMemAddressReserve>("cuMemAddressReserve");
  PFN_cuMemAddressFree address_free = entry<PFN_cuMemAddressFree>("cuMemAddressFree");
  PFN_cuMemCreate create = entry<PFN_cuMemCreate>("cuMemCreate");
  PFN_cuMemRelease release = entry<PFN_cuMemRelease>("cuMemRelease");
  PFN_cuMemMap map = entry<PFN_cuMemMap>("cuMemMap");
  PFN_cuMemUnmap unmap = entry<PFN_cuMemUnmap>("cuMemUnmap");
  PFN_cuMemSetAccess set_access = entry<PFN_cuMemSetAccess>("cuMemSetAccess");
};

CUmemAllocationProp device_prop(int device) {
  CUmemAllocationProp p;
  std::memset(&p, 0, sizeof p);
  p.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  p.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  p.location.id = device;
  return p;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    hc::clear_faults();
    hc::configure_cards("5090:1g");
  }
  void TearDown() override {
    hc::set_entry_point_missing("cuMemMap", false);
    hc::clear_faults();
  }
};

TEST_F(Driver, EntryPointsCanBeMissing) {
  void* p = reinterpret_cast<void*>(1);
  cudaDriverEntryPointQueryResult q;
  ASSERT_EQ(cudaSuccess, cudaGetDriverEntryPointByVersion("cuMemMap", &p, 12000, 0, &q));
  EXPECT_EQ(cudaDriverEntryPointSuccess, q);
  EXPECT_NE(nullptr, p);
  hc::set_entry_point_missing("cuMemMap", true);
  ASSERT_EQ(cudaSuccess, cudaGetDriverEntryPointByVersion("cuMemMap", &p, 12000, 0, &q));
  EXPECT_EQ(cudaDriverEntryPointSymbolNotFound, q);
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(cudaSuccess, cudaGetDriverEntryPointByVersion("cuNoSuchCall", &p, 12000, 0, &q));
  EXPECT_EQ(cudaDriverEntryPointSymbolNotFound, q);
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetDriverEntryPointByVersion("cuMemCreate", &p, 99000, 0, &q));
  cudaGetLastError();
}

TEST_F(Driver, DeviceQueriesAndPrimaryContextState) {
  hc::configure_cards("5090:sm170,4090:novmm");
  auto get = entry<PFN_cuDeviceGet>("cuDeviceGet");
  auto attr = entry<PFN_cuDeviceGetAttribute>("cuDeviceGetAttribute");
  auto state = entry<PFN_cuDevicePrimaryCtxGetState>("cuDevicePrimaryCtxGetState");
  ASSERT_TRUE(get && attr && state);
  CUdevice d0, d1;
  ASSERT_EQ(CUDA_SUCCESS, get(&d0, 0));
  ASSERT_EQ(CUDA_SUCCESS, get(&d1, 1));
  EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, get(&d1, 2));
  int v = 0;
  ASSERT_EQ(CUDA_SUCCESS, attr(&v, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, d0));
  EXPECT_EQ(170, v);
  ASSERT_EQ(CUDA_SUCCESS, attr(&v, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, d0));
  EXPECT_EQ(1, v);
  ASSERT_EQ(CUDA_SUCCESS, attr(&v, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, d1));
  EXPECT_EQ(0, v);
  ASSERT_EQ(CUDA_SUCCESS, attr(&v, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, d1));
  EXPECT_EQ(9, v);
  unsigned flags = 0;
  int active = -1;
  ASSERT_EQ(CUDA_SUCCESS, state(d1, &flags, &active));
  EXPECT_EQ(0, active);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  ASSERT_EQ(CUDA_SUCCESS, state(d1, &flags, &active));
  EXPECT_EQ(1, active);
}

TEST_F(Driver, VmmMapsAndUnmapsChunksOfOneRangeInPlace) {
  Vmm v;
  ASSERT_TRUE(v.granularity && v.reserve && v.address_free && v.create && v.release && v.map && v.unmap &&
              v.set_access);
  CUmemAllocationProp prop = device_prop(0);
  size_t g = 0;
  ASSERT_EQ(CUDA_SUCCESS, v.granularity(&g, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
  ASSERT_GT(g, 0u);
  const size_t chunks = 4;
  CUdeviceptr base = 0;
  ASSERT_EQ(CUDA_SUCCESS, v.reserve(&base, chunks * g, 0, 0, 0));
  size_t free0, total;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free0, &total));
  CUmemAccessDesc access;
  access.location = prop.location;
  access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  CUmemGenericAllocationHandle h[chunks];
  for (size_t i = 0; i < chunks; ++i) {
    ASSERT_EQ(CUDA_SUCCESS, v.create(&h[i], g, &prop, 0));
    ASSERT_EQ(CUDA_SUCCESS, v.map(base + i * g, g, 0, h[i], 0));
    ASSERT_EQ(CUDA_SUCCESS, v.set_access(base + i * g, g, &access, 1));
    ASSERT_EQ(CUDA_SUCCESS, v.release(h[i]));  // the mapping keeps the memory
    reinterpret_cast<unsigned char*>(base + i * g)[g - 1] = static_cast<unsigned char>(i + 1);
  }
  size_t free1;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - chunks * g, free1);
  // Unmapping the middle chunk leaves its neighbours in place with their contents.
  ASSERT_EQ(CUDA_SUCCESS, v.unmap(base + g, g));
  size_t free2;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free2, &total));
  EXPECT_EQ(free1 + g, free2);
  EXPECT_EQ(1, reinterpret_cast<unsigned char*>(base)[g - 1]);
  EXPECT_EQ(3, reinterpret_cast<unsigned char*>(base + 2 * g)[g - 1]);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(reinterpret_cast<volatile unsigned char*>(base + g)[7] = 1, "");
  // A new chunk maps into the hole at the same address.
  CUmemGenericAllocationHandle again;
  ASSERT_EQ(CUDA_SUCCESS, v.create(&again, g, &prop, 0));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, v.map(base + 2 * g, g, 0, again, 0));  // taken
  ASSERT_EQ(CUDA_SUCCESS, v.map(base + g, g, 0, again, 0));
  ASSERT_EQ(CUDA_SUCCESS, v.set_access(base + g, g, &access, 1));
  reinterpret_cast<unsigned char*>(base + g)[7] = 9;
  EXPECT_EQ(9, reinterpret_cast<unsigned char*>(base + g)[7]);
  ASSERT_EQ(CUDA_SUCCESS, v.release(again));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, v.address_free(base, chunks * g));  // still mapped
  ASSERT_EQ(CUDA_SUCCESS, v.unmap(base, chunks * g));
  ASSERT_EQ(CUDA_SUCCESS, v.address_free(base, chunks * g));
  size_t free3;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free3, &total));
  EXPECT_EQ(free0, free3);
}

TEST_F(Driver, VmmCreateReportsOutOfMemory) {
  Vmm v;
  CUmemAllocationProp prop = device_prop(0);
  size_t g = 0;
  ASSERT_EQ(CUDA_SUCCESS, v.granularity(&g, &prop, CU_MEM_ALLOC_GRANULARITY_MINIMUM));
  CUmemGenericAllocationHandle h;
  EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, v.create(&h, (size_t{2} << 30), &prop, 0));  // card has 1 GiB
  hc::inject_fault(hc::FaultSite::vmm_create, 1);
  EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, v.create(&h, g, &prop, 0));
  ASSERT_EQ(CUDA_SUCCESS, v.create(&h, g, &prop, 0));
  ASSERT_EQ(CUDA_SUCCESS, v.release(h));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, v.release(h));
}

}  // namespace
