// The window GEMM against a float reference: four weight kinds, modes 0-3, one to three
// matrices and 1-130 tokens; its instance and plan choices; K splits; refusals.
#include <gtest/gtest.h>

#include <string>

#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/window_gemm.h"
#include "platform/device_caches.h"
#include "wgemm_common.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#endif

using namespace wgemm_test;
using trevik::kernels::wgemm::bf16;
using trevik::kernels::wgemm::WindowGemm;
using trevik::kernels::wgemm::WindowGemmWorkspace;

namespace {

// One weight matrix in a kind's layout with its plain float values.
struct Weights {
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // rows x k
};

Weights make_weights(int kind, int rows, int k, std::mt19937& g) {
  Weights w;
  w.values.resize(static_cast<size_t>(rows) * k);
  if (kind == 0) {
    w.bytes.resize(static_cast<size_t>(rows) * k);
    for (size_t i = 0; i < w.bytes.size(); ++i) w.values[i] = e4m3_value(w.bytes[i] = random_e4m3(g));
  } else if (kind == 2) {
    w.bytes.resize(static_cast<size_t>(rows) * k * 2);
    for (size_t i = 0; i < w.values.size(); ++i) {
      const uint16_t b = bf16_rn(std::ldexp(static_cast<float>(static_cast<int>(g() % 255) - 127), -7));
      std::memcpy(&w.bytes[2 * i], &b, 2);
      w.values[i] = bf16_value(b);
    }
  } else if (kind == 3) {
    w.bytes.resize(static_cast<size_t>(rows) * k + static_cast<size_t>(rows) * k / 16);
    for (int r = 0; r < rows; ++r)
      for (int b = 0; b < k / 32; ++b) {
        const uint16_t h = static_cast<uint16_t>(0x1c00 + g() % 0x800);  // about 2^-8 .. 2^-6
        std::memcpy(&w.bytes[static_cast<size_t>(rows) * k + 2 * (static_cast<size_t>(r) * (k / 32) + b)], &h,
                    2);
        for (int j = 0; j < 32; ++j) {
          const int8_t q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
          w.bytes[static_cast<size_t>(r) * k + 32 * b + j] = static_cast<uint8_t>(q);
          w.values[static_cast<size_t>(r) * k + 32 * b + j] = half_value(h) * q;
        }
      }
  } else {
    w.bytes.resize(static_cast<size_t>(trevik::kernels::nvfp4p::planes_bytes(rows, k)));
    for (int r = 0; r < rows; ++r)
      for (int grp = 0; grp < k / 16; ++grp) {
        const uint8_t e = random_e4m3(g) & 0x7f;
        w.bytes[static_cast<size_t>(rows) * k / 2 + trevik::kernels::nvfp4p::scale_index(r, grp, k)] = e;
        for (int j = 0; j < 16; ++j) {
          const int code = static_cast<int>(g() % 16);
          w.bytes[static_cast<size_t>(r) * k / 2 + 8 * grp + j / 2] |=
              static_cast<uint8_t>(code << (4 * (j % 2)));
          w.values[static_cast<size_t>(r) * k + 16 * grp + j] = e2m1_value(code) * e4m3_value(e);
        }
      }
  }
  return w;
}

std::vector<uint16_t> make_act(int tokens, int k, std::mt19937& g) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<uint16_t> a(static_cast<size_t>(tokens) * k);
  for (uint16_t& x : a) x = bf16_rn(d(g));
  return a;
}

struct Product {
  int kind, mode, k, tokens;
  std::vector<int> rows;
  bool scales;             // row scales (F8) or tensor scales (others)
  bool pair_only = false;  // SwiGLU pair: BF16 rows only, no float rows
  int act_offset = 0;      // activations this many BF16 values past a 16-byte boundary
};

// Runs one product and checks every written output against the float reference.
void check_product(const Product& c, uint32_t seed) {
  std::mt19937 g(seed);
  const int count = static_cast<int>(c.rows.size());
  const auto act = make_act(c.tokens, c.k, g);
  std::vector<uint16_t> padded(static_cast<size_t>(c.act_offset), 0x7fc0);  // NaN in front
  padded.insert(padded.end(), act.begin(), act.end());
  Dev<uint16_t> dact(padded);
  WindowGemm wg;
  wg.kind = c.kind;
  wg.k = c.k;
  wg.count = count;
  wg.mode = c.mode;
  std::vector<Weights> ws;
  std::vector<std::unique_ptr<Dev<uint8_t>>> dw;
  std::vector<std::unique_ptr<Dev<float>>> douts, dscales;
  std::vector<std::unique_ptr<Dev<uint16_t>>> dbf;
  std::vector<std::vector<float>> scale_values, out_before;
  std::vector<std::vector<uint16_t>> bf_before;
  for (int m = 0; m < count; ++m) {
    ws.push_back(make_weights(c.kind, c.rows[m], c.k, g));
    dw.push_back(std::make_unique<Dev<uint8_t>>(ws[m].bytes));
    const int64_t ld = c.rows[m] + 3;
    std::vector<float> o(static_cast<size_t>(c.tokens) * ld);
    for (float& x : o) x = static_cast<float>(g() % 100) / 50.0f - 1.0f;
    std::vector<uint16_t> ob(o.size());
    for (size_t i = 0; i < o.size(); ++i) ob[i] = bf16_rn(o[i]);
    out_before.push_back(o);
    bf_before.push_back(ob);
    douts.push_back(std::make_unique<Dev<float>>(o));
    dbf.push_back(std::make_unique<Dev<uint16_t>>(ob));
    std::vector<float> sv(c.kind == 0 ? c.rows[m] : 1);
    for (float& x : sv) x = 0.5f + static_cast<float>(g() % 100) / 100.0f;
    scale_values.push_back(sv);
    dscales.push_back(std::make_unique<Dev<float>>(sv));
    WindowGemm::Matrix& mm = wg.mats[m];
    mm.weights = dw[m]->p;
    mm.rows = c.rows[m];
    mm.ld = ld;
    mm.out = c.mode == 2 || c.pair_only ? nullptr : douts[m]->p;
    mm.out_bf16 = c.mode == 2 ? reinterpret_cast<bf16*>(dbf[m]->p) : nullptr;
    if (c.scales && c.kind == 0) mm.row_scales = dscales[m]->p;
    if (c.scales && c.kind != 0) mm.tensor_scale = dscales[m]->p;
  }
  Dev<uint16_t> pair(static_cast<size_t>(c.tokens) * c.rows[0], 0);
  if (c.mode == 3) wg.pair_out = reinterpret_cast<bf16*>(pair.p);
  int64_t need_p = 0, need_c = 0;
  wg.workspace(&need_p, &need_c);
  const int windows = (c.tokens + 63) / 64;
  Dev<float> partials(static_cast<size_t>(need_p * windows + 1));
  Dev<int32_t> counters(static_cast<size_t>(need_c * windows + 1), 0);
  WindowGemmWorkspace wsp{partials.p, counters.p, need_p * windows, need_c * windows};
  wg.run(reinterpret_cast<const bf16*>(dact.p + c.act_offset), c.tokens, wsp, nullptr);
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_EQ(std::vector<int32_t>(counters.n, 0), counters.get()) << "counters back at zero";
  // Reference.
  auto value = [&](int m, int n, int t, double& mag) {
    double s = 0;
    mag = 0;
    for (int k = 0; k < c.k; ++k) {
      const double p = static_cast<double>(ws[m].values[static_cast<size_t>(n) * c.k + k]) *
                       bf16_value(act[static_cast<size_t>(t) * c.k + k]);
      s += p;
      mag += std::fabs(p);
    }
    const double sc = c.scales ? scale_values[m][c.kind == 0 ? n : 0] : 1.0;
    mag *= sc;
    return s * sc;
  };
  const std::string name = "kind " + std::to_string(c.kind) + " mode " + std::to_string(c.mode) + " tokens " +
                           std::to_string(c.tokens) + " mats " + std::to_string(count) + " offset " +
                           std::to_string(c.act_offset);
  int bad = 0;
  for (int m = 0; m < (c.mode == 3 ? 1 : count); ++m) {
    const auto got = douts[m]->get();
    const auto got_bf = dbf[m]->get();
    const int64_t ld = c.rows[m] + 3;
    for (int t = 0; t < c.tokens && bad < 5; ++t)
      for (int n = 0; n < c.rows[m] + 3 && bad < 5; ++n) {
        const size_t i = static_cast<size_t>(t) * ld + n;
        if (n >= c.rows[m]) {  // columns past the rows stay untouched
          if (got[i] != out_before[m][i]) ++bad, ADD_FAILURE() << name << " wrote past the rows";
          continue;
        }
        double mag = 0;
        const double v = value(m, n, t, mag);
        double want = v, have = got[i], tol = 1e-3 * mag + 1e-6;
        if (c.mode == 1) want = out_before[m][i] + v;
        if (c.mode == 2) {
          want = bf16_value(bf_before[m][i]) + v;
          have = bf16_value(got_bf[i]);
          tol += std::fabs(want) / 128.0;
        }
        if (c.mode == 3) {
          double mag1 = 0;
          const double u = value(1, n, t, mag1);
          want = u * v / (1.0 + std::exp(-v));
          tol = 1e-3 * (mag + mag1) * (1.0 + std::fabs(u) + std::fabs(v)) + 1e-6;
          const double pb = bf16_value(pair.get()[static_cast<size_t>(t) * c.rows[0] + n]);
          if (std::fabs(pb - want) > tol + std::fabs(want) / 128.0)
            ++bad, ADD_FAILURE() << name << " pair_out t " << t << " n " << n << " want " << want << " got "
                                 << pb;
        }
        if (c.pair_only) {
          if (have != out_before[m][i]) ++bad, ADD_FAILURE() << name << " wrote float rows it was not given";
          continue;
        }
        if (std::fabs(have - want) > tol)
          ++bad, ADD_FAILURE() << name << " m " << m << " t " << t << " n " << n << " want " << want
                               << " got " << have;
      }
  }
}

TEST(WindowGemm, EveryKindAndModeMatchesTheReference) {
  const std::vector<Product> cases{{2, 0, 256, 1, {64}, false},
                                   {2, 1, 256, 9, {100}, true},
                                   {2, 2, 256, 33, {70, 64}, false},
                                   {2, 0, 1024, 130, {64, 20, 8}, false},
                                   {3, 0, 256, 17, {64, 32, 96}, false},
                                   {3, 1, 512, 65, {50}, true},
                                   {1, 0, 256, 5, {128, 128, 128}, true},
                                   {1, 2, 512, 40, {128}, false},
                                   {1, 3, 256, 70, {128, 128}, true},
                                   {1, 3, 512, 3, {128, 128}, false, true},
                                   {0, 0, 256, 65, {40}, true},
                                   {0, 1, 512, 12, {16, 33}, false},
                                   {0, 2, 128, 2, {20}, true}};
  uint32_t seed = 1;
  for (const Product& c : cases) check_product(c, seed++);
}

// Activations that do not start on a 16-byte boundary are staged with plain copies instead of
// asynchronous ones (which would fault): the same results, on every kind and in a split launch.
TEST(WindowGemm, UnalignedActivationsGiveTheSameProducts) {
  const std::vector<Product> cases{
      {2, 0, 256, 9, {64}, false, false, 1}, {3, 1, 512, 40, {50}, true, false, 3},
      {1, 0, 256, 5, {128}, true, false, 1}, {1, 3, 256, 20, {128, 128}, true, false, 7},
      {0, 0, 256, 70, {40}, true, false, 1}, {2, 0, 2048, 20, {64}, false, false, 5}};
  uint32_t seed = 60;
  for (const Product& c : cases) check_product(c, seed++);
}

#if defined(TREVIK_FLAVOUR_HOST)
// Each kernel family requests its first weights before waiting on the preceding grid and reads
// the activations only after it: started while the preceding kernel still has to write them,
// every kind (and a split launch) gives the serial run's bits.
TEST(WindowGemm, EarlyStartedLaunchesReadActivationsOnlyAfterTheirWait) {
  struct Shape {
    int kind, k, rows;
  };
  std::mt19937 g(90);
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  for (const Shape sh :
       {Shape{0, 512, 40}, Shape{1, 512, 128}, Shape{2, 256, 64}, Shape{3, 512, 70}, Shape{2, 2048, 64}}) {
    const int tokens = 20;
    const Weights w = make_weights(sh.kind, sh.rows, sh.k, g);
    const auto act = make_act(tokens, sh.k, g);
    Dev<uint8_t> dw(w.bytes);
    Dev<uint16_t> src(act), dact(act.size(), 0);
    Dev<float> out(static_cast<size_t>(tokens) * sh.rows, 0.0f);
    WindowGemm wg;
    wg.kind = sh.kind;
    wg.k = sh.k;
    wg.mats[0].weights = dw.p;
    wg.mats[0].rows = sh.rows;
    wg.mats[0].out = out.p;
    wg.mats[0].ld = sh.rows;
    int64_t need_p = 0, need_c = 0;
    wg.workspace(&need_p, &need_c);
    Dev<float> partials(static_cast<size_t>(need_p + 1));
    Dev<int32_t> counters(static_cast<size_t>(need_c + 1), 0);
    const WindowGemmWorkspace ws{partials.p, counters.p, need_p, need_c};
    const auto [serial, early] = serial_and_early(
        src.p, dact.p, act.size() * 2, s,
        [&] { wg.run(reinterpret_cast<const bf16*>(dact.p), tokens, ws, s); }, [&] { return out.get(); });
    ASSERT_EQ(serial.size(), early.size());
    size_t differ = 0;
    for (size_t i = 0; i < serial.size(); ++i) differ += serial[i] != early[i];
    EXPECT_EQ(0u, differ) << "kind " << sh.kind << " K " << sh.k;
  }
  cudaStreamDestroy(s);
}
#endif

TEST(WindowGemm, SplitLaunchesAgreeAndLeaveCountersAtZero) {
  WindowGemm wg;
  wg.kind = 2;
  wg.k = 2048;
  wg.mats[0].rows = 64;
  const auto p = wg.plan(1);
  EXPECT_GT(p.splits, 1) << "one row block over 16 chunks splits K";
  EXPECT_EQ(16, p.k_chunks);
  int64_t need_p = 0, need_c = 0;
  wg.workspace(&need_p, &need_c);
  EXPECT_EQ(64 * p.splits * 64, need_p);
  EXPECT_EQ(1, need_c);
  check_product({2, 1, 2048, 20, {64}, false}, 40);
  check_product({3, 0, 2048, 64, {64, 64}, false}, 41);
}

// Split launches of the tile kernels for up to 16 tokens (one or two token tiles of one warp
// group), whose threads put the sums they hold into the partial slices: every tile kind, one
// and two matrices, rows short of a block and tokens short of a tile.
TEST(WindowGemm, SplitLaunchesOfOneAndTwoTokenTiles) {
  const std::vector<Product> cases{{2, 0, 2048, 3, {70}, false},
                                   {3, 1, 2048, 9, {50, 20}, true},
                                   {1, 0, 2048, 16, {128}, true},
                                   {1, 2, 2048, 1, {128, 128}, false}};
  uint32_t seed = 80;
  for (const Product& c : cases) {
    WindowGemm wg;
    wg.kind = c.kind;
    wg.k = c.k;
    wg.count = static_cast<int32_t>(c.rows.size());
    for (size_t m = 0; m < c.rows.size(); ++m) wg.mats[m].rows = c.rows[m];
    EXPECT_GT(wg.plan(1).splits, 1) << "kind " << c.kind;
    check_product(c, seed++);
  }
}

TEST(WindowGemm, InstancesByTileAndKind) {
  WindowGemm wg;
  wg.kind = 2;
  wg.k = 1024;
  wg.mats[0].rows = 64;
  const int tiles[][2] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}};
  for (const auto& t : tiles) EXPECT_EQ(t[1], wg.instance(t[0]).tile) << t[0];
  EXPECT_EQ(256, wg.instance(4).threads);
  EXPECT_EQ(65536, wg.instance(4).smem);
  wg.kind = 3;
  EXPECT_EQ(34816, wg.instance(1).smem);
  EXPECT_EQ(128, wg.instance(2).threads);
  wg.kind = 1;
  wg.mode = 3;
  wg.count = 2;
  EXPECT_EQ(2, wg.instance(8).mats);
  EXPECT_EQ(32, wg.instance(8).rows);
  // F8 slices: K 4096 with 300 row blocks of 16 -> 8, with 600 -> 4; K 4224 -> 2.
  WindowGemm f8;
  f8.kind = 0;
  f8.k = 4096;
  f8.mats[0].rows = 4800;
  EXPECT_EQ(8, f8.instance(1).slices);
  EXPECT_EQ(73728, f8.instance(8).smem);
  f8.mats[0].rows = 9600;
  EXPECT_EQ(4, f8.instance(1).slices);
  f8.k = 4224;
  EXPECT_EQ(2, f8.instance(1).slices);
  EXPECT_EQ(18432, f8.instance(8).smem);
  // Three NVFP4 matrices of 3072, 1024 and 1024 rows: 80 row blocks.
  WindowGemm nv;
  nv.kind = 1;
  nv.k = 4096;
  nv.count = 3;
  nv.mats[0].rows = 3072;
  nv.mats[1].rows = nv.mats[2].rows = 1024;
  EXPECT_EQ(80, nv.plan(1).row_blocks);
}

TEST(WindowGemm, PlansFollowTheCostModel) {
  WindowGemm wg;
  wg.kind = 2;
  wg.k = 128;  // one chunk: never split
  wg.mats[0].rows = 64;
  EXPECT_EQ(1, wg.plan(1).splits);
  const int g = wg.instance(1).resident_blocks();
  wg.k = 64 * 128;
  wg.mats[0].rows = 64 * g;  // row blocks an exact multiple of the resident blocks
  auto p = wg.plan(1);
  EXPECT_EQ(1, p.splits);
  EXPECT_EQ(g, p.grid);
  wg.mats[0].rows = 64 * (g + 1);
  p = wg.plan(1);
  EXPECT_GT(p.splits, 1);
  EXPECT_EQ(g, p.grid);
  // k_chunks 100: only split counts s with ceil(100 / ceil(100 / s)) = s are tried.
  wg.k = 100 * 128;
  p = wg.plan(1);
  const int u = (100 + p.splits - 1) / p.splits;
  EXPECT_EQ(p.splits, (100 + u - 1) / u);
  EXPECT_EQ(u, p.chunks_per_split);
  // Several windows keep the one-window split and fill the grid up to g.
  wg.mats[0].rows = 64;
  wg.k = 2048;
  const auto one = wg.plan(1), three = wg.plan(3);
  EXPECT_EQ(one.splits, three.splits);
  EXPECT_EQ(std::min(g, one.splits * 3), three.grid);
}

#if defined(TREVIK_FLAVOUR_HOST)
TEST(WindowGemm, ResidentBlocksScaleWithTheCardsMultiprocessors) {
  // Devices 1 and 2 (device 0's count may already be cached by earlier products).
  trevik::hostcuda::configure_cards("5090:sm200,5090:sm84,5090:sm170");
  trevik::platform::reset_device_caches();
  int d84 = -1, d170 = -1;
  for (int d = 1; d <= 2; ++d) {
    int sms = 0;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, d));
    if (sms == 84) d84 = d;
    if (sms == 170) d170 = d;
  }
  ASSERT_TRUE(d84 > 0 && d170 > 0);
  WindowGemm wg;
  wg.kind = 3;
  wg.k = 64 * 128;
  trevik::kernels::wgemm::wgemm_set_sm_device(d84);
  EXPECT_EQ(84, trevik::kernels::wgemm::wgemm_sm_count());
  const int g84 = wg.instance(1).resident_blocks();
  trevik::kernels::wgemm::wgemm_set_sm_device(d170);
  EXPECT_EQ(170, trevik::kernels::wgemm::wgemm_sm_count());
  const int g170 = wg.instance(1).resident_blocks();
  EXPECT_EQ(g84 / 84 * 170, g170);
  // 169 row blocks over 64 chunks, worked by hand from the cost model with 2 blocks per
  // multiprocessor: on 84 SMs (g 168) eight splits cost 9 waves x 9.5 + 2 = 87.5, the least;
  // on 170 SMs (g 340) two splits fit one wave (32 + 1.5 + 0.5 = 34).
  ASSERT_EQ(168, g84);
  wg.mats[0].rows = 64 * 169;
  trevik::kernels::wgemm::wgemm_set_sm_device(d84);
  auto p = wg.plan(1);
  EXPECT_EQ(8, p.splits);
  EXPECT_EQ(8, p.chunks_per_split);
  EXPECT_EQ(168, p.grid);
  trevik::kernels::wgemm::wgemm_set_sm_device(d170);
  p = wg.plan(1);
  EXPECT_EQ(2, p.splits);
  EXPECT_EQ(338, p.grid);
  trevik::kernels::wgemm::wgemm_set_sm_device(-1);
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

TEST(WindowGemm, ReconfiguredCardsAreCountedAfresh) {
  // Both answers are cached per device; after the reset new cards must not inherit the old
  // cards' counts.
  WindowGemm wg;
  wg.kind = 3;
  wg.k = 64 * 128;
  trevik::hostcuda::configure_cards("5090:sm84");
  trevik::platform::reset_device_caches();
  EXPECT_EQ(84, trevik::kernels::wgemm::wgemm_sm_count());
  const int g84 = wg.instance(1).resident_blocks();
  trevik::hostcuda::configure_cards("5090:sm170");
  trevik::platform::reset_device_caches();
  EXPECT_EQ(170, trevik::kernels::wgemm::wgemm_sm_count());
  EXPECT_EQ(g84 / 84 * 170, wg.instance(1).resident_blocks());
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}
#endif

TEST(WindowGemm, RefusedShapes) {
  alignas(16) static uint8_t weights[64];
  auto refused = [](WindowGemm wg, const char* text) {
    Dev<float> partials(16);
    Dev<int32_t> counters(4, 0);
    WindowGemmWorkspace ws{partials.p, counters.p, 0, 0};
    EXPECT_EXIT(wg.run(nullptr, 4, ws, nullptr), ::testing::ExitedWithCode(1), text);
  };
  WindowGemm base;
  base.kind = 2;
  base.k = 256;
  base.mats[0].rows = 64;
  base.mats[0].weights = weights;
  base.mats[1] = base.mats[0];
  WindowGemm w = base;
  w.count = 4;
  refused(w, "window gemm: matrices \\(64 x 256\\)");
  w = base;
  w.mode = 3;
  w.count = 2;
  refused(w, "an FP8 or BF16 SwiGLU pair");
  w = base;
  w.pair_out = reinterpret_cast<bf16*>(weights);
  refused(w, "bf16 rows out of a product other than SwiGLU");
  w = base;
  w.k = 200;
  refused(w, "K is not a multiple of the chunk");
  w = base;
  w.mats[0].weights = weights + 8;
  refused(w, "unaligned matrix");
  w = base;
  w.kind = 1;
  w.mats[0].rows = 100;
  refused(w, "NVFP4 rows not a multiple of 128");
  w = base;
  w.kind = 3;
  w.mats[0].row_scales = reinterpret_cast<const float*>(weights);
  refused(w, "a scale per row on a matrix other than F8");
  w = base;
  w.k = 2048;  // splits K: the empty workspace is too small
  refused(w, "workspace too small");
  w = base;
  w.kind = 0;
  w.k = 4100;
  refused(w, "K is not a multiple of the chunk");
  // No tokens: nothing is checked.
  w.count = 9;
  w.run(nullptr, 0, WindowGemmWorkspace{}, nullptr);
}

}  // namespace
