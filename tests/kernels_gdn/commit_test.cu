// The state commit in every form against the state copy of a window of the accepted rows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/gdn/gdn_commit.h"
#include "platform/device_caches.h"
#include "platform/gpu/abort_word.h"
#include "window_fixture.h"

namespace gdn_test {
namespace {

using namespace trevik::kernels;

// A trap is reported at the launcher's own check (exit code 1) or at the next synchronisation (3).
bool stopped_by_the_kernel(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 3);
}

// W window rows through `layers` layers (chains), with the rows each layer saved laid out as
// the commit reads them, and the state after the first n rows of every layer.
struct CommitSetup {
  int W, layers;
  std::vector<Layer> L;
  std::vector<Rows> R;
  Dev<float> states, conv, raw, g, beta;
  Dev<int> accepted{std::vector<int>{0}};
  size_t state_floats, C, H;

  CommitSetup(int window_rows, int layer_count, uint32_t seed) : W(window_rows), layers(layer_count) {
    std::vector<float> s, c, r, gg, bb;
    for (int l = 0; l < layers; ++l) {
      L.emplace_back(1, 2, 2048, seed + l);
      R.emplace_back(L[l], W, seed + 100 + l);
      WindowRun w(L[l], R[l]);
      EXPECT_EQ(0, dec_gdn_rec(w.a, W, nullptr));
      cudaDeviceSynchronize();
      s.insert(s.end(), L[l].state.begin(), L[l].state.end());
      for (auto [dst, src] :
           {std::pair{&c, &w.conv_out}, {&r, &w.raw_out}, {&gg, &w.g_out}, {&bb, &w.beta_out}}) {
        const std::vector<float> v = src->get();
        dst->insert(dst->end(), v.begin(), v.end());
      }
    }
    state_floats = L[0].state_floats();
    C = L[0].cols();
    H = L[0].vh;
    states = Dev<float>(s);
    conv = Dev<float>(c);
    raw = Dev<float>(r);
    g = Dev<float>(gg);
    beta = Dev<float>(bb);
  }

  GdnCommitLayers record() const {
    GdnCommitLayers rec;
    rec.state = states.p;
    rec.conv_rows = conv.p;
    rec.raw_rows = raw.p;
    rec.g_rows = g.p;
    rec.beta_rows = beta.p;
    rec.state_stride = static_cast<int64_t>(state_floats);
    rec.row_stride = static_cast<int64_t>(W * C);
    rec.gate_stride = static_cast<int64_t>(W * H);
    rec.channels = static_cast<int32_t>(C);
    rec.key_heads = 1;
    rec.value_heads = static_cast<int32_t>(H);
    rec.layers = layers;
    rec.accepted = accepted.p;
    return rec;
  }

  void set_accepted(int n) { accepted.put({n}); }

  // Every layer's state after its first n rows (a window of n rows with a state copy).
  std::vector<float> expected(int n) const {
    std::vector<float> all;
    for (int l = 0; l < layers; ++l) {
      if (n == 0) {
        all.insert(all.end(), L[l].state.begin(), L[l].state.end());
        continue;
      }
      const Rows first = R[l].slice(L[l], 0, n);
      WindowRun w(L[l], first);
      EXPECT_EQ(0, dec_gdn_rec(w.a, n, nullptr));
      cudaDeviceSynchronize();
      const std::vector<float> s = w.state_out.get();
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }
};

struct StaticCase {
  int W, n;
};

class StaticCommit : public ::testing::TestWithParam<StaticCase> {};

TEST_P(StaticCommit, EqualsTheStateCopyOfTheAcceptedRows) {
  const StaticCase c = GetParam();
  CommitSetup s(c.W, 2, 70 + c.n);
  s.set_accepted(c.n);
  gdn_commit_layers(s.record(), nullptr, 5, c.W);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(s.expected(c.n), s.states.get());
}

INSTANTIATE_TEST_SUITE_P(Counts, StaticCommit,
                         ::testing::Values(StaticCase{8, 0}, StaticCase{8, 1}, StaticCase{8, 3},
                                           StaticCase{8, 8}, StaticCase{16, 12}));

TEST(StaticCommitEdges, StateInPlaceCommitsOnlyTheHistory) {
  CommitSetup s(4, 1, 80);
  s.set_accepted(1);
  GdnCommitLayers rec = s.record();
  rec.state_in_place = 1;
  gdn_commit_layers(rec, nullptr, 3, 4);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> got = s.states.get(), want = s.expected(1);
  const size_t rec_floats = s.H * D * D;
  EXPECT_TRUE(std::equal(s.L[0].state.begin(), s.L[0].state.begin() + rec_floats, got.begin()));
  EXPECT_TRUE(std::equal(want.begin() + rec_floats, want.end(), got.begin() + rec_floats));
  // History after one row: (old[1], old[2], raw[0]).
  const float* old = s.L[0].state.data() + rec_floats;
  EXPECT_EQ(old[1], got[rec_floats + 0]);
  EXPECT_EQ(old[2], got[rec_floats + 1]);
  EXPECT_EQ(s.R[0].qkv[0], got[rec_floats + 2]);
}

TEST(StaticCommitEdges, AnAcceptedCountAboveTheLimitStopsTheKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CommitSetup s(4, 1, 81);
  s.set_accepted(9);
  EXPECT_EXIT(
      {
        gdn_commit_layers(s.record(), nullptr, 2, 4);
        std::exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 3);
      },
      stopped_by_the_kernel, "");
}

TEST(SegmentCommit, EachSegmentCommitsItsAcceptedRows) {
  // Two sequences in one window: rows 0-2 (2 accepted) and rows 3-4 (1 accepted).
  CommitSetup a(3, 2, 90), b(2, 2, 95);
  const size_t C = a.C, H = a.H;
  // One window's buffers: rows of both sequences per layer.
  const int W = 5;
  std::vector<float> conv, raw, g, beta;
  auto append = [&](std::vector<float>& dst, const Dev<float>& x, const Dev<float>& y, size_t per_row) {
    const std::vector<float> vx = x.get(), vy = y.get();
    for (int l = 0; l < 2; ++l) {
      dst.insert(dst.end(), vx.begin() + l * 3 * per_row, vx.begin() + (l + 1) * 3 * per_row);
      dst.insert(dst.end(), vy.begin() + l * 2 * per_row, vy.begin() + (l + 1) * 2 * per_row);
    }
  };
  append(conv, a.conv, b.conv, C);
  append(raw, a.raw, b.raw, C);
  append(g, a.g, b.g, H);
  append(beta, a.beta, b.beta, H);
  Dev<float> dconv(conv), draw(raw), dg(g), dbeta(beta);
  std::vector<SegRow> t(W);
  for (int r = 0; r < 3; ++r) t[r] = SegRow{a.states.p, 0, r, 3, 2, 0, nullptr};
  for (int r = 0; r < 2; ++r) t[3 + r] = SegRow{b.states.p, 3, r, 2, 1, 1, nullptr};
  Dev<SegRow> table(t);
  GdnCommitSeg rec;
  rec.table = table.p;
  rec.state_stride = static_cast<int64_t>(a.state_floats);
  rec.row_stride = static_cast<int64_t>(W * C);
  rec.gate_stride = static_cast<int64_t>(W * H);
  rec.conv_rows = dconv.p, rec.raw_rows = draw.p, rec.g_rows = dg.p, rec.beta_rows = dbeta.p;
  rec.channels = static_cast<int32_t>(C), rec.key_heads = 1, rec.value_heads = static_cast<int32_t>(H);
  rec.layers = 2, rec.entries = W;
  gdn_commit_layers_seg(rec, nullptr, 4);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(a.expected(2), a.states.get());
  EXPECT_EQ(b.expected(1), b.states.get());

  // A one-row segment whose state the window already advanced: only its history moves.
  CommitSetup one(1, 1, 99);
  Dev<SegRow> single(std::vector<SegRow>{SegRow{one.states.p, 0, 0, 1, 1, 0, nullptr}});
  GdnCommitSeg r1 = rec;
  r1.table = single.p;
  r1.row_stride = static_cast<int64_t>(C);
  r1.gate_stride = static_cast<int64_t>(H);
  r1.conv_rows = one.conv.p, r1.raw_rows = one.raw.p, r1.g_rows = one.g.p, r1.beta_rows = one.beta.p;
  r1.layers = 1, r1.entries = 1, r1.one_row_in_place = 1;
  gdn_commit_layers_seg(r1, nullptr, 2);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> got = one.states.get(), want = one.expected(1);
  const size_t rec_floats = H * D * D;
  EXPECT_TRUE(std::equal(one.L[0].state.begin(), one.L[0].state.begin() + rec_floats, got.begin()));
  EXPECT_TRUE(std::equal(want.begin() + rec_floats, want.end(), got.begin() + rec_floats));
}

// The epoch form's control block in device memory.
struct Ctl {
  Dev<CommitCtl> ctl{1};
  Dev<int> epoch{std::vector<int>{0}};
  CommitCtl host() const { return ctl.get()[0]; }
};

TEST(EpochCommit, TwoStreamsCommitEveryItemExactlyOnce) {
  for (int round = 0; round < 3; ++round) {
    CommitSetup s(8, 3, 110 + round);
    s.set_accepted(5);
    Ctl c;
    c.epoch.put({7 + round});
    cudaStream_t side, main;
    CUDA_OK(cudaStreamCreateWithFlags(&side, cudaStreamNonBlocking));
    CUDA_OK(cudaStreamCreateWithFlags(&main, cudaStreamNonBlocking));
    gdn_commit_begin(c.ctl.p, c.epoch.p, nullptr, main);
    CUDA_OK(cudaStreamSynchronize(main));
    gdn_commit_layers_dyn(s.record(), c.ctl.p, side, 3);
    gdn_commit_finish(s.record(), c.ctl.p, main, 4);
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(s.expected(5), s.states.get());
    const CommitCtl h = c.host();
    const uint32_t e = 7 + round, total = 3 * (4 * 2 + 4);
    EXPECT_EQ(total, h.half[e & 1].done.v);
    EXPECT_GE(h.half[e & 1].next.v, total);
    EXPECT_EQ(e, h.finished.v);
    EXPECT_EQ(e, h.half[e & 1].started.v);
    // Finishing a finished epoch does nothing.
    const std::vector<float> done = s.states.get();
    gdn_commit_finish(s.record(), c.ctl.p, main, 4);
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(done, s.states.get());
    cudaStreamDestroy(side);
    cudaStreamDestroy(main);
  }
}

TEST(EpochCommit, NothingAcceptedStillCountsEveryItem) {
  CommitSetup s(4, 2, 120);
  s.set_accepted(0);
  Ctl c;
  c.epoch.put({2});
  gdn_commit_begin(c.ctl.p, c.epoch.p, nullptr, nullptr);
  gdn_commit_layers_dyn(s.record(), c.ctl.p, nullptr, 2);
  gdn_commit_finish(s.record(), c.ctl.p, nullptr, 2);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(s.expected(0), s.states.get());
  EXPECT_EQ(uint32_t(2 * 12), c.host().half[0].done.v);
}

TEST(EpochCommit, EverySkippedLayerFinishesAtOnce) {
  CommitSetup s(4, 2, 121);
  s.set_accepted(2);
  Dev<int> skips(std::vector<int>{1, 1});
  GdnCommitLayers rec = s.record();
  rec.layer_skips = skips.p;
  Ctl c;
  c.epoch.put({3});
  Dev<uint32_t> mirror(1);
  gdn_commit_begin(c.ctl.p, c.epoch.p, mirror.p, nullptr);
  gdn_commit_layers_dyn(rec, c.ctl.p, nullptr, 2);
  gdn_commit_finish(rec, c.ctl.p, nullptr, 2);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(s.expected(0), s.states.get());
  const CommitCtl h = c.host();
  EXPECT_EQ(3u, h.half[1].started.v);
  EXPECT_EQ(3u, h.finished.v);
  EXPECT_EQ(3u, mirror.get()[0]);
}

TEST(EpochCommit, AStarvedDoneWaitRaisesTheAbortWord) {
  CommitSetup s(4, 1, 122);
  s.set_accepted(1);
  ASSERT_TRUE(trevik::core::abort_words_create());
  // Epoch 1 is open and its items all taken, but nobody reports them done.
  CommitCtl h{};
  h.half[1].opened.v = 1;
  h.half[1].started.v = 1;
  h.half[1].next.v = 1000;
  h.current.v = 1;
  Ctl c;
  c.ctl.put({h});
  const int blocks = 6;
  gdn_commit_finish(s.record(), c.ctl.p, nullptr, blocks);
  CUDA_OK(cudaDeviceSynchronize());
  const uint64_t raised = trevik::core::abort_word_first_raised();
  EXPECT_EQ(0x8202000000000000ull, raised & 0xFFFFFFFF00000000ull);
  EXPECT_LT(raised & 0xFFFFFFFFull, uint64_t(blocks));
  EXPECT_EQ(1u, c.host().finished.v) << "the kernel completes after giving up";
  EXPECT_EQ(s.expected(0), s.states.get());
  unsigned long long* word = trevik::core::abort_word_current();
  CUDA_OK(cudaMemset(word, 0, sizeof(*word)));
}

TEST(LazyCommit, NoItemBeforeTheFirstBeginThenTheWholeCommit) {
  CommitSetup s(8, 2, 130);
  s.set_accepted(4);
  Ctl c;
  ASSERT_TRUE(gdn_commit_lazy_arm(c.ctl.p));
  gdn_commit_lazy(s.record(), c.ctl.p, 2, nullptr, 0, nullptr, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(s.expected(0), s.states.get());
  c.epoch.put({1});
  gdn_commit_begin(c.ctl.p, c.epoch.p, nullptr, nullptr);
  // One free layer: only the first layer's items.
  gdn_commit_lazy(s.record(), c.ctl.p, 1, nullptr, 0, nullptr, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> half = s.states.get(), want = s.expected(4);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + s.state_floats, half.begin()));
  EXPECT_TRUE(std::equal(s.L[1].state.begin(), s.L[1].state.end(), half.begin() + s.state_floats));
  gdn_commit_lazy(s.record(), c.ctl.p, 2, nullptr, 0, nullptr, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(want, s.states.get());
}

// A lazy commit with a watch word and one range to warm up.
struct LazyWatch {
  CommitSetup s{4, 2, 131};
  Ctl c;
  Dev<uint32_t> watch;
  std::vector<float> blob = std::vector<float>(4096, 1.f);
  Dev<float> range{blob};
  Dev<int> ids{std::vector<int>{3}};
  Dev<uint64_t> table{std::vector<uint64_t>(8, 0)};
  GdnLazyPf pf{};

  explicit LazyWatch(uint32_t word) : watch(std::vector<uint32_t>{word}) {
    s.set_accepted(2);
    c.epoch.put({1});
    gdn_commit_begin(c.ctl.p, c.epoch.p, nullptr, nullptr);
    cudaDeviceSynchronize();
    pf.addr[0] = reinterpret_cast<uint64_t>(range.p);
    pf.bytes[0] = blob.size() * 4;
    pf.ids = ids.p, pf.id_count = 1, pf.id_limit = 8, pf.id_table = table.p;
  }
};

// On an integrated card the arm waits for the device after its copy; which cards are integrated
// is read again when the cards are reconfigured under the process (the tests' reset of the device
// caches). A failing wait shows the wait: the arm fails with it on the integrated card only.
TEST(LazyCommit, TheArmWaitsOnAReconfiguredIntegratedCardOnly) {
  for (const bool integrated : {false, true, false}) {
    SCOPED_TRACE(integrated ? "integrated" : "discrete");
    trevik::hostcuda::configure_cards(integrated ? "5090:integrated" : "5090");
    trevik::platform::reset_device_caches();
    Ctl c;
    trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::wait, 1);
    EXPECT_EQ(!integrated, gdn_commit_lazy_arm(c.ctl.p));
    trevik::hostcuda::clear_faults();
  }
  trevik::hostcuda::configure_from_environment();
  trevik::platform::reset_device_caches();
}

TEST(LazyCommit, AMovedWatchWordFreesEveryLayer) {
  // The window marks itself with bit 31: every layer is taken, then the warm-up runs over the
  // range and ends.
  LazyWatch w(5u | 0x80000000u);
  gdn_commit_lazy(w.s.record(), w.c.ctl.p, 0, w.watch.p, 5u, nullptr, 2, &w.pf);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(w.s.expected(2), w.s.states.get());
  EXPECT_EQ(0u, w.c.host().lazy.more);
}

TEST(LazyCommit, TheWarmUpWaitEndsWhenTheAbortWordIsRaised) {
  ASSERT_TRUE(trevik::core::abort_words_create());
  LazyWatch w(9u);  // neither the plain nor a marked value: the warm-up waits
  cudaStream_t st;
  CUDA_OK(cudaStreamCreateWithFlags(&st, cudaStreamNonBlocking));
  gdn_commit_lazy(w.s.record(), w.c.ctl.p, 2, w.watch.p, 5u, st, 2, &w.pf);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(st));
  trevik::core::abort_words_release();
  CUDA_OK(cudaStreamSynchronize(st));
  EXPECT_EQ(w.s.expected(2), w.s.states.get());
  CUDA_OK(cudaMemset(trevik::core::abort_word_current(), 0, sizeof(unsigned long long)));
  cudaStreamDestroy(st);
}

}  // namespace
}  // namespace gdn_test
