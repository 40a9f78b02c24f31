// The verify window's helper kernels.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "gdn_reference.h"
#include "kernels/gdn/window_helpers.h"
#include "trevik/kernels/launch.h"

namespace gdn_test {
namespace {

using namespace trevik::kernels;

TEST(Helpers, CopyIndexedAndCopyOrZero) {
  Dev<float> src(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), dst(std::vector<float>(4, -1.f));
  Dev<int> idx(std::vector<int>{-1});
  copy_indexed(dst.p, src.p, 4, idx.p, 4, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<float>(4, -1.f), dst.get());
  idx.put({1});
  copy_indexed(dst.p, src.p, 4, idx.p, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{5, 6, 7, -1}), dst.get());

  Dev<uint32_t> flag(std::vector<uint32_t>{3});
  Dev<float> out(std::vector<float>(8, -1.f));
  copy_or_zero_from_mapped(out.p, src.p, 6, flag.p, 4, nullptr);  // 6 floats: only the first 4 move
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, -1, -1, -1, -1}), out.get());
  copy_or_zero_from_mapped(out.p, src.p, 8, flag.p, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<float>(8, 0.f), out.get());
  copy_or_zero_from_mapped(out.p, src.p, 2, flag.p, 4, nullptr);  // fewer than 4 floats: nothing moves
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<float>(8, 0.f), out.get());

  Dev<int> ints(std::vector<int>{7, 8, 9}), idst(std::vector<int>(3, 0));
  copy_i32_from_mapped_unless(idst.p, ints.p, 3, flag.p, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<int>(3, 0), idst.get());
  copy_i32_from_mapped_unless(idst.p, ints.p, 3, flag.p, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<int>{7, 8, 9}), idst.get());
}

TEST(Helpers, GatherRowsByElementSize) {
  for (int row_bytes : {12, 10, 32}) {
    std::vector<uint8_t> src(size_t(4) * row_bytes);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    Dev<uint8_t> s(src), d(size_t(3) * row_bytes);
    Dev<int> ids(std::vector<int>{2, 0, 3});
    gather_rows(s.p, row_bytes, ids.p, 3, d.p, nullptr);
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<uint8_t> got = d.get();
    const int order[3] = {2, 0, 3};
    for (int r = 0; r < 3; ++r)
      EXPECT_EQ(0, std::memcmp(&got[size_t(r) * row_bytes], &src[size_t(order[r]) * row_bytes], row_bytes))
          << row_bytes << " bytes, row " << r;
  }
}

TEST(Helpers, FetchBlobs) {
  std::vector<uint32_t> a(12), b(12);
  for (int i = 0; i < 12; ++i) a[i] = 100 + i, b[i] = 200 + i;
  Dev<uint32_t> da(a), db(b), dst(std::vector<uint32_t>(24, 0));
  Dev<uint64_t> ptrs(
      std::vector<uint64_t>{reinterpret_cast<uint64_t>(db.p), reinterpret_cast<uint64_t>(da.p)});
  Dev<int> count(std::vector<int>{0});
  fetch_blobs(ptrs.p, count.p, dst.p, 48, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<uint32_t>(24, 0), dst.get()) << "a device count of 0 copies nothing";
  count.put({2});
  fetch_blobs(ptrs.p, count.p, dst.p, 48, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  std::vector<uint32_t> want = b;
  want.insert(want.end(), a.begin(), a.end());
  EXPECT_EQ(want, dst.get());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fetch_blobs(ptrs.p, count.p, dst.p, 40, 2, nullptr), ::testing::ExitedWithCode(1),
              "fetch_blobs: blob size must be a multiple of 16");
}

TEST(Helpers, TakeRowWindowIdsMapAndRebase) {
  Dev<float> b0(std::vector<float>{0, 0, 1, 1, 2, 2}), b1(std::vector<float>{0, 10, 20});
  Dev<int> idx(std::vector<int>{0});
  mtp_take_row(b0.p, 2, b1.p, 1, nullptr, 0, idx.p, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{0, 0, 1, 1, 2, 2}), b0.get());
  idx.put({2});
  mtp_take_row(b0.p, 2, b1.p, 1, nullptr, 0, idx.p, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{2, 2, 1, 1, 2, 2}), b0.get());
  EXPECT_EQ((std::vector<float>{20, 10, 20}), b1.get());

  Dev<int> records(std::vector<int>{0, 3, 0, -1, 0, 20, 0, -1});
  Dev<int> out(std::vector<int>(16, -1));
  window_ids(records.p, 2, 8, out.p, 8, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<int>{0, 1, 2, -1, -1, -1, -1, -1, 12, 13, 14, 15, 16, 17, 18, 19}), out.get());
  EXPECT_EQ((std::vector<int>{0, 3, 0, 3, 0, 20, 0, 8}), records.get());

  Dev<int> ids(std::vector<int>{2, 0, 1}), table(std::vector<int>{10, 11, 12});
  map_ids(ids.p, table.p, 3, nullptr);
  Dev<uint64_t> ptrs(std::vector<uint64_t>(4, 0));
  Dev<int> count(std::vector<int>{3});
  rebase_ptrs(ptrs.p, count.p, 1000, 24, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<int>{12, 10, 11}), ids.get());
  EXPECT_EQ((std::vector<uint64_t>{1000, 1024, 1048, 0}), ptrs.get());
}

TEST(Helpers, BroadcastsEmbeddingsAndTopProbability) {
  // Two tokens, width 3, two streams.
  Dev<float> streams(std::vector<float>{1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60}),
      row(std::vector<float>{1, 1, 1, 2, 2, 2}), out(12);
  add_streams_broadcast(streams.p, row.p, out.p, 3, 2, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{2, 3, 4, 5, 6, 7, 12, 22, 32, 42, 52, 62}), out.get());
  broadcast_streams(row.p, out.p, 3, 2, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}), out.get());

  // 4-bit codes, groups of 2, offset -8, with minimums.
  const int width = 4;
  std::vector<uint8_t> codes{0x21, 0x43, 0xF0, 0x8A};  // row 0: 1 2 3 4; row 1: 0 15 10 8
  std::vector<float> scales{0.5f, 2.f, 1.f, 3.f}, mins{0.25f, 0.f, -1.f, 1.f};
  Dev<uint8_t> dc(codes);
  Dev<float> ds(scales), dm(mins), emb(size_t(2) * width);
  Dev<int> tok(std::vector<int>{1, 0});
  embedding_gather_dev(dc.p, ds.p, dm.p, tok.p, 2, width, 4, -8, 2, 2, 2, emb.p, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{-8 * 1.f - 1, 7 * 1.f - 1, 2 * 3.f + 1, 0 * 3.f + 1, -7 * 0.5f + 0.25f,
                                -6 * 0.5f + 0.25f, -5 * 2.f, -4 * 2.f}),
            emb.get());

  const int vocab = 3000;
  std::vector<float> logits(size_t(2) * vocab);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(0.37 * i) * 4;
  Dev<float> dl(logits), prob(2);
  Dev<int> pick(std::vector<int>{17, 2999});
  row_top_prob(dl.p, 2, vocab, pick.p, prob.p, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const int picks[2] = {17, 2999};
  for (int r = 0; r < 2; ++r) {
    double z = 0;
    for (int v = 0; v < vocab; ++v) z += std::exp(double(logits[size_t(r) * vocab + v]));
    EXPECT_NEAR(std::exp(double(logits[size_t(r) * vocab + picks[r]])) / z, prob.get()[r], 1e-6);
  }
}

TEST(Helpers, PerLayerEmbeddingHistoryBySlot) {
  const int width = 3;
  Dev<float> slot0(std::vector<float>{1, 1, 1}), slot1(std::vector<float>{2, 2, 2});
  Dev<float*> slots(std::vector<float*>{slot0.p, slot1.p});
  // Rows 0-1: slot 1 (one row accepted); row 2: slot 0 (nothing accepted).
  std::vector<SegRow> t{{nullptr, 0, 0, 2, 1, 1, nullptr},
                        {nullptr, 0, 1, 2, 1, 1, nullptr},
                        {nullptr, 2, 0, 1, 0, 0, nullptr}};
  Dev<SegRow> table(t);
  Dev<float> rows(size_t(3) * width);
  ple_hist_gather(rows.p, slots.p, table.p, width, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{2, 2, 2, 2, 2, 2, 1, 1, 1}), rows.get());
  rows.put({5, 5, 5, 6, 6, 6, 7, 7, 7});
  ple_hist_scatter(slots.p, rows.p, table.p, width, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<float>{5, 5, 5}), slot1.get());
  EXPECT_EQ((std::vector<float>{1, 1, 1}), slot0.get());
}

TEST(Helpers, StageStepEndAndStamp) {
  Dev<uint32_t> a(std::vector<uint32_t>{1, 2, 3}), b(std::vector<uint32_t>{9}), ad(3), bd(1);
  std::vector<float> bulk(8);
  for (int i = 0; i < 8; ++i) bulk[i] = float(i);
  Dev<float> src(bulk), dst(8);
  const MtpStageEntry entries[2] = {{ad.p, a.p, 3}, {bd.p, b.p, 1}};
  mtp_stage(entries, 2, dst.p, src.p, 8, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), ad.get());
  EXPECT_EQ(std::vector<uint32_t>{9}, bd.get());
  EXPECT_EQ(bulk, dst.get());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mtp_stage(entries, 7, dst.p, src.p, 8, nullptr), ::testing::ExitedWithCode(1),
              "mtp_stage: bad arguments");
  EXPECT_EXIT(mtp_stage(entries, 1, dst.p, src.p, 6, nullptr), ::testing::ExitedWithCode(1),
              "mtp_stage: bad arguments");
  EXPECT_EXIT(mtp_stage(entries, 1, dst.p + 1, src.p, 4, nullptr), ::testing::ExitedWithCode(1),
              "mtp_stage: bad arguments");

  Dev<int> cand(std::vector<int>{40, 41, 42}), choice(std::vector<int>{2}), tok(1),
      hist(std::vector<int>(4, -1));
  Dev<float> probs(std::vector<float>{0.1f, 0.2f, 0.7f}), conf(std::vector<float>(4, -1.f));
  mtp_step_end(cand.p, choice.p, tok.p, hist.p, 1, probs.p, conf.p, StepEndCond{}, 0, nullptr, nullptr,
               nullptr);
  Dev<uint64_t> stamps(std::vector<uint64_t>(2, 0));
  gpu_stamp(stamps.p, 1, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<int>{42}, tok.get());
  EXPECT_EQ((std::vector<int>{-1, 42, -1, -1}), hist.get());
  EXPECT_EQ((std::vector<float>{-1.f, 0.7f, -1.f, -1.f}), conf.get());
  EXPECT_EQ(0u, stamps.get()[0]);
  EXPECT_NE(0u, stamps.get()[1]);
  EXPECT_EXIT(mtp_step_end(cand.p, choice.p, tok.p, hist.p, 1, probs.p, conf.p, StepEndCond{}, 17, nullptr,
                           nullptr, nullptr),
              ::testing::ExitedWithCode(1), "mtp_step_end: n out of range");
  EXPECT_EXIT(mtp_draft_cond(CondHandles{}, 0, probs.p, choice.p, nullptr, nullptr, nullptr, 0),
              ::testing::ExitedWithCode(1), "mtp_draft_cond: n out of range");
}

__global__ void count_kernel(unsigned* counter) {
  if (threadIdx.x == 0) atomicAdd(counter, 1u);
}

// A graph whose If node runs a counting body when the MTP decision says "draft again".
struct DraftGraph {
  cudaStream_t s;
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  Dev<unsigned> counter{std::vector<unsigned>{0}};
  Dev<float> probs{std::vector<float>{0.85f}}, history{std::vector<float>(16, 0.995f)};
  Dev<int> index{std::vector<int>{0}};
  Dev<int> params;

  explicit DraftGraph(const std::vector<float>& p, int depth) : params(std::vector<int>(40, 0)) {
    std::vector<int> words(40);
    std::memcpy(words.data(), p.data(), sizeof(float) * std::min<size_t>(40, p.size()));
    params.put(words);
    cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    cudaGraphCreate(&graph, 0);
    CondHandles h{};
    cudaGraphConditionalHandleCreate(&h.h[0], graph, 0, 0);
    cudaStreamBeginCaptureToGraph(s, graph, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal);
    mtp_draft_cond(h, 1, probs.p, index.p, params.p, s, history.p, depth);
    cudaGraph_t captured;
    cudaStreamEndCapture(s, &captured);
    size_t count = 1;
    cudaGraphNode_t setter;
    cudaGraphGetNodes(graph, &setter, &count);
    cudaGraphNodeParams np = {};
    np.type = cudaGraphNodeTypeConditional;
    np.conditional.handle = h.h[0];
    np.conditional.type = cudaGraphCondTypeIf;
    np.conditional.size = 1;
    cudaGraph_t body = nullptr;
    np.conditional.phGraph_out = &body;
    cudaGraphNode_t cond;
    cudaGraphAddNode(&cond, graph, &setter, nullptr, 1, &np);
    cudaStreamBeginCaptureToGraph(s, body, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal);
    LaunchShape shape;
    shape.block = dim3(32);
    shape.stream = s;
    launch(shape, count_kernel, counter.p);
    cudaStreamEndCapture(s, &captured);
    cudaGraphInstantiate(&exec, graph, 0);
  }
  ~DraftGraph() {
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(s);
  }
  unsigned run() {
    cudaGraphLaunch(exec, s);
    cudaStreamSynchronize(s);
    return counter.get()[0];
  }
};

TEST(MtpDecision, TableRuleSwitchesTheIfNode) {
  // Depth 0, confidence 0.85: table value 0.59 >= 0.5, drafting continues.
  DraftGraph yes({0.5f, 0.f}, 0);
  EXPECT_EQ(1u, yes.run());
  DraftGraph no({0.6f, 0.f}, 0);
  EXPECT_EQ(0u, no.run());
  // Depth 2 with two confident drafts before: 0.96 x 0.96 x 0.59 = 0.544.
  DraftGraph deeper({0.5f, 0.f}, 2);
  EXPECT_EQ(1u, deeper.run());
}

TEST(MtpDecision, ModelRuleWeighsTheWindowCost) {
  std::vector<float> p(40, 0.f);
  p[1] = 1.f;
  for (int k = 0; k <= 16; ++k) p[3 + k] = 1.f + 0.01f * k;  // cheap extra drafts
  for (int k = 0; k < 16; ++k) p[20 + k] = 0.7f;
  DraftGraph cheap(p, 0);
  EXPECT_EQ(1u, cheap.run());
  for (int k = 0; k <= 16; ++k) p[3 + k] = 1.f + 2.f * k;  // every draft doubles the cost
  DraftGraph dear(p, 0);
  EXPECT_EQ(0u, dear.run());
  for (int k = 0; k <= 16; ++k) p[3 + k] = 1.f + 0.01f * k;
  DraftGraph deep(p, 16);
  EXPECT_EQ(0u, deep.run()) << "no draft beyond depth 15";
}

TEST(WaitFlag, ReleasedByTheHostOrAtOnce) {
  uint32_t* flag = nullptr;
  CUDA_OK(cudaHostAlloc(&flag, 2 * sizeof(uint32_t), cudaHostAllocMapped));
  flag[0] = 1, flag[1] = 0;
  uint32_t* dflag = nullptr;
  CUDA_OK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dflag), flag, 0));
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  wait_flag_ge_or(dflag, 5, dflag + 1, s);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
  reinterpret_cast<volatile uint32_t*>(flag)[0] = 7;
  CUDA_OK(cudaStreamSynchronize(s));
  flag[0] = 0, flag[1] = 9;
  wait_flag_ge_or(dflag, 9, dflag + 1, s);  // the other word already shows the target
  CUDA_OK(cudaStreamSynchronize(s));
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFreeHost(flag));
}

// The resident plan of routed (token, expert) pairs.
struct Plan {
  static constexpr int64_t C = 8;
  Dev<int32_t> plan{std::vector<int32_t>(resident_plan_words(C), -5)};
  Dev<uint32_t> done{std::vector<uint32_t>{77}};
  std::vector<int32_t> words() const { return plan.get(); }
  uint64_t weight(int g) const {
    std::vector<int32_t> w = words();
    uint64_t v;
    std::memcpy(&v, &w[resident_plan_group_weights(C) + 2 * g], 8);
    return v;
  }
};

TEST(ResidentPlan, TheExampleOfFourPairs) {
  Plan p;
  Dev<int> ids(std::vector<int>{5, 2, 5, 5});
  std::vector<int> slots(8, -1);
  slots[5] = 3, slots[2] = 1;
  Dev<int> slot_of(slots);
  std::vector<uint8_t> cache(16);
  Dev<uint8_t> base(cache);
  resident_plan(ids.p, 4, 2, slot_of.p, 8, base.p, nullptr, 1000, p.plan.p, Plan::C, p.done.p, 42, nullptr,
                nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<int32_t> w = p.words();
  EXPECT_EQ(2, w[0]);
  EXPECT_EQ(4, w[1]);
  EXPECT_EQ(0, w[2]);
  const int64_t gs = resident_plan_group_start(Plan::C), pp = resident_plan_pair_of_position(Plan::C),
                rp = resident_plan_row_of_position(Plan::C);
  EXPECT_EQ(0, w[gs]);
  EXPECT_EQ(3, w[gs + 1]);
  EXPECT_EQ(4, w[gs + 2]) << "entry G is n";
  EXPECT_EQ((std::vector<int32_t>{0, 2, 3, 1}), std::vector<int32_t>(w.begin() + pp, w.begin() + pp + 4));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 0}), std::vector<int32_t>(w.begin() + rp, w.begin() + rp + 4));
  EXPECT_EQ(reinterpret_cast<uint64_t>(base.p) + 3000, p.weight(0));
  EXPECT_EQ(reinterpret_cast<uint64_t>(base.p) + 1000, p.weight(1));
  EXPECT_EQ(4, w[resident_plan_pairs_again(Plan::C)]);
  EXPECT_EQ(42u, p.done.get()[0]);
}

TEST(ResidentPlan, GroupsOfEightAndSlotOffsets) {
  const int64_t C = 40;
  std::vector<int> ids;
  for (int i = 0; i < 19; ++i) ids.push_back(i % 3 == 0 ? 7 : 1);  // expert 7: 7 pairs, expert 1: 12 pairs
  Dev<int> dids(ids);
  std::vector<int> slots(10, -1);
  slots[7] = 0, slots[1] = 2;
  Dev<int> slot_of(slots);
  Dev<uint64_t> offsets(std::vector<uint64_t>{64, 128, 512});
  Dev<int32_t> plan(std::vector<int32_t>(resident_plan_words(C), -5));
  Dev<uint32_t> done(1);
  Dev<uint8_t> base(16);
  resident_plan(dids.p, 19, 1, slot_of.p, 10, base.p, offsets.p, 0, plan.p, C, done.p, 3, nullptr, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<int32_t> w = plan.get();
  EXPECT_EQ(3, w[0]);  // expert 7: one group; expert 1: two groups (8 + 4)
  const int64_t gs = resident_plan_group_start(C), pp = resident_plan_pair_of_position(C);
  EXPECT_EQ((std::vector<int32_t>{0, 7, 15, 19}), std::vector<int32_t>(w.begin() + gs, w.begin() + gs + 4));
  for (int pos = 0; pos < 19; ++pos) EXPECT_EQ(pos < 7 ? 7 : 1, ids[w[pp + pos]]) << pos;
  for (int pos = 1; pos < 7; ++pos)
    EXPECT_LT(w[pp + pos - 1], w[pp + pos]) << "id-list order within an expert";
  uint64_t g2;
  std::memcpy(&g2, &w[resident_plan_group_weights(C) + 4], 8);
  EXPECT_EQ(reinterpret_cast<uint64_t>(base.p) + 512, g2);
}

TEST(ResidentPlan, UnusablePlansAreMarkedBad) {
  std::vector<int> slots(8, -1);
  slots[5] = 3;
  Dev<int> slot_of(slots);
  Dev<uint8_t> base(16);
  {
    Plan p;  // expert 2 is not resident: done word 0, plan untouched
    Dev<int> ids(std::vector<int>{5, 2});
    resident_plan(ids.p, 2, 1, slot_of.p, 8, base.p, nullptr, 1, p.plan.p, Plan::C, p.done.p, 42, nullptr,
                  nullptr);
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(0u, p.done.get()[0]);
    for (int32_t v : p.words()) ASSERT_EQ(-5, v);
  }
  {
    Plan p;  // more pairs than the plan holds, reported through the host flag
    Dev<int> ids(std::vector<int>(9, 5));
    uint32_t* flag = nullptr;
    CUDA_OK(cudaHostAlloc(&flag, sizeof(uint32_t), cudaHostAllocMapped));
    *flag = 0;
    uint32_t* dflag = nullptr;
    CUDA_OK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dflag), flag, 0));
    resident_plan(ids.p, 9, 1, slot_of.p, 8, base.p, nullptr, 1, p.plan.p, Plan::C, nullptr, 0, nullptr,
                  dflag);
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(1u, *flag);
    const std::vector<int32_t> w = p.words();
    EXPECT_EQ(0, w[0]);
    EXPECT_EQ(0, w[1]);
    EXPECT_EQ(0, w[2]);
    for (size_t i = 3; i < w.size(); ++i) ASSERT_EQ(-5, w[i]);
    CUDA_OK(cudaFreeHost(flag));
  }
}

}  // namespace
}  // namespace gdn_test
