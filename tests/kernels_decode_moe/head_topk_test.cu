// The sliced top-k over int8 head rows against a CPU model of its lists and merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/head_topk.h"
#include "trevik/kernels/launch.h"

namespace {

namespace ht = trevik::kernels::head_topk;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int W = ht::kWidth;

struct Cand {
  float logit;
  int id;
};
bool better(const Cand& a, const Cand& b) { return a.logit > b.logit || (a.logit == b.logit && a.id < b.id); }

std::vector<Cand> top(std::vector<Cand> v, size_t k) {
  std::sort(v.begin(), v.end(), better);
  if (v.size() > k) v.resize(k);
  return v;
}

// The logit as the kernel sums it: lane L over k = L, L + 32, ..., a butterfly, times the scale.
float logit(const std::vector<int8_t>& head, const std::vector<float>& scales, const std::vector<float>& x, int id) {
  std::vector<float> lane(32, 0.0f);
  for (int k = 0; k < W; ++k) lane[k % 32] += static_cast<float>(head[static_cast<size_t>(id) * W + k]) * x[k];
  for (int d = 16; d > 0; d >>= 1) {
    std::vector<float> n(32);
    for (int l = 0; l < 32; ++l) n[l] = lane[l] + lane[l ^ d];
    lane = n;
  }
  return lane[0] * scales[id];
}

// Slice lists of 16, merges of 32 lists into 16, then the best 64.
std::vector<Cand> model(const std::vector<int8_t>& head, const std::vector<float>& scales, const std::vector<float>& x,
                        const std::vector<int32_t>* list, int64_t n_rows, int64_t slice) {
  std::vector<std::vector<Cand>> lists;
  for (int64_t s0 = 0; s0 < n_rows; s0 += slice) {
    std::vector<Cand> c;
    for (int64_t i = s0; i < std::min(n_rows, s0 + slice); ++i) {
      const int id = list ? (*list)[i] : static_cast<int>(i);
      if (id >= 0) c.push_back({logit(head, scales, x, id), id});
    }
    lists.push_back(top(c, 16));
  }
  while (lists.size() > 32) {
    std::vector<std::vector<Cand>> next;
    for (size_t i = 0; i < lists.size(); i += 32) {
      std::vector<Cand> c;
      for (size_t j = i; j < std::min(lists.size(), i + 32); ++j) c.insert(c.end(), lists[j].begin(), lists[j].end());
      next.push_back(top(c, 16));
    }
    lists = next;
  }
  std::vector<Cand> c;
  for (const auto& l : lists) c.insert(c.end(), l.begin(), l.end());
  return top(c, 64);
}

struct TopkCase {
  int n_hidden;
  int64_t n_rows;
  bool with_list;
  int groups;  // slots sharing the batch (each with its own list segment)
};

TEST(HeadTopk, MatchesTheModelOverSlicesMergesAndChunks) {
  const TopkCase cases[] = {
      {6, 1280, false, 1},   // 128-row slices, 10 lists, no merge
      {5, 1300, true, 1},    // 64-row slices (not a multiple of 128), 21 lists, -1 entries skipped
      {3, 1024, true, 3},    // three slots with their own lists
      {2, 2144, false, 1},   // 34 lists of 64 rows: one merge level
      {25, 256, false, 1},   // more than 24 rows: 64-row slices
      {130, 64, false, 1},   // two chunks of 128 and 2 rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_hidden << " hidden rows over " << c.n_rows << " rows");
    std::mt19937 g(static_cast<uint32_t>(c.n_rows + c.n_hidden));
    const int vocab = 3000;
    std::vector<int8_t> head(static_cast<size_t>(vocab) * W);
    std::uniform_int_distribution<int> q(-127, 127);
    for (auto& v : head) v = static_cast<int8_t>(q(g));
    std::vector<float> scales(vocab);
    std::uniform_real_distribution<float> sd(0.001f, 0.002f);
    for (auto& s : scales) s = sd(g);
    // Two rows with identical weights: equal logits, the lower id first.
    std::memcpy(head.data() + 7 * W, head.data() + 5 * W, W);
    scales[7] = scales[5];
    std::vector<uint16_t> hid(static_cast<size_t>(c.n_hidden) * W);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // The tensor-core tiles (any chunk past 24 rows or over a row count that is not a multiple
    // of 128) sum in an order of their own: small integer hidden values keep every order exact.
    const bool exact = c.n_hidden > 24 || c.n_rows % 128 != 0;
    std::uniform_int_distribution<int> small(-3, 3);
    for (auto& h : hid) h = trevik::testing_support::bf16_rn(exact ? static_cast<float>(small(g)) : nd(g));
    std::vector<int32_t> list;
    if (c.with_list) {
      std::uniform_int_distribution<int> id(0, vocab - 1);
      for (int64_t i = 0; i < c.n_rows * c.groups; ++i) list.push_back(i % 9 == 4 ? -1 : id(g));
      list[0] = 5;
      list[1] = 7;
    }
    Dev<int8_t> dh(head);
    Dev<float> ds(scales);
    Dev<uint16_t> dx(hid);
    Dev<int32_t> dl(list.empty() ? std::vector<int32_t>{0} : list);
    const int stride = 130;
    Dev<float> out(static_cast<size_t>(c.n_hidden) * stride, 9.0f);
    Dev<uint8_t> scratch(static_cast<size_t>(ht::head_topk_scratch_bytes(c.n_rows, c.n_hidden)));
    const int per_group = (c.n_hidden + c.groups - 1) / c.groups;
    ht::head_topk(reinterpret_cast<const __nv_bfloat16*>(dx.p), c.n_hidden, static_cast<int32_t>(c.n_rows), per_group,
                  dh.p, ds.p, c.with_list ? dl.p : nullptr, c.n_rows, out.p, stride, scratch.p, nullptr);
    const auto o = out.get();
    for (int h : {0, c.n_hidden / 2, c.n_hidden - 1}) {
      std::vector<float> x(W);
      for (int k = 0; k < W; ++k) x[k] = trevik::testing_support::bf16_value(hid[static_cast<size_t>(h) * W + k]);
      const int chunk_rows = h < 128 ? std::min(c.n_hidden, 128) : c.n_hidden - 128;
      const int64_t s = chunk_rows <= 24 && c.n_rows % 128 == 0 ? 128 : 64;
      std::vector<int32_t> seg;
      if (c.with_list) seg.assign(list.begin() + (h / per_group) * c.n_rows, list.begin() + (h / per_group + 1) * c.n_rows);
      const auto want = model(head, scales, x, c.with_list ? &seg : nullptr, c.n_rows, s);
      const float* row = o.data() + static_cast<size_t>(h) * stride;
      EXPECT_EQ(0.0f, row[0]);
      for (int i = 0; i < 64; ++i) {
        if (i < static_cast<int>(want.size())) {
          ASSERT_EQ(static_cast<float>(want[i].id), row[2 + 2 * i]) << "row " << h << " candidate " << i;
          ASSERT_EQ(want[i].logit, row[3 + 2 * i]) << "row " << h << " candidate " << i;
        } else {
          ASSERT_EQ(-1.0f, row[2 + 2 * i]) << "row " << h << " candidate " << i;
        }
      }
    }
  }
}

struct TileCase {
  int rows;  // hidden rows of the chunk
  int64_t n_rows;
  int groups;  // 0: no row list
  int tile;    // R of the instance
};

template <int R, int X>
void launch_tile(dim3 grid, size_t smem, const __nv_bfloat16* hidden, ht::Map map, const int8_t* q, const float* s,
                 const int32_t* list, int64_t n_rows, uint64_t* out, int32_t m, int32_t r) {
  trevik::kernels::launch(trevik::kernels::LaunchShape{grid, dim3(R == 32 ? 512 : 256), smem, nullptr},
                          ht::topk_mma_kernel<R, X>, hidden, map, q, s, list, n_rows, out, m, r);
}

// Every tensor-core tile writes, per hidden row and 64-row slice, the very list of the scalar
// slice kernel (integer-valued hidden rows make every summation order exact).
TEST(HeadTopk, MmaTilesGiveTheSliceKernelsLists) {
  const TileCase cases[] = {
      {20, 130, 0, 32},   // a part-filled tile, a part-filled last slice
      {40, 200, 3, 64},   // groups whose boundaries fall inside tiles, -1 entries, repeated ids
      {90, 70, 2, 96},    //
      {100, 64, 0, 112},  //
      {128, 100, 4, 128}, // four groups in one tile
  };
  std::mt19937 g(133);
  const int vocab = 800;
  std::vector<int8_t> head(static_cast<size_t>(vocab) * W);
  std::uniform_int_distribution<int> qd(-127, 127), small(-3, 3);
  for (auto& v : head) v = static_cast<int8_t>(qd(g));
  std::vector<float> scales(vocab);
  std::uniform_real_distribution<float> sd(0.001f, 0.002f);
  for (auto& s : scales) s = sd(g);
  std::memcpy(head.data() + 9 * W, head.data() + 3 * W, W);  // equal logits: the lower id first
  scales[9] = scales[3];
  Dev<int8_t> dh(head);
  Dev<float> ds(scales);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows over " << c.n_rows << ", tile " << c.tile);
    std::vector<uint16_t> hid(static_cast<size_t>(c.rows) * W);
    for (auto& h : hid) h = trevik::testing_support::bf16_rn(static_cast<float>(small(g)));
    std::vector<int32_t> list;
    const int groups = c.groups ? c.groups : 1;
    std::uniform_int_distribution<int> id(0, vocab - 1);
    for (int64_t i = 0; i < c.n_rows * groups; ++i) list.push_back(i % 7 == 2 ? -1 : id(g));
    if (c.groups) {
      list[0] = 3;
      list[1] = 9;
    }
    Dev<uint16_t> dx(hid);
    Dev<int32_t> dl(list);
    const int32_t* dlist = c.groups ? dl.p : nullptr;
    const int32_t m = static_cast<int32_t>((c.n_rows + 63) / 64);
    const size_t words = static_cast<size_t>(c.rows) * m * ht::kListWords;
    Dev<uint64_t> want(words, 7), got(words, 7);
    const ht::Map map{0, static_cast<int32_t>(c.n_rows), c.groups ? (c.rows + groups - 1) / groups : 0};
    const auto* hx = reinterpret_cast<const __nv_bfloat16*>(dx.p);
    trevik::kernels::launch(trevik::kernels::LaunchShape{dim3(m, c.rows), dim3(256), 0, nullptr},
                            ht::topk_sliced_kernel<64>, hx, map, dh.p, ds.p, dlist, c.n_rows, want.p, m, c.rows);
    const dim3 grid(m, (c.rows + c.tile - 1) / c.tile);
    switch (c.tile) {
      case 32: launch_tile<32, 128>(grid, 32768, hx, map, dh.p, ds.p, dlist, c.n_rows, got.p, m, c.rows); break;
      case 64: launch_tile<64, 128>(grid, 40960, hx, map, dh.p, ds.p, dlist, c.n_rows, got.p, m, c.rows); break;
      case 96: launch_tile<96, 64>(grid, 28736, hx, map, dh.p, ds.p, dlist, c.n_rows, got.p, m, c.rows); break;
      case 112: launch_tile<112, 64>(grid, 32832, hx, map, dh.p, ds.p, dlist, c.n_rows, got.p, m, c.rows); break;
      default: launch_tile<128, 64>(grid, 36928, hx, map, dh.p, ds.p, dlist, c.n_rows, got.p, m, c.rows); break;
    }
    const auto w = want.get(), o = got.get();
    for (size_t i = 0; i < words; ++i)
      ASSERT_EQ(w[i], o[i]) << "hidden row " << i / (m * ht::kListWords) << " slice " << i / ht::kListWords % m
                            << " word " << i % ht::kListWords;
  }
}

TEST(HeadTopk, NoHiddenRowsLaunchNothing) {
  Dev<float> out(130, 9.0f);
  ht::head_topk(nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 128, out.p, 130, nullptr, nullptr);
  EXPECT_EQ(std::vector<float>(130, 9.0f), out.get());
  EXPECT_EQ((10 + 1) * 20 * 128, ht::head_topk_scratch_bytes(640, 20));
  EXPECT_EQ((4097 + 129 + 5) * 128 * 128, ht::head_topk_scratch_bytes(262208, 200));
}

}  // namespace
