// Zero fills of device memory: a memset of zeros over a large allocation releases the whole pages
// not in memory rather than faulting them in to write zeros over the kernel's zeros, and writes
// over the ones in memory; either way every byte of the range reads zero afterwards, the bytes
// around it keep theirs, and the fill keeps its place in its stream's order. A copy writes its long
// runs of zero source pages the same way.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

__global__ void fill_bytes(unsigned char* p, size_t n, unsigned char v) {
  for (size_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += static_cast<size_t>(gridDim.x) * blockDim.x)
    p[i] = v;
}

// A fill of n bytes at p with v on the stream.
cudaError_t fill(unsigned char* p, size_t n, unsigned char v, cudaStream_t stream = nullptr) {
  LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(128);
  shape.stream = stream;
  return launch(shape, fill_bytes, p, n, v);
}

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// How many of the pages wholly inside [p, p + n) are in memory.
size_t resident_pages(const void* p, size_t n) {
  const size_t page = page_bytes();
  const auto b = reinterpret_cast<std::uintptr_t>(p), e = b + n;
  const std::uintptr_t lo = (b + page - 1) & ~(page - 1), hi = e & ~(page - 1);
  if (hi <= lo) return 0;
  std::vector<unsigned char> v((hi - lo) / page);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, v.data()) != 0) return SIZE_MAX;
  size_t in = 0;
  for (unsigned char c : v) in += c & 1u;
  return in;
}

std::vector<unsigned char> read_back(const void* dev, size_t n) {
  std::vector<unsigned char> out(n);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(out.data(), dev, n, cudaMemcpyDeviceToHost));
  return out;
}

class ZeroFill : public ::testing::Test {
 protected:
  void SetUp() override { hc::configure_cards(""); }
  static constexpr size_t kBytes = 8u << 20;
};

TEST_F(ZeroFill, AFreshAllocationsFillLeavesItsPagesOutOfMemoryAndReadsZero) {
  unsigned char* p = nullptr;
  CUDA_OK(cudaMalloc(&p, kBytes));
  ASSERT_EQ(resident_pages(p, kBytes), 0u);
  CUDA_OK(cudaMemset(p, 0, kBytes));
  // Writing the zeros would have brought in every page.
  EXPECT_EQ(resident_pages(p, kBytes), 0u);
  const std::vector<unsigned char> got = read_back(p, kBytes);
  EXPECT_EQ(got, std::vector<unsigned char>(kBytes, 0));
  CUDA_OK(cudaFree(p));
}

// Fills at byte offsets that cut pages, over a range whose first half a kernel wrote and whose
// second half it left untouched (out of memory): the range reads zero, the bytes before and after
// it keep the kernel's.
TEST_F(ZeroFill, AFillOverWrittenPagesZeroesItsRangeAndLeavesTheBytesAround) {
  const size_t page = page_bytes();
  struct Case {
    size_t from, bytes;
  };
  const Case cases[] = {
      {0, kBytes},                        // the whole allocation
      {1, kBytes - 2},                    // a byte kept at each end
      {page - 3, 20 * page + 7},          // partial pages at both ends
      {5 * page, 64u << 10},              // page-aligned, at the smallest size released
      {3 * page + 100, (64u << 10) - 1},  // just below it: written byte by byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << ", " << c.bytes << " bytes");
    unsigned char* p = nullptr;
    CUDA_OK(cudaMalloc(&p, kBytes));
    const size_t untouched = c.from + c.bytes / 2, end = c.from + c.bytes;
    CUDA_OK(fill(p, untouched, 0xab));
    CUDA_OK(fill(p + end, kBytes - end, 0xab));
    CUDA_OK(cudaDeviceSynchronize());
    if (c.bytes >= 4 * page) {
      ASSERT_GT(resident_pages(p + c.from, c.bytes), 0u);
    }
    CUDA_OK(cudaMemset(p + c.from, 0, c.bytes));
    const std::vector<unsigned char> got = read_back(p, kBytes);
    size_t wrong = 0;
    for (size_t i = 0; i < kBytes; ++i) wrong += got[i] != (i >= c.from && i < end ? 0 : 0xab);
    EXPECT_EQ(wrong, 0u);
    CUDA_OK(cudaFree(p));
  }
}

// On a stream the fill runs after the kernel before it and before the kernel after it, also
// when the stream's work is captured and launched as a graph.
TEST_F(ZeroFill, AnAsynchronousFillKeepsItsPlaceInTheStream) {
  unsigned char* p = nullptr;
  CUDA_OK(cudaMalloc(&p, kBytes));
  cudaStream_t s = nullptr;
  CUDA_OK(cudaStreamCreate(&s));
  const size_t half = kBytes / 2;
  for (bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "graph" : "stream");
    cudaGraph_t g = nullptr;
    cudaGraphExec_t exec = nullptr;
    if (graph) {
      CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal));
    }
    CUDA_OK(fill(p, kBytes, 0x5c, s));
    CUDA_OK(cudaMemsetAsync(p, 0, kBytes, s));
    CUDA_OK(fill(p + half, half, 0x77, s));
    if (graph) {
      CUDA_OK(cudaStreamEndCapture(s, &g));
      CUDA_OK(cudaGraphInstantiate(&exec, g, 0));
      CUDA_OK(cudaGraphLaunch(exec, s));
    }
    CUDA_OK(cudaStreamSynchronize(s));
    const std::vector<unsigned char> got = read_back(p, kBytes);
    size_t wrong = 0;
    for (size_t i = 0; i < kBytes; ++i) wrong += got[i] != (i < half ? 0 : 0x77);
    EXPECT_EQ(wrong, 0u);
    if (graph) {
      CUDA_OK(cudaGraphExecDestroy(exec));
      CUDA_OK(cudaGraphDestroy(g));
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFree(p));
}

// A fill of any other byte writes every byte, pages in memory or not.
TEST_F(ZeroFill, AFillOfAnotherByteWritesEveryByte) {
  unsigned char* p = nullptr;
  CUDA_OK(cudaMalloc(&p, kBytes));
  CUDA_OK(cudaMemset(p, 0, kBytes));
  CUDA_OK(cudaMemset(p, 0x100 | 0x3d, kBytes));  // only the low byte counts
  EXPECT_EQ(read_back(p, kBytes), std::vector<unsigned char>(kBytes, 0x3d));
  CUDA_OK(cudaFree(p));
}

// A copy of bytes with runs of zeros (long ones the copy releases, shorter ones it writes, cut at
// byte offsets) from host memory or from another allocation, into a fresh allocation and into one a
// kernel wrote: the copied range reads back as the source, byte for byte, the bytes around it keep
// theirs.
TEST_F(ZeroFill, ACopyWithRunsOfZerosWritesEveryByteAsTheSource) {
  const size_t page = page_bytes(), bytes = kBytes / 4;
  struct Run {
    size_t from, bytes;  // from the copy's first byte
  };
  struct Case {
    size_t at, bytes;
    std::vector<Run> zeros;
  };
  const Case cases[] = {
      {0, bytes, {{0, bytes}}},                                    // all zeros
      {page - 3, 40 * page + 5, {{0, 40 * page + 5}}},             // all zeros, partial pages at both ends
      {100, 60 * page, {{5 * page + 7, 20 * page}}},               // a long run cut at byte offsets
      {0, 64 * page, {{page, 15 * page}, {20 * page, 16 * page}, {40 * page + 1, 16 * page - 2}}},
      {3 * page, 30 * page + 9, {{10 * page, 20 * page + 9}}},     // a run to the copy's end
  };
  unsigned char* from_device = nullptr;
  CUDA_OK(cudaMalloc(&from_device, bytes));
  for (const Case& c : cases) {
    std::vector<unsigned char> source(c.bytes);
    for (size_t i = 0; i < c.bytes; ++i) source[i] = static_cast<unsigned char>(1 + i % 251);
    for (const Run& r : c.zeros) std::fill_n(source.begin() + static_cast<std::ptrdiff_t>(r.from), r.bytes, 0);
    for (const bool written : {false, true}) {
      for (const bool device_source : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.at << (written ? ", over written pages" : "")
                                        << (device_source ? ", from device memory" : ""));
        unsigned char* p = nullptr;
        CUDA_OK(cudaMalloc(&p, bytes));
        if (written) {
          CUDA_OK(fill(p, bytes, 0xab));
          CUDA_OK(cudaDeviceSynchronize());
        }
        if (device_source) {
          CUDA_OK(cudaMemcpy(from_device, source.data(), c.bytes, cudaMemcpyHostToDevice));
          CUDA_OK(cudaMemcpy(p + c.at, from_device, c.bytes, cudaMemcpyDeviceToDevice));
        } else {
          CUDA_OK(cudaMemcpy(p + c.at, source.data(), c.bytes, cudaMemcpyHostToDevice));
        }
        const std::vector<unsigned char> got = read_back(p, bytes);
        const unsigned char around = written ? 0xab : 0;
        size_t wrong = 0;
        for (size_t i = 0; i < bytes; ++i)
          wrong += got[i] != (i >= c.at && i < c.at + c.bytes ? source[i - c.at] : around);
        EXPECT_EQ(wrong, 0u);
        CUDA_OK(cudaFree(p));
      }
    }
  }
  CUDA_OK(cudaFree(from_device));
}

// A copy into a fresh allocation whose source is zero past its first 64 KiB leaves the pages of
// those zeros out of memory (checked on the allocation's second half, away from any large page the
// written head could share) and brings in the written ones.
TEST_F(ZeroFill, ACopysLongRunOfZerosLeavesFreshPagesOutOfMemory) {
  std::vector<unsigned char> source(kBytes, 0);
  const size_t head = 64u << 10;
  for (size_t i = 0; i < head; ++i) source[i] = static_cast<unsigned char>(1 + i % 251);
  unsigned char* p = nullptr;
  CUDA_OK(cudaMalloc(&p, kBytes));
  CUDA_OK(cudaMemcpy(p, source.data(), kBytes, cudaMemcpyHostToDevice));
  // Measured before reading back: a read maps the zero page, which counts as in memory.
  EXPECT_GT(resident_pages(p, head), 0u);
  EXPECT_EQ(resident_pages(p + kBytes / 2, kBytes / 2), 0u);
  EXPECT_EQ(read_back(p, kBytes), source);
  CUDA_OK(cudaFree(p));
}

// A copy or fill of 64 KiB or more backs the pages it writes in one call before writing them; the
// pages wholly outside its range stay out of memory, and every byte of the range ends up as written.
// Cases: a copy from host memory into a fresh allocation, a fill of a byte other than zero into one,
// and a copy from device memory into fresh host memory of the caller's (a mapping the stand-in does
// not own), each cut at byte offsets, and one just at the smallest size it backs so.
TEST_F(ZeroFill, ACopyOrFillBacksOnlyThePagesItWrites) {
  const size_t page = page_bytes();
  enum class Op { copy_in, fill_byte, copy_out };
  struct Case {
    Op op;
    size_t from, bytes;
  };
  const Case cases[] = {
      {Op::copy_in, 5 * page + 100, 40 * page + 7},
      {Op::copy_in, 16 * page, 64u << 10},
      {Op::fill_byte, 3 * page + 1, 50 * page},
      {Op::fill_byte, 16 * page, 64u << 10},
      {Op::copy_out, 7 * page + 9, 33 * page + 5},
      {Op::copy_out, 16 * page, 64u << 10},
  };
  const size_t total = 128 * page;
  std::vector<unsigned char> source(total);
  for (size_t i = 0; i < total; ++i) source[i] = static_cast<unsigned char>(1 + i % 251);
  unsigned char* from_device = nullptr;
  CUDA_OK(cudaMalloc(&from_device, total));
  CUDA_OK(cudaMemcpy(from_device, source.data(), total, cudaMemcpyHostToDevice));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << ", " << c.bytes << " bytes at " << c.from);
    unsigned char* p = nullptr;
    if (c.op == Op::copy_out) {
      void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(m, MAP_FAILED);
      p = static_cast<unsigned char*>(m);
    } else {
      CUDA_OK(cudaMalloc(&p, total));
    }
    ASSERT_EQ(resident_pages(p, total), 0u);
    switch (c.op) {
      case Op::copy_in: CUDA_OK(cudaMemcpy(p + c.from, source.data(), c.bytes, cudaMemcpyHostToDevice)); break;
      case Op::fill_byte: CUDA_OK(cudaMemset(p + c.from, 0x3d, c.bytes)); break;
      case Op::copy_out: CUDA_OK(cudaMemcpy(p + c.from, from_device, c.bytes, cudaMemcpyDeviceToHost)); break;
    }
    // Measured before anything reads the allocation back (a read maps the zero page).
    const size_t before = c.from / page * page, after = (c.from + c.bytes + page - 1) / page * page;
    EXPECT_EQ(resident_pages(p, before), 0u);
    EXPECT_EQ(resident_pages(p + after, total - after), 0u);
    EXPECT_EQ(resident_pages(p + c.from, c.bytes), (c.from + c.bytes) / page - (c.from + page - 1) / page);
    std::vector<unsigned char> got(total);
    if (c.op == Op::copy_out) {
      std::copy_n(p, total, got.begin());
    } else {
      got = read_back(p, total);
    }
    size_t wrong = 0;
    for (size_t i = 0; i < total; ++i) {
      const bool in = i >= c.from && i < c.from + c.bytes;
      const unsigned char want = !in ? 0 : c.op == Op::fill_byte ? 0x3d : source[i - c.from];
      wrong += got[i] != want;
    }
    EXPECT_EQ(wrong, 0u);
    if (c.op == Op::copy_out) {
      munmap(p, total);
    } else {
      CUDA_OK(cudaFree(p));
    }
  }
  CUDA_OK(cudaFree(from_device));
}

}  // namespace
