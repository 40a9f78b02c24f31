// The sliced top-k over int8 head rows against a CPU model of its lists and merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/head_topk.h"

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

struct Case {
  int n_hidden;
  int64_t n_rows;
  bool with_list;
  int groups;  // slots sharing the batch (each with its own list segment)
};

TEST(HeadTopk, MatchesTheModelOverSlicesMergesAndChunks) {
  const Case cases[] = {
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
    for (auto& h : hid) h = trevik::testing_support::bf16_rn(nd(g));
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

TEST(HeadTopk, NoHiddenRowsLaunchNothing) {
  Dev<float> out(130, 9.0f);
  ht::head_topk(nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 128, out.p, 130, nullptr, nullptr);
  EXPECT_EQ(std::vector<float>(130, 9.0f), out.get());
  EXPECT_EQ((10 + 1) * 20 * 128, ht::head_topk_scratch_bytes(640, 20));
  EXPECT_EQ((4097 + 129 + 5) * 128 * 128, ht::head_topk_scratch_bytes(262208, 200));
}

}  // namespace
