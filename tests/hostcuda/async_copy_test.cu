// The stand-in's cp.async: copies land only when a wait covers their group, so a kernel that
// reads its destination too early sees the old bytes here (on a card it would race).
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>

#include <cstring>
#include <string>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// Three groups of one copy each; reads before and after each wait.
__global__ void staged(const int* src, int* seen) {
  __shared__ int dst[3];
  dst[0] = dst[1] = dst[2] = -1;
  for (int g = 0; g < 3; ++g) {
    trevik::kernels::cp_async_4(&dst[g], &src[g]);
    trevik::kernels::cp_async_commit();
  }
  seen[0] = dst[0];  // nothing waited for yet
  trevik::kernels::cp_async_wait<2>();
  seen[1] = dst[0];  // the oldest group is complete
  seen[2] = dst[1];
  trevik::kernels::cp_async_wait<0>();
  seen[3] = dst[1];
  seen[4] = dst[2];
}

TEST(AsyncCopy, GroupsLandInCommitOrderOnlyWhenAWaitCoversThem) {
  const int src[3] = {10, 20, 30};
  int *dsrc, *dseen;
  CUDA_OK(cudaMalloc(&dsrc, sizeof src));
  CUDA_OK(cudaMalloc(&dseen, 5 * sizeof(int)));
  CUDA_OK(cudaMemcpy(dsrc, src, sizeof src, cudaMemcpyHostToDevice));
  LaunchShape shape;
  CUDA_OK(launch(shape, staged, dsrc, dseen));
  int seen[5];
  CUDA_OK(cudaMemcpy(seen, dseen, sizeof seen, cudaMemcpyDeviceToHost));
  EXPECT_EQ(-1, seen[0]);
  EXPECT_EQ(10, seen[1]);
  EXPECT_EQ(-1, seen[2]);
  EXPECT_EQ(20, seen[3]);
  EXPECT_EQ(30, seen[4]);
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dseen));
}

// A pipeline of kStages groups per thread, each of two copies: one into the stage's buffer of a
// ring of four, one into a word every stage overwrites. Every fifth stage first commits an
// empty group. After each commit the thread waits until at most two groups are pending, then
// checks that the group two stages back (and the one before the empty group) has landed, the
// newest has not, and the shared word holds the newest landed stage's copy. Hundreds of copies
// pass through each thread's queue while groups stay pending. Half the threads leave the last
// stages' copies and an uncommitted one for their exit to perform.
constexpr int kStages = 300, kPipeThreads = 64, kPipeSource = 1000;

__host__ __device__ int ring_source(int s, int t) { return (s * 7 + t) % kPipeSource; }
__host__ __device__ int word_source(int s, int t) { return (s * 13 + 3 * t + 1) % kPipeSource; }

__global__ void pipeline(const int* src, int* out) {
  __shared__ int ring[kPipeThreads][4];
  __shared__ int word[kPipeThreads];
  __shared__ int marker[kPipeThreads];
  const int t = static_cast<int>(threadIdx.x);
  for (int i = 0; i < 4; ++i) ring[t][i] = -1;
  word[t] = marker[t] = -1;
  int wrong = 0;
  for (int s = 0; s < kStages; ++s) {
    const bool empty_first = s % 5 == 0;
    if (empty_first) trevik::kernels::cp_async_commit();
    trevik::kernels::cp_async_4(&ring[t][s % 4], &src[ring_source(s, t)]);
    trevik::kernels::cp_async_4(&word[t], &src[word_source(s, t)]);
    trevik::kernels::cp_async_commit();
    trevik::kernels::cp_async_wait<2>();
    // Pending now: this stage's group and the one before it (the empty group or stage s - 1's).
    const int newest_done = empty_first ? s - 1 : s - 2;
    if (s >= 2 && ring[t][(s - 2) % 4] != src[ring_source(s - 2, t)]) ++wrong;
    if (newest_done >= 0 && ring[t][newest_done % 4] != src[ring_source(newest_done, t)]) ++wrong;
    if (ring[t][s % 4] != (s >= 4 ? src[ring_source(s - 4, t)] : -1)) ++wrong;  // not landed yet
    if (word[t] != (newest_done >= 0 ? src[word_source(newest_done, t)] : -1)) ++wrong;
  }
  trevik::kernels::cp_async_4(&marker[t], &src[t]);  // never committed
  out[blockIdx.x * kPipeThreads + t] = wrong;
  // Odd threads leave with two groups and a copy pending: their exit performs them. Even ones
  // wait for their own, and once the odd ones have left, record both.
  if (t % 2) return;
  trevik::kernels::cp_async_wait_all();
  __syncthreads();
  for (int u = t; u < t + 2; ++u) {
    int* o = out + gridDim.x * kPipeThreads + (blockIdx.x * kPipeThreads + u) * 6;
    for (int i = 0; i < 4; ++i) o[i] = ring[u][i];
    o[4] = word[u];
    o[5] = marker[u];
  }
}

TEST(AsyncCopy, PipelinedGroupsLandInOrderWhileOthersStayPending) {
  const unsigned blocks = 6;  // more blocks than workers: workers run several, on reused records
  std::vector<int> src(kPipeSource);
  for (int i = 0; i < kPipeSource; ++i) src[i] = i * 37 + 5;
  int *dsrc, *dout;
  const size_t words = blocks * kPipeThreads * 7;
  CUDA_OK(cudaMalloc(&dsrc, src.size() * sizeof(int)));
  CUDA_OK(cudaMalloc(&dout, words * sizeof(int)));
  CUDA_OK(cudaMemcpy(dsrc, src.data(), src.size() * sizeof(int), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(kPipeThreads);
  CUDA_OK(launch(shape, pipeline, static_cast<const int*>(dsrc), dout));
  std::vector<int> out(words);
  CUDA_OK(cudaMemcpy(out.data(), dout, words * sizeof(int), cudaMemcpyDeviceToHost));
  for (unsigned i = 0; i < blocks * kPipeThreads; ++i) {
    const int t = static_cast<int>(i % kPipeThreads);
    ASSERT_EQ(0, out[i]) << "thread " << i;
    const int* o = out.data() + blocks * kPipeThreads + i * 6;
    for (int s = kStages - 4; s < kStages; ++s) EXPECT_EQ(src[ring_source(s, t)], o[s % 4]) << "thread " << i;
    EXPECT_EQ(src[word_source(kStages - 1, t)], o[4]) << "thread " << i;
    EXPECT_EQ(src[t], o[5]) << "thread " << i;
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

// One copy of each size, with zero fill for 16, into a shared buffer of marks; the whole buffer
// is written out after the wait.
__global__ void landed_copy(const unsigned char* src, int src_off, int dst_off, int size, int bytes,
                            unsigned char* out) {
  __shared__ __align__(16) unsigned char dst[64];
  for (int i = 0; i < 64; ++i) dst[i] = 0xaa;
  if (size == 4) trevik::kernels::cp_async_4(dst + dst_off, src + src_off);
  if (size == 8) trevik::kernels::cp_async_8(dst + dst_off, src + src_off);
  if (size == 16 && bytes == 16) trevik::kernels::cp_async_16(dst + dst_off, src + src_off);
  if (size == 16 && bytes < 16)
    trevik::kernels::cp_async_16_zfill(dst + dst_off, src + src_off, static_cast<unsigned>(bytes));
  trevik::kernels::cp_async_wait_all();
  for (int i = 0; i < 64; ++i) out[i] = dst[i];
}

// A copy lands exactly its bytes, then its zero fill, and nothing else of the buffer changes.
TEST(AsyncCopy, EverySizeLandsItsBytesAndItsFillAndNothingElse) {
  struct Case {
    int size, bytes, src_off, dst_off;
  };
  const Case cases[] = {{4, 4, 4, 12}, {4, 4, 60, 0},   {8, 8, 8, 8},   {8, 8, 0, 56},   {16, 16, 0, 0},
                        {16, 16, 48, 32}, {16, 0, 16, 16}, {16, 5, 32, 48}, {16, 12, 16, 0}, {16, 15, 0, 16}};
  std::vector<unsigned char> src(64);
  for (int i = 0; i < 64; ++i) src[i] = static_cast<unsigned char>(0x11 + 3 * i);
  unsigned char *dsrc, *dout;
  CUDA_OK(cudaMalloc(&dsrc, 64));
  CUDA_OK(cudaMalloc(&dout, 64));
  CUDA_OK(cudaMemcpy(dsrc, src.data(), 64, cudaMemcpyHostToDevice));
  for (const Case& c : cases) {
    LaunchShape shape;
    CUDA_OK(launch(shape, landed_copy, static_cast<const unsigned char*>(dsrc), c.src_off, c.dst_off, c.size,
                   c.bytes, dout));
    unsigned char out[64];
    CUDA_OK(cudaMemcpy(out, dout, 64, cudaMemcpyDeviceToHost));
    for (int i = 0; i < 64; ++i) {
      const int at = i - c.dst_off;
      const unsigned char want = at < 0 || at >= c.size ? 0xaa : at < c.bytes ? src[c.src_off + at] : 0;
      ASSERT_EQ(want, out[i]) << c.size << "/" << c.bytes << " from +" << c.src_off << " to +" << c.dst_off
                              << ": byte " << i;
    }
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

// One copy of `size` bytes (16 with zero fill: `bytes` read) from src + src_off to a shared
// buffer at dst_off; then every thread marks `done`.
__global__ void one_copy(const unsigned char* src, int src_off, int dst_off, int size, int bytes, int* done) {
  __shared__ __align__(16) unsigned char dst[64];
  if (threadIdx.x == 0) {
    if (size == 4) trevik::kernels::cp_async_4(dst + dst_off, src + src_off);
    if (size == 8) trevik::kernels::cp_async_8(dst + dst_off, src + src_off);
    if (size == 16 && bytes == 16) trevik::kernels::cp_async_16(dst + dst_off, src + src_off);
    if (size == 16 && bytes < 16)
      trevik::kernels::cp_async_16_zfill(dst + dst_off, src + src_off, static_cast<unsigned>(bytes));
    trevik::kernels::cp_async_wait_all();
    done[0] = 1;
  }
}

// A card faults on a copy whose destination, or whose source when it reads one, is not aligned
// to the copy's size; the stand-in reports the same misaligned-address error and stops the block.
TEST(AsyncCopy, MisalignedAddressesFaultAsOnACard) {
  struct Case {
    int size, bytes, src_off, dst_off;
    bool faults;
  };
  const Case cases[] = {
      {16, 16, 0, 0, false}, {16, 16, 0, 8, true}, {16, 16, 8, 0, true}, {16, 16, 4, 4, true},
      {8, 8, 8, 8, false},   {8, 8, 4, 0, true},   {8, 8, 0, 4, true},   {4, 4, 4, 12, false},
      {4, 4, 2, 0, true},    {16, 0, 3, 0, false}, {16, 0, 3, 8, true},  {16, 12, 4, 16, true},
  };
  for (const Case& c : cases) {
    trevik::hostcuda::configure_cards("");
    unsigned char* src;
    int* done;
    CUDA_OK(cudaMalloc(&src, 64));
    CUDA_OK(cudaMalloc(&done, sizeof(int)));
    CUDA_OK(cudaMemset(src, 7, 64));
    CUDA_OK(cudaMemset(done, 0, sizeof(int)));
    LaunchShape shape;
    shape.block = dim3(32);
    CUDA_OK(launch(shape, one_copy, static_cast<const unsigned char*>(src), c.src_off, c.dst_off, c.size,
                   c.bytes, done));
    const cudaError_t e = cudaDeviceSynchronize();
    const std::string what = std::to_string(c.size) + "/" + std::to_string(c.bytes) + " from +" +
                             std::to_string(c.src_off) + " to +" + std::to_string(c.dst_off);
    if (!c.faults) {
      EXPECT_EQ(cudaSuccess, e) << what;
      int d = 0;
      CUDA_OK(cudaMemcpy(&d, done, sizeof d, cudaMemcpyDeviceToHost));
      EXPECT_EQ(1, d) << what;
      continue;
    }
    EXPECT_EQ(716, static_cast<int>(e)) << what;
    EXPECT_STREQ("misaligned address", cudaGetErrorString(e)) << what;
    EXPECT_STREQ("cudaErrorMisalignedAddress", cudaGetErrorName(e)) << what;
  }
  trevik::hostcuda::configure_cards("");
}

}  // namespace

#undef CUDA_OK
