// The glm5next glue and key-pool kernels against plain CPU references: the pool's staging and
// pending rows over a run of windows, the pooled keys, the indexer's scores and selection, the
// cell lists, word uploads, the experts' weighted sums and the head transposes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel_refs.h"
#include "models/glm5next/kernels.h"

namespace trevik::test {
namespace {

namespace g5 = models::glm5next;
// Marks a masked pool in the selection rows; select_reference drops entries equal to it before
// ranking.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The pool's stage and pend over consecutive windows: every staged row and the pending slots
// equal the rows of the positions they stand for.
TEST_F(GlmKernels, KeyPoolStageAndPendFollowThePositions) {
  // Ratio 4 needs staging and carry-over; ratio 1 completes a pool with each row, so it has zero
  // pending slots and gets a null pending pointer.
  for (const int32_t ratio : {4, 1}) {
    SCOPED_TRACE(ratio);
    // A pool is staged as soon as its last member arrives, so at most ratio - 1 rows ever wait:
    // three slots for ratio 4.
    const int32_t dim = 5, slots = std::max(ratio - 1, 0);
    // Equals the sum of the window sizes below (3 + 1 + 9 + 1 + 1 + 2 + 7), so the slices taken
    // from keys and gates end exactly at the last row.
    const int64_t total = 24;
    const std::vector<float> keys = random_floats(total * dim, 1), gates = random_floats(total * dim, 2);
    // Key slots come first and gate slots follow, 2 x 3 x 5 = 30 floats for ratio 4. The max keeps
    // one element when ratio 1 has no slots.
    DeviceVector<float> pending(static_cast<size_t>(std::max(2 * slots * dim, 1)), -7.0f);
    std::vector<float> want_pending(pending.n, -7.0f);
    DeviceVector<float> staged_k(total * dim, 0.0f), staged_g(total * dim, 0.0f);
    int64_t d = 0;
    // With ratio 4 the windows start at 0, 3, 4, 13, 14, 15 and 17. They cover no completed pool
    // (0 to 2), a pool finished by one row (3), two pools plus a leftover (4 to 12), two more
    // single rows that finish nothing, then a pool end with a new start (15, 16).
    for (const int32_t rows : {3, 1, 9, 1, 1, 2, 7}) {
      DeviceVector<float> k(std::vector<float>(keys.begin() + d * dim, keys.begin() + (d + rows) * dim));
      DeviceVector<float> g(std::vector<float>(gates.begin() + d * dim, gates.begin() + (d + rows) * dim));
      const std::vector<float> before_k = staged_k.get();
      g5::launch_kpool_stage_pend(k.p, g.p, ratio > 1 ? pending.p : nullptr, slots, staged_k.p, staged_g.p, d,
                                  rows, ratio, dim, nullptr);
      // Pools completed by this window. For d = 4 and rows = 9, first is 1 and end is 13 / 4 = 3,
      // so pools 1 and 2 are staged and position 12 stays pending.
      const int64_t first = d / ratio, end = (d + rows) / ratio;
      const std::vector<float> sk = staged_k.get(), sg = staged_g.get();
      if (end == first) {
        EXPECT_EQ(sk, before_k) << "nothing staged at " << d;
      }
      for (int64_t b = first; b < end; ++b)
        for (int32_t j = 0; j < ratio; ++j)
          for (int32_t c = 0; c < dim; ++c) {
            // p is the absolute position, while at counts from the window's first completed pool:
            // staging restarts at row 0 on each launch. Members that arrived in earlier windows
            // must come from the pending slots.
            const int64_t p = b * ratio + j, at = ((b - first) * ratio + j) * dim + c;
            ASSERT_EQ(sk[at], keys[p * dim + c]) << d << " " << p;
            ASSERT_EQ(sg[at], gates[p * dim + c]) << d << " " << p;
          }
      for (int64_t p = d; p < d + rows; ++p) {
        const int64_t s = p % ratio;
        // The last member of a pool has no slot, because its arrival completes the pool.
        if (s >= slots) continue;
        for (int32_t c = 0; c < dim; ++c) {
          // Later positions overwrite earlier ones in the same slot: in the window 4 to 12, slot 0
          // takes 4, then 8, then 12. Slots are not cleared once their pool is staged, so
          // want_pending carries over between windows and is compared whole.
          want_pending[s * dim + c] = keys[p * dim + c];
          want_pending[(slots + s) * dim + c] = gates[p * dim + c];
        }
      }
      if (ratio > 1) {
        EXPECT_EQ(pending.get(), want_pending) << "pending after " << d;
      }
      d += rows;
    }
  }
  // Nothing launches without rows.
  DeviceVector<float> pending(6, -7.0f), staged(64, 3.0f);
  g5::launch_kpool_stage_pend(nullptr, nullptr, pending.p, 3, staged.p, staged.p, 0, 0, 4, 2, nullptr);
  EXPECT_EQ(pending.get(), std::vector<float>(6, -7.0f));
}

TEST_F(GlmKernels, PooledKeysAgainstADoubleSoftmax) {
  // Each column has its own softmax over the pool's members, with logits of gate plus the table
  // entry for the member's place j. The output has one row of dim per pool.
  const int32_t dim = 7;
  for (const int32_t ratio : {1, 4, 8}) {
    const int64_t pools = 3;
    const std::vector<float> keys = random_floats(pools * ratio * dim, 3, -2, 2);
    const std::vector<float> gates = random_floats(pools * ratio * dim, 4, -4, 4);
    const std::vector<float> table = random_floats(ratio * dim, 5);
    DeviceVector<float> k(keys), g(gates), t(table), out(pools * dim, 0.0f);
    g5::launch_kpool_compress(k.p, g.p, t.p, out.p, pools, ratio, dim, nullptr);
    std::vector<double> want(pools * dim);
    for (int64_t b = 0; b < pools; ++b)
      for (int32_t c = 0; c < dim; ++c) {
        double m = -1e300, num = 0, den = 0;
        // Subtracting the column's largest logit makes every exponent at most 0 and one of them
        // exactly 0, so den is at least 1 and nothing overflows.
        for (int32_t j = 0; j < ratio; ++j)
          m = std::max(m, double(gates[(b * ratio + j) * dim + c]) + table[j * dim + c]);
        for (int32_t j = 0; j < ratio; ++j) {
          const double e = std::exp(double(gates[(b * ratio + j) * dim + c]) + table[j * dim + c] - m);
          num += e * keys[(b * ratio + j) * dim + c];
          den += e;
        }
        want[b * dim + c] = num / den;
      }
    // A convex mix of keys below 2 in size: a few float roundings of each of 8 terms.
    expect_near_all(out.get(), want, 2e-6, 0, "ratio " + std::to_string(ratio));
  }
  DeviceVector<float> out(7, 9.0f);
  // A ratio of 9, one above the largest used in the loop, must be refused and leave the output at
  // 9.
  g5::launch_kpool_compress(out.p, out.p, out.p, out.p, 1, 9, 7, nullptr);
  EXPECT_EQ(out.get(), std::vector<float>(7, 9.0f));
}

TEST_F(GlmKernels, IndexerScoresAgainstADoubleReference) {
  struct Shape {
    int32_t rows, pools, heads, dim;
  };
  // The general form (with a grid that makes each warp take several pools), the 128-wide form
  // and the 32 x 128 form.
  for (const Shape& s : {Shape{300, 40, 2, 16}, Shape{3, 9, 3, 128}, Shape{2, 5, 32, 128}}) {
    const int32_t ratio = 4;
    const std::vector<float> q = random_floats(size_t(s.rows) * s.heads * s.dim, 6);
    const std::vector<float> w = random_floats(size_t(s.rows) * s.heads, 7);
    const std::vector<float> pooled = random_floats(size_t(s.pools) * s.dim, 8);
    std::vector<int32_t> pos(s.rows);
    // Positions run past the last pool's end on purpose. With 40 pools they range over 0 to 165,
    // and from 159 on every pool is visible.
    for (int32_t r = 0; r < s.rows; ++r) pos[r] = (r * 37) % (s.pools * ratio + 6);
    pos[0] = 2;  // below ratio - 1: no pool yet
    const float scale = 1.0f / std::sqrt(float(s.heads * s.dim));
    // The fill of 5 exposes any entry the kernel leaves unwritten, masked ones included.
    DeviceVector<float> dq(q), dw(w), dp(pooled), scores(size_t(s.rows) * s.pools, 5.0f);
    DeviceVector<int32_t> dpos(pos);
    g5::launch_idx_score(dq.p, dw.p, dp.p, dpos.p, scores.p, s.rows, s.pools, s.heads, s.dim, ratio, scale,
                         nullptr);
    std::vector<double> want(scores.n);
    double bound = 0;
    for (int32_t r = 0; r < s.rows; ++r)
      for (int32_t b = 0; b < s.pools; ++b) {
        // A pool is visible only once its last position is reached: position 2 gives 3 / 4 = 0
        // pools, position 3 gives one, position 11 gives three.
        if (b >= (pos[r] + 1) / ratio) {
          want[size_t(r) * s.pools + b] = -INFINITY;
          continue;
        }
        double sum = 0, mag = 0;
        for (int32_t h = 0; h < s.heads; ++h) {
          double dot = 0, dmag = 0;
          for (int32_t c = 0; c < s.dim; ++c) {
            dot += double(q[(size_t(r) * s.heads + h) * s.dim + c]) * pooled[size_t(b) * s.dim + c];
            dmag +=
                std::fabs(double(q[(size_t(r) * s.heads + h) * s.dim + c]) * pooled[size_t(b) * s.dim + c]);
          }
          // The clamp at zero applies to each head's finished dot product, before the head weight
          // and the scale, so a head with a negative match adds nothing.
          sum += double(w[size_t(r) * s.heads + h]) * scale * std::max(dot, 0.0);
          // The error magnitude uses unclamped absolute products, since a dot product that cancels
          // to near zero still carries the rounding of its large terms.
          mag += std::fabs(double(w[size_t(r) * s.heads + h]) * scale) * dmag;
        }
        want[size_t(r) * s.pools + b] = sum;
        bound = std::max(bound, mag);
      }
    // Float sums of dim products then of heads terms: each rounding at most one ulp of the
    // running magnitude, so (dim + heads) x eps of the largest sum of magnitudes.
    expect_near_all(scores.get(), want, (s.dim + s.heads) * 1.2e-7 * bound, 0,
                    "dim " + std::to_string(s.dim));
  }
  DeviceVector<float> out(4, 5.0f);
  // A ratio of 0 must return before any work: positions is null here and the visible pool count
  // divides by ratio.
  g5::launch_idx_score(out.p, out.p, out.p, nullptr, out.p, 1, 4, 1, 1, 0, 1.0f, nullptr);
  EXPECT_EQ(out.get(), std::vector<float>(4, 5.0f));
}

// The selection of the k largest scores, ties to the smaller pool, ascending.
std::vector<int32_t> select_reference(const std::vector<float>& row, int32_t k) {
  // Ids start ascending and the sort is stable, so equal scores keep the smaller pool first when
  // the list is cut to k. Masked pools never enter, so the result can be shorter than k; +infinity
  // does take part.
  std::vector<int32_t> ids;
  for (int32_t b = 0; b < int32_t(row.size()); ++b)
    if (row[b] != -INFINITY) ids.push_back(b);
  std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return row[a] > row[b]; });
  if (int32_t(ids.size()) > k) ids.resize(k);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(GlmKernels, IndexerSelectionIsExact) {
  struct Case {
    const char* name;
    std::vector<float> row;
    int32_t k;
  };
  std::vector<Case> cases;
  {
    // Many ties among a few values.
    std::vector<float> row(300);
    std::mt19937 rng(9);
    // Only seven distinct values, -1.5 to 1.5 in steps of 0.5, over 300 entries, so the cut at k
    // falls among equal scores.
    for (float& x : row) x = float(int(rng() % 7) - 3) * 0.5f;
    cases.push_back({"ties", row, 17});
    cases.push_back({"k of one", row, 1});
    cases.push_back({"k past the finite ones", std::vector<float>(row.begin(), row.begin() + 10), 16});
  }
  // Expected ids are 1, 2 and 3: the 2.0 first, then the two lowest zeros. Ranking -0 below +0
  // would give 1, 3 and 5 instead.
  cases.push_back({"-0 and +0 tie at the k-th place", {-1.0f, 0.0f, -0.0f, 2.0f, -0.0f, 0.0f}, 3});
  // Expects a count of 0 and a selection filled with -1.
  cases.push_back({"every pool masked", std::vector<float>(12, kNegInf), 4});
  {
    std::vector<float> row = random_floats(2600, 10, -3, 3);
    // Masks 520 of the 2600 entries, which leaves 2080 finite ones, still enough to fill k = 2048
    // and force 32 to be dropped.
    for (size_t i = 0; i < row.size(); i += 5) row[i] = kNegInf;
    cases.push_back({"the whole capacity", row, 2048});
    cases.push_back({"a wide row", row, 300});
  }
  // Picks ids 1, 4 and 5: infinity, 1e-30 and -2. The very negative -1e30 is a valid score that
  // merely loses, unlike the masked entry after it.
  cases.push_back({"negative and infinite scores", {-5.0f, INFINITY, -1e30f, kNegInf, -2.0f, 1e-30f}, 3});
  for (const Case& c : cases) {
    const int32_t pools = int32_t(c.row.size());
    // Three copies of the row, so rows of a launch stay apart.
    std::vector<float> scores;
    for (int r = 0; r < 3; ++r) scores.insert(scores.end(), c.row.begin(), c.row.end());
    DeviceVector<float> ds(scores);
    DeviceVector<int32_t> sel(size_t(3) * c.k, 99), counts(3, 99);
    g5::launch_idx_select(ds.p, sel.p, counts.p, 3, pools, c.k, nullptr);
    std::vector<int32_t> want = select_reference(c.row, c.k);
    // Taken before the padding, because the kernel reports the number of real picks while unused
    // places hold -1.
    const int32_t n = int32_t(want.size());
    want.resize(c.k, -1);
    const std::vector<int32_t> got = sel.get();
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(std::vector<int32_t>(got.begin() + r * c.k, got.begin() + (r + 1) * c.k), want) << c.name;
      EXPECT_EQ(counts.get()[r], n) << c.name;
    }
  }
  DeviceVector<int32_t> counts(1, 99);
  DeviceVector<float> ds(4, 1.0f);
  // One past the capacity of 2048, then zero: both must return without touching the count.
  g5::launch_idx_select(ds.p, counts.p, counts.p, 1, 4, 2049, nullptr);
  g5::launch_idx_select(ds.p, counts.p, counts.p, 1, 4, 0, nullptr);
  EXPECT_EQ(counts.get(), std::vector<int32_t>{99});
}

TEST_F(GlmKernels, CellListsOfPoolsAndTails) {
  // The empty marker is passed to the kernel and stands for unwritten cells in its inputs; the
  // output marks unused places with -1.
  const int32_t ratio = 4, pools = 5, k = 2, rows = 4, empty = g5::kEmptyCell;
  // Members: pool b's positions, pool 4 only half written.
  std::vector<int32_t> members(size_t(ratio) * pools);
  for (int32_t i = 0; i < ratio; ++i)
    for (int32_t b = 0; b < pools; ++b)
      members[size_t(i) * pools + b] = b == 4 && i >= 2 ? empty : b * ratio + i;
  // Row positions 13 (tail 12, 13), 15 (its own pool complete: tail 12 to 15 with j <= 3 -> 3
  // entries), 16 (tail 16) and 9 (tail 8, 9).
  const std::vector<int32_t> positions = {13, 15, 16, 9};
  // Stored as [j][row], newest position first: position 13 gives 13, 12 and then an empty cell,
  // since 13 % 4 = 1 allows j up to 1.
  std::vector<int32_t> tail(size_t(ratio - 1) * rows, empty);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t j = 0; j < ratio - 1; ++j)
      if (j <= positions[r] % ratio) tail[size_t(j) * rows + r] = positions[r] - j;
  // Row 0 chose pools 0 and 4, row 1 its own pool 3 and pool 1, row 2 nothing, row 3 pool 7 (out
  // of range) and pool 2.
  const std::vector<int32_t> selected = {0, 4, 1, 3, -1, -1, 2, 7};
  DeviceVector<int32_t> ds(selected), dm(members), dt(tail);
  for (const bool with_tail : {true, false}) {
    // Room for two whole pools, 8 cells, plus three tail cells when the tail is asked for: 11 or 8
    // a row.
    const int32_t per_row = ratio * k + (with_tail ? ratio - 1 : 0);
    DeviceVector<int32_t> cells(size_t(rows) * per_row, 77);
    g5::launch_cell_expand(ds.p, dm.p, dt.p, empty, cells.p, rows, pools, ratio, k, with_tail, nullptr);
    // Tail cells that a chosen pool already supplies become -1: row 1 holds pool 3, so 15, 14 and
    // 13 are not repeated, and row 3 holds pool 2, so 9 and 8 are not. Row 0 keeps 13 and 12
    // because pool 3 was not chosen. Places keep their position, with no packing.
    std::vector<std::vector<int32_t>> want = {
        {0, 1, 2, 3, 16, 17, -1, -1, 13, 12, -1},
        {4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, 16, -1, -1},
        {8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1},
    };
    std::vector<int32_t> flat;
    for (auto& row : want) {
      if (!with_tail) row.resize(size_t(ratio * k));
      flat.insert(flat.end(), row.begin(), row.end());
    }
    EXPECT_EQ(cells.get(), flat) << with_tail;
  }
  DeviceVector<int32_t> cells(4, 77);
  g5::launch_cell_expand(ds.p, dm.p, dt.p, empty, cells.p, 0, pools, ratio, k, true, nullptr);
  // A ratio of 0 is refused even with a row to expand; the call before it has no rows.
  g5::launch_cell_expand(ds.p, dm.p, dt.p, empty, cells.p, 1, pools, 0, k, true, nullptr);
  EXPECT_EQ(cells.get(), std::vector<int32_t>(4, 77));
}

TEST_F(GlmKernels, WordsSumsAndTransposes) {
  // Words through a kernel argument; a table past the argument's room is refused.
  std::vector<int32_t> words(322);
  for (int32_t i = 0; i < 322; ++i) words[i] = i * 7 - 1000;
  // One element longer than the upload, so a write past the 322nd word would change the trailing
  // -1.
  DeviceVector<int32_t> dw(323, -1);
  g5::launch_put_words(words.data(), dw.p, 322, nullptr);
  std::vector<int32_t> want = words;
  want.push_back(-1);
  EXPECT_EQ(dw.get(), want);
  DeviceVector<int32_t> untouched(400, -1);
  std::vector<int32_t> many(400, 5);
  g5::launch_put_words(many.data(), untouched.p, 323, nullptr);
  EXPECT_EQ(untouched.get(), std::vector<int32_t>(400, -1));

  // Weighted sums of 9 picks a row (the ninth ignored), by pointers and by a row map with -1.
  const int32_t rows = 3, k = 9, width = 300;
  const std::vector<float> experts = random_floats(size_t(rows) * k * width, 11);
  const std::vector<float> weights = random_floats(size_t(rows) * k, 12, 0, 1);
  std::vector<int32_t> map(size_t(rows) * k);
  // 5 and 27 share no factor, so the map visits each expert row once, in another order than the
  // pointers below: row 0 picks 0, 5, 10 and so on.
  for (int32_t i = 0; i < rows * k; ++i) map[i] = (i * 5) % (rows * k);
  for (int32_t j = 0; j < k; ++j) map[size_t(2) * k + j] = -1;  // row 2: nothing
  map[1] = -1;
  DeviceVector<float> de(experts), dwt(weights), out_map(size_t(rows) * width, 3.0f),
      out_ptr(size_t(rows) * width, 3.0f);
  DeviceVector<int32_t> dmap(map);
  g5::launch_weighted_sum_map(de.p, dmap.p, dwt.p, rows, k, width, out_map.p, nullptr);
  g5::RowPtrs ptrs{};
  // Pointers follow storage order, pick j of row r at r * k + j, so this form needs no map and
  // every row has all its picks.
  for (int32_t i = 0; i < rows * k; ++i) ptrs.rows[i] = de.p + size_t(i) * width;
  g5::launch_weighted_sum_block(ptrs, dwt.p, rows, k, width, out_ptr.p, nullptr);
  std::vector<float> want_map(size_t(rows) * width), want_ptr(size_t(rows) * width);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t x = 0; x < width; ++x) {
      // Kept in float and added in pick order because the results are compared exactly; a double
      // sum or another order could differ in the last bit.
      float a = 0.0f, b = 0.0f;
      // Only eight picks are summed, but indexing still steps by k = 9, so the ninth column must
      // be skipped rather than squeezed out.
      for (int32_t j = 0; j < 8; ++j) {
        const int32_t m = map[size_t(r) * k + j];
        if (m >= 0) a += weights[size_t(r) * k + j] * experts[size_t(m) * width + x];
        b += weights[size_t(r) * k + j] * experts[(size_t(r) * k + j) * width + x];
      }
      want_map[size_t(r) * width + x] = a;
      want_ptr[size_t(r) * width + x] = b;
    }
  EXPECT_EQ(out_map.get(), want_map);
  EXPECT_EQ(out_ptr.get(), want_ptr);
  // A row whose picks are all -1 must be written as zeros, not left at its earlier 3.
  for (int32_t x = 0; x < width; ++x) EXPECT_EQ(out_map.get()[2 * width + x], 0.0f);
  // Past 64 pointers and without rows, nothing is written.
  DeviceVector<float> kept(16, 3.0f);
  // 8 rows of 9 picks would need 72 pointers, more than the block holds.
  g5::launch_weighted_sum_block(ptrs, dwt.p, 8, 9, 2, kept.p, nullptr);
  g5::launch_weighted_sum_map(de.p, dmap.p, dwt.p, 0, k, 2, kept.p, nullptr);
  EXPECT_EQ(kept.get(), std::vector<float>(16, 3.0f));

  // [row][head][w] -> [head][row][w] and one head back.
  const int32_t R = 5, H = 3, W = 8;
  const std::vector<float> src = random_floats(size_t(R) * H * W, 13);
  DeviceVector<float> ds(src), major(src.size(), 0.0f), back(src.size(), 0.0f);
  g5::launch_head_major(ds.p, major.p, R, H, W, nullptr);
  const std::vector<float> m = major.get();
  for (int32_t r = 0; r < R; ++r)
    for (int32_t h = 0; h < H; ++h)
      for (int32_t c = 0; c < W; ++c)
        ASSERT_EQ(m[(size_t(h) * R + r) * W + c], src[(size_t(r) * H + h) * W + c]);
  // Each call places one head's R x W block back into its interleaved rows, so it takes all three
  // calls to rebuild the source.
  for (int32_t h = 0; h < H; ++h)
    g5::launch_head_store(major.p + size_t(h) * R * W, back.p, R, H, h, W, nullptr);
  EXPECT_EQ(back.get(), src);
  DeviceVector<float> none(src.size(), 0.0f);
  // Head H is one past the last valid index, and the next call asks for a width of 6 where 8 was
  // accepted; neither may write.
  g5::launch_head_store(ds.p, none.p, R, H, H, W, nullptr);
  g5::launch_head_major(ds.p, none.p, R, H, 6, nullptr);
  EXPECT_EQ(none.get(), std::vector<float>(src.size(), 0.0f));
}

}  // namespace
}  // namespace trevik::test
