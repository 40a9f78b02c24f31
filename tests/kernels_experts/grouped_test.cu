// The grouped expert feed-forward against a float reference of each expert, its determinism
// across group slots and pass splits, its row map and its fatal messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kernels/experts/expert_kernels.h"
#include "support.h"
#include "trevik/kernels/launch_dependent.h"
#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace trevik::kernels {
namespace {

enum class Act { plain, limit, softcap, gelu };

struct Shape {
  int32_t gate, up, down;
  int64_t n_embd, n_ff;
  Act act;
};

// A batch of grouped entries with their blobs, inputs and routing tables on the device.
struct Batch {
  NativeExpertLayout layout;
  std::vector<std::vector<uint8_t>> blobs;  // per group
  std::vector<int32_t> starts, entry_rows, input_rows;
  std::vector<block_q8_1> x;  // input rows
  int64_t y_rows = 0;
};

std::vector<uint8_t> matrix(int32_t type, int64_t rows, int64_t n, std::mt19937& rng) {
  const int64_t blocks_per_row = native_row_bytes(type, n) / block_bytes_of(type);
  auto w = test::weights(type, static_cast<size_t>(rows * blocks_per_row), rng);
  if (type == 40) {  // group scales of 2^-4 .. 2^-2 keep the activations within fp16 range
    for (size_t k = 0; k < w.size(); k += 36)
      for (int i = 0; i < 4; ++i) w[k + i] = static_cast<uint8_t>(0x18 + (w[k + i] & 0x0f));
  }
  if (type == 46) {  // E8M0 scales of 2^-15 .. 2^-12 for E4M3 values up to 448
    for (size_t k = 0; k < w.size(); k += 132)
      for (int i = 0; i < 4; ++i) w[k + i] = static_cast<uint8_t>(112 + (w[k + i] & 3));
  }
  return w;
}

std::vector<uint8_t> make_blob(const NativeExpertLayout& l, std::mt19937& rng) {
  std::vector<uint8_t> blob(static_cast<size_t>(l.blob_bytes), 0);
  const auto g = matrix(l.gate_type, l.n_ff, l.n_embd, rng);
  const auto u = matrix(l.up_type, l.n_ff, l.n_embd, rng);
  const int64_t down_values = l.down_type == 46 ? (l.n_ff + 127) / 128 * 128 : l.n_ff;
  const auto d = matrix(l.down_type, l.n_embd, down_values, rng);
  std::copy(g.begin(), g.end(), blob.begin());
  std::copy(u.begin(), u.end(), blob.begin() + l.up_offset);
  std::copy(d.begin(), d.end(), blob.begin() + l.down_offset);
  if (l.gate_type == 40) {
    const float scales[3] = {0.5f, 2.0f, 0.25f};
    std::memcpy(blob.data() + l.blob_bytes - 16, scales, 12);
  }
  return blob;
}

// Groups of the given sizes, entries routed to shuffled output rows and input rows.
Batch make_batch(const Shape& s, const std::vector<int>& sizes, std::mt19937& rng) {
  Batch b;
  native_expert_layout(b.layout, s.gate, s.down, s.n_embd, s.n_ff, 0.0f, s.up);
  if (s.act == Act::limit) b.layout.swiglu_limit = 1.5f;
  if (s.act == Act::softcap) {
    b.layout.gate_softcap = 2.0f;
    b.layout.up_softcap = 3.0f;
  }
  if (s.act == Act::gelu) b.layout.gelu_gate = true;
  b.starts.push_back(0);
  for (int n : sizes) {
    b.blobs.push_back(make_blob(b.layout, rng));
    b.starts.push_back(b.starts.back() + n);
  }
  const int entries = b.starts.back();
  b.y_rows = entries + 2;
  std::vector<int32_t> rows(static_cast<size_t>(b.y_rows));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
  std::shuffle(rows.begin(), rows.end(), rng);
  b.entry_rows.assign(rows.begin(), rows.begin() + entries);
  const int inputs = std::max(1, entries / 2);
  std::uniform_int_distribution<int> pick(0, inputs - 1);
  for (int e = 0; e < entries; ++e) b.input_rows.push_back(pick(rng));
  b.x = test::random_q8_1(static_cast<size_t>(inputs * s.n_embd / 32), rng);
  return b;
}

constexpr float kGroupedSentinel = -12345.0f;

// Runs the grouped launch; y starts filled with the sentinel.
std::vector<float> run(const Batch& b, int64_t max_groups, int64_t groups_bound = -1, int64_t capacity = -1) {
  const int64_t groups = static_cast<int64_t>(b.blobs.size());
  const int64_t entries = b.starts.back();
  std::vector<uint8_t*> dblobs;
  std::vector<uint64_t> addrs;
  for (const auto& blob : b.blobs) {
    dblobs.push_back(test::to_device(blob));
    addrs.push_back(reinterpret_cast<uint64_t>(dblobs.back()));
  }
  uint64_t* daddr = test::to_device(addrs);
  int32_t* dstarts = test::to_device(b.starts);
  int32_t* dcount = test::to_device(std::vector<int32_t>{static_cast<int32_t>(groups)});
  int32_t* drows = test::to_device(b.entry_rows);
  int32_t* dins = test::to_device(b.input_rows);
  block_q8_1* dx = test::to_device(b.x);
  const int64_t cap = capacity > 0 ? capacity : entries;
  void* scratch = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&scratch, static_cast<size_t>(b.layout.scratch_bytes(cap))));
  const size_t ny = static_cast<size_t>(b.y_rows * b.layout.n_embd);
  float* dy = test::to_device(std::vector<float>(ny, kGroupedSentinel));
  native_expert_grouped(b.layout, daddr, dstarts, dcount, drows, dins,
                        groups_bound > 0 ? groups_bound : groups, cap, dx, scratch, dy, nullptr, max_groups);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  auto y = test::from_device(dy, ny);
  for (auto* p : dblobs) cudaFree(p);
  cudaFree(daddr);
  cudaFree(dstarts);
  cudaFree(dcount);
  cudaFree(drows);
  cudaFree(dins);
  cudaFree(dx);
  cudaFree(scratch);
  cudaFree(dy);
  return y;
}

std::vector<double> decode(int32_t type, const uint8_t* row, int64_t n) {
  std::vector<float> w(static_cast<size_t>(n));
  cpu::block_formats[type].to_float(row, w.data(), n);
  return {w.begin(), w.end()};
}

double gate_fn(const NativeExpertLayout& l, double g, double u) {
  if (l.gelu_gate) return 0.5 * g * (1 + std::tanh(0.7978845834732056 * (g + 0.044715 * g * g * g))) * u;
  if (l.gate_softcap > 0 || l.up_softcap > 0) {
    const double G = l.gate_softcap > 0 ? l.gate_softcap * std::tanh(g / l.gate_softcap) : g;
    const double U = l.up_softcap > 0 ? l.up_softcap * std::tanh(u / l.up_softcap) : u;
    return G / (1 + std::exp(-g)) * U;
  }
  if (l.swiglu_limit > 0) {
    const double L = l.swiglu_limit;
    const double gc = std::min(g, L), uc = std::max(std::min(u, L), -L);
    return gc / (1 + std::exp(-gc)) * uc;
  }
  return g / (1 + std::exp(-g)) * u;
}

// Checks every entry's row against a double reference of its expert: reference decoders for
// the weights, the q8_1 input as given, the activation in double. The tolerance allows the q8_1
// step of the activation (up to 0.6 of a step per value) and 2% of the magnitude of the terms
// for the gate/up rounding and the truncating IQ scales.
void check_reference(const Batch& b, const std::vector<float>& y) {
  const NativeExpertLayout& l = b.layout;
  const int64_t down_values = l.down_type == 46 ? (l.n_ff + 127) / 128 * 128 : l.n_ff;
  for (size_t g = 0; g + 1 < b.starts.size(); ++g) {
    if (b.starts[g] == b.starts[g + 1]) continue;
    const uint8_t* blob = b.blobs[g].data();
    float scales[3] = {1, 1, 1};
    if (l.gate_type == 40) std::memcpy(scales, blob + l.blob_bytes - 16, 12);
    // The group's matrices, decoded once.
    std::vector<std::vector<double>> wg, wu, wd;
    for (int64_t r = 0; r < l.n_ff; ++r) {
      wg.push_back(decode(l.gate_type, blob + r * l.gate_row_bytes, l.n_embd));
      wu.push_back(decode(l.up_type, blob + l.up_offset + r * l.up_row_bytes, l.n_embd));
    }
    for (int64_t r = 0; r < l.n_embd; ++r)
      wd.push_back(decode(l.down_type, blob + l.down_offset + r * l.down_row_bytes, down_values));
    for (int32_t e = b.starts[g]; e < b.starts[g + 1]; ++e) {
      std::vector<double> xin(static_cast<size_t>(l.n_embd));
      for (int64_t k = 0; k < l.n_embd; ++k) {
        const block_q8_1& q =
            b.x[static_cast<size_t>(b.input_rows[static_cast<size_t>(e)] * l.n_embd / 32 + k / 32)];
        xin[static_cast<size_t>(k)] = static_cast<double>(cpu::half_to_float(q.d)) * q.qs[k % 32];
      }
      std::vector<double> h(static_cast<size_t>(down_values), 0.0),
          amax(static_cast<size_t>(down_values / 32), 0.0);
      for (int64_t r = 0; r < l.n_ff; ++r) {
        double gs = 0, us = 0;
        for (int64_t k = 0; k < l.n_embd; ++k) {
          gs += wg[static_cast<size_t>(r)][static_cast<size_t>(k)] * xin[static_cast<size_t>(k)];
          us += wu[static_cast<size_t>(r)][static_cast<size_t>(k)] * xin[static_cast<size_t>(k)];
        }
        h[static_cast<size_t>(r)] = gate_fn(l, gs * scales[0], us * scales[1]);
        amax[static_cast<size_t>(r / 32)] =
            std::max(amax[static_cast<size_t>(r / 32)], std::fabs(h[static_cast<size_t>(r)]));
      }
      for (int64_t r = 0; r < l.n_embd; ++r) {
        const std::vector<double>& w = wd[static_cast<size_t>(r)];
        double want = 0, mag = 0, step = 0;
        for (int64_t k = 0; k < down_values; ++k) {
          want += w[static_cast<size_t>(k)] * h[static_cast<size_t>(k)];
          mag += std::fabs(w[static_cast<size_t>(k)] * h[static_cast<size_t>(k)]);
          step += std::fabs(w[static_cast<size_t>(k)]) * amax[static_cast<size_t>(k / 32)] / 127 * 0.6;
        }
        want *= scales[2];
        const double tol = (step + 0.02 * mag) * scales[2] + 1e-6;
        const float got = y[static_cast<size_t>(b.entry_rows[static_cast<size_t>(e)] * l.n_embd + r)];
        ASSERT_NEAR(want, got, tol) << "entry " << e << " row " << r;
      }
    }
  }
  // Rows that no entry names keep their contents.
  for (int64_t row = 0; row < b.y_rows; ++row) {
    if (std::find(b.entry_rows.begin(), b.entry_rows.end(), row) != b.entry_rows.end()) continue;
    for (int64_t r = 0; r < l.n_embd; ++r) ASSERT_EQ(kGroupedSentinel, y[static_cast<size_t>(row * l.n_embd + r)]);
  }
}

TEST(GroupedExperts, EveryTypeMatchesItsFloatReference) {
  const Shape shapes[] = {
      {8, 8, 8, 256, 64, Act::plain},
      {6, 6, 7, 256, 64, Act::limit},
      {10, 10, 12, 256, 256, Act::plain},
      {11, 11, 13, 256, 256, Act::softcap},
      {12, 12, 14, 256, 256, Act::gelu},
      {13, 13, 10, 256, 256, Act::plain},
      {14, 14, 11, 256, 256, Act::plain},
      {16, 16, 23, 256, 256, Act::plain},
      {17, 17, 18, 256, 256, Act::limit},
      {18, 18, 17, 256, 256, Act::plain},
      {19, 19, 29, 256, 256, Act::plain},
      {21, 21, 22, 256, 256, Act::plain},
      {22, 22, 16, 256, 256, Act::plain},
      {23, 23, 20, 256, 64, Act::plain},
      {29, 29, 19, 256, 256, Act::plain},
      {39, 39, 39, 256, 64, Act::plain},
      {40, 40, 40, 256, 64, Act::plain},
      {42, 42, 42, 256, 64, Act::plain},
      {46, 46, 46, 256, 128, Act::plain},
      {8, 8, 46, 256, 160, Act::gelu},
      {22, 16, 6, 2560, 32, Act::plain},
      {40, 40, 40, 2048, 64, Act::plain},
      {39, 39, 21, 2048, 256, Act::plain},
      {8, 8, 8, 2304, 32, Act::softcap},
      // Two rows per warp at n_embd 2560 and 5120.
      {17, 17, 8, 2560, 32, Act::plain},
      {19, 19, 6, 5120, 32, Act::plain},
      {42, 42, 42, 2560, 64, Act::plain},
      {21, 21, 8, 5120, 32, Act::plain},
      {18, 18, 8, 2560, 32, Act::gelu},
      {16, 16, 8, 5120, 32, Act::plain},
      {22, 22, 8, 5120, 32, Act::plain},
      // Narrow down rows: eight lanes per row.
      {16, 16, 16, 256, 2304, Act::plain},
      {21, 21, 29, 256, 2304, Act::plain},
      {39, 39, 39, 256, 1152, Act::plain},
      {40, 40, 40, 256, 512, Act::plain},
      {40, 40, 40, 256, 1152, Act::plain},
      {8, 8, 8, 2304, 1152, Act::plain},
      {46, 46, 46, 2304, 1152, Act::limit},
      // n_ff 640: staged activation rows with 8, 16 or 32 lanes per row.
      {6, 6, 6, 256, 640, Act::plain},
      {8, 8, 20, 256, 640, Act::plain},
      {40, 40, 40, 256, 640, Act::plain},
      {42, 42, 42, 256, 640, Act::plain},
      {8, 8, 8, 256, 640, Act::plain},
      {12, 12, 7, 256, 640, Act::plain},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "gate " << s.gate << " up " << s.up << " down " << s.down << " n_embd "
                                    << s.n_embd << " n_ff " << s.n_ff);
    std::mt19937 rng(static_cast<unsigned>(s.gate * 100 + s.down));
    const Batch b = make_batch(s, {2, 0, 1}, rng);
    check_reference(b, run(b, 0));
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(GroupedExperts, SeveralEntriesPerPass) {
  std::mt19937 rng(77);
  for (const Shape& s : {Shape{12, 12, 8, 256, 64, Act::plain}, Shape{6, 6, 42, 256, 640, Act::plain},
                         Shape{6, 6, 20, 256, 640, Act::plain}, Shape{19, 19, 19, 256, 2304, Act::plain}}) {
    SCOPED_TRACE(s.down);
    const Batch b = make_batch(s, {7, 3, 2, 6}, rng);
    check_reference(b, run(b, 0));
  }
}

TEST(GroupedExperts, BitIdenticalAcrossGroupSlotsAndPassSplits) {
  for (const Shape& s : {Shape{16, 16, 42, 256, 64, Act::plain}, Shape{40, 40, 40, 256, 64, Act::limit},
                         Shape{46, 46, 46, 256, 128, Act::plain}, Shape{6, 6, 20, 256, 640, Act::plain},
                         Shape{40, 40, 40, 256, 512, Act::plain}, Shape{18, 18, 8, 2560, 32, Act::plain},
                         Shape{42, 42, 8, 5120, 32, Act::plain}}) {
    SCOPED_TRACE(s.gate);
    std::mt19937 rng(static_cast<unsigned>(s.gate));
    Batch b = make_batch(s, {7, 1, 0, 2}, rng);
    const auto base = run(b, 0);
    // One block row walking every group.
    EXPECT_EQ(0, std::memcmp(base.data(), run(b, 1).data(), base.size() * 4));
    // Three group slots, with a larger capacity and group bound than the device counts, and the
    // activation and down kernels started as dependent launches; the stand-in starts each
    // dependent as early as a card may, so a kernel reading its predecessor's rows before its
    // wait would read stale rows.
    const PdlState saved = pdl_state();
    pdl_state().allowed = true;
    pdl_state().plain_left = 0;
    const int32_t before = pdl_state().launches;
#if !defined(__CUDACC__)
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
#endif
    EXPECT_EQ(0, std::memcmp(base.data(), run(b, 3, 9, 20).data(), base.size() * 4));
#if !defined(__CUDACC__)
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
#endif
    EXPECT_EQ(before + 2, pdl_state().launches);
    pdl_state() = saved;
    // Entry 3 of the group of 7 (a pass of six) alone in a group of its own, and entries 5 and 6
    // (the end of the first pass and the second pass of one) as a group of two.
    Batch alone = b;
    alone.blobs = {b.blobs[0], b.blobs[0], b.blobs[0]};
    alone.starts = {0, 1, 3};
    alone.entry_rows = {b.entry_rows[3], b.entry_rows[5], b.entry_rows[6]};
    alone.input_rows = {b.input_rows[3], b.input_rows[5], b.input_rows[6]};
    alone.starts.push_back(3);
    const auto y2 = run(alone, 0);
    for (int e : {3, 5, 6}) {
      const int64_t row = b.entry_rows[static_cast<size_t>(e)];
      EXPECT_EQ(0, std::memcmp(base.data() + row * s.n_embd, y2.data() + row * s.n_embd, s.n_embd * 4)) << e;
    }
  }
}

#if !defined(__CUDACC__)
// The persistent tensor-core kernels on an 8-SM and a 2-SM card, with one and two column tiles
// per work item (entry capacities 20 and 200): the reference, and the same bits on both cards.
TEST(GroupedExperts, StreamKernelsOnTwoCards) {
  const char* order = std::getenv("CUDA_DEVICE_ORDER");
  const std::string saved = order ? order : "";
  ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);
  hostcuda::configure_cards("5090,5090:sm2");
  platform::reset_device_caches();
  for (const Shape& s : {Shape{40, 40, 40, 256, 1152, Act::plain}, Shape{46, 46, 46, 256, 1152, Act::plain},
                         Shape{46, 46, 46, 128, 1152, Act::gelu}, Shape{40, 40, 40, 2304, 64, Act::plain},
                         Shape{46, 46, 46, 2304, 128, Act::limit}}) {
    SCOPED_TRACE(testing::Message() << s.down << " n_embd " << s.n_embd);
    std::mt19937 rng(static_cast<unsigned>(s.n_embd + s.down));
    const Batch b = make_batch(s, s.n_embd == 128 ? std::vector<int>{1} : std::vector<int>{1, 0, 9}, rng);
    for (int64_t capacity : {20, 200}) {
      ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
      const auto y8 = run(b, 0, -1, capacity);
      ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
      const auto y2 = run(b, 0, -1, capacity);
      check_reference(b, y8);
      EXPECT_EQ(0, std::memcmp(y8.data(), y2.data(), y8.size() * 4)) << capacity;
    }
  }
  if (order)
    ::setenv("CUDA_DEVICE_ORDER", saved.c_str(), 1);
  else
    ::unsetenv("CUDA_DEVICE_ORDER");
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

// The SM count that sizes the persistent kernels' grids follows cards reconfigured under the
// process (with the tests' reset of the device caches), in both directions.
TEST(GroupedExperts, TheStreamKernelsSmCountFollowsAReconfiguredCard) {
  for (int sms : {6, 4, 10}) {
    hostcuda::configure_cards("5090:sm" + std::to_string(sms));
    platform::reset_device_caches();
    EXPECT_EQ(device_sm_count(), sms);
  }
  hostcuda::configure_from_environment();
  platform::reset_device_caches();
}
#endif

TEST(GroupedExperts, NothingToDo) {
  NativeExpertLayout bad;
  native_expert_layout(bad, 99, 98, 100, 33, 0.0f);
  native_expert_grouped(bad, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 5, nullptr, nullptr, nullptr,
                        nullptr);
  native_expert_grouped(bad, nullptr, nullptr, nullptr, nullptr, nullptr, 3, 0, nullptr, nullptr, nullptr,
                        nullptr);
  cpu::ActivationFormat row{};
  row.gate_act_type = 9;
  row.n_in = 256;
  quantize_expert_inputs(row, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  // EXL3 layers take their fp32 rows as they are.
  row.gate_act_type = 0;
  row.n_in = 128;
  std::mt19937 rng(3);
  const auto x = cpu::test::random_floats(256, rng);
  float* dx = test::to_device(x);
  float* dout = test::to_device(std::vector<float>(257, 0.0f));
  quantize_expert_inputs(row, dx, 2, dout, nullptr);
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const auto copied = test::from_device(dout, 257);
  EXPECT_EQ(0, std::memcmp(x.data(), copied.data(), 256 * 4));
  EXPECT_EQ(0.0f, copied[256]);
  cudaFree(dx);
  cudaFree(dout);
  EXPECT_EQ(24, native_group_slots(100, 0));
  EXPECT_EQ(100, native_group_slots(100, 200));
  EXPECT_EQ(40, native_group_slots(100, 40));
  EXPECT_EQ(10, native_group_slots(10, 0));
}

TEST(GroupedExpertsDeathTest, FatalMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto call = [](const NativeExpertLayout& l) {
    native_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr, nullptr,
                          nullptr);
  };
  NativeExpertLayout l;
  native_expert_layout(l, 8, 8, 256, 48, 0.0f);
  EXPECT_EXIT(call(l), testing::ExitedWithCode(1), "trevik: error: native_expert_grouped: n_ff 48");
  native_expert_layout(l, 22, 8, 2048, 64, 0.0f, 16);
  EXPECT_EXIT(call(l), testing::ExitedWithCode(1),
              "native_expert_grouped: gate 22 / up 16 rows need the default kernels");
  native_expert_layout(l, 17, 8, 2560, 64, 0.0f, 16);
  EXPECT_EXIT(call(l), testing::ExitedWithCode(1), "native_expert_grouped: gate 17 / up 16\n");
  native_expert_layout(l, 164, 168, 256, 64, 0.0f);
  l.gate_softcap = 5;
  EXPECT_EXIT(call(l), testing::ExitedWithCode(1),
              "native_expert_grouped: EXL3 type 164 has no GELU gate, clamp or softcap");
  native_expert_layout(l, 164, 168, 256, 64, 0.0f);
  EXPECT_EXIT(native_expert_grouped_limit(l, 3.0f, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, nullptr,
                                          nullptr, nullptr, nullptr),
              testing::ExitedWithCode(1),
              "native_expert_grouped: EXL3 type 164 has no clamped or softcap variant");
}

// The MXFP8 and type checks come after the gate/up launch: they need real buffers.
TEST(GroupedExpertsDeathTest, FatalMessagesAfterTheGateUpStage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mt19937 rng(9);
  const Batch b = make_batch({8, 8, 46, 256, 160, Act::plain}, {1}, rng);
  EXPECT_EXIT(run(b, 0), testing::ExitedWithCode(1),
              "native_expert_grouped: an MXFP8 down at n_ff 160 needs the GELU gate");
  Batch limit = make_batch({8, 8, 46, 256, 160, Act::limit}, {1}, rng);
  EXPECT_EXIT(run(limit, 0), testing::ExitedWithCode(1), "an MXFP8 down at n_ff 160 needs the GELU gate");
  Batch bad_down = make_batch({8, 8, 8, 256, 64, Act::plain}, {1}, rng);
  bad_down.layout.down_type = 9;
  EXPECT_EXIT(run(bad_down, 0), testing::ExitedWithCode(1), "native_expert_grouped: down type 9");
  Batch bad_gate = bad_down;
  bad_gate.layout.down_type = 8;
  bad_gate.layout.gate_type = bad_gate.layout.up_type = 30;
  EXPECT_EXIT(run(bad_gate, 0), testing::ExitedWithCode(1), "native_expert_grouped: gate/up type 30");
  // A refused launch (a group dimension beyond the grid's limit) ends the process at its stage.
  NativeExpertLayout l;
  native_expert_layout(l, 8, 8, 256, 64, 0.0f);
  EXPECT_EXIT(native_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 70000, 1, nullptr,
                                    nullptr, nullptr, nullptr, 70000),
              testing::ExitedWithCode(1), "trevik: error: native_expert_grouped/gu: ");
}

}  // namespace
}  // namespace trevik::kernels
