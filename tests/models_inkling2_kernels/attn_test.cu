// The decode attention against the float64 reference: every cache format and kernel family,
// rings, segments, the shallow pass beside the INT8 MMA kernels, and the Q8_1 output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "support.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2::test {
namespace {

// Tolerances against the float64 reference, on outputs of magnitude up to about 3:
// - the int8 split kernel works in single precision over exactly dequantised keys and values
//   (an int8 code times a half scale is exact in f32): a few f32 ulps of values up to 2;
// - the tensor-core kernels round queries (already scaled), keys, values and probabilities to
//   half (2^-11 relative), so an output moves by up to a few 2^-11 of the values' spread.
constexpr double kSplitTol = 1.5e-6;
constexpr double kMmaTol = 1.5e-3;

struct Shared {
  std::unique_ptr<Cache> fp16, fp8, nvfp4, int8, big;
};
Shared& shared() {
  static Shared s;
  return s;
}

class Attention : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostcuda::configure_cards("5090:sm16");
    platform::reset_device_caches();
  }
  static void TearDownTestSuite() { shared() = Shared{}; }
};

struct Case {
  const char* name;
  Kv format;
  std::vector<int32_t> positions;
  int64_t ring;
  int window;
  int64_t span;
  AttnPath path;
  int tile, chunk;
};

// The suite's caches, made on first use (each test may run in a process of its own).
const Cache& cache_of(Kv f) {
  Shared& s = shared();
  std::unique_ptr<Cache>& c = f == Kv::fp16    ? s.fp16
                              : f == Kv::fp8   ? s.fp8
                              : f == Kv::nvfp4 ? s.nvfp4
                                               : s.int8;
  if (!c) {
    const int64_t n = f == Kv::fp8 ? 2048 : f == Kv::int8 ? 6000 : 9000;
    c = std::make_unique<Cache>(f, n, 11 + static_cast<uint32_t>(f));
  }
  return *c;
}

TEST_F(Attention, FormatsAndPathsMatchTheReference) {
  const std::vector<Case> cases = {
      {"fp16 position 0", Kv::fp16, {0}, 9000, 0, 1, AttnPath::mma, 16, 64},
      {"fp16 1023 and 1024", Kv::fp16, {1023, 1024}, 9000, 0, 1025, AttnPath::mma, 16, 64},
      {"fp16 short chunks", Kv::fp16, {8191}, 9000, 0, 8192, AttnPath::mma, 16, 32},
      {"fp16 six rows, two tiles",
       Kv::fp16,
       {3000, 3001, 3002, 3003, 3004, 3005},
       9000,
       0,
       3006,
       AttnPath::mma,
       32,
       64},
      {"fp8 ring wrap, window", Kv::fp8, {5000, 5001}, 2048, 1024, 1025, AttnPath::mma, 16, 64},
      {"nvfp4 three rows", Kv::nvfp4, {8190, 8191, 8192}, 9000, 0, 8193, AttnPath::mma, 16, 64},
      {"int8 split 1023/1024", Kv::int8, {1023, 1024}, 6000, 0, 1025, AttnPath::split, 0, 0},
      {"int8 split ring wrap, window", Kv::int8, {7000, 7001, 7002}, 4096, 1024, 1025, AttnPath::split, 0, 0},
      {"int8 split 5000", Kv::int8, {4999}, 6000, 0, 5000, AttnPath::split, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cache& cache = cache_of(c.format);
    Inputs in(c.positions, 100 + static_cast<uint32_t>(c.positions.size()), true);
    const AttnArgs a = in.args(cache, c.ring, c.window);
    const int rows = in.rows;
    const AttnChoice ch = attention_decode_choice(a, rows, c.span, nullptr, false, false);
    EXPECT_EQ(ch.path, c.path);
    if (c.path == AttnPath::mma) {
      EXPECT_EQ(ch.tile, c.tile);
      EXPECT_EQ(ch.chunk, c.chunk);
    }
    Dev<float> scratch(attention_scratch_bytes(rows, c.span) / 4), out(static_cast<size_t>(rows) * kOutWidth);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(attention_decode(a, rows, c.span, scratch.get(), out.get(), nullptr, false, 32768, false));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> want;
    reference(in, cache, c.ring, c.window, a.scale, 0, rows, want);
    const double err = max_error(out.download(), want, 0, rows);
    std::printf("%-32s error %.3g (%.2f s)\n", c.name, err, secs);
    EXPECT_LE(err, c.path == AttnPath::split ? kSplitTol : kMmaTol);
  }
}

// Runs attention_decode and returns the float output.
std::vector<float> run(const AttnArgs& a, int rows, int64_t span, bool use_mma, int min_keys, bool shallow,
                       cudaStream_t stream = nullptr) {
  Dev<float> scratch(attention_scratch_bytes(rows, span) / 4), out(static_cast<size_t>(rows) * kOutWidth);
  EXPECT_TRUE(attention_decode(a, rows, span, scratch.get(), out.get(), stream, use_mma, min_keys, shallow));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out.download();
}

const Cache& big_cache() {
  Shared& s = shared();
  if (!s.big) s.big = std::make_unique<Cache>(Kv::int8, 40000, 21);
  return *s.big;
}

// A batch window of two sessions in one 40,000-position int8 cache: 32,767 keys go to the
// shallow split pass, 32,768 keys to an INT8 MMA kernel; the combine merges both.
TEST_F(Attention, LongInt8RowsSplitBetweenShallowAndMmaKernels) {
  const Cache& c = big_cache();
  Inputs in({32766, 32767}, 31, true);
  AttnArgs a = in.args(c, 40000, 0);
  a.segs.count = 2;
  for (int s = 0; s <= 2; ++s) a.segs.row_begin[s] = s;
  for (int s = 0; s < 2; ++s) {
    a.segs.entry[s][0] = c.dk.get();
    a.segs.entry[s][1] = c.dv.get();
  }
  a.k_cache = a.v_cache = nullptr;  // segments name their own arrays
  const AttnChoice ch = attention_decode_choice(a, 2, 40000, nullptr, true, true);
  EXPECT_TRUE(ch.shallow);
  EXPECT_EQ(ch.path, AttnPath::one_slab_windows);
  const auto got = run(a, 2, 40000, true, 32768, true);
  std::vector<double> want;
  reference(in, c, 40000, 0, a.scale, 0, 2, want);
  EXPECT_LE(max_error(got, want, 0, 1), kSplitTol);  // the shallow split pass
  EXPECT_LE(max_error(got, want, 1, 2), kMmaTol);
}

TEST_F(Attention, OneLongRowTakesTheSingletonKernel) {
  const Cache& c = big_cache();
  Inputs in({32767}, 41, false);
  const AttnArgs a = in.args(c, 40000, 0);
  EXPECT_EQ(attention_decode_choice(a, 1, 32768, nullptr, true, false).path, AttnPath::singleton);
  const auto got = run(a, 1, 32768, true, 32768, false);
  std::vector<double> want;
  reference(in, c, 40000, 0, a.scale, 0, 1, want);
  EXPECT_LE(max_error(got, want, 0, 1), kMmaTol);
}

// Under stream capture, before the window plans were probed, the ring plans serve: the narrow,
// one-slab and two-slab launchers by row count; the next uncaptured call takes the window plans.
TEST_F(Attention, RingPlansServeWhileCapturing) {
  platform::reset_device_caches();
  attention_probe_current();  // as the model start does
  const Cache& c = cache_of(Kv::int8);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  struct Row {
    int rows;
    AttnPath ring, windows;
  };
  const std::vector<Row> table = {{2, AttnPath::narrow, AttnPath::one_slab_windows},
                                  {4, AttnPath::one_slab, AttnPath::one_slab_windows},
                                  {6, AttnPath::two_slab, AttnPath::two_slab_windows}};
  struct Run {
    std::unique_ptr<Inputs> in;
    AttnArgs a;
    int64_t span;
    std::vector<double> want;
  };
  std::vector<Run> runs;
  for (const Row& t : table) {
    std::vector<int32_t> pos;
    for (int r = 0; r < t.rows; ++r) pos.push_back(1500 + r);
    Run run_;
    run_.in = std::make_unique<Inputs>(pos, 50 + t.rows, true);
    run_.a = run_.in->args(c, 6000, 0);
    run_.span = 1500 + t.rows;
    reference(*run_.in, c, 6000, 0, run_.a.scale, 0, t.rows, run_.want);
    runs.push_back(std::move(run_));
  }
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].rows);
    const Run& r = runs[i];
    const int rows = table[i].rows;
    Dev<float> scratch(attention_scratch_bytes(rows, r.span) / 4), out(static_cast<size_t>(rows) * kOutWidth);
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(attention_decode_choice(r.a, rows, r.span, stream, true, false).path, table[i].ring);
    attention_decode(r.a, rows, r.span, scratch.get(), out.get(), stream, true, 1, false);
    cudaGraph_t graph;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphExec_t exec;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    EXPECT_LE(max_error(out.download(), r.want, 0, rows), kMmaTol);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].rows);
    const Run& r = runs[i];
    const int rows = table[i].rows;
    const auto windows = run(r.a, rows, r.span, true, 1, false, stream);
    EXPECT_EQ(attention_decode_choice(r.a, rows, r.span, stream, true, false).path, table[i].windows);
    EXPECT_LE(max_error(windows, r.want, 0, rows), kMmaTol);
  }
  cudaStreamDestroy(stream);
}

// The narrow kernel's deep start reads final cache positions before its dependency wait; with
// an early-starting dependent launch behind a kernel that writes the queries, the bits are those
// of plain launches.
TEST_F(Attention, EarlyStartGivesTheSameBits) {
  const Cache& c = cache_of(Kv::int8);
  Inputs in({2998, 2999}, 61, true);
  AttnArgs a = in.args(c, 6000, 0);
  a.early_positions = 2000;
  const int S = std::min(47, attention_probe_current().slices);
  Dev<float> q_late(in.q.size());
  a.q = q_late.get();
  auto once = [&](bool early) {
    Dev<float> scratch(attention_scratch_bytes(2, 3000) / 4);
    cudaMemset(q_late.get(), 0, in.q.size() * 4);
    cudaDeviceSynchronize();
    hostcuda::set_programmatic_launch(early ? hostcuda::ProgrammaticLaunch::early_start
                                            : hostcuda::ProgrammaticLaunch::serial);
    kernels::pdl_state().allowed = early;
    launch_late_copy(in.dq.get(), q_late.get(), in.q.size());
    const int before = kernels::pdl_state().launches;
    launch_narrow(a, 2, 1, 3000, S, scratch.get(), scratch.get() + 2 * S * 48, nullptr,
                  attention_probe_current(), nullptr);
    check_launch("test narrow");
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (early) {
      EXPECT_GT(kernels::pdl_state().launches, before);
    }
    kernels::pdl_state().allowed = false;
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    return scratch.download();
  };
  const auto plain = once(false), early = once(true);
  ASSERT_EQ(plain.size(), early.size());
  EXPECT_EQ(std::memcmp(plain.data(), early.data(), plain.size() * 4), 0);
}

// A batch window of 64 sessions fills every entry; each segment reads its own arrays, through
// the record's segment table and through a device table.
TEST_F(Attention, SixtyFourSessions) {
  const Cache& a0 = cache_of(Kv::fp16);
  Cache a1(Kv::fp16, 300, 71);
  const Cache& i0 = cache_of(Kv::int8);
  Cache i1(Kv::int8, 300, 72);
  std::vector<int32_t> pos;
  for (int s = 0; s < 64; ++s) pos.push_back(3 * s + (s % 5));
  Inputs in(pos, 73, true);
  std::vector<int32_t> table{64};
  for (int s = 0; s <= 64; ++s) table.push_back(s);
  Dev<int32_t> dtable(table);
  std::vector<double> ref[4];  // fp16 even and odd sessions, int8 even and odd
  reference(in, a0, 300, 0, 0.08838834764831845f, 0, 64, ref[0]);
  reference(in, a1, 300, 0, 0.08838834764831845f, 0, 64, ref[1]);
  reference(in, i0, 300, 0, 0.08838834764831845f, 0, 64, ref[2]);
  reference(in, i1, 300, 0, 0.08838834764831845f, 0, 64, ref[3]);
  // fp16 tensor cores through both tables, the int8 split kernel through the record's table, the
  // INT8 MMA kernels through the device table.
  for (int path = 0; path < 3; ++path)
    for (bool device_table : {false, true}) {
      if ((path == 1 && device_table) || (path == 2 && !device_table)) continue;
      SCOPED_TRACE(device_table ? "device table" : "segment table");
      SCOPED_TRACE(path);
      const Kv f = path == 0 ? Kv::fp16 : Kv::int8;
      const bool mma = path == 2;
      const Cache& c0 = f == Kv::fp16 ? a0 : i0;
      const Cache& c1 = f == Kv::fp16 ? a1 : i1;
      AttnArgs a = in.args(c0, 300, 0);
      a.k_cache = a.v_cache = nullptr;
      if (device_table) {
        a.segs.table = dtable.get();
        a.segs.entries = 64;
        a.segs.max_rows = 1;
      } else {
        a.segs.count = 64;
        for (int s = 0; s <= 64; ++s) a.segs.row_begin[s] = s;
      }
      for (int s = 0; s < 64; ++s) {
        const Cache& c = s % 2 ? c1 : c0;
        a.segs.entry[s][0] = c.dk.get();
        a.segs.entry[s][1] = c.dv.get();
      }
      const auto got = run(a, 64, 200, mma, 1, false);
      const std::vector<double>& even = f == Kv::fp16 ? ref[0] : ref[2];
      const std::vector<double>& odd = f == Kv::fp16 ? ref[1] : ref[3];
      double err = 0;
      for (int r = 0; r < 64; ++r)
        for (int j = 0; j < kOutWidth; ++j) {
          const size_t at = static_cast<size_t>(r) * kOutWidth + j;
          err = std::max(err, std::fabs(got[at] - (r % 2 ? odd : even)[at]));
        }
      EXPECT_LE(err, path == 1 ? kSplitTol : kMmaTol);
    }
}

// A sink far above every logit takes nearly all the weight: the output is close to zero.
TEST_F(Attention, FarSinkGivesNearZero) {
  for (Kv f : {Kv::fp16, Kv::int8}) {
    const Cache& c = cache_of(f);
    Inputs in({700, 701}, 81, false);
    std::fill(in.sinks.begin(), in.sinks.end(), 60.0f);
    in.dsinks.upload(in.sinks);
    const AttnArgs a = in.args(c, f == Kv::int8 ? 6000 : 9000, 0);
    const auto got = run(a, 2, 702, false, 32768, false);
    double mx = 0;
    for (float v : got) mx = std::max(mx, static_cast<double>(std::fabs(v)));
    EXPECT_LT(mx, 1e-20);
    EXPECT_GT(mx, 0.0);  // the keys still count, a little
  }
}

}  // namespace
}  // namespace trevik::models::inkling2::test
