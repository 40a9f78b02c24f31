// The glue kernel's wait for the layer's staged experts, ended by the host while the kernel polls:
// either the landed count reaches the window's target or the host releases the card's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../support/device_vector.h"
#include "dm_test_support.h"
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
    Dev<float> dx(x), cpu_rows(x.size(), -1.0f), out(static_cast<size_t>(cap * n_embd), -3.0f);
    Dev<tk::block_q8_1> dq8(q8), mirror(q8.size());
    Dev<tk::DmPlan> plan(1);
    Dev<tk::DmHostPlan> host(1);
    Dev<uint32_t> words(std::vector<uint32_t>{0, 0, 81, 1, 1, 0, 0, 0});  // seq, doorbell, ready[4]
    Dev<uint8_t> scratch(static_cast<size_t>(tk::dm_glue_scratch_bytes(cap, n_ff)));
    Dev<int32_t> target(1, 2);
    dm_test::Mapped<int32_t> landed(1);
    dm_test::Mapped<uint32_t> release(1);
    pf::mapped_store(landed.p, 1);  // one of the two staged experts is in
    tk::DmGlueArgs a{};
    a.ids = ids.p;
    a.glue_table = table.p;
    a.tokens = tokens;
    a.picks = picks;
    a.n_expert = n_expert;
    a.plan = plan.p;
    a.q8 = dq8.p;
    a.ring = 1;
    a.landed = landed.p;
    a.landed_target = target.p;
    a.release = release.p;
    tk::DmRouteArgs& r = a.route;
    r.ids = ids.p;
    r.x = dx.p;
    r.tokens = tokens;
    r.picks = picks;
    r.n_embd = n_embd;
    r.n_expert = n_expert;
    r.res = res.p;
    r.peer_res = peer_res.p;
    r.plan = plan.p;
    r.host_plan = host.p;
    r.cpu_rows = cpu_rows.p;
    r.q8_mirror = mirror.p;
    r.seq_word = words.p;
    r.doorbell = words.p + 1;
    r.seq = 3;
    r.mode = 2;
    r.plan_kinds = 1;
    r.ready = words.p + 2;
    r.ready_count = 81;
    cudaStream_t s;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
    tk::dec_moe_glue(&L, &a, reinterpret_cast<float*>(scratch.p), out.p, cap, s);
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
    const tk::DmPlan p = plan.get()[0];
    EXPECT_EQ(cap, p.n_cpu) << "the plan after the wait";
    EXPECT_EQ(0, p.n_groups);
    EXPECT_EQ(3u, words.get()[0]) << "the layer rang";
    ASSERT_EQ(cudaSuccess, cudaStreamDestroy(s));
  }
}

}  // namespace
