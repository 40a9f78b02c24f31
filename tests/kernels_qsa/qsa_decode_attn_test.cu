// The batched and segmented decode attention in every storage format, against a float softmax over
// the dequantised pool rows of the selected resident positions.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#if defined(TREVIK_FLAVOUR_HOST)
#include <hostcuda/testing.h>
#endif

#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_prompt_attn.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

enum Fmt { kFp16 = 0, kInt8 = 1, kQ40 = 2, kK8v4 = 3, kNvfp4 = 4, kK8v5 = 7 };

constexpr int kCells = 150;

// One layer's pools filled by the appends of positions 0 .. kCells-1, with CPU copies of the bytes.
struct Layer {
  Layer(Fmt f_, const QsaShapes& s_, uint32_t seed, int cells = kCells) : f(f_), s(s_) {
    const int64_t blocks = (cells + 3) / 4;
    std::vector<int32_t> t(blocks);
    for (int64_t b = 0; b < blocks; ++b) t[b] = static_cast<int32_t>((b * 7) % blocks);
    t[5] = -1;  // two blocks without a VRAM copy: their positions are skipped
    t[20] = -1;
    t[blocks - 1] = static_cast<int32_t>(5 * 7 % blocks);  // keep the slots distinct
    table_host = t;
    table.resize(t.size());
    table.upload(t);
    const int64_t rows = blocks * s.n_head_kv * s.kv_block;
    auto plane = [&](int64_t bytes) {
      planes.push_back(std::make_unique<Dev<uint8_t>>(static_cast<size_t>(rows * bytes)));
      return static_cast<void*>(planes.back()->get());
    };
    switch (f) {
      case kFp16:
        pools.k16 = plane(512), pools.v16 = plane(512);
        break;
      case kInt8:
        pools.k8 = plane(256), pools.v8 = plane(256), pools.k8_scale = plane(8), pools.v8_scale = plane(8);
        break;
      case kQ40:
      case kNvfp4:
        pools.k4 = plane(144), pools.v4 = plane(144), pools.fp4 = f == kNvfp4;
        break;
      case kK8v4:
        pools.k8 = plane(256), pools.k8_scale = plane(8), pools.v4 = plane(144);
        break;
      case kK8v5:
        pools.k8v5_k = plane(272), pools.k8v5_v = plane(192);
        break;
    }
    pools.block_table = table.get();
    Dev<int32_t> pos(1);
    for (int p = 0; p < cells; ++p) {
      const std::vector<float> k = random_floats(s.n_head_kv * 256, seed + 2 * p, -2, 2),
                               v = random_floats(s.n_head_kv * 256, seed + 2 * p + 1, -2, 2);
      Dev<float> dk(k), dv(v);
      pos.upload({p});
      const int32_t* bt = table.get();
      switch (f) {
        case kFp16:
          kv_append(pools.k16, pools.v16, bt, pos.get(), dk.get(), dv.get(), s, nullptr, nullptr);
          break;
        case kInt8:
          kv_append_q8(pools.k8, pools.v8, pools.k8_scale, pools.v8_scale, bt, pos.get(), dk.get(), dv.get(),
                       s, nullptr, nullptr);
          break;
        case kQ40:
        case kNvfp4:
          kv_append_q4(pools.k4, pools.v4, bt, pos.get(), dk.get(), dv.get(), s, nullptr, nullptr, pools.fp4);
          break;
        case kK8v4:
          kv_append_q8(pools.k8, pools.k8, pools.k8_scale, pools.k8_scale, bt, pos.get(), dk.get(), dk.get(),
                       s, nullptr, nullptr);
          kv_append_q4(pools.v4, pools.v4, bt, pos.get(), dv.get(), dv.get(), s, nullptr, nullptr, false);
          break;
        case kK8v5:
          kv_append_k8v5(pools.k8v5_k, pools.k8v5_v, bt, pos.get(), dk.get(), dv.get(), s, nullptr, nullptr,
                         nullptr);
          break;
      }
    }
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    for (auto& p : planes) bytes.push_back(p->download());
  }
  const uint8_t* host(const void* dev) const {
    for (size_t i = 0; i < planes.size(); ++i)
      if (planes[i]->get() == dev) return bytes[i].data();
    return nullptr;
  }
  // The dequantised value d of K or V at (position, head); false when the block is absent.
  bool value(bool is_v, int64_t p, int64_t h, int d, float& out) const {
    const int32_t slot = table_host[p / 4];
    if (slot < 0) return false;
    const int64_t row = (slot * s.n_head_kv + h) * 4 + p % 4;
    auto half_at = [](const uint8_t* b) { return h2f(static_cast<uint16_t>(b[0] | b[1] << 8)); };
    auto q4 = [&](const uint8_t* plane, bool fp4) {
      const uint8_t* g = plane + row * 144 + (d / 32) * 18;
      const int j = d % 32;
      const unsigned code = j < 16 ? (g[2 + j] & 15u) : (g[2 + j - 16] >> 4);
      return fp4 ? ref_e2m1_value(code) * e4m3f(g[j / 16]) : (static_cast<float>(code) - 8.0f) * half_at(g);
    };
    auto i8 = [&](const void* codes, const void* scales) {
      return static_cast<float>(static_cast<int8_t>(host(codes)[row * 256 + d])) *
             half_at(host(scales) + (row * 4 + d / 64) * 2);
    };
    switch (f) {
      case kFp16:
        out = half_at(host(is_v ? pools.v16 : pools.k16) + (row * 256 + d) * 2);
        return true;
      case kInt8:
        out = is_v ? i8(pools.v8, pools.v8_scale) : i8(pools.k8, pools.k8_scale);
        return true;
      case kQ40:
      case kNvfp4:
        out = q4(host(is_v ? pools.v4 : pools.k4), pools.fp4);
        return true;
      case kK8v4:
        out = is_v ? q4(host(pools.v4), false) : i8(pools.k8, pools.k8_scale);
        return true;
      case kK8v5: {
        if (!is_v) {
          const uint8_t* b = host(pools.k8v5_k) + row * 272 + (d / 32) * 34;
          out = static_cast<float>(static_cast<int8_t>(b[2 + d % 32])) * half_at(b);
        } else {
          const uint8_t* b = host(pools.k8v5_v) + row * 192 + (d / 32) * 24;
          const int j = d % 32;
          uint32_t high;
          std::memcpy(&high, b + 4, 4);
          const unsigned code = (j < 16 ? (b[8 + j] & 15u) : (b[8 + j - 16] >> 4)) | ((high >> j) & 1u) << 4;
          out = half_at(b) * static_cast<float>(code) + half_at(b + 2);
        }
        return true;
      }
    }
    return false;
  }
  Fmt f;
  QsaShapes s;
  std::vector<int32_t> table_host;
  Dev<int32_t> table;
  QsaAttnPools pools;
  std::vector<std::unique_ptr<Dev<uint8_t>>> planes;
  std::vector<std::vector<uint8_t>> bytes;
};

// Rows' selections: budget 70 (some absent positions), 0, and 130 (three chunks).
struct Selection {
  explicit Selection(int64_t sel_cap_, std::vector<int> budgets = {70, 0, 130}, int cells = kCells)
      : sel_cap(sel_cap_) {
    std::mt19937 rng(5);
    const int n_rows = static_cast<int>(budgets.size());
    lists.assign(n_rows * sel_cap, -7);
    for (int r = 0; r < n_rows; ++r) {
      std::vector<int32_t> all(cells);
      for (int i = 0; i < cells; ++i) all[i] = i;
      std::shuffle(all.begin(), all.end(), rng);
      std::vector<int32_t> pick(all.begin(), all.begin() + budgets[r]);
      std::sort(pick.begin(), pick.end());
      std::copy(pick.begin(), pick.end(), lists.begin() + r * sel_cap);
      QsaStep st;
      st.pos = cells - 1, st.cells = cells, st.budget = budgets[r];
      steps.push_back(st);
    }
  }
  int64_t sel_cap;
  std::vector<int32_t> lists;
  std::vector<QsaStep> steps;
};

// Float softmax of every (row, head) over the selected resident positions of the row's layer.
void expect_attention(const std::vector<const Layer*>& layer_of_row, const Selection& sel,
                      const std::vector<float>& q, const std::vector<float>& got, int n_head, int g) {
  for (size_t r = 0; r < layer_of_row.size(); ++r)
    for (int head = 0; head < n_head; ++head) {
      const Layer& L = *layer_of_row[r];
      const int kvh = head / g;
      const float* qh = &q[(r * n_head + head) * 256];
      std::vector<double> scores, weights;
      std::vector<int32_t> used;
      for (int i = 0; i < sel.steps[r].budget; ++i) {
        const int32_t p = sel.lists[r * sel.sel_cap + i];
        float k0;
        if (!L.value(false, p, kvh, 0, k0)) continue;
        double dot = 0;
        for (int d = 0; d < 256; ++d) {
          float k;
          L.value(false, p, kvh, d, k);
          dot += static_cast<double>(k) * qh[d];
        }
        scores.push_back(dot * 0.0625);
        used.push_back(p);
      }
      const double m = scores.empty() ? 0 : *std::max_element(scores.begin(), scores.end());
      double l = 0;
      for (double sc : scores) l += std::exp(sc - m);
      double amax = 1e-3;
      std::vector<double> want(256, 0.0);
      for (int d = 0; d < 256; ++d) {
        for (size_t i = 0; i < used.size(); ++i) {
          float v;
          L.value(true, used[i], kvh, d, v);
          want[d] += std::exp(scores[i] - m) / l * v;
        }
        amax = std::max(amax, std::fabs(want[d]));
      }
      for (int d = 0; d < 256; ++d)
        ASSERT_NEAR(want[d], got[(r * n_head + head) * 256 + d], 2e-3 * amax)
            << "row " << r << " head " << head << " d " << d;
    }
}

struct AttnCase {
  Fmt f;
  int geometry;
};

class DecodeAttnBatch : public ::testing::TestWithParam<AttnCase> {};

TEST_P(DecodeAttnBatch, EveryFormatMatchesTheFloatSoftmax) {
  const AttnCase c = GetParam();
  const int32_t saved = native_geometry();
  set_native_geometry(c.geometry);
  const int g = c.geometry == 0 ? 12 : 8;
  QsaShapes s = small_shapes();
  s.n_head_kv = 2;
  s.n_head = 2 * g;
  Layer layer(c.f, s, 100);
  Selection sel(130);
  const std::vector<float> q = random_floats(3 * s.n_head * 256, 9, -1, 1);
  Dev<float> dq(q), out(q.size()), partials(3 * qsa_attn_partials_size(130, s));
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  out.fill_bytes(0x7f);
  qsa_decode_attn_batch(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, partials.get(), out.get(),
                        3, nullptr);
  const std::vector<float> got = out.download();
  for (int i = 0; i < s.n_head * 256; ++i)
    ASSERT_EQ(0.0f, got[s.n_head * 256 + i]) << "budget 0: zero output";
  expect_attention({&layer, &layer, &layer}, sel, q, got, static_cast<int>(s.n_head), g);
  set_native_geometry(saved);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeAttnBatch,
                         ::testing::Values(AttnCase{kFp16, 0}, AttnCase{kInt8, 1}, AttnCase{kQ40, 0},
                                           AttnCase{kK8v4, 2}, AttnCase{kNvfp4, 1}, AttnCase{kK8v5, 0}));

TEST(DecodeAttnSeg, K8v5SlotsPerRow) {
  const int32_t saved = native_geometry();
  set_native_geometry(1);
  QsaShapes s = small_shapes();
  s.n_head_kv = 1;
  s.n_head = 8;
  Layer a(kK8v5, s, 300), b(kK8v5, s, 500);
  std::vector<QsaSegSlot> slots(2);
  const Layer* ls[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    slots[i].k8v5_k = ls[i]->pools.k8v5_k;
    slots[i].k8v5_v = ls[i]->pools.k8v5_v;
    slots[i].block_table = ls[i]->table.get();
  }
  Dev<QsaSegSlot> dslots(slots);
  Dev<QsaSegRun> runs(std::vector<QsaSegRun>{{1, 0, 1, 0}, {0, 1, 1, 0}, {1, 2, 1, 0}});
  QsaSegTable table{dslots.get(), runs.get(), runs.get(), 3, 3};
  Selection sel(130);
  const std::vector<float> q = random_floats(3 * 8 * 256, 10, -1, 1);
  Dev<float> dq(q), out(q.size()), partials(3 * qsa_attn_partials_size(130, s));
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  qsa_decode_attn_seg_k8v5(dq.get(), &table, lists.get(), steps.get(), 130, &s, partials.get(), out.get(), 3,
                           nullptr);
  expect_attention({&b, &a, &b}, sel, q, out.download(), 8, 8);
  set_native_geometry(saved);
}

TEST(DecodeAttnBatch, PartialsSizeAndRefusals) {
  QsaShapes s = small_shapes();
  s.n_head = 24;
  s.n_head_kv = 2;
  EXPECT_EQ(2 * 24 * 258 + 64, qsa_attn_partials_size(1, s));
  EXPECT_EQ(4 * 24 * 258 + 64, qsa_attn_partials_size(129, s));
  QsaAttnPools pools;
  qsa_decode_attn_batch(nullptr, &pools, nullptr, nullptr, 0, &s, nullptr, nullptr, 0, nullptr);  // rows 0
  const int32_t saved = native_geometry();
  set_native_geometry(1);  // 8 heads per KV head: 24 is not 8 x 2
  EXPECT_EXIT(qsa_decode_attn_batch(nullptr, &pools, nullptr, nullptr, 64, &s, nullptr, nullptr, 1, nullptr),
              ::testing::ExitedWithCode(1), "qsa_decode_attn_batch: unsupported geometry or missing buffers");
  set_native_geometry(saved);
}

// The q8_1 blocks of gated rows by the rule: d = amax / 127, codes rounded half away from zero.
void expect_q8(const std::vector<float>& gated, const std::vector<uint8_t>& q8) {
  for (size_t b = 0; b < gated.size() / 32; ++b) {
    const float* x = &gated[b * 32];
    float amax = 0, sum = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / 127.0f;
    const uint8_t* blk = &q8[b * 36];
    ASSERT_EQ(f2h(d), blk[0] | blk[1] << 8) << b;
    for (int i = 0; i < 32; ++i) {
      sum += x[i];
      const int want = amax == 0 ? 0 : std::clamp(static_cast<int>(std::round(x[i] / d)), -127, 127);
      ASSERT_EQ(want, static_cast<int8_t>(blk[4 + i])) << b << " " << i;
    }
    ASSERT_NEAR(sum, h2f(static_cast<uint16_t>(blk[2] | blk[3] << 8)), 1e-2 * (1 + std::fabs(sum))) << b;
  }
}

// The merged outputs [rows][n_head][256] from a call's partials, summed in the merge kernels'
// order: the valid chunks in order (the verify path's base-2 maxima and 128-position chunks with
// `base2`), or on the long path (`grouped`, chunk size by the budget) in four groups of every
// fourth chunk, the groups' sums added as (0 + 1) + (2 + 3) and their weight sums in group order.
std::vector<float> merged_from_partials(const std::vector<float>& part, int64_t stride, const std::vector<QsaStep>& steps,
                                        int n_head, int g, int n_chunks, bool base2, bool grouped) {
  constexpr float kLog2e = 1.4426950408889634f;
  std::vector<float> out(steps.size() * n_head * 256);
  for (size_t r = 0; r < steps.size(); ++r)
    for (int head = 0; head < n_head; ++head) {
      const float* row = part.data() + r * stride;
      const float* m = row + static_cast<int64_t>(n_head) * n_chunks * 256;
      const float* l = m + static_cast<int64_t>(n_head) * n_chunks;
      const int h = head / g, j = head % g, budget = steps[r].budget;
      const int size = base2 ? 128 : !grouped ? 64 : budget > 16320 ? 256 : budget > 6080 ? 128 : 64;
      const int n = std::min(n_chunks, (budget + size - 1) / size);
      auto at = [&](int c) { return (static_cast<int64_t>(h) * n_chunks + c) * g + j; };
      float top = base2 ? -INFINITY : -FLT_MAX;
      for (int c = 0; c < n; ++c) top = std::fmax(top, m[at(c)]);
      float sum_l[4] = {}, sum_o[4][256] = {};
      for (int c = 0; c < n; ++c) {
        const float mc = m[at(c)], lc = l[at(c)];
        if (base2 ? !(lc > 0.0f) : mc == -FLT_MAX) continue;
        const float w = base2 ? exp2f(mc - top) : exp2f((mc - top) * kLog2e);
        const int grp = grouped ? c % 4 : 0;
        sum_l[grp] += lc * w;
        for (int d = 0; d < 256; ++d) sum_o[grp][d] += row[at(c) * 256 + d] * w;
      }
      const float total_l = ((sum_l[0] + sum_l[1]) + sum_l[2]) + sum_l[3];
      for (int d = 0; d < 256; ++d) {
        const float o = grouped ? (sum_o[0][d] + sum_o[1][d]) + (sum_o[2][d] + sum_o[3][d]) : sum_o[0][d];
        out[(r * n_head + head) * 256 + d] = total_l > 0.0f ? o / total_l : 0.0f;
      }
    }
  return out;
}

struct DecCase {
  Fmt f;
  int geometry;
};

class DecAttn : public ::testing::TestWithParam<DecCase> {};

// The chunked path (formats 0, 1, 5, 6 on 12 heads; 0, 5, 6 on 8) and the verify path (int8 on 8
// heads), with the gate and its q8 blocks.
TEST_P(DecAttn, ChunkedAndVerifyPathsWithTheGate) {
  const DecCase c = GetParam();
  const int32_t saved = native_geometry();
  set_native_geometry(c.geometry);
  const int g = c.geometry == 0 ? 12 : 8;
  QsaShapes s = small_shapes();
  s.n_head_kv = 2;
  s.n_head = 2 * g;
  Layer layer(c.f, s, 700);
  Selection sel(130);
  const std::vector<float> q = random_floats(3 * s.n_head * 256, 19, -1, 1);
  const std::vector<float> gate = random_floats(3 * s.n_head * 512, 20, -4, 4);
  Dev<float> dq(q), dgate(gate), out(q.size()), gated(q.size()), partials(3 * qsa_attn_partials_size(130, s));
  Dev<uint8_t> q8(q.size() / 32 * 36);
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  ASSERT_TRUE(qsa_dec_attn_supported(&layer.pools, &s));
  qsa_dec_attn(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, partials.get(), out.get(), 3,
               nullptr, dgate.get(), gated.get(), q8.get(), nullptr);
  const std::vector<float> got = out.download(), gv = gated.download();
  expect_attention({&layer, &layer, &layer}, sel, q, got, static_cast<int>(s.n_head), g);
  // The merge's bits: its chunks' weights and sums in chunk order.
  const bool verify = c.f == kInt8 && g == 8;
  EXPECT_EQ(merged_from_partials(partials.download(), qsa_attn_partials_size(130, s), sel.steps,
                                 static_cast<int>(s.n_head), g, verify ? 2 : 3, verify, false),
            got);
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t row_head = i / 256, d = i % 256;
    const double sig = 1 / (1 + std::exp(-static_cast<double>(gate[row_head * 512 + 256 + d])));
    ASSERT_NEAR(got[i] * sig, gv[i], 1e-5 * (1 + std::fabs(got[i]))) << i;
  }
  for (int i = 0; i < s.n_head * 256; ++i) ASSERT_EQ(0.0f, gv[s.n_head * 256 + i]) << "budget 0: zero gated";
  expect_q8(gv, q8.download());
  // A gate without gated rows writes the plain output only.
  out.fill_bytes(0);
  gated.fill_bytes(0x11);
  qsa_dec_attn(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, partials.get(), out.get(), 3,
               nullptr, dgate.get(), nullptr, q8.get(), nullptr);
  EXPECT_EQ(got, out.download());
  EXPECT_EQ(std::vector<float>(gated.size(), gated.download()[0]), gated.download());
  set_native_geometry(saved);
}

INSTANTIATE_TEST_SUITE_P(Paths, DecAttn,
                         ::testing::Values(DecCase{kFp16, 0}, DecCase{kInt8, 0}, DecCase{kQ40, 0},
                                           DecCase{kNvfp4, 0}, DecCase{kFp16, 1}, DecCase{kInt8, 1},
                                           DecCase{kNvfp4, 2}, DecCase{kInt8, 2}));

#if defined(TREVIK_FLAVOUR_HOST)
// Each chunk kernel launches with its tables' shared memory and the merge with its chunk
// statistics': (chunk sets, KV heads, rows or 1) x threads, then (heads, rows) x 256.
TEST(DecAttn, LaunchesWithTheirSharedMemory) {
  struct Row {
    const char* what;
    Fmt f;
    int geometry;
    int rows;
    int64_t sel_cap;
    size_t chunk_bytes;
    unsigned threads, grid_x, grid_z;
    size_t merge_bytes;
  };
  const Row table[] = {
      {"fp16, 12 heads", kFp16, 0, 3, 130, 73216, 256, 3, 3, (2 * 3 + 8) * 4},
      {"fp16, 8 heads", kFp16, 1, 3, 130, 71168, 256, 3, 3, (2 * 3 + 8) * 4},
      {"int8, 12 heads", kInt8, 0, 3, 130, 40448, 256, 3, 3, (2 * 3 + 8) * 4},
      {"q4_0, 12 heads", kQ40, 0, 3, 130, 25344, 256, 3, 3, (2 * 3 + 8) * 4},
      {"nvfp4, 12 heads", kNvfp4, 0, 3, 130, 25344, 256, 3, 3, (2 * 3 + 8) * 4},
      {"q4_0, 8 heads", kQ40, 1, 3, 130, 23296, 256, 3, 3, (2 * 3 + 8) * 4},
      {"nvfp4, 8 heads", kNvfp4, 2, 3, 130, 23296, 256, 3, 3, (2 * 3 + 8) * 4},
      {"verify, one row", kInt8, 1, 1, 130, 84992, 256, 2, 1, 2 * 8},
      {"verify, rows in pairs", kInt8, 2, 3, 130, 34304, 128, 2, 3, 2 * 8},
      {"long path, 12 heads", kInt8, 0, 1, 8192, 79424, 256, 95, 1, (2 * 95 + 8) * 4},
      {"long path, 8 heads", kInt8, 1, 1, 8192, 79424, 256, 95, 1, (2 * 95 + 8) * 4},
  };
  const int32_t saved = native_geometry();
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    set_native_geometry(row.geometry);
    const int g = row.geometry == 0 ? 12 : 8;
    QsaShapes s = small_shapes();
    s.n_head_kv = 2;
    s.n_head = 2 * g;
    Layer layer(row.f, s, 70);
    const Selection sel(row.sel_cap, row.rows == 1 ? std::vector<int>{100} : std::vector<int>{70, 0, 130});
    Dev<float> dq(random_floats(row.rows * s.n_head * 256, 9, -1, 1)), out(row.rows * s.n_head * 256),
        partials(row.rows * qsa_attn_partials_size(row.sel_cap, s));
    Dev<int32_t> lists(sel.lists);
    Dev<QsaStep> steps(sel.steps);
    hostcuda::record_launches(true);
    qsa_dec_attn(dq.get(), &layer.pools, lists.get(), steps.get(), row.sel_cap, &s, partials.get(), out.get(),
                 row.rows, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const std::vector<hostcuda::LaunchRecord> launches = hostcuda::launch_records();
    hostcuda::record_launches(false);
    ASSERT_EQ(2u, launches.size());
    EXPECT_EQ(row.chunk_bytes, launches[0].dynamic_smem);
    EXPECT_EQ(row.grid_x, launches[0].grid.x);
    EXPECT_EQ(2u, launches[0].grid.y);
    EXPECT_EQ(row.grid_z, launches[0].grid.z);
    EXPECT_EQ(row.threads, launches[0].block.x);
    EXPECT_EQ(row.merge_bytes, launches[1].dynamic_smem);
    EXPECT_EQ(static_cast<unsigned>(s.n_head), launches[1].grid.x);
    EXPECT_EQ(static_cast<unsigned>(row.rows), launches[1].grid.y);
    EXPECT_EQ(256u, launches[1].block.x);
  }
  set_native_geometry(saved);
}
#endif

// A CTA past its row's budget writes nothing: the partials it would hold keep what was there.
// Every chunk kernel: the 64-position chunks of each format, the verify path's 128-position
// chunks (one row, and rows in pairs) and the long path (chunk size by the budget, 64 here: of its
// 95 chunk sets the first three hold the budget's 140 positions).
TEST(DecAttn, ChunksPastTheBudgetWriteNothing) {
  struct Row {
    const char* what;
    Fmt f;
    int geometry;
    int64_t sel_cap;
    std::vector<int> budgets;
    int size;  // positions per chunk
    int n_chunks;
  };
  const Row table[] = {
      {"fp16, 12 heads", kFp16, 0, 130, {70, 0, 130}, 64, 3},
      {"int8, 12 heads", kInt8, 0, 130, {70, 0, 130}, 64, 3},
      {"nvfp4, 8 heads", kNvfp4, 1, 130, {70, 0, 130}, 64, 3},
      {"verify, one row", kInt8, 1, 300, {130}, 128, 3},
      {"verify, rows in pairs", kInt8, 2, 300, {70, 0, 130}, 128, 3},
      {"long path", kInt8, 0, 8192, {140}, 64, 95},
  };
  const int32_t saved = native_geometry();
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    set_native_geometry(row.geometry);
    const int g = row.geometry == 0 ? 12 : 8, n_head = 2 * g;
    const int rows = static_cast<int>(row.budgets.size());
    QsaShapes s = small_shapes();
    s.n_head_kv = 2;
    s.n_head = n_head;
    Layer layer(row.f, s, 80);
    const Selection sel(row.sel_cap, row.budgets);
    const int64_t stride = qsa_attn_partials_size(row.sel_cap, s);
    Dev<float> dq(random_floats(rows * n_head * 256, 12, -1, 1)), out(rows * n_head * 256), partials(rows * stride);
    partials.fill_bytes(0x7d);
    const float sentinel = partials.download()[0];
    Dev<int32_t> lists(sel.lists);
    Dev<QsaStep> steps(sel.steps);
    qsa_dec_attn(dq.get(), &layer.pools, lists.get(), steps.get(), row.sel_cap, &s, partials.get(), out.get(), rows,
                 nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::vector<float> part = partials.download(), got = out.download();
    const int n = row.n_chunks;
    int written = 0;
    for (int r = 0; r < rows; ++r)
      for (int h = 0; h < 2; ++h)
        for (int c = 0; c < n; ++c)
          for (int j = 0; j < g; ++j) {
            const int64_t idx = (static_cast<int64_t>(h) * n + c) * g + j;
            const float* at = part.data() + r * stride;
            const bool want = c * row.size < sel.steps[r].budget;
            const float m = at[n_head * n * 256 + idx], l = at[n_head * n * 257 + idx], o = at[idx * 256 + 17];
            ASSERT_EQ(want, m != sentinel) << r << " " << h << " " << c << " " << j;
            ASSERT_EQ(want, l != sentinel) << r << " " << h << " " << c << " " << j;
            ASSERT_EQ(want, o != sentinel) << r << " " << h << " " << c << " " << j;
            written += want;
          }
    EXPECT_GT(written, 0);
    for (int r = 0; r < rows; ++r) {
      if (sel.steps[r].budget != 0) continue;
      for (int i = 0; i < n_head * 256; ++i) ASSERT_EQ(0.0f, got[r * n_head * 256 + i]) << "budget 0 gives zeros";
    }
  }
  set_native_geometry(saved);
}

// A verify window whose rows attend every cell: the pair (rows 0 and 1) is served by one CTA from
// the identity list (the lists of dense groups are never read: they hold junk), row 2 alone.
// With row 1 sparse the pair splits and rows 0 and 1 read their own lists.
TEST(DecAttnVerify, DenseRowPairsShareTheirTiles) {
  const int32_t saved = native_geometry();
  set_native_geometry(1);
  QsaShapes s = small_shapes();
  s.n_head_kv = 2;
  s.n_head = 16;
  Layer layer(kInt8, s, 300);
  const std::vector<float> q = random_floats(3 * s.n_head * 256, 41, -1, 1);
  for (const std::vector<int>& budgets : {std::vector<int>{kCells, kCells, kCells}, {kCells, 90, kCells}}) {
    const Selection sel(160, budgets);
    std::vector<int32_t> lists = sel.lists;
    const bool pair_dense = budgets[1] == kCells;
    for (int r = pair_dense ? 0 : 2; r < 3; ++r)
      std::fill(lists.begin() + r * 160, lists.begin() + (r + 1) * 160, 100000);
    Dev<float> dq(q), out(q.size()), partials(3 * qsa_attn_partials_size(160, s));
    Dev<int32_t> dl(lists);
    Dev<QsaStep> steps(sel.steps);
    qsa_dec_attn(dq.get(), &layer.pools, dl.get(), steps.get(), 160, &s, partials.get(), out.get(), 3, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
    SCOPED_TRACE(::testing::Message() << "row 1 budget " << budgets[1]);
    expect_attention({&layer, &layer, &layer}, sel, q, out.download(), 16, 8);
    // The same rows as slot runs: rows 0 and 1 of one slot (a pair), row 2 of another.
    std::vector<QsaSegSlot> slots(2);
    for (auto& sl : slots) {
      sl.k8 = layer.pools.k8, sl.v8 = layer.pools.v8;
      sl.k8_scale = layer.pools.k8_scale, sl.v8_scale = layer.pools.v8_scale;
      sl.block_table = layer.table.get();
    }
    Dev<QsaSegSlot> dslots(slots);
    Dev<QsaSegRun> runs(std::vector<QsaSegRun>{{0, 0, 2, 0}, {0, 0, 2, 0}, {1, 2, 1, 0}});
    QsaSegTable table{dslots.get(), runs.get(), runs.get(), 3, 3};
    Dev<float> seg_out(q.size());
    qsa_dec_attn_seg(dq.get(), &table, true, dl.get(), steps.get(), 160, &s, partials.get(), seg_out.get(), 3,
                     nullptr, nullptr, nullptr, nullptr);
    expect_attention({&layer, &layer, &layer}, sel, q, seg_out.download(), 16, 8);
  }
  set_native_geometry(saved);
}

// One int8 row with sel_cap 8192: the long path, its chunk size chosen by the budget (128 here).
TEST(DecAttnLong, OneRowWithALongList) {
  const int32_t saved = native_geometry();
  set_native_geometry(0);
  QsaShapes s = small_shapes();
  s.n_head_kv = 1;
  s.n_head = 12;
  const int cells = 6200;
  Layer layer(kInt8, s, 900, cells);
  Selection sel(8192, {6100}, cells);
  const std::vector<float> q = random_floats(12 * 256, 29, -1, 1);
  Dev<float> dq(q), out(q.size()), partials(qsa_attn_partials_size(8192, s));
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  qsa_dec_attn(dq.get(), &layer.pools, lists.get(), steps.get(), 8192, &s, partials.get(), out.get(), 1,
               nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::vector<float> got = out.download();
  expect_attention({&layer}, sel, q, got, 12, 12);
  // sel_cap 8192: 95 chunk sets, 48 of them hold the budget's positions; the merge's bits follow
  // its four groups.
  EXPECT_EQ(merged_from_partials(partials.download(), qsa_attn_partials_size(8192, s), sel.steps, 12, 12, 95,
                                 false, true),
            got);
  set_native_geometry(saved);
}

TEST(DecAttnSeg, SlotsOfBothWidths) {
  const int32_t saved = native_geometry();
  for (int geometry : {0, 1})
    for (bool eight_bit : {false, true}) {
      set_native_geometry(geometry);
      const int g = geometry == 0 ? 12 : 8;
      QsaShapes s = small_shapes();
      s.n_head_kv = 1;
      s.n_head = g;
      const Fmt f = eight_bit ? kInt8 : kFp16;
      Layer a(f, s, 40), b(f, s, 60);
      std::vector<QsaSegSlot> slots(2);
      const Layer* ls[2] = {&a, &b};
      for (int i = 0; i < 2; ++i) {
        slots[i].k16 = ls[i]->pools.k16, slots[i].v16 = ls[i]->pools.v16;
        slots[i].k8 = ls[i]->pools.k8, slots[i].v8 = ls[i]->pools.v8;
        slots[i].k8_scale = ls[i]->pools.k8_scale, slots[i].v8_scale = ls[i]->pools.v8_scale;
        slots[i].block_table = ls[i]->table.get();
      }
      Dev<QsaSegSlot> dslots(slots);
      Dev<QsaSegRun> runs(std::vector<QsaSegRun>{{0, 0, 2, 0}, {0, 0, 2, 0}, {1, 2, 1, 0}});
      QsaSegTable table{dslots.get(), runs.get(), runs.get(), 3, 3};
      Selection sel(130);
      const std::vector<float> q = random_floats(3 * g * 256, 31, -1, 1);
      Dev<float> dq(q), out(q.size()), partials(3 * qsa_attn_partials_size(130, s));
      Dev<int32_t> lists(sel.lists);
      Dev<QsaStep> steps(sel.steps);
      qsa_dec_attn_seg(dq.get(), &table, eight_bit, lists.get(), steps.get(), 130, &s, partials.get(),
                       out.get(), 3, nullptr, nullptr, nullptr, nullptr);
      SCOPED_TRACE(::testing::Message() << "geometry " << geometry << " eight_bit " << eight_bit);
      expect_attention({&a, &a, &b}, sel, q, out.download(), g, g);
    }
  set_native_geometry(saved);
}

TEST(DecAttnDeathTest, Refusals) {
  QsaShapes s = small_shapes();
  s.n_head = 24;
  s.n_head_kv = 2;
  const int32_t saved = native_geometry();
  set_native_geometry(0);
  int32_t table = 0;
  QsaAttnPools pools;
  alignas(16) static uint8_t plane[64];
  pools.k16 = plane, pools.v16 = plane, pools.block_table = &table;
  float partials = 0;
  int32_t pos = 0;
  QsaStep st;
  EXPECT_EXIT(qsa_dec_attn(nullptr, &pools, &pos, &st, 64, &s, &partials, nullptr, 65536, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "qsa_dec_attn: unsupported geometry, pools or buffers");
  pools.k8v5_k = plane;  // k8v4 / k8v5 pools are not this path's
  pools.k16 = nullptr;
  EXPECT_FALSE(qsa_dec_attn_supported(&pools, &s));
  set_native_geometry(saved);
}

class PromptAttn : public ::testing::TestWithParam<AttnCase> {};

// Every format; the selections include positions of absent blocks, which are masked.
TEST_P(PromptAttn, EveryFormatMatchesTheFloatSoftmax) {
  const AttnCase c = GetParam();
  const int32_t saved = native_geometry();
  set_native_geometry(c.geometry);
  const int g = c.geometry == 0 ? 12 : 8;
  QsaShapes s = small_shapes();
  s.n_head_kv = 2;
  s.n_head = 2 * g;
  Layer layer(c.f, s, 1100);
  Selection sel(130);
  const std::vector<float> q = random_floats(3 * s.n_head * 256, 39, -1, 1);
  Dev<float> dq(q), out(q.size());
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  out.fill_bytes(0x7f);
  ASSERT_TRUE(qsa_prompt_attn_batch(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, out.get(), 3,
                                    nullptr));
  expect_attention({&layer, &layer, &layer}, sel, q, out.download(), static_cast<int>(s.n_head), g);

  // The gated half output of the 16-bit and int8 pools; the others decline it.
  const std::vector<float> gate = random_floats(3 * s.n_head * 512, 40, -4, 4);
  Dev<float> dgate(gate);
  Dev<__half> out16(q.size());
  const bool warp_ok = qsa_prompt_attn_batch_warp(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s,
                                                  dgate.get(), out16.get(), 3, nullptr);
  EXPECT_EQ(c.f == kFp16 || c.f == kInt8, warp_ok);
  if (warp_ok) {
    const std::vector<float> plain = out.download();
    const std::vector<__half> h = out16.download();
    for (size_t i = 0; i < plain.size(); ++i) {
      const double sig = 1 / (1 + std::exp(-static_cast<double>(gate[i / 256 * 512 + 256 + i % 256])));
      uint16_t bits;
      std::memcpy(&bits, &h[i], 2);
      ASSERT_NEAR(plain[i] * sig, h2f(bits), 2e-3 * (1 + std::fabs(plain[i]))) << i;
    }
  }
  set_native_geometry(saved);
}

INSTANTIATE_TEST_SUITE_P(Formats, PromptAttn,
                         ::testing::Values(AttnCase{kFp16, 0}, AttnCase{kInt8, 1}, AttnCase{kQ40, 0},
                                           AttnCase{kK8v4, 2}, AttnCase{kNvfp4, 1}, AttnCase{kK8v5, 0}));

TEST(PromptAttnRefusals, DeclinesWithoutALaunch) {
  QsaShapes s = small_shapes();
  s.n_head = 24;
  s.n_head_kv = 2;
  QsaAttnPools pools;
  int32_t table = 0, pos = 0;
  QsaStep st;
  pools.k8v5_k = &table;  // k8v5 without its V plane
  pools.block_table = &table;
  const int32_t saved = native_geometry();
  set_native_geometry(0);
  EXPECT_TRUE(qsa_prompt_attn_batch(nullptr, &pools, &pos, &st, 64, &s, nullptr, 0, nullptr));
  EXPECT_FALSE(qsa_prompt_attn_batch(nullptr, &pools, &pos, &st, 64, &s, nullptr, 1, nullptr));
  pools.k8v5_k = nullptr;
  EXPECT_FALSE(qsa_prompt_attn_batch(nullptr, &pools, &pos, &st, 0, &s, nullptr, 1, nullptr)) << "sel_cap 0";
  set_native_geometry(1);
  EXPECT_FALSE(qsa_prompt_attn_batch(nullptr, &pools, &pos, &st, 64, &s, nullptr, 1, nullptr))
      << "24 heads, not 8 x 2";
  set_native_geometry(saved);
}

TEST(PromptUnion, CapFromTheEnvironmentValue) {
  EXPECT_EQ(1280, qsa_union_cap_of(nullptr));
  EXPECT_EQ(1, qsa_union_cap_of("0"));
  EXPECT_EQ(1, qsa_union_cap_of("abc"));
  EXPECT_EQ(1, qsa_union_cap_of("-3"));
  EXPECT_EQ(7, qsa_union_cap_of("7"));
  EXPECT_EQ(1280, qsa_union_cap_of("5000"));
  EXPECT_EQ(9 / 8 * 10248u + 10248 + 9 * 36 + 256, qsa_prompt_union_scratch_bytes(9));
}

// Nine rows (two tiles, the second with one row) of the 8-heads geometry; a budget-0 row. Runs the
// union attention plain and gated with codes; returns an empty text when everything matches the
// float reference and the quantisation rule, else the first finding.
std::string union_findings(Fmt f) {
  const int32_t saved = native_geometry();
  set_native_geometry(1);
  QsaShapes s = small_shapes();
  s.n_head_kv = 2;
  s.n_head = 16;
  Layer layer(f, s, 1300);
  Selection sel(130, {70, 0, 130, 20, 64, 64, 100, 5, 40});
  const int rows = 9;
  const std::vector<float> q = random_floats(rows * 16 * 256, 49, -1, 1);
  const std::vector<float> gate = random_floats(rows * 16 * 512, 50, -4, 4);
  Dev<float> dq(q), dgate(gate), out(q.size()), scales(rows);
  Dev<__half> out16(q.size());
  Dev<int8_t> codes(q.size());
  Dev<uint8_t> scratch(qsa_prompt_union_scratch_bytes(rows));
  Dev<int32_t> lists(sel.lists);
  Dev<QsaStep> steps(sel.steps);
  out.fill_bytes(0x7f);
  out16.fill_bytes(0x7f);
  codes.fill_bytes(0x55);
  scales.fill_bytes(0x7f);
  std::string found;
  if (!qsa_prompt_attn_union_f32(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, out.get(),
                                 nullptr, nullptr, rows, scratch.get(), scratch.size(), nullptr, nullptr,
                                 nullptr))
    return "the plain call declined";
  const std::vector<float> plain = out.download();
  {
    std::vector<const Layer*> ls(rows, &layer);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      expect_attention(ls, sel, q, plain, 16, 8);
    }
    if (failures.size() > 0) return std::string("plain: ") + failures.GetTestPartResult(0).message();
  }
  if (!qsa_prompt_attn_union_f32(dq.get(), &layer.pools, lists.get(), steps.get(), 130, &s, nullptr,
                                 dgate.get(), out16.get(), rows, scratch.get(), scratch.size(), nullptr,
                                 codes.get(), scales.get()))
    return "the gated call declined";
  const std::vector<__half> h = out16.download();
  const std::vector<int8_t> c = codes.download();
  const std::vector<float> sc = scales.download();
  for (int r = 0; r < rows; ++r) {
    float m = 0;
    std::vector<float> vals(16 * 256);
    for (int i = 0; i < 16 * 256; ++i) {
      uint16_t bits;
      std::memcpy(&bits, &h[r * 16 * 256 + i], 2);
      vals[i] = h2f(bits);
      m = std::max(m, std::fabs(vals[i]));
      const double sig =
          1 / (1 + std::exp(-static_cast<double>(gate[(r * 16 + i / 256) * 512 + 256 + i % 256])));
      const double want = plain[r * 16 * 256 + i] * sig;
      if (std::fabs(want - vals[i]) > 2e-3 * (1 + std::fabs(want)))
        return "gated value off at row " + std::to_string(r);
    }
    if (sc[r] != m / 127.0f) return "scale of row " + std::to_string(r);
    const float inv = m > 0 ? 127.0f / m : 0.0f;
    for (int i = 0; i < 16 * 256; ++i) {
      const int want = std::clamp(static_cast<int>(std::nearbyint(vals[i] * inv)), -127, 127);
      if (c[r * 16 * 256 + i] != want) return "code of row " + std::to_string(r);
    }
  }
  for (int i = 0; i < 16 * 256; ++i)
    if (plain[16 * 256 + i] != 0.0f) return "the budget-0 row has output";
  set_native_geometry(saved);
  return found;
}

TEST(PromptUnion, TilesMatchTheReferenceAndQuantiseEveryRow) {
  EXPECT_EQ("", union_findings(kFp16));
  EXPECT_EQ("", union_findings(kInt8));
}

[[noreturn]] void union_child() {
  const std::string f1 = union_findings(kInt8);
  const std::string f2 = union_findings(kFp16);
  std::fprintf(stderr, "findings [%s][%s]\n", f1.c_str(), f2.c_str());
  std::exit(f1.empty() && f2.empty() ? 0 : 1);
}

// The cap is read once per process: each value in a child process of its own.
TEST(PromptUnionDeathTest, CapValuesInChildProcesses) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const char* value : {"1", "abc", "3"}) {
    setenv("TREVIK_QSA_UNION_CAP", value, 1);
    EXPECT_EXIT(union_child(), ::testing::ExitedWithCode(0), "findings \\[\\]\\[\\]") << value;
  }
  unsetenv("TREVIK_QSA_UNION_CAP");
  ::testing::FLAGS_gtest_death_test_style = "fast";
}

TEST(PromptUnion, ProbeLoadsTheKernels) {
  EXPECT_TRUE(qsa_prompt_union_probe());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST(PromptUnion, Declines) {
  QsaShapes s = small_shapes();
  s.n_head = 24;
  s.n_head_kv = 2;
  QsaAttnPools pools;
  int32_t table = 0, pos = 0;
  QsaStep st;
  pools.block_table = &table;
  alignas(16) static uint8_t plane[64];
  pools.k16 = plane, pools.v16 = plane;
  Dev<uint8_t> scratch(qsa_prompt_union_scratch_bytes(1));
  EXPECT_FALSE(qsa_prompt_attn_union_f32(nullptr, &pools, &pos, &st, 64, &s, nullptr, nullptr, nullptr, 1,
                                         scratch.get(), scratch.size(), nullptr, nullptr, nullptr))
      << "12 heads per KV head";
  s.n_head = 16;
  EXPECT_FALSE(qsa_prompt_attn_union_f32(nullptr, &pools, &pos, &st, 2053, &s, nullptr, nullptr, nullptr, 1,
                                         scratch.get(), scratch.size(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(qsa_prompt_attn_union_f32(nullptr, &pools, &pos, &st, 64, &s, nullptr, nullptr, nullptr, 1,
                                         scratch.get(), scratch.size() - 1, nullptr, nullptr, nullptr));
  pools.v4 = plane;
  EXPECT_FALSE(qsa_prompt_attn_union_f32(nullptr, &pools, &pos, &st, 64, &s, nullptr, nullptr, nullptr, 1,
                                         scratch.get(), scratch.size(), nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace trevik::kernels
