// The doorbell between the decode kernels and the CPU expert pool, with hand-filled pick ids on
// a loaded model whose tier keeps two experts a layer on the card: the merged rows are the
// pool's, the card's pairs and empty picks are left alone, one job takes at most 8 rows, the
// sequence word skips 0, a stored error stops rings and merges and fails the next step, the tier
// learns a window's picks at the next step, and a captured ring and merge replay.
#include <gtest/gtest.h>

#include <numeric>

#include "pack/weight_loader.h"
#include "tests/models_gemma4/gemma4_fixture.h"
#include "tests/models_gemma4/kernel_refs.h"
#include "tests/support/device_vector.h"

namespace trevik::test {
namespace {

using models::gemma4::Gemma4Model;
using models::gemma4::OffCardExperts;
using testing_support::DeviceVector;

constexpr float kUntouched = 1234.5f;

class Gemma4OffCard : public Gemma4Test {
 protected:
  static void SetUpTestSuite() { OffCardExperts::spin_ns = 2'000'000; }  // 2 ms: CI has two cores
  static void TearDownTestSuite() { OffCardExperts::spin_ns = 20'000'000; }

  void SetUp() override {
    Gemma4Test::SetUp();
    path_ = write(gemma4_pack_spec(Gemma4Shape{}), "g.trevik");
    model::LoadRequest r = gemma4_request(path_);
    r.diag_tier_vram = 2;
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const model::Result planned = m_.plan(r, plan, sessions_);
    std::string error;
    auto loader = pack::WeightLoader::create(2);
    const bool loaded = planned.code == 0 && loader->make_copy_streams({-1}, error) && pack::load_weights(*loader, plan, error);
    const model::Result finished = loaded ? m_.finish_load(r, sessions_) : model::Result{};
    testing::internal::GetCapturedStdout();
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_EQ(planned.code, 0) << planned.message;
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(finished.code, 0) << finished.message;
    ASSERT_NE(m_.offcard, nullptr);
    cudaStreamCreate(&stream_);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    sessions_.clear();
    Gemma4Test::TearDown();
  }
  OffCardExperts& off() { return *m_.offcard; }
  // The layer's card addresses as the device table holds them.
  std::vector<uint64_t> table(int layer) {
    std::vector<uint64_t> t(32);
    cudaMemcpy(t.data(), off().layer_table(layer), 32 * 8, cudaMemcpyDeviceToHost);
    return t;
  }
  std::pair<std::vector<int>, std::vector<int>> split(int layer) {
    std::vector<int> on, out;
    const std::vector<uint64_t> t = table(layer);
    for (int e = 0; e < 32; ++e) (t[e] != 0 ? on : out).push_back(e);
    return {on, out};
  }
  // The pool's rows for the pairs, grouped by expert in pair order as the watcher groups them.
  std::vector<float> pool_rows(int layer, const std::vector<int32_t>& ids, const std::vector<float>& x,
                               const std::vector<float>& w, const std::vector<uint64_t>& t) {
    const int k = 2, E = 256;
    const kernels::cpu::ActivationFormat& f = m_.tier->cpu_layouts[static_cast<size_t>(layer)];
    std::vector<std::vector<uint8_t>> converted(ids.size() / k + 1, std::vector<uint8_t>(off().scratch_stride()));
    std::vector<float> in(E);
    for (size_t tok = 0; tok < ids.size() / k; ++tok) {
      for (int c = 0; c < E; ++c) in[c] = x[tok * E + c] * w[c];
      f.convert(in.data(), converted[tok].data());
    }
    std::vector<float> out(ids.size() * E, kUntouched);
    std::vector<kernels::cpu::CpuJob> jobs;
    std::vector<int> job_of(32, -1);
    for (size_t p = 0; p < ids.size(); ++p) {
      const int e = ids[p];
      if (e < 0 || t[e] != 0) continue;
      if (job_of[e] < 0 || jobs[job_of[e]].rows == 8) {
        jobs.push_back({});
        jobs.back().blob = m_.tier->host_blob(layer, e);
        job_of[e] = static_cast<int>(jobs.size()) - 1;
      }
      kernels::cpu::CpuJob& j = jobs[job_of[e]];
      j.in[j.rows] = converted[p / k].data();
      j.out[j.rows] = &out[p * E];
      ++j.rows;
    }
    if (!jobs.empty()) m_.tier->pool->run(f, jobs.data(), static_cast<int>(jobs.size()));
    return out;
  }
  // One layer's ring and merge over the pairs; the per-pick output rows.
  std::vector<float> ring_and_merge(int layer, const std::vector<int32_t>& ids, const std::vector<float>& x,
                                    const std::vector<float>& w) {
    const int tokens = static_cast<int>(ids.size() / 2);
    DeviceVector<int32_t> dids(ids);
    DeviceVector<float> dx(x), dw(w), out(ids.size() * 256, kUntouched);
    off().ring(layer, tokens, dx.p, dw.p, dids.p, stream_);
    off().merge(layer, tokens, dids.p, out.p, stream_);
    cudaStreamSynchronize(stream_);
    return out.get();
  }

  std::string path_, log_;
  Gemma4Model m_;
  model::SessionList sessions_;
  cudaStream_t stream_ = nullptr;
};

TEST_F(Gemma4OffCard, MergedRowsAreThePoolsAndTheCardsAreLeftAlone) {
  EXPECT_TRUE(off().active());
  EXPECT_EQ(m_.offcard_per_layer, 30);
  EXPECT_NE(log_.find("trevik gemma4: experts: the card's from its tables, the others through the doorbell (2 pool "
                      "workers)\n"),
            std::string::npos)
      << log_;
  for (int layer : {0, 2}) {  // NVFP4 and MXFP8
    SCOPED_TRACE(layer);
    const auto [on, out] = split(layer);
    ASSERT_GE(on.size(), 2u);
    ASSERT_EQ(out.size(), 32u - on.size());
    // Token 0: one card expert, one off; token 1: an empty pick and an off expert; token 2 all
    // on the card; token 3 two off experts, one of them token 0's.
    const std::vector<int32_t> ids = {on[0], out[0], -1, out[1], on[0], on[1], out[0], out[5]};
    const std::vector<float> x = random_floats(4 * 256, 50 + layer), w = random_floats(256, 60 + layer);
    const std::vector<float> got = ring_and_merge(layer, ids, x, w);
    const std::vector<float> want = pool_rows(layer, ids, x, w, table(layer));
    EXPECT_EQ(got, want);
    EXPECT_EQ(off().last_jobs(), 3);  // out[0] once for its two pairs, out[1], out[5]
    for (int p : {0, 2, 4, 5}) EXPECT_EQ(got[p * 256 + 7], kUntouched) << p;
    EXPECT_NE(got[1 * 256 + 7], kUntouched);
  }
  // A layer whose picks are all on the card rings nothing: the sequence word stays.
  uint32_t before = 0, after = 0;
  cudaMemcpy(&before, off().sequence_word(), 4, cudaMemcpyDeviceToHost);
  const auto [on, out] = split(1);
  const std::vector<float> got =
      ring_and_merge(1, {on[0], on[1], on[1], on[0]}, random_floats(512, 70), random_floats(256, 71));
  cudaMemcpy(&after, off().sequence_word(), 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(after, before);
  EXPECT_EQ(std::count(got.begin(), got.end(), kUntouched), static_cast<long>(got.size()));
}

TEST_F(Gemma4OffCard, NinePairsOfOneExpertMakeTwoJobsAndTheTicketSkipsZero) {
  const auto [on, out] = split(0);
  std::vector<int32_t> ids;
  for (int t = 0; t < 9; ++t) {
    ids.push_back(out[3]);
    ids.push_back(t % 2 == 0 ? -1 : on[0]);
  }
  const uint32_t last = 0xFFFFFFFFu;
  cudaMemcpy(off().sequence_word(), &last, 4, cudaMemcpyHostToDevice);
  const std::vector<float> x = random_floats(9 * 256, 80), w = random_floats(256, 81);
  const std::vector<float> got = ring_and_merge(0, ids, x, w);
  EXPECT_EQ(off().last_jobs(), 2);  // 8 rows and 1
  EXPECT_EQ(got, pool_rows(0, ids, x, w, table(0)));
  EXPECT_EQ(off().bell()->ticket, 1u);
  EXPECT_EQ(off().bell()->ack, 1u);
  // 16 tokens of 2 picks are taken; 17 tokens, or layer 256, are not.
  DeviceVector<int32_t> dids(34, -1);
  DeviceVector<float> dx(17 * 256), out_rows(34 * 256);
  EXPECT_NO_THROW(off().ring(0, 16, dx.p, dx.p, dids.p, stream_));
  EXPECT_THROW(off().ring(0, 17, dx.p, dx.p, dids.p, stream_), std::invalid_argument);
  try {
    models::gemma4::moe_ring(dids.p, 1, 2, off().layer_table(0), dx.p, dx.p, 256, 256, nullptr, nullptr, nullptr,
                             nullptr, stream_);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gemma4 moe_ring: rows, pairs or layer");
  }
  try {
    models::gemma4::moe_merge(dids.p, 65, 2, off().layer_table(0), nullptr, out_rows.p, 256, nullptr, nullptr,
                              stream_);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gemma4 moe_merge: pairs");
  }
  cudaStreamSynchronize(stream_);
}

TEST_F(Gemma4OffCard, AStoredErrorStopsTheHandOff) {
  testing::internal::CaptureStderr();
  off().record_error("choice log copy: a test's failure");
  off().record_error("a second failure");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik gemma4: error: experts off the card: choice log copy: a test's failure\n"),
            std::string::npos)
      << log;
  const auto [on, out] = split(0);
  const std::vector<float> got =
      ring_and_merge(0, {out[0], on[0], out[1], out[2]}, random_floats(512, 90), random_floats(256, 91));
  EXPECT_EQ(std::count(got.begin(), got.end(), kUntouched), static_cast<long>(got.size()));  // merges gave up
  EXPECT_EQ(off().bell()->ring, 0u);  // no ring was posted
  std::string error;
  EXPECT_FALSE(off().prepare_step(stream_, error));
  EXPECT_EQ(error, "gemma4: experts off the card: choice log copy: a test's failure");
  error.clear();
  EXPECT_TRUE(off().take_error(error));
  EXPECT_EQ(error, "gemma4: experts off the card: choice log copy: a test's failure");
}

TEST_F(Gemma4OffCard, TheTierLearnsTheWindowsPicksAtTheNextStep) {
  const auto lookups = [&] { return m_.tier->counters[0] + m_.tier->counters[1] + m_.tier->counters[2]; };
  std::string error;
  ASSERT_TRUE(off().prepare_step(stream_, error)) << error;
  const uint64_t start = lookups();
  const auto [on, out] = split(0);
  DeviceVector<int32_t> dids(std::vector<int32_t>{out[0], on[0], out[4], -1});
  DeviceVector<float> dx(random_floats(512, 95)), dw(random_floats(256, 96)), rows(4 * 256);
  for (int layer = 0; layer < 4; ++layer) {
    off().ring(layer, 2, dx.p, dw.p, dids.p, stream_);
    off().merge(layer, 2, dids.p, rows.p, stream_);
  }
  off().wait_layers();
  off().read_back_log(2, stream_);
  cudaStreamSynchronize(stream_);
  EXPECT_EQ(lookups(), start);  // nothing yet
  ASSERT_TRUE(off().prepare_step(stream_, error)) << error;
  EXPECT_GT(lookups(), start);
  const uint64_t learned = lookups();
  ASSERT_TRUE(off().prepare_step(stream_, error)) << error;  // the log is read once
  EXPECT_EQ(lookups(), learned);
}

TEST_F(Gemma4OffCard, RingAndMergeReplayFromAGraph) {
  const auto [on, out] = split(3);
  DeviceVector<int32_t> dids(4);
  DeviceVector<float> dx(512), dw(random_floats(256, 100)), rows(4 * 256, kUntouched);
  cudaGraph_t graph = nullptr;
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  off().ring(3, 2, dx.p, dw.p, dids.p, stream_);
  off().merge(3, 2, dids.p, rows.p, stream_);
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::vector<int32_t> ids = round == 0 ? std::vector<int32_t>{out[0], on[0], on[1], out[1]}
                                                : std::vector<int32_t>{out[2], out[2], -1, on[0]};
    const std::vector<float> x = random_floats(512, 110 + round);
    cudaMemcpy(dids.p, ids.data(), 16, cudaMemcpyHostToDevice);
    cudaMemcpy(dx.p, x.data(), 512 * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(rows.p, std::vector<float>(1024, kUntouched).data(), 4096, cudaMemcpyHostToDevice);
    ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
    cudaStreamSynchronize(stream_);
    EXPECT_EQ(rows.get(), pool_rows(3, ids, x, random_floats(256, 100), table(3)));
  }
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
}

}  // namespace
}  // namespace trevik::test
