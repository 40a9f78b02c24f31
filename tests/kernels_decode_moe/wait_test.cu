// Residency table writes, control-word clearing, the device waits and the mixer hand-off.
#include <gtest/gtest.h>

#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/dec_moe.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

TEST(DecMoeTables, PutsBatchesAndLeavesOtherIndicesAlone) {
  Dev<uint64_t> table(700, 7);
  std::vector<uint64_t> want(700, 7);
  // 321 changed entries: one batch of 320 and one of 1, as the caller sends them.
  std::vector<uint32_t> changed;
  for (uint32_t i = 0; i < 700 && changed.size() < 321; i += 2) changed.push_back(i);
  for (size_t start = 0; start < changed.size(); start += tk::kDmPutMax) {
    tk::DmTablePut put{};
    put.table = table.p;
    for (size_t i = start; i < changed.size() && put.count < tk::kDmPutMax; ++i) {
      put.index[put.count] = changed[i];
      put.value[put.count] = 0x1000ull * changed[i] + (changed[i] % 3 == 0 ? 0 : 1);
      want[changed[i]] = put.value[put.count];
      ++put.count;
    }
    EXPECT_TRUE(tk::dec_moe_table_put(put, nullptr));
  }
  EXPECT_EQ(want, table.get());
  tk::DmTablePut none{};  // count 0 with no table: nothing launched
  EXPECT_TRUE(tk::dec_moe_table_put(none, nullptr));
  EXPECT_TRUE(tk::dec_moe_table_load(nullptr));
}

TEST(DecMoeTables, ZeroWordsClearsExactlyN) {
  struct Case {
    int n;
    bool ok;
    int cleared;
  } cases[] = {{16, true, 16}, {256, true, 256}, {0, true, 0}, {257, false, 0}, {-3, true, 0}};
  for (const auto& c : cases) {
    Dev<uint32_t> words(300, 9);
    EXPECT_EQ(c.ok, tk::dec_moe_zero_words(words.p, c.n, nullptr)) << c.n;
    const auto got = words.get();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(i < c.cleared ? 0u : 9u, got[i]) << c.n << " word " << i;
  }
}

struct MappedWords {
  uint32_t* w = nullptr;
  MappedWords() { cudaHostAlloc(reinterpret_cast<void**>(&w), 4 * sizeof(uint32_t), cudaHostAllocMapped); }
  ~MappedWords() { cudaFreeHost(w); }
  void set(int i, uint32_t v) {
    __atomic_store_n(w + i, v, __ATOMIC_RELEASE);
  }
};

tk::DmPlan counts(int peer, int cpu) {
  tk::DmPlan p{};
  p.n_peer = peer;
  p.n_cpu = cpu;
  return p;
}

TEST(DecMoeWait, WaitsForEachCountedWordAndNothingElse) {
  struct Case {
    int peer, cpu;
    bool skip_peer;
    bool waits_peer, waits_cpu;
  } cases[] = {
      {0, 0, false, false, false}, {3, 0, false, true, false}, {0, 2, false, false, true},
      {3, 2, false, true, true},   {3, 2, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peer << " " << c.cpu << " " << c.skip_peer);
    Dev<tk::DmPlan> plan(1, counts(c.peer, c.cpu));
    MappedWords m;
    m.set(0, 4);  // the previous layer's values
    m.set(1, 4);
    cudaStream_t s;
    CUDA_OK(cudaStreamCreate(&s));
    // Words that are not waited on are passed as null: reading one would crash.
    tk::dec_moe_wait(plan.p, c.waits_peer || c.skip_peer ? m.w : nullptr, c.waits_cpu ? m.w + 1 : nullptr, 5, s,
                     nullptr, 3, true, c.skip_peer);
    if (c.waits_peer || c.waits_cpu) {
      EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
      if (c.waits_peer) m.set(0, 5);
      if (c.waits_peer && c.waits_cpu) {
        EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
      }
      if (c.waits_cpu) m.set(1, 0xFFFFFFFFu);  // a released word also ends the wait
    }
    CUDA_OK(cudaStreamSynchronize(s));
    CUDA_OK(cudaStreamDestroy(s));
  }
}

TEST(DecMoeWait, StatisticsFillBucketsHistogramAndLayerRecords) {
  struct Case {
    int peer, cpu, layer;
    int bucket, hist;
    bool record;
  } cases[] = {{20, 9, 2, 15, 7, true}, {1, 3, 64, 1, 3, false}, {0, 0, 63, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peer << " " << c.cpu << " layer " << c.layer);
    Dev<tk::DmPlan> plan(1, counts(c.peer, c.cpu));
    Dev<tk::DmWaitStats> stats(1, tk::DmWaitStats{});
    MappedWords m;
    m.set(0, 5);
    m.set(1, 5);
    // skip_peer is ignored with statistics on: a peer word below the target keeps it waiting.
    if (c.peer) m.set(0, 4);
    cudaStream_t s;
    CUDA_OK(cudaStreamCreate(&s));
    tk::dec_moe_wait(plan.p, m.w, m.w + 1, 5, s, stats.p, c.layer, false, true);
    if (c.peer) {
      EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
      m.set(0, 5);
    }
    CUDA_OK(cudaStreamSynchronize(s));
    const auto copy = stats.get()[0];
    const uint64_t* w = copy.w;
    const uint64_t* b = w + 8 + 8 * c.bucket;
    EXPECT_EQ(1u, b[0]);
    EXPECT_EQ(c.cpu > 0 ? 1u : 0u, b[5]);
    EXPECT_GE(w[3], w[1]);
    EXPECT_EQ(c.peer || c.cpu ? w[3] - w[1] : 0u, b[2]) << "no counted party: no wait";
    for (int k = 0; k < 16; ++k)
      if (k != c.bucket) {
        EXPECT_EQ(0u, w[8 + 8 * k]) << k;
      }
    for (int h = 1; h <= 7; ++h) EXPECT_EQ(h == c.hist ? 1u : 0u, w[648 + 2 * h]) << h;
    uint64_t records = 0;
    for (int L = 0; L < 64; ++L) records += w[136 + 8 * L + 1];
    EXPECT_EQ(c.record ? 1u : 0u, records);
    if (c.record) {
      EXPECT_EQ(static_cast<uint64_t>(c.peer), w[136 + 8 * c.layer]);
      EXPECT_EQ(c.peer > 0 ? 1u : 0u, w[136 + 8 * c.layer + 7]);
    }
    CUDA_OK(cudaStreamDestroy(s));
  }
}

TEST(DecMoeMix, PublishCopiesRowsAndRingsWithTheRowsBit) {
  for (bool rows : {false, true}) {
    const int tokens = 3, width = 128;
    std::vector<tk::block_q8_1> q8(static_cast<size_t>(tokens * width / 32));
    for (size_t i = 0; i < q8.size(); ++i) {
      q8[i].d = static_cast<uint16_t>(i + 1);
      q8[i].s = static_cast<uint16_t>(3 * i);
      for (int l = 0; l < 32; ++l) q8[i].qs[l] = static_cast<int8_t>(i * 5 + l);
    }
    std::vector<float> x(static_cast<size_t>(tokens * width));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.25f * static_cast<float>(i);
    Dev<tk::block_q8_1> src(q8), dst(q8.size(), tk::block_q8_1{});
    Dev<float> xs(x), xd(x.size(), -1.0f);
    Dev<uint32_t> bell(1, 0);
    tk::dec_moe_mix_publish(src.p, xs.p, tokens, width, dst.p, xd.p, bell.p, 7, rows, nullptr);
    EXPECT_EQ(0, std::memcmp(q8.data(), dst.get().data(), q8.size() * sizeof(tk::block_q8_1)));
    EXPECT_EQ(rows ? x : std::vector<float>(x.size(), -1.0f), xd.get());
    EXPECT_EQ((rows ? 1u << 30 : 0u) | (3u << 16) | 7u, bell.get()[0]);
  }
}

TEST(DecMoeMix, CombineAddsThePeerRowsOnlyAfterItsWord) {
  const int n = 700;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = static_cast<float>(i);
    b[i] = 0.5f * static_cast<float>(i % 17);
  }
  Dev<float> src(b), dst(a);
  MappedWords m;
  m.set(0, 2);
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  tk::dec_moe_mix_combine(m.w, 3, src.p, dst.p, n, s);
  tk::dec_moe_mix_wait(m.w, 3, s);
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
  m.set(0, 3);
  CUDA_OK(cudaStreamSynchronize(s));
  std::vector<float> want(n);
  for (int i = 0; i < n; ++i) want[i] = a[i] + b[i];
  EXPECT_EQ(want, dst.get());
  CUDA_OK(cudaStreamDestroy(s));
}

}  // namespace

#undef CUDA_OK
