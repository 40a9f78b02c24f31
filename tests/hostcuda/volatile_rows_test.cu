// The volatile-cached loads poll rows that another agent writes word by word (a peer card's
// results landing in this card's memory, a pool thread's rows in mapped memory): every form, the
// 4-byte one and both 16-byte ones, reads each word as one atomic load, so that under the thread
// sanitizer a kernel polling rows beside a thread's stores of them is no race. Elsewhere there is
// nothing to check.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <cstring>
#include <thread>

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

// Named: the folder's tests build in shared units.
namespace volatile_rows {

// One row of each form: the kernel polls each until every word it read holds its final value (the
// words are separate atomic loads, so a half-written row keeps it polling), and copies the rows.
struct Rows {
  float4 f;
  uint4 u;
  float s[4];
};

__global__ void poll_rows(const Rows* in, Rows* out) {
  float4 a = __ldcv(&in->f);
  while (a.x != 4.0f || a.y != 3.0f || a.z != 2.0f || a.w != 1.0f) {
    __nanosleep(50);
    a = __ldcv(&in->f);
  }
  uint4 b = __ldcv(&in->u);
  while (b.x != 40u || b.y != 30u || b.z != 20u || b.w != 10u) {
    __nanosleep(50);
    b = __ldcv(&in->u);
  }
  float c = __ldcv(&in->s[3]), d = __ldcv(&in->s[0]);
  while (c != -1.0f || d != 0.5f) {
    __nanosleep(50);
    c = __ldcv(&in->s[3]);
    d = __ldcv(&in->s[0]);
  }
  out->f = a;
  out->u = b;
  out->s[0] = d;
  out->s[3] = c;
}

// The writer's side as another card or a pool thread does it: one relaxed atomic store a word, in
// an order that leaves the row half written between the stores.
void store_word(void* at, const void* value) {
  uint32_t w;
  std::memcpy(&w, value, 4);
  __atomic_store_n(static_cast<uint32_t*>(at), w, __ATOMIC_RELAXED);
}

TEST(VolatileRows, EveryFormPollsRowsAThreadWritesWordByWord) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a check of the thread sanitizer's view";
#endif
  Rows* in = nullptr;
  Rows* out = nullptr;
  CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&in), sizeof(Rows), cudaHostAllocMapped));
  CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&out), sizeof(Rows), cudaHostAllocMapped));
  std::memset(in, 0, sizeof(Rows));
  std::memset(out, 0, sizeof(Rows));
  CUDA_OK(
      trevik::kernels::launch(trevik::kernels::LaunchShape{}, poll_rows, static_cast<const Rows*>(in), out));
  std::thread writer([in] {
    const float f[4] = {4.0f, 3.0f, 2.0f, 1.0f};
    const uint32_t u[4] = {40u, 30u, 20u, 10u};
    const float s[4] = {0.5f, 0.0f, 0.0f, -1.0f};
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 4; ++i) {
        // The first round writes the other words; the second the final ones.
        const float fv = round ? f[i] : -f[i];
        store_word(reinterpret_cast<float*>(&in->f) + i, &fv);
        const uint32_t uv = round ? u[i] : u[i] + 1;
        store_word(reinterpret_cast<uint32_t*>(&in->u) + i, &uv);
        const float sv = round ? s[i] : 2.0f;
        store_word(in->s + i, &sv);
        std::this_thread::yield();
      }
  });
  writer.join();
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(4.0f, out->f.x);
  EXPECT_EQ(3.0f, out->f.y);
  EXPECT_EQ(2.0f, out->f.z);
  EXPECT_EQ(1.0f, out->f.w);
  EXPECT_EQ(40u, out->u.x);
  EXPECT_EQ(30u, out->u.y);
  EXPECT_EQ(20u, out->u.z);
  EXPECT_EQ(10u, out->u.w);
  EXPECT_EQ(0.5f, out->s[0]);
  EXPECT_EQ(-1.0f, out->s[3]);
  cudaFreeHost(in);
  cudaFreeHost(out);
}

}  // namespace volatile_rows
