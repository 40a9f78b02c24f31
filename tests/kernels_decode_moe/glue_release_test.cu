// The glue kernel's wait for the layer's staged experts, ended by the host while the kernel polls:
// either the landed count reaches the window's target or the host releases the card's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../support/device_vector.h"
#include "dm_test_support.h"
#include "glue_fixture.h"
#include "kernels/decode_moe/glue.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
namespace pf = trevik::platform;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// One token of 8 picks, no expert in VRAM (every entry goes to the CPU pool), so that the launch
// does nothing but the wait, the plan and the ring. The landed count and the release word are in
// mapped memory, written by this thread while the kernel runs. A wait that ignores the word meant
// to end it leaves the stream busy: the test then lets the count land, so that it ends anyway, and
// fails.
TEST(DecMoeGlueRelease, TheLandedCountOrTheHostsReleaseEndsTheWait) {
  const int n_embd = 256, n_ff = 64, n_expert = 24, tokens = 1, picks = 8, cap = tokens * picks;
  tk::NativeExpertLayout L;
  tk::native_expert_layout(L, 8, 8, n_embd, n_ff, 0.0f, 8);
  ASSERT_GT(L.blob_bytes, 0);
  std::vector<int32_t> id_list(cap);
  for (int e = 0; e < cap; ++e) id_list[e] = (5 * e + 3) % n_expert;
  std::vector<float> x(static_cast<size_t>(tokens * n_embd));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.01f * static_cast<float>(i % 97) - 0.4f;
  std::vector<tk::block_q8_1> q8(x.size() / 32);
  for (auto& b : q8) b.d = 0x3c00;
  for (bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "the host's release" : "the landed count");
    Dev<int32_t> ids(id_list), res(static_cast<size_t>(n_expert), -1),
        peer_res(static_cast<size_t>(n_expert), -1);
    Dev<uint64_t> table(static_cast<size_t>(n_expert), 0);
    dm_test::GlueRows rows(x, q8, cap, n_embd, n_ff);
    Dev<int32_t> target(1, 2);
    dm_test::Mapped<int32_t> landed(1);
    dm_test::Mapped<uint32_t> release(1);
    pf::mapped_store(landed.p, 1);  // one of the two staged experts is in
    tk::DmGlueArgs a = rows.args(ids.p, table.p, res.p, peer_res.p, tokens, picks, n_embd, n_expert);
    a.landed = landed.p;
    a.landed_target = target.p;
    a.release = release.p;
    cudaStream_t s;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
    tk::dec_moe_glue(&L, &a, reinterpret_cast<float*>(rows.scratch.p), rows.out.p, cap, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s)) << "waits while an expert is still on its way";
    if (by_release)
      pf::mapped_store(release.p, 0xFFFFFFFFu);
    else
      pf::mapped_store(landed.p, 2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cudaStreamQuery(s) == cudaErrorNotReady && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool ended = cudaStreamQuery(s) == cudaSuccess;
    if (!ended) pf::mapped_store(landed.p, 2);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    EXPECT_TRUE(ended) << "the wait outlived the word that ends it by 20 s";
    const tk::DmPlan p = rows.plan.get()[0];
    EXPECT_EQ(cap, p.n_cpu) << "the plan after the wait";
    EXPECT_EQ(0, p.n_groups);
    EXPECT_EQ(3u, rows.words.get()[0]) << "the layer rang";
    ASSERT_EQ(cudaSuccess, cudaStreamDestroy(s));
  }
}

}  // namespace
