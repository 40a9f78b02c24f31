// Latent attention against a double reference in all three cell formats, on the split path and
// the tensor-core path; the split path's bits across row chunks, head groups (SM counts) and
// consecutive calls on one scratch; the query preparation, cache cells and head products against
// plain references; the refusals with their exact texts.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/emulated_cards.h"
#include "mla_refs.h"
#include "models/hy4flash/kernels/mla.h"

namespace trevik::models::hy4flash {
namespace {

using testing_support::DeviceVector;
using namespace refs;

template <class F>
void expect_invalid(F&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

MlaArgs mla_args(int heads, float scale = 0.07f) {
  MlaArgs a{};
  a.heads = heads;
  a.nope_dims = 192;
  a.rope_dims = 64;
  a.latent_dims = 512;
  a.rope_theta = 10000.0f;
  a.scale = scale;
  a.norm_eps = 1e-6f;
  return a;
}

// A cache of n cells of format f with random values, and the values each cell reads as.
struct Cache {
  Fmt fmt;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<float>> values;
  std::unique_ptr<DeviceVector<uint8_t>> dev;
  Cache(Fmt f, int n, uint32_t seed) : fmt(f), bytes(size_t(n) * cell_bytes(f)) {
    const auto v = random_floats(size_t(n) * 576, seed);
    for (int c = 0; c < n; ++c) {
      encode_cell(f, &v[size_t(c) * 576], &bytes[size_t(c) * cell_bytes(f)]);
      values.push_back(decode_cell(f, &bytes[size_t(c) * cell_bytes(f)]));
    }
    dev = std::make_unique<DeviceVector<uint8_t>>(bytes);
  }
};

// The cells of a call: per row its start, count, optional ids and dense flag.
struct Spans {
  std::vector<int> start, count, ids, dense;
  int stride = 0;
  bool with_ids = false, with_dense = false;
  std::unique_ptr<DeviceVector<int>> d_start, d_count, d_ids, d_dense;
  RowSpans upload() {
    d_start = std::make_unique<DeviceVector<int>>(start);
    d_count = std::make_unique<DeviceVector<int>>(count);
    d_ids = std::make_unique<DeviceVector<int>>(ids.empty() ? std::vector<int>{0} : ids);
    d_dense = std::make_unique<DeviceVector<int>>(dense.empty() ? std::vector<int>{0} : dense);
    return RowSpans{d_start->p, d_count->p, with_ids ? d_ids->p : nullptr, stride, with_dense ? d_dense->p : nullptr};
  }
  void release() { d_start.reset(), d_count.reset(), d_ids.reset(), d_dense.reset(); }
  std::vector<int> cells_of(int r, int ring) const {
    std::vector<int> c;
    for (int i = 0; i < count[size_t(r)]; ++i) {
      int id;
      if (with_ids && (!with_dense || dense[size_t(r)] <= 0))
        id = ids[size_t(r) * stride + i];
      else
        id = ring ? (start[size_t(r)] + i) % ring : start[size_t(r)] + i;
      if (id >= 0) c.push_back(id);
    }
    return c;
  }
};

// A mixed set of rows over `n_cells` cells: contiguous, selected ids with -1 holes, dense
// despite ids, empty, and (with a ring) a run that wraps.
Spans mixed_spans(int rows, int n_cells, int ring, int max_count, uint32_t seed) {
  std::mt19937 g(seed);
  Spans s;
  s.stride = max_count;
  s.with_ids = true;
  s.with_dense = true;
  for (int r = 0; r < rows; ++r) {
    const int kind = r % 4;
    const int count = kind == 3 ? 0 : 1 + int(g() % unsigned(max_count));
    s.count.push_back(count);
    s.start.push_back(ring ? int(g() % unsigned(ring)) : int(g() % unsigned(n_cells - count + 1)));
    s.dense.push_back(kind == 0 || kind == 2 ? 1 : 0);
    for (int i = 0; i < max_count; ++i) s.ids.push_back(i % 7 == 3 ? -1 : int(g() % unsigned(n_cells)));
  }
  return s;
}

template <class Row>
std::vector<float> run_attend(const Cache& cache, Spans& spans, int rows, const MlaArgs& a, const std::vector<float>& q,
                              const std::vector<float>& sinks, int ring, int max_cells, DeviceVector<uint8_t>& scratch) {
  DeviceVector<float> dq(q), ds(sinks), out(size_t(rows) * a.heads * 512, 11.0f);
  const RowSpans rs = spans.upload();
  mla_attend<Row>(dq.p, cache.dev->p, rs, rows, ds.p, a, ring, max_cells, scratch.p, out.p, nullptr);
  return out.get();
}

template <class Row>
std::vector<float> run_attend(const Cache& cache, Spans& spans, int rows, const MlaArgs& a, const std::vector<float>& q,
                              const std::vector<float>& sinks, int ring, int max_cells) {
  DeviceVector<uint8_t> scratch(mla_scratch_bytes(a.heads, max_cells, rows), 0);
  return run_attend<Row>(cache, spans, rows, a, q, sinks, ring, max_cells, scratch);
}

// Largest difference of `out` from the reference over every row and head; `prescaled` gives the
// tensor-core kernel's view (queries times the scale rounded to f16, cells as f16).
double attend_error(const Cache& cache, const Spans& spans, int rows, const MlaArgs& a, const std::vector<float>& q,
                    const std::vector<float>& sinks, int ring, const std::vector<float>& out, bool prescaled) {
  double worst = 0;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::vector<float>> cells;
    for (int id : spans.cells_of(r, ring)) {
      cells.push_back(cache.values[size_t(id)]);
      if (prescaled)
        for (auto& v : cells.back()) v = half_round(v);
    }
    for (int h = 0; h < a.heads; ++h) {
      const float* qh = &q[(size_t(r) * a.heads + h) * 576];
      std::vector<float> qs(qh, qh + 576);
      if (prescaled)
        for (auto& v : qs) v = half_round(v * a.scale);
      const auto ref = attend_ref(qs.data(), cells, sinks[size_t(h)], a.scale, prescaled);
      for (int d = 0; d < 512; ++d)
        worst = std::fmax(worst, std::fabs(out[(size_t(r) * a.heads + h) * 512 + d] - ref[size_t(d)]));
    }
  }
  return worst;
}

// Split path: the partial sums of 64 cells and their combination in f32, with the card's fast
// exp2 (2^-22 relative), against double; with values below 1 in magnitude the error stays near
// 2e-7 here, and 1e-6 leaves room for the card's approximation.
constexpr double kSplitTolerance = 1e-6;
// Tensor-core path: the softmax weights enter the value product rounded to f16 (at most 2^-12
// relative each), against a reference that already sees the f16 queries and cells: at most
// 2.5e-4 of the largest value (1), about 1.5e-4 seen.
constexpr double kMmaTolerance = 5e-4;

template <class Row>
void check_split(Fmt fmt) {
  const int heads = 8, n_cells = 300, rows = 5, max_count = 150;
  Cache cache(fmt, n_cells, 1);
  const MlaArgs a = mla_args(heads);
  const auto sinks = random_floats(heads, 3, -1, 1);
  for (int ring : {0, 256}) {
    SCOPED_TRACE(ring);
    Spans spans = mixed_spans(rows, ring ? ring : n_cells, ring, max_count, 7 + uint32_t(ring));
    const auto q = random_floats(size_t(rows) * heads * 576, 9, -2, 2);
    const auto out = run_attend<Row>(cache, spans, rows, a, q, sinks, ring, max_count);
    EXPECT_LT(attend_error(cache, spans, rows, a, q, sinks, ring, out, false), kSplitTolerance);
    // The empty row: M = sink, L = 1, nothing added.
    for (int i = 0; i < heads * 512; ++i) ASSERT_EQ(out[size_t(3) * heads * 512 + i], 0.0f);
  }
}

TEST(Hy4Mla, SplitPathMatchesTheReferenceInEveryFormat) {
  check_split<RowF32>(Fmt::f32);
  check_split<RowF16>(Fmt::f16);
  check_split<RowFp8>(Fmt::fp8);
}

TEST(Hy4Mla, SplitBitsDoNotDependOnChunksHeadGroupsOrTheScratchsPast) {
  const int heads = 16, n_cells = 200, rows = 9, max_count = 130;  // 3 blocks of 64 cells
  const MlaArgs a = mla_args(heads);
  const auto sinks = random_floats(heads, 4, -1, 1);
  const auto q = random_floats(size_t(rows) * heads * 576, 5, -2, 2);
  Spans spans = mixed_spans(rows, n_cells, 0, max_count, 6);
  std::vector<float> all;
  {
    // All 9 rows (chunks of 8 and 1; on the default 8-SM card the 8-row chunk takes 16-head
    // blocks), then each row alone on the same scratch (8-head blocks).
    Cache cache(Fmt::f32, n_cells, 2);
    DeviceVector<uint8_t> scratch(mla_scratch_bytes(heads, max_count, rows), 0);
    all = run_attend<RowF32>(cache, spans, rows, a, q, sinks, 0, max_count, scratch);
    EXPECT_LT(attend_error(cache, spans, rows, a, q, sinks, 0, all, false), kSplitTolerance);
    for (int r = 0; r < rows; ++r) {
      Spans one;
      one.stride = spans.stride;
      one.with_ids = one.with_dense = true;
      one.start = {spans.start[size_t(r)]};
      one.count = {spans.count[size_t(r)]};
      one.dense = {spans.dense[size_t(r)]};
      one.ids.assign(spans.ids.begin() + r * spans.stride, spans.ids.begin() + (r + 1) * spans.stride);
      const std::vector<float> qr(q.begin() + size_t(r) * heads * 576, q.begin() + size_t(r + 1) * heads * 576);
      const auto alone = run_attend<RowF32>(cache, one, 1, a, qr, sinks, 0, max_count, scratch);
      for (int i = 0; i < heads * 512; ++i)
        ASSERT_EQ(bits(alone[size_t(i)]), bits(all[size_t(r) * heads * 512 + i])) << "row " << r << " value " << i;
    }
    // Every counter is back at zero.
    const auto s = scratch.get();
    for (int i = 0; i < heads * 4; ++i) ASSERT_EQ(s[size_t(i)], 0) << "counter byte " << i;
    spans.release();  // before the cards change under it
  }
  {
    // A 170-SM card takes 8-head blocks for the whole chunk: the same bits.
    testing_support::ScopedCards cards("5090:sm170");
    Cache cache(Fmt::f32, n_cells, 2);
    Spans again = mixed_spans(rows, n_cells, 0, max_count, 6);
    const auto wide = run_attend<RowF32>(cache, again, rows, a, q, sinks, 0, max_count);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(bits(wide[i]), bits(all[i])) << i;
    again.release();
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Hy4Mla, TensorCorePathForPromptRows) {
  struct Case {
    Fmt fmt;
    int heads, ring;
  };
  for (const Case c : {Case{Fmt::f16, 16, 0}, Case{Fmt::fp8, 32, 128}, Case{Fmt::fp8, 16, 0}, Case{Fmt::f16, 32, 128}}) {
    SCOPED_TRACE(testing::Message() << "heads " << c.heads << " fp8 " << (c.fmt == Fmt::fp8));
    const int n_cells = 160, rows = 9, max_count = 75;
    Cache cache(c.fmt, n_cells, 12);
    const MlaArgs a = mla_args(c.heads);
    const auto sinks = random_floats(size_t(c.heads), 13, -1, 1);
    const auto q = random_floats(size_t(rows) * c.heads * 576, 14, -2, 2);
    {
      const int ring = c.ring;
      Spans spans = mixed_spans(rows, ring ? ring : n_cells, ring, max_count, 15);
      // max_cells is not read on this path: a value past the split path's limit runs.
      const auto out = c.fmt == Fmt::f16 ? run_attend<RowF16>(cache, spans, rows, a, q, sinks, ring, 9000)
                                         : run_attend<RowFp8>(cache, spans, rows, a, q, sinks, ring, 9000);
      EXPECT_LT(attend_error(cache, spans, rows, a, q, sinks, ring, out, true), kMmaTolerance);
      for (int i = 0; i < c.heads * 512; ++i) ASSERT_EQ(out[size_t(3) * c.heads * 512 + i], 0.0f);
    }
  }
}

TEST(Hy4Mla, TwentyFourHeadsStayOnTheSplitPath) {
  const int heads = 24, n_cells = 100, rows = 9, max_count = 70;
  Cache cache(Fmt::f16, n_cells, 21);
  const MlaArgs a = mla_args(heads);
  const auto sinks = random_floats(heads, 22, -1, 1);
  const auto q = random_floats(size_t(rows) * heads * 576, 23, -2, 2);
  Spans spans = mixed_spans(rows, n_cells, 0, max_count, 24);
  const auto out = run_attend<RowF16>(cache, spans, rows, a, q, sinks, 0, max_count);
  // The split kernel's accuracy, which the f16 weights of the tensor-core kernel would miss.
  EXPECT_LT(attend_error(cache, spans, rows, a, q, sinks, 0, out, false), kSplitTolerance);
}

TEST(Hy4Mla, RowsPastMaxCellsKeepTheLaunchedBlocksAndTheCountersReturn) {
  const int heads = 8, n_cells = 300;
  Cache cache(Fmt::f32, n_cells, 31);
  const MlaArgs a = mla_args(heads);
  const auto sinks = random_floats(heads, 32, -1, 1);
  const auto q = random_floats(size_t(2) * heads * 576, 33, -2, 2);
  DeviceVector<uint8_t> scratch(mla_scratch_bytes(heads, 128, 2), 0);
  Spans over;
  over.start = {0, 10};
  over.count = {250, 40};  // row 0 has 250 cells, max_cells 100 launches 2 blocks (128 cells)
  const auto out = run_attend<RowF32>(cache, over, 2, a, q, sinks, 0, 100, scratch);
  Spans cut;
  cut.start = over.start;
  cut.count = {128, 40};
  EXPECT_LT(attend_error(cache, cut, 2, a, q, sinks, 0, out, false), kSplitTolerance);
  // The next calls on the same scratch find every counter at zero.
  for (int call = 0; call < 2; ++call) {
    Spans next;
    next.start = {5, 100};
    next.count = {120, 64};
    const auto again = run_attend<RowF32>(cache, next, 2, a, q, sinks, 0, 128, scratch);
    EXPECT_LT(attend_error(cache, next, 2, a, q, sinks, 0, again, false), kSplitTolerance) << "call " << call;
  }
}

TEST(Hy4Mla, EightThousandCellsRunAndShapesAreRefused) {
  const int heads = 8, n_cells = 8192;
  Cache cache(Fmt::f16, n_cells, 41);
  const MlaArgs a = mla_args(heads);
  const auto sinks = random_floats(heads, 42, -1, 1);
  const auto q = random_floats(size_t(heads) * 576, 43, -2, 2);
  Spans all;
  all.start = {0};
  all.count = {n_cells};
  const auto out = run_attend<RowF16>(cache, all, 1, a, q, sinks, 0, n_cells);
  EXPECT_LT(attend_error(cache, all, 1, a, q, sinks, 0, out, false), kSplitTolerance);

  DeviceVector<float> dq(q), ds(sinks), dout(size_t(heads) * 512, 11.0f);
  DeviceVector<uint8_t> scratch(mla_scratch_bytes(heads, 8193, 1), 0);
  const RowSpans rs = all.upload();
  expect_invalid([&] { mla_attend<RowF16>(dq.p, cache.dev->p, rs, 1, ds.p, a, 0, 8193, scratch.p, dout.p, nullptr); },
                 "mla_attend: more than 8,192 cells a row");
  const char* shape = "mla_attend: a 512 + 64 row and heads in eights";
  for (int which = 0; which < 3; ++which) {
    MlaArgs bad = a;
    if (which == 0) bad.latent_dims = 256;
    if (which == 1) bad.rope_dims = 32;
    if (which == 2) bad.heads = 12;
    expect_invalid([&] { mla_attend<RowF16>(dq.p, cache.dev->p, rs, 1, ds.p, bad, 0, 64, scratch.p, dout.p, nullptr); },
                   shape);
  }
  mla_attend<RowF32>(dq.p, cache.dev->p, rs, 0, ds.p, a, 0, 64, scratch.p, dout.p, nullptr);  // no rows
  for (float v : dout.get()) ASSERT_EQ(v, 11.0f);
  EXPECT_EQ(mla_scratch_bytes(8, 8192, 20), uint64_t(128) * 8 * 8 * 2056 + 256);
  EXPECT_EQ(mla_scratch_bytes(64, 0, 3), uint64_t(1) * 3 * 64 * 2056 + 256);
  EXPECT_EQ(mla_scratch_bytes(72, 65, 1), uint64_t(2) * 72 * 2056 + 512);
}

// ---- query preparation and cache cells ----

struct PrepInputs {
  int heads, rows;
  std::vector<float> q, q_latent, kv_a, kv_norm;
  PrepInputs(int heads_, int rows_, uint32_t seed) : heads(heads_), rows(rows_) {
    q = random_floats(size_t(rows) * heads * 256, seed, -1, 1);
    q_latent = random_floats(size_t(rows) * heads * 512, seed + 1);
    kv_a = random_floats(size_t(rows) * 576, seed + 2, -3, 3);
    kv_norm = random_floats(512, seed + 3, 0.5f, 1.5f);
  }
};

struct PrepOut {
  std::vector<float> q_rows;
  std::vector<uint8_t> cache;
};

template <class Row>
PrepOut run_prepare(const PrepInputs& in, const MlaArgs& a, int start, int ring, int cells) {
  DeviceVector<float> q(in.q), ql(in.q_latent), kv(in.kv_a), w(in.kv_norm), qr(size_t(in.rows) * in.heads * 576);
  DeviceVector<uint8_t> cache(size_t(cells) * Row::bytes, 0xAB);
  mla_prepare<Row>(q.p, ql.p, kv.p, w.p, a, start, in.rows, ring, qr.p, cache.p, nullptr);
  return {qr.get(), cache.get()};
}

template <class Row>
PrepOut run_query(const std::vector<uint8_t>& k_b, const PrepInputs& in, const MlaArgs& a,
                  const std::vector<int>& positions, int ring, int cells) {
  DeviceVector<uint8_t> kb(k_b);
  DeviceVector<float> q(in.q), kv(in.kv_a), w(in.kv_norm), qr(size_t(in.rows) * in.heads * 576, 5.0f);
  DeviceVector<int> pos(positions);
  DeviceVector<uint8_t> cache(size_t(cells) * Row::bytes, 0xAB);
  mla_query<Row>(kb.p, q.p, kv.p, w.p, a, pos.p, in.rows, ring, qr.p, cache.p, nullptr);
  return {qr.get(), cache.get()};
}

// The F32 cell of token j (normalised with the exact root) and its rotated rotary key.
std::vector<float> cell_ref(const PrepInputs& in, const MlaArgs& a, int j, int pos) {
  const float* x = &in.kv_a[size_t(j) * 576];
  std::array<float, 32> lanes[16];
  for (int i = 0; i < 512; ++i) lanes[i / 32][i % 32] = x[i] * x[i];
  float sum = 0.0f;
  for (auto& l : lanes) sum += butterfly(l);
  const float r = float(1.0 / std::sqrt(double(sum / 512.0f + a.norm_eps)));
  std::vector<float> c(576);
  for (int i = 0; i < 512; ++i) c[size_t(i)] = x[i] * r * in.kv_norm[size_t(i)];
  for (int i = 0; i < 32; ++i) {
    const int p = rotary_position_ref(a.pos_table ? a.pos_table : nullptr, a.sections_h, a.sections_w, pos, i);
    rotate_ref(x[512 + 2 * i], x[513 + 2 * i], p, a.rope_theta, i, 64, c[size_t(512 + 2 * i)], c[size_t(513 + 2 * i)]);
  }
  return c;
}

TEST(Hy4MlaPrepare, QueryRowsAndCellsInEveryFormat) {
  const int heads = 8, rows = 3, cells = 12;
  PrepInputs in(heads, rows, 50);
  std::fill(in.kv_a.begin() + 576, in.kv_a.begin() + 576 + 512, 0.0f);  // token 1: an all-zero latent row
  MlaArgs a = mla_args(heads);
  // Positions 9, 10, 11 in a ring of 10 cells: slots 9, 0, 1. A second pass turns the pairs by
  // a picture's table, whose positions never move the slots.
  std::vector<int32_t> table(3 * 16);
  for (int p = 0; p < 16; ++p) {
    table[size_t(3 * p)] = p + 100;
    table[size_t(3 * p + 1)] = 2 * p + 1;
    table[size_t(3 * p + 2)] = 3 * p + 2;
  }
  DeviceVector<int32_t> dtable(table);
  for (bool picture : {false, true}) {
    SCOPED_TRACE(picture);
    a.pos_table = picture ? dtable.p : nullptr;
    a.sections_h = 10;
    a.sections_w = 6;
    MlaArgs host_a = a;
    host_a.pos_table = picture ? table.data() : nullptr;
    const int start = 9, ring = 10;
    const auto f32 = run_prepare<RowF32>(in, a, start, ring, cells);
    const auto f16 = run_prepare<RowF16>(in, a, start, ring, cells);
    const auto fp8 = run_prepare<RowFp8>(in, a, start, ring, cells);
    for (int j = 0; j < rows; ++j) {
      const int pos = start + j, slot = pos % ring;
      for (int h = 0; h < heads; ++h) {
        const float* qr = &f32.q_rows[(size_t(j) * heads + h) * 576];
        for (int i = 0; i < 512; ++i) ASSERT_EQ(qr[i], in.q_latent[(size_t(j) * heads + h) * 512 + i]);
        for (int i = 0; i < 32; ++i) {
          const float* qp = &in.q[(size_t(j) * heads + h) * 256 + 192];
          float ra, rb;
          const int p = rotary_position_ref(host_a.pos_table, a.sections_h, a.sections_w, pos, i);
          rotate_ref(qp[2 * i], qp[2 * i + 1], p, a.rope_theta, i, 64, ra, rb);
          // cosf and sinf of the float angle against double: within an ulp of values below 2.
          ASSERT_NEAR(qr[512 + 2 * i], ra, 2e-6f);
          ASSERT_NEAR(qr[513 + 2 * i], rb, 2e-6f);
        }
        for (int i = 0; i < 576; ++i) {
          ASSERT_EQ(bits(f16.q_rows[(size_t(j) * heads + h) * 576 + i]), bits(qr[i]));
          ASSERT_EQ(bits(fp8.q_rows[(size_t(j) * heads + h) * 576 + i]), bits(qr[i]));
        }
      }
      const auto ref = cell_ref(in, host_a, j, pos);
      const auto got = decode_cell(Fmt::f32, &f32.cache[size_t(slot) * 2304]);
      // The card's rsqrt.approx (2^-22 relative) times values below 4: within 4e-6.
      for (int i = 0; i < 512; ++i) ASSERT_NEAR(got[size_t(i)], ref[size_t(i)], 4e-6f) << "token " << j << " " << i;
      for (int i = 512; i < 576; ++i) ASSERT_NEAR(got[size_t(i)], ref[size_t(i)], 2e-6f) << "token " << j << " " << i;
      // Given the same normalised row, the F16 and FP8 cells are exact.
      std::vector<uint8_t> want16(1152), want8(656);
      encode_cell(Fmt::f16, got.data(), want16.data());
      encode_cell(Fmt::fp8, got.data(), want8.data());
      for (int i = 0; i < 1152; ++i) ASSERT_EQ(f16.cache[size_t(slot) * 1152 + i], want16[size_t(i)]) << j << " " << i;
      for (int i = 0; i < 656; ++i) ASSERT_EQ(fp8.cache[size_t(slot) * 656 + i], want8[size_t(i)]) << j << " " << i;
    }
    // The all-zero latent row: scale 2^-13 in every group and all bytes 0.
    const uint8_t* zero = &fp8.cache[size_t(0) * 656];
    for (int i = 0; i < 512; ++i) ASSERT_EQ(zero[i], 0);
    for (int g = 0; g < 4; ++g) {
      float s;
      std::memcpy(&s, zero + 512 + 4 * g, 4);
      EXPECT_EQ(s, 0x1p-13f);
    }
    // Slots outside 9, 0, 1 are untouched.
    for (int slot = 2; slot < 9; ++slot) ASSERT_EQ(f32.cache[size_t(slot) * 2304], 0xAB);
  }
}

// Q8_0 k_b matrices: per head 512 rows of 6 blocks.
std::vector<uint8_t> k_b_weights(int heads, uint32_t seed) { return q8_0_rows(heads * 512, 6, seed); }

TEST(Hy4MlaQuery, AbsorbsRotatesAndWritesCellsInOneLaunch) {
  const int heads = 8;
  const auto kb = k_b_weights(heads, 60);
  for (int rows : {1, 3, 8}) {
    SCOPED_TRACE(rows);
    PrepInputs in(heads, rows, 61 + uint32_t(rows));
    const MlaArgs a = mla_args(heads);
    std::vector<int> positions;
    for (int j = 0; j < rows; ++j) positions.push_back(20 + j);
    const int ring = 24, cells = 24;  // positions 20.. wrap to slots 20..23, 0..3
    const auto qf = run_query<RowF32>(kb, in, a, positions, ring, cells);
    const auto q8 = run_query<RowFp8>(kb, in, a, positions, ring, cells);
    const auto q16 = run_query<RowF16>(kb, in, a, positions, ring, cells);
    // The rotation and the cells are mla_prepare's, bit for bit.
    const auto pf = run_prepare<RowF32>(in, a, 20, ring, cells);
    const auto p8 = run_prepare<RowFp8>(in, a, 20, ring, cells);
    const auto p16 = run_prepare<RowF16>(in, a, 20, ring, cells);
    EXPECT_EQ(qf.cache, pf.cache);
    EXPECT_EQ(q8.cache, p8.cache);
    EXPECT_EQ(q16.cache, p16.cache);
    for (int n = 0; n < rows; ++n)
      for (int h = 0; h < heads; ++h) {
        const size_t row = (size_t(n) * heads + h) * 576;
        for (int o = 0; o < 512; ++o) {
          const float want = q8_0_dot_ref(&kb[(size_t(h) * 512 + o) * 204], &in.q[(size_t(n) * heads + h) * 256], 6);
          ASSERT_EQ(bits(qf.q_rows[row + o]), bits(want)) << "token " << n << " head " << h << " row " << o;
        }
        for (int i = 0; i < 576; ++i) {
          if (i >= 512) {
            ASSERT_EQ(bits(qf.q_rows[row + i]), bits(pf.q_rows[row + i])) << n << " " << h << " " << i;
          }
          ASSERT_EQ(bits(q8.q_rows[row + i]), bits(qf.q_rows[row + i]));
          ASSERT_EQ(bits(q16.q_rows[row + i]), bits(qf.q_rows[row + i]));
        }
      }
  }
}

TEST(Hy4MlaQuery, RefusesRowCountsAndKbShapes) {
  const int heads = 8;
  PrepInputs in(heads, 1, 70);
  const auto kb = k_b_weights(heads, 71);
  DeviceVector<uint8_t> dkb(std::vector<uint8_t>(kb.size() + 16));
  DeviceVector<float> q(in.q), kv(in.kv_a), w(in.kv_norm), qr(size_t(heads) * 576, 5.0f);
  DeviceVector<int> pos(std::vector<int>{0});
  DeviceVector<uint8_t> cache(2304, 0);
  MlaArgs a = mla_args(heads);
  for (int rows : {0, 9})
    expect_invalid([&] { mla_query<RowF32>(dkb.p, q.p, kv.p, w.p, a, pos.p, rows, 0, qr.p, cache.p, nullptr); },
                   "mla_query: 1 to 8 rows");
  const char* kb_text = "mla_query: k_b rows of 192, 16-byte aligned";
  expect_invalid([&] { mla_query<RowF32>(dkb.p + 2, q.p, kv.p, w.p, a, pos.p, 1, 0, qr.p, cache.p, nullptr); }, kb_text);
  a.nope_dims = 128;
  expect_invalid([&] { mla_query<RowF32>(dkb.p, q.p, kv.p, w.p, a, pos.p, 1, 0, qr.p, cache.p, nullptr); }, kb_text);
  for (float v : qr.get()) ASSERT_EQ(v, 5.0f);
}

TEST(Hy4HeadsGemv, MatchesTheReferenceAcrossTokenChunks) {
  struct Case {
    int cols, rows_per_head, tile;
  };
  for (const Case c : {Case{512, 256, 16}, Case{192, 512, 32}}) {
    SCOPED_TRACE(c.cols);
    const int heads = 2, tokens = 11, nb = c.cols / 32;
    EXPECT_EQ(1 << heads_tile_log2(c.rows_per_head, nb, 8, 9216), c.tile);
    const auto w = q8_0_rows(heads * c.rows_per_head, nb, 80 + uint32_t(c.cols));
    const int head_stride = c.cols + 8, token_stride = heads * head_stride + 4;
    const auto x = random_floats(size_t(tokens) * token_stride, 81, -3, 3);
    DeviceVector<uint8_t> dw(w);
    DeviceVector<float> dx(x), out(size_t(tokens) * heads * c.rows_per_head + 1, 6.0f),
        one(size_t(heads) * c.rows_per_head);
    q8_0_heads_gemv(dw.p, dx.p, head_stride, token_stride, heads, c.rows_per_head, c.cols, tokens, out.p, nullptr);
    const auto o = out.get();
    for (int n = 0; n < tokens; ++n)
      for (int h = 0; h < heads; ++h)
        for (int r = 0; r < c.rows_per_head; ++r) {
          const float want = q8_0_dot_ref(&w[(size_t(h) * c.rows_per_head + r) * nb * 34],
                                          &x[size_t(n) * token_stride + size_t(h) * head_stride], nb);
          ASSERT_EQ(bits(o[(size_t(n) * heads + h) * c.rows_per_head + r]), bits(want)) << n << " " << h << " " << r;
        }
    EXPECT_EQ(o.back(), 6.0f);
    // Token 9 alone (a chunk of 1, its own tile) gives the bits it got in the chunk of 3.
    q8_0_heads_gemv(dw.p, dx.p + size_t(9) * token_stride, head_stride, token_stride, heads, c.rows_per_head, c.cols,
                    1, one.p, nullptr);
    const auto o1 = one.get();
    for (size_t i = 0; i < o1.size(); ++i) ASSERT_EQ(bits(o1[i]), bits(o[size_t(9) * heads * c.rows_per_head + i]));
  }
  DeviceVector<uint8_t> w(std::vector<uint8_t>(64 * 544 + 16));
  DeviceVector<float> x(4096), out(64, 1.0f);
  const char* text = "q8_0_heads_gemv: rows of 512 or 192, 16-byte aligned";
  expect_invalid([&] { q8_0_heads_gemv(w.p, x.p, 256, 512, 1, 16, 256, 1, out.p, nullptr); }, text);
  expect_invalid([&] { q8_0_heads_gemv(w.p + 8, x.p, 512, 512, 1, 16, 512, 1, out.p, nullptr); }, text);
  // Two rows of 192 values a head make a tile of 408 bytes: refused before any chunk launches.
  expect_invalid([&] { q8_0_heads_gemv(w.p, x.p, 192, 192, 1, 2, 192, 9, out.p, nullptr); },
                 "hy4flash: a heads product tile is not a multiple of 16 bytes");
  q8_0_heads_gemv(w.p, x.p, 512, 512, 1, 16, 512, 0, out.p, nullptr);  // no tokens
  for (float v : out.get()) ASSERT_EQ(v, 1.0f);
}

TEST(Hy4HeadsGemv, TileChooserAndHeadMajorIds) {
  for (int c = 1; c <= 8; ++c) EXPECT_EQ(heads_tile_log2(512, 6, c, 13824), 6) << c;  // t = 64 for mla_query
  EXPECT_EQ(heads_tile_log2(256, 16, 8, 9216), 4);
  EXPECT_EQ(heads_tile_log2(512, 6, 8, 9216), 5);
  expect_invalid([] { heads_tile_log2(2, 6, 1, 9216); }, "hy4flash: a heads product tile is not a multiple of 16 bytes");
  expect_invalid([] { heads_tile_log2(4, 16, 80, 9216); }, "hy4flash: a heads product tile needs too much shared memory");
  DeviceVector<int> ids(6, -1), offsets(4, -1);
  head_major_ids(ids.p, offsets.p, 2, 3, nullptr);
  EXPECT_EQ(ids.get(), (std::vector<int>{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(offsets.get(), (std::vector<int>{0, 3, 6, -1}));
}

}  // namespace
}  // namespace trevik::models::hy4flash
