// The host rules of the decode attention: scratch sizes, the slice rule, the probe's plan order
// and plan lines per card, the split planner, the path and slot choices, refusals and launch
// failures; and the Q8_1 output against a CPU encoder.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::models::inkling2::test {
namespace {

class Probe : public ::testing::Test {
 protected:
  void TearDown() override {
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
  static void cards(const char* list) {
    hostcuda::configure_cards(list);
    platform::reset_device_caches();
  }
};

TEST(AttnRules, ScratchBytes) {
  EXPECT_EQ(attention_scratch_bytes(1, 100), 32u * 12480u);
  EXPECT_EQ(attention_scratch_bytes(2, 5000), 2u * 64u * 12480u);
  EXPECT_EQ(attention_scratch_bytes(4, 2049), 4u * 33u * 12480u);
  EXPECT_EQ(attention_scratch_bytes(0, 2049), 0u);
}

TEST(AttnRules, EarlyPositions) {
  struct Row {
    int rows;
    int64_t bound;
    bool int8, batched;
    int64_t early;
  };
  const std::vector<Row> table = {{1, 65536, true, false, 32768}, {1, 65536, false, false, 32769},
                                  {2, 65536, true, false, 32768}, {3, 4096, true, false, 2047},
                                  {1, 1024, true, false, 0},      {1, 1025, false, false, 513},
                                  {1, 65536, true, true, 0}};
  for (const Row& r : table)
    EXPECT_EQ(attention_early_positions(r.rows, r.bound, r.int8, r.batched), r.early)
        << r.rows << " " << r.bound;
}

TEST(AttnRules, SliceCountIsTheLargestOfLeastCost) {
  struct Row {
    int sms;
    std::vector<int> resident;
    int slices;
  };
  const std::vector<Row> table = {{84, {2, 3}, 63},
                                  {188, {1, 2, 3}, 47},
                                  {48, {1, 2, 3}, 36},
                                  {84, {2, 0, 2}, 63}};  // zeros and repeats do not count
  for (const Row& r : table) EXPECT_EQ(slice_count(r.sms, r.resident), r.slices) << r.sms;
}

TEST(AttnRules, PlanOrder) {
  const uint64_t budget = 40000;
  const MmaPlan empty{};
  const MmaPlan two{41728, 2, 2, false}, three{50176, 3, 2, false};
  // Equal resident counts: the two-stage two-slab plan wins whichever came first.
  EXPECT_TRUE(plan_beats(MmaFamily::two_slab, two, three, budget));
  EXPECT_FALSE(plan_beats(MmaFamily::two_slab, three, two, budget));
  EXPECT_TRUE(plan_beats(MmaFamily::two_slab, three, empty, budget));
  // Narrow: within the budget beats a higher resident count above it.
  const MmaPlan within{29632, 1, 1, false}, above{46784, 2, 2, true};
  EXPECT_TRUE(plan_beats(MmaFamily::narrow, within, above, budget));
  EXPECT_FALSE(plan_beats(MmaFamily::narrow, above, within, budget));
  EXPECT_TRUE(plan_beats(MmaFamily::one_slab, above, within, budget));  // no budget outside narrow
  // Ping-pong at equal resident counts, then more stages, then the held plan stays.
  const MmaPlan plain2{38080, 2, 2, false}, pp1{38336, 1, 2, true};
  EXPECT_TRUE(plan_beats(MmaFamily::one_slab, pp1, plain2, budget));
  EXPECT_FALSE(plan_beats(MmaFamily::one_slab, plain2, pp1, budget));
  EXPECT_TRUE(plan_beats(MmaFamily::one_slab, plain2, MmaPlan{29632, 1, 2, false}, budget));
  EXPECT_FALSE(plan_beats(MmaFamily::one_slab, plain2, plain2, budget));
}

TEST(AttnRules, DefaultSplitAndMakespan) {
  EXPECT_EQ(default_split(64, 8, 256, false), 32);
  EXPECT_EQ(default_split(64, 8, 256, true), 64);
  EXPECT_EQ(default_split(63, 1, 1, false), 63);  // odd: never halved
  // One split of 4 units on enough places: 4 spans; two splits share 8 places in two waves.
  EXPECT_DOUBLE_EQ(split_makespan(1, {4, 1.0}, 8, 8), 4.0);
  EXPECT_DOUBLE_EQ(split_makespan(2, {4, 1.0}, 8, 16), 2.0);
  EXPECT_DOUBLE_EQ(split_makespan(2, {4, 1.0}, 8, 8), 4.0);
  // The split that serves the last unit has its partial fill.
  EXPECT_DOUBLE_EQ(split_makespan(2, {3, 0.5}, 8, 16), 1.5);  // split 0 serves units 0 and 2
  EXPECT_DOUBLE_EQ(split_makespan(3, {3, 0.5}, 8, 24), 1.0);
  EXPECT_DOUBLE_EQ(split_makespan(4, {3, 0.25}, 8, 32), 1.0);
}

TEST(AttnRules, ChooseSplitNeverLosesToTheDefault) {
  struct Row {
    int S;
    int64_t a, b;
    int len, T, slices;
  };
  const std::vector<Row> table = {{64, 40000, 40000, 8, 32, 64},
                                  {63, 32768, 100000, 8, 48, 63},
                                  {60, 1, 5000, 24, 32, 60},
                                  {64, 32768, 65536, 8, 340, 64},
                                  {47, 40000, 40000, 8, 188, 47}};
  for (const Row& r : table) {
    const int n = default_split(r.S, r.len, r.T, false);
    const int h = choose_split(r.S, r.a, r.b, r.len, r.T, n, r.slices);
    EXPECT_EQ(r.S % h, 0) << r.S;
    EXPECT_EQ(choose_split_cached(r.S, r.a, r.b, r.len, r.T, n, r.slices), h);
    EXPECT_EQ(choose_split_cached(r.S, r.a, r.b, r.len, r.T, n, r.slices), h);  // from the cache
    if (r.a == r.b) {  // one shape: the chosen split is no slower on it
      const int64_t U = 128 * std::max<int64_t>((r.b + r.slices * 128 - 1) / (r.slices * 128), 1);
      const int units = static_cast<int>((r.b + U - 1) / U);
      const Shape s{units, static_cast<double>(r.b - (units - 1) * U) / U};
      EXPECT_LE(split_makespan(h, s, r.len, r.T), split_makespan(n, s, r.len, r.T) + 1e-6);
    }
  }
}

TEST_F(Probe, PlanLinesPerCard) {
  cards("5090:sm84");
  testing::internal::CaptureStderr();
  const AttnCardProbe& p = attention_probe(0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.sms, 84);
  EXPECT_GE(p.slices, 32);
  EXPECT_LE(p.slices, 64);
  EXPECT_NE(log.find("trevik inkling2: attention slices " + std::to_string(p.slices) + " (SMs 84, resident "),
            std::string::npos)
      << log;
  const char* order[] = {"singleton/all",      "narrow/L2",   "narrow/streaming",  "one-slab/L2",
                         "one-slab/streaming", "two-slab/L2", "two-slab/streaming"};
  size_t at = 0;
  for (const char* line : order) {
    const size_t k = log.find(std::string("INT8 MMA CUDA0 ") + line + " plan=", at);
    EXPECT_NE(k, std::string::npos) << line;
    if (k != std::string::npos) at = k;
  }
  // Probed once: a second call logs nothing.
  testing::internal::CaptureStderr();
  attention_probe(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The window plans log only a register plan that beats the rings.
  testing::internal::CaptureStderr();
  probe_window_plans(0);
  const std::string windows = testing::internal::GetCapturedStderr();
  const AttnCardProbe& q = attention_probe(0);
  EXPECT_EQ(windows.find("one-slab/windows") != std::string::npos, q.one_slab_windows.resident > 0);
  EXPECT_EQ(windows.find("two-slab/windows") != std::string::npos, q.two_slab_windows.resident > 0);
}

TEST_F(Probe, SmallOptInShareHasNoPlan) {
  for (const char* list : {"5090:optin=29700", "5090:optin=29000"}) {
    SCOPED_TRACE(list);
    cards(list);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed probe is tried again
      try {
        attention_probe(0);
        ADD_FAILURE() << "probe passed";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "inkling2: no resident attention MMA block");
      }
    }
  }
  cards("5090:optin=33280");  // the two-slab kernel's smallest plan: every family has one
  const AttnCardProbe& p = attention_probe(0);
  EXPECT_GT(p.singleton.resident, 0);
  EXPECT_EQ(p.two_slab_l2.shared, 33280u);
}

TEST_F(Probe, DeviceOutOfRange) {
  for (int d : {64, -1, 1000}) {
    try {
      attention_probe(d);
      ADD_FAILURE() << d;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inkling2: device out of range");
    }
  }
  EXPECT_EQ(current_device(), 0);
  // A 65th card: its index 64 is out of range for the per-card tables.
  std::string list = "5090:1g";
  for (int i = 0; i < 64; ++i) list += ",5090:1g";
  cards(list.c_str());
  ASSERT_EQ(cudaSetDevice(64), cudaSuccess);
  expect_error([] { current_device(); }, "inkling2: device out of range");
  expect_error([] { attention_probe_current(); }, "inkling2: device out of range");
  ASSERT_EQ(cudaSetDevice(63), cudaSuccess);
  EXPECT_EQ(current_device(), 63);
  cudaSetDevice(0);
}

// Slots, chunks, tiles and paths, decided on the host from the records and the card.
TEST_F(Probe, PathChoices) {
  cards("5090:sm170");
  Cache tiny(Kv::fp16, 1, 3);
  Inputs in({0, 1, 2, 3, 4, 5}, 9, false);
  auto choice = [&](Kv f, int rows, int64_t span, int window, bool mma = false) {
    AttnArgs a = in.args(tiny, 1, window);
    a.kv_fp8 = f == Kv::fp8;
    a.kv_int8 = f == Kv::int8;
    a.kv_nvfp4 = f == Kv::nvfp4;
    return attention_decode_choice(a, rows, span, nullptr, mma, mma);
  };
  EXPECT_EQ(choice(Kv::fp16, 1, 100, 0).slots, 32);
  EXPECT_EQ(choice(Kv::fp16, 1, 2049, 0).slots, 33);
  EXPECT_EQ(choice(Kv::fp16, 1, 100000, 0).slots, 64);
  const AttnCardProbe& p = attention_probe_current();
  EXPECT_EQ(choice(Kv::int8, 1, 100000, 0).slots, p.slices);
  EXPECT_EQ(choice(Kv::int8, 1, 2049, 0).slots, std::min(33, p.slices));
  // fp16, one row, span 8192: short chunks on cards with fewer than 171 SMs.
  EXPECT_EQ(choice(Kv::fp16, 1, 8192, 0).chunk, 32);
  EXPECT_EQ(choice(Kv::nvfp4, 1, 8192, 0).chunk, 64);
  cards("5090:sm171");
  EXPECT_EQ(choice(Kv::fp16, 1, 8192, 0).chunk, 64);
  // Sliding windows: 32 chunk slots in z; tiles of 16 or 32 query rows.
  const AttnChoice w = choice(Kv::fp8, 2, 1025, 1024);
  EXPECT_EQ(w.chunk_slots, 32);
  EXPECT_EQ(w.tile, 16);
  EXPECT_EQ(w.chunk, 64);
  const AttnChoice six = choice(Kv::fp16, 6, 3000, 0);
  EXPECT_EQ(six.tile, 32);
  EXPECT_EQ(six.tiles, 1);
  EXPECT_EQ(six.chunk_slots, 47);
  EXPECT_EQ(choice(Kv::fp16, 11, 3000, 0).tiles, 2);
  // int8: the split kernel without the MMA kernels; one long row takes the singleton kernel.
  EXPECT_EQ(choice(Kv::int8, 3, 1025, 0).path, AttnPath::split);
  EXPECT_EQ(choice(Kv::int8, 1, 40000, 0, true).path, AttnPath::singleton);
  EXPECT_TRUE(choice(Kv::int8, 1, 40000, 0, true).shallow);
  // Rows of 0 launch nothing.
  EXPECT_EQ(choice(Kv::fp16, 0, 100, 0).path, AttnPath::none);
  EXPECT_TRUE(attention_decode(in.args(tiny, 1, 0), 0, 100, nullptr, nullptr, nullptr, false, 32768, false));
}

// Batch windows: the groups and rows per group of the fp16 kernel.
TEST_F(Probe, BatchShapes) {
  Cache tiny(Kv::fp16, 1, 3);
  Inputs in({0, 1, 2, 3, 4, 5}, 9, false);
  AttnArgs a = in.args(tiny, 1, 0);
  a.segs.count = 3;
  a.segs.row_begin[0] = 0;
  a.segs.row_begin[1] = 1;
  a.segs.row_begin[2] = 5;
  a.segs.row_begin[3] = 6;
  AttnChoice c = attention_decode_choice(a, 6, 100, nullptr, false, false);
  EXPECT_EQ(c.groups, 3);
  EXPECT_EQ(c.tile, 16);  // 4 rows: 12 query rows
  a.segs.count = 0;
  Dev<int32_t> table(std::vector<int32_t>{2, 0, 3, 6});
  a.segs.table = table.get();
  a.segs.entries = 2;
  a.segs.max_rows = 0;
  c = attention_decode_choice(a, 6, 100, nullptr, false, false);
  EXPECT_EQ(c.groups, 2);
  EXPECT_EQ(c.tile, 16);  // min(max(6 - 2 + 1, 1), 16) = 5 rows: 15 query rows
  a.segs.max_rows = 6;
  EXPECT_EQ(attention_decode_choice(a, 6, 100, nullptr, false, false).tile, 32);
}

// A refused launch names the launch that failed.
TEST_F(Probe, FailedLaunchesNameTheirLaunch) {
  Cache c(Kv::int8, 64, 5);
  Inputs in({40, 41}, 7, false);
  const AttnArgs a = in.args(c, 64, 0);
  Dev<float> scratch(attention_scratch_bytes(2, 64) / 4);
  struct Row {
    int nth;
    bool mma;
    const char* name;
  };
  attention_probe_current();
  probe_window_plans(0);
  for (const Row& r : {Row{1, false, "attention_decode"}, Row{2, false, "attention_decode/combine"},
                       Row{1, true, "attention_decode/shallow"}}) {
    hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, r.nth);
    try {
      attention_decode(a, 2, 64, scratch.get(), nullptr, nullptr, r.mma, 32768, true);
      ADD_FAILURE() << r.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("inkling2 ") + r.name + ": " + cudaGetErrorString(cudaErrorLaunchOutOfResources));
    }
    hostcuda::clear_faults();
    cudaDeviceSynchronize();
  }
}

// Records the kernels cannot serve are refused before anything runs.
TEST_F(Probe, AttentionRefusals) {
  Cache c(Kv::fp16, 8, 5);
  Inputs in({3}, 7, false);
  Dev<float> scratch(attention_scratch_bytes(1, 8) / 4);
  AttnArgs a = in.args(c, 0, 0);
  expect_error([&] { attention_decode(a, 1, 8, scratch.get(), nullptr, nullptr, false, 32768, false); },
               "inkling2 attention_decode: ring length below 1");
  a.ring_len = 8;
  a.sinks = nullptr;
  expect_error([&] { attention_decode(a, 1, 8, scratch.get(), nullptr, nullptr, false, 32768, false); },
               "inkling2 attention_decode: missing input");
}

// The Q8_1 output blocks are those of a CPU encoder over the float output, zero blocks included.
TEST_F(Probe, Q8OutputMatchesTheCpuEncoder) {
  Cache c(Kv::fp16, 64, 15);
  // Key/value head 0 has all-zero values: query heads 0-2 give zero outputs.
  for (int64_t p = 0; p < 64; ++p) std::fill_n(c.v.begin() + p * kKvHeads * kRecF16, kRecF16, 0);
  c.dv.upload(c.v);
  Inputs in({10, 63}, 17, true);
  AttnArgs a = in.args(c, 64, 0);
  Dev<Q81> q8(2 * 96);
  a.out_q8 = q8.get();
  Dev<float> scratch(attention_scratch_bytes(2, 64) / 4), out(2 * kOutWidth);
  ASSERT_TRUE(attention_decode(a, 2, 64, scratch.get(), out.get(), nullptr, false, 32768, false));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto v = out.download();
  const auto got = q8.download();
  int zero_blocks = 0;
  for (int b = 0; b < 2 * 96; ++b) {
    const float* x = &v[b * 32];
    float amax = 0, sum = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    // The warp's sum: a butterfly over the 32 lanes, each step rounded to f32.
    float s[32];
    for (int i = 0; i < 32; ++i) s[i] = x[i];
    for (int off = 16; off >= 1; off /= 2) {
      float t[32];
      for (int i = 0; i < 32; ++i) t[i] = s[i] + s[i ^ off];
      std::copy(t, t + 32, s);
    }
    sum = s[0];
    const float d = static_cast<float>(static_cast<double>(amax) / 127.0);
    Q81 want{};
    want.d = hostcuda::float_to_half(std::min(d, 65504.0f));
    want.s = hostcuda::float_to_half(std::clamp(sum, -65504.0f, 65504.0f));
    for (int i = 0; i < 32; ++i) {
      int q = 0;
      if (amax != 0) {
        const float r = static_cast<float>(static_cast<double>(x[i]) / d);
        const double t = std::trunc(static_cast<double>(r) + (r < 0 ? -0.5 : 0.5));
        q = static_cast<int>(std::clamp(t, -127.0, 127.0));
      }
      want.qs[i] = static_cast<int8_t>(q);
    }
    if (amax == 0) ++zero_blocks;
    EXPECT_EQ(std::memcmp(&want, &got[b], sizeof(Q81)), 0) << "block " << b;
  }
  EXPECT_EQ(zero_blocks, 2 * 12);  // 3 heads x 4 blocks per row
}

}  // namespace
}  // namespace trevik::models::inkling2::test
