// The DFlash 2 candidate search and selector against CPU models that follow the kernels' rules
// and summation orders: parts of 4096, ties to the lower position or id, invalid entries, the
// draft-vocabulary list, the exact rescoring by the 8-bit head (Q8_0 and planar), the rest mass,
// and the selector's bilinear term through the reduced and full tables.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "models/inkling2/kernels/dflash2.h"
#include "trevik/kernels/fast_math.h"
#include "tests/models_inkling2/drafter_test_util.h"

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A cap of zero or less returns x untouched, which is how the tests switch the cap off. Otherwise
// the result stays within plus or minus c, for example 40 under a cap of 30 becomes about 26.1.
float capped(float x, float c) { return c > 0.0f ? c * kernels::fast_tanh(x / c) : x; }
// A warp's xor butterfly sum as lane 0 ends with it.
float warp_sum(std::vector<float> v) {
  // Fewer than 32 values are padded with zeros, so the eight per-warp sums of a part can go
  // through the same butterfly as full lanes.
  v.resize(32, 0.0f);
  // Lane 0 gathers v0 + v16 first, then v8 + v24, and so on down to offset 1. Float addition is
  // not associative, so a plain left-to-right sum could differ in the last bits and fail the exact
  // comparisons.
  for (int off = 16; off >= 1; off /= 2) {
    // Each round reads only the previous round's values. Updating v in place would let a lane add
    // a partner that had already been summed.
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ off];
    v = next;
  }
  return v[0];
}
// Strict ordering, as std::sort requires: an entry is never ahead of itself. A NaN would break
// that ordering, so NaN logits are removed before sorting.
bool ahead(float av, int ak, float bv, int bk) { return av > bv || (av == bv && ak < bk); }

struct Entry {
  float v;
  int id;
};

// Row r of the logits starts at r * stride. With a list, logits are indexed by list position and
// not by token, so a row holds list.size() entries before its gap.
struct SearchCase {
  int rows = 1, n_vocab = 0;
  long long stride = 0;
  float softcap = 30.0f;
  std::vector<float> logits;
  std::vector<int> list;           // empty: the whole vocabulary
  std::vector<uint8_t> head;       // empty: no rescoring
  bool planar = false;
  std::vector<Q81> x;              // [rows][72]
};

// The head's exact score of token id: lanes take blocks l, l + 32, l + 64, then the butterfly.
float exact_model(const SearchCase& c, int row, int id) {
  std::vector<float> lanes(32, 0.0f);
  for (int b = 0; b < 72; ++b) {
    const int8_t* qw;
    float dw;
    if (c.planar) {
      // Planar layout: 72 blocks of 32 codes make 2304 bytes per token, and the half-precision
      // scales of all tokens follow after n_vocab * 2304 bytes, two bytes per block.
      qw = reinterpret_cast<const int8_t*>(c.head.data()) + static_cast<long long>(id) * 2304 + 32 * b;
      uint16_t d;
      std::memcpy(&d, c.head.data() + static_cast<long long>(c.n_vocab) * 2304 + (id * 72 + b) * 2, 2);
      dw = h2f(d);
    } else {
      // Interleaved layout: each 34-byte block is a two-byte scale followed by 32 codes, so a
      // token takes 72 * 34 = 2448 bytes.
      const uint8_t* block = c.head.data() + static_cast<long long>(id) * 2448 + 34 * b;
      uint16_t d;
      std::memcpy(&d, block, 2);
      dw = h2f(d);
      qw = reinterpret_cast<const int8_t*>(block + 2);
    }
    const Q81& xb = c.x[row * 72 + b];
    int dot = 0;
    for (int e = 0; e < 32; ++e) dot += qw[e] * xb.qs[e];
    // Blocks 0, 32 and 64 all land in lane 0. Since 72 = 2 * 32 + 8, lanes 0 to 7 take three
    // blocks and the others two. The integer dot product is small enough to convert to float
    // exactly, so rounding comes only from the scale product and the fma.
    lanes[b % 32] = std::fma(dw * h2f(xb.d), static_cast<float>(dot), lanes[b % 32]);
  }
  return warp_sum(lanes);
}

struct SearchOut {
  std::vector<int> ids;
  std::vector<float> scores;
  float m = 0.0f, r = 0.0f;
};

// Works in two stages, as parts first and then merged: each part yields its 16 leaders, its capped
// maximum and its mass relative to that maximum. Ranking uses raw logits, while the maximum and
// the mass use capped ones.
SearchOut search_model(const SearchCase& c, int row) {
  const int n = c.list.empty() ? c.n_vocab : static_cast<int>(c.list.size());
  // Rounds up, so 5000 entries give two parts and the last one may be short.
  const int parts = (n + 4095) / 4096;
  const float* src = c.logits.data() + row * c.stride;
  std::vector<Entry> merged;
  float m = -kInf, s = 0.0f;
  // A part whose entries are all NaN keeps a maximum of minus infinity and a sum of zero, and then
  // adds nothing to the row's mass.
  std::vector<float> pm(parts, -kInf), ps(parts, 0.0f);
  for (int p = 0; p < parts; ++p) {
    std::vector<Entry> present;
    for (int e = p * 4096; e < std::min(n, (p + 1) * 4096); ++e)
      if (!std::isnan(src[e])) present.push_back({src[e], e});
    for (const Entry& e : present) pm[p] = std::fmax(pm[p], capped(e.v, c.softcap));
    if (!std::isinf(pm[p])) {
      // Eight partial sums, one for each group of 32 lanes, are kept apart and added in order
      // afterwards, because the result is compared bit for bit.
      std::vector<float> warps(8, 0.0f);
      for (int w = 0; w < 8; ++w) {
        std::vector<float> lanes(32, 0.0f);
        for (int l = 0; l < 32; ++l)
          for (int k = 0; k < 16; ++k) {
            // Eight warps of 32 lanes cover 256 positions per step, and 16 steps cover the part.
            // Warp 1, lane 2, step 3 reads offset 32 + 2 + 768 = 802.
            const int e = p * 4096 + 32 * w + l + 256 * k;
            // Subtracting the part's own maximum keeps every term at or below about 1, so the
            // exponentials cannot overflow.
            if (e < n && !std::isnan(src[e])) lanes[l] += std::exp(capped(src[e], c.softcap) - pm[p]);
          }
        warps[w] = warp_sum(lanes);
      }
      for (float w : warps) ps[p] += w;
    }
    // At this point id is still the position in the row, so ties at the cut to 16 go to the lower
    // position. Tokens are looked up only afterwards.
    std::sort(present.begin(), present.end(), [](const Entry& a, const Entry& b) { return ahead(a.v, a.id, b.v, b.id); });
    present.resize(std::min<size_t>(16, present.size()));
    for (const Entry& e : present) {
      int token = c.list.empty() ? e.id : c.list[e.id];
      // A listed token outside the vocabulary has already taken one of the part's 16 places; it
      // becomes an invalid entry and no later position moves up to replace it. Its logit was also
      // counted in the part's maximum and mass.
      merged.push_back(token >= 0 && token < c.n_vocab ? Entry{e.v, token} : Entry{-kInf, kDf2Invalid});
    }
    while (merged.size() < 16u * (p + 1)) merged.push_back({-kInf, kDf2Invalid});
  }
  // The row maximum must be known before the sums are combined, since each part's sum is relative
  // to its own maximum and is rescaled by exp(pm - m).
  for (int p = 0; p < parts; ++p) m = std::fmax(m, pm[p]);
  for (int p = 0; p < parts; ++p)
    if (std::isfinite(pm[p]) && std::isfinite(ps[p])) s += ps[p] * std::exp(pm[p] - m);
  // Ids are tokens by now, so ties across parts go to the lower token id. With a list this can
  // differ from the order by position.
  std::stable_sort(merged.begin(), merged.end(), [](const Entry& a, const Entry& b) { return ahead(a.v, a.id, b.v, b.id); });
  // One part supplies only 16 entries, and the rescoring below always reads 64. More than four
  // parts supply more than 64, and those are kept here.
  merged.resize(std::max<size_t>(64, merged.size()), Entry{-kInf, kDf2Invalid});  // the sort's padding
  SearchOut out;
  std::vector<Entry> chosen;  // {approximate logit, id}
  if (c.head.empty()) {
    for (int i = 0; i < 16; ++i) {
      out.ids.push_back(merged[i].id);
      out.scores.push_back(merged[i].v);
      chosen.push_back(merged[i]);
    }
  } else {
    std::vector<int> order(64);
    std::vector<float> ex(64);
    // Invalid entries skip the head, since their id is no row of it, and minus infinity sorts them
    // behind every finite score.
    for (int i = 0; i < 64; ++i) ex[i] = merged[i].id == kDf2Invalid ? -kInf : exact_model(c, row, merged[i].id);
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted rather than the entries, so the approximate logit of each winner can
    // still be found through merged.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ahead(ex[a], merged[a].id, ex[b], merged[b].id); });
    for (int i = 0; i < 16; ++i) {
      out.ids.push_back(merged[order[i]].id);
      out.scores.push_back(ex[order[i]]);
      // The approximate logit is kept next to the exact score because the mass s was summed from
      // approximate logits; subtracting exact scores would remove amounts that were never added.
      chosen.push_back(merged[order[i]]);
    }
  }
  float r = s;
  for (const Entry& e : chosen)
    if (e.id != kDf2Invalid) r -= std::exp(capped(e.v, c.softcap) - m);
  out.m = m;
  // Subtracting the chosen terms can leave a tiny negative remainder through rounding, for
  // instance when the 16 hold all the mass, so it is clamped at zero.
  out.r = std::fmax(r, 0.0f);
  return out;
}

// Runs the kernel on uploaded copies and compares each row with search_model. All comparisons are
// exact, including the minus infinity scores of invalid entries.
void run_search(const SearchCase& c, bool rest) {
  const int n = c.list.empty() ? c.n_vocab : static_cast<int>(c.list.size());
  float* d_logits = upload(c.logits);
  uint8_t* d_head = c.head.empty() ? nullptr : upload(c.head);
  Q81* d_x = c.x.empty() ? nullptr : upload(c.x);
  int* d_list = c.list.empty() ? nullptr : upload(c.list);
  // Scratch and output start with non-zero filler, so a kernel that relied on cleared memory or
  // left an output unwritten would not pass by luck.
  void* d_scratch = upload(std::vector<uint8_t>(top16_partial_bytes(c.rows, n), 0xEE));
  // Each row of output is 32 ints: 16 ids, then 16 scores stored as float bits, which is why the
  // scores are read back with memcpy.
  int* d_out = upload(std::vector<int>(c.rows * 32, 0x11));
  float2* d_rest = rest ? upload(std::vector<float2>(c.rows)) : nullptr;
  top16(d_logits, d_head, c.planar, d_x, c.rows, c.n_vocab, c.stride, c.softcap, d_scratch, d_out, d_rest, nullptr,
        d_list, static_cast<int>(c.list.size()));
  const std::vector<int> out = download<int>(d_out, c.rows * 32);
  const std::vector<float2> rests = rest ? download<float2>(d_rest, c.rows) : std::vector<float2>();
  for (int row = 0; row < c.rows; ++row) {
    const SearchOut want = search_model(c, row);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(out[row * 32 + i], want.ids[i]) << "row " << row << " rank " << i;
      float got;
      std::memcpy(&got, &out[row * 32 + 16 + i], 4);
      EXPECT_EQ(got, want.scores[i]) << "row " << row << " rank " << i;
    }
    if (rest) {
      // Bit for bit: the model adds in the kernel's order with the same exp and tanh.
      EXPECT_EQ(rests[row].x, want.m) << row;
      EXPECT_EQ(rests[row].y, want.r) << row;
    }
  }
  cudaFree(d_logits);
  if (d_head) cudaFree(d_head);
  if (d_x) cudaFree(d_x);
  if (d_list) cudaFree(d_list);
  cudaFree(d_scratch);
  cudaFree(d_out);
  if (d_rest) cudaFree(d_rest);
}

TEST(Dflash2Top16, WholeVocabularyOverTwoParts) {
  SearchCase c;
  c.rows = 3;
  c.n_vocab = 5000;  // parts of 4096 and 904
  c.stride = 5008;
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  c.logits.resize(c.rows * c.stride);
  for (float& v : c.logits) v = nd(rng);
  // Row 0: equal best logits in both parts (the lower position first), a NaN where a best would be.
  c.logits[10] = c.logits[4100] = 50.0f;
  c.logits[11] = std::numeric_limits<float>::quiet_NaN();
  // Row 1: values past the soft cap; row 2 without any cap.
  for (int e = 0; e < 40; ++e) c.logits[c.stride + 97 * e] = 40.0f + e;
  // Row 1's raised logits run from 40 to 79 and are capped to between about 26 and 30. They still
  // rank by raw value, so the cap must not affect the order.
  run_search(c, true);
  c.softcap = 0.0f;
  run_search(c, false);

  // The global best 16 by (logit, lower id) are returned, in that order, with their raw logits.
  std::vector<Entry> all;
  for (int e = 0; e < 5000; ++e)
    if (!std::isnan(c.logits[e])) all.push_back({c.logits[e], e});
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return ahead(a.v, a.id, b.v, b.id); });
  // The model itself is checked against a plain full sort here, because run_search only shows that
  // kernel and model agree with each other.
  const SearchOut m = search_model(c, 0);
  EXPECT_EQ(m.ids[0], 10);
  EXPECT_EQ(m.ids[1], 4100);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m.ids[i], all[i].id);
  // The rest mass against float64: relative 1e-5 of the row's whole mass (float sums of at most
  // 4096 terms in a tree of depth ~30, plus the 16 subtracted terms).
  c.softcap = 30.0f;
  const SearchOut r = search_model(c, 1);
  double mm = -1e300, s = 0.0, top = 0.0;
  for (int e = 0; e < 5000; ++e) mm = std::max(mm, static_cast<double>(capped(c.logits[c.stride + e], 30.0f)));
  for (int e = 0; e < 5000; ++e) s += std::exp(capped(c.logits[c.stride + e], 30.0f) - mm);
  for (int i = 0; i < 16; ++i) top += std::exp(capped(c.logits[c.stride + r.ids[i]], 30.0f) - mm);
  // The maximum is one of the float inputs merely widened to double, so converting it back loses
  // nothing and equality can be exact.
  EXPECT_EQ(r.m, static_cast<float>(mm));
  EXPECT_NEAR(r.r, s - top, 1e-5 * s);
}

TEST(Dflash2Top16, ListedVocabularyWithInvalidEntries) {
  SearchCase c;
  c.rows = 2;
  c.n_vocab = 512;
  c.list = {3, 7, 600, 9, 500, 44, 45, 46, 47, 11};  // 600 lies outside the vocabulary
  c.stride = 12;
  // Ten listed entries per row, then two zeros that fill the stride of 12 and must not be read as
  // candidates.
  c.logits = {1.0f, 2.0f, 9.0f, 2.0f, -1.0f, 0.5f, 0.25f, 0.0f, -3.0f, 4.0f, 0, 0,
              5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 0, 0};
  run_search(c, true);
  const SearchOut m = search_model(c, 0);
  EXPECT_EQ(m.ids[0], 11);  // 600 (logit 9) is invalid; token 11 (4.0) leads
  EXPECT_EQ(m.ids[1], 7);   // positions 1 and 3 tie at 2.0: the lower id, 7, first
  EXPECT_EQ(m.ids[2], 9);
  // Ten entries less the invalid one leave nine tokens at ranks 0 to 8; the remaining ranks are
  // padding.
  for (int i = 9; i < 16; ++i) {
    EXPECT_EQ(m.ids[i], kDf2Invalid);
    EXPECT_EQ(m.scores[i], -kInf);
  }
  const SearchOut tie = search_model(c, 1);
  EXPECT_EQ(tie.ids[0], 3);
  EXPECT_EQ(tie.ids[1], 7);
}

TEST(Dflash2Top16, ExactRescoringByTheHead) {
  for (const bool planar : {false, true}) {
    SearchCase c;
    c.rows = 2;
    c.n_vocab = 300;
    c.stride = 300;
    c.planar = planar;
    std::mt19937 rng(planar ? 17 : 19);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::uniform_int_distribution<int> code(-127, 127);
    c.logits.resize(c.rows * c.stride);
    for (float& v : c.logits) v = nd(rng);
    // Both layouts take the same total, since 2304 + 144 = 2448 bytes per token; only the
    // placement of the scales differs.
    c.head.assign(planar ? 300 * (2304 + 144) : 300 * 2448, 0);
    for (int t = 0; t < 300; ++t)
      for (int b = 0; b < 72; ++b) {
        // Scales vary by token and block from 0.0005 to 0.0065, so a scale read from the wrong
        // place changes the score. Token 1, block 0 gets 8 * 0.0005 = 0.004.
        const uint16_t d = f2h(0.0005f * static_cast<float>(1 + (t * 7 + b) % 13));
        for (int e = 0; e < 32; ++e) {
          const auto q = static_cast<uint8_t>(static_cast<int8_t>(code(rng)));
          if (planar)
            c.head[t * 2304 + 32 * b + e] = q;
          else
            c.head[t * 2448 + 34 * b + 2 + e] = q;
        }
        std::memcpy(planar ? &c.head[300 * 2304 + (t * 72 + b) * 2] : &c.head[t * 2448 + 34 * b], &d, 2);
      }
    c.x.resize(c.rows * 72);
    for (Q81& q : c.x) {
      q.d = f2h(0.01f);
      q.s = 0;
      for (int8_t& v : q.qs) v = static_cast<int8_t>(code(rng));
    }
    run_search(c, true);
    // The rescoring reorders: the exact best of the 64 approximate leaders comes first.
    const SearchOut m = search_model(c, 0);
    // With 300 tokens there is a single part, so 16 of the 64 rescored places hold tokens and the
    // other 48 are padding at minus infinity.
    EXPECT_EQ(m.scores[0], *std::max_element(m.scores.begin(), m.scores.end()));
  }
}

TEST(Dflash2Top16, SixtyFourPartsAtMost) {
  SearchCase c;
  c.n_vocab = 262144;
  c.stride = 262144;
  c.logits.assign(262144, 0.0f);
  // The largest product, 262143 * 7919, is just under the int limit, so a larger vocabulary or
  // factor would overflow. Values stay below 1, leaving the 3.0 set next as the clear best.
  for (int e = 0; e < 262144; ++e) c.logits[e] = static_cast<float>((e * 7919) % 1000) * 0.001f;
  c.logits[262143] = 3.0f;  // the best in the last part
  float* d_logits = upload(c.logits);
  void* d_scratch = upload(std::vector<uint8_t>(top16_partial_bytes(1, 262144)));
  int* d_out = upload(std::vector<int>(32));
  top16(d_logits, nullptr, false, nullptr, 1, 262144, 262144, 30.0f, d_scratch, d_out, nullptr, nullptr);
  EXPECT_EQ(download<int>(d_out, 32)[0], 262143);
  try {
    // One entry more would need a 65th part. The buffers are sized for 262144, so the size has to
    // be rejected before they are used.
    top16(d_logits, nullptr, false, nullptr, 1, 262145, 262145, 30.0f, d_scratch, d_out, nullptr, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inkling2 dflash2 top16: vocabulary exceeds 64 * 4096");
  }
  cudaFree(d_logits);
  cudaFree(d_scratch);
  cudaFree(d_out);
}

// The selector over the model of its steps.
struct SelectCase {
  int slots = 2, steps = 3;
  float softcap = 30.0f;
  std::vector<int> start, cands, map;
  std::vector<float2> rest;
  std::vector<float> q;
  std::vector<uint16_t> a, b, full_a, full_b;
};

// A map entry of zero or more picks a row in the reduced tables, a negative one picks the token's
// own row in the full tables, and without a map the token indexes the reduced tables directly. In
// the test below, token 6 uses reduced row 3 and token 5 uses full row 5.
const uint16_t* row_of(const SelectCase& c, bool second, int token) {
  if (!c.map.empty()) {
    const int r = c.map[token];
    if (r < 0) return (second ? c.full_b : c.full_a).data() + token * 256;
    return (second ? c.b : c.a).data() + r * 256;
  }
  return (second ? c.b : c.a).data() + token * 256;
}

// Each slot is a greedy chain: the token picked at one step supplies the left factor of the next
// step's bilinear term, so one wrong pick can change all later steps of that slot.
void select_model(const SelectCase& c, bool with_rest, std::vector<int>& tokens, std::vector<float>& probs) {
  tokens.assign(c.slots * c.steps, 0);
  probs.assign(c.slots * c.steps, 0.0f);
  auto valid = [](int id) { return id >= 0 && id != kDf2Invalid; };
  for (int slot = 0; slot < c.slots; ++slot) {
    int prev = c.start[slot];
    for (int step = 0; step < c.steps; ++step) {
      const int row = slot * c.steps + step;
      float s[256];
      // The query times the previous token's row is computed once per step and shared by all 16
      // candidates. Without a valid previous token it is zero, and candidates compete on their
      // search scores alone.
      for (int k = 0; k < 256; ++k) s[k] = valid(prev) ? c.q[row * 256 + k] * bf2f(row_of(c, false, prev)[k]) : 0.0f;
      float score[16];
      int ids[16];
      for (int w = 0; w < 16; ++w) {
        ids[w] = c.cands[row * 32 + w];
        float bil = 0.0f;
        if (valid(ids[w])) {
          std::vector<float> lanes(32, 0.0f);
          // Lane l accumulates elements 8l to 8l + 7 with fma before the butterfly; another split
          // of the 256 elements would round differently.
          for (int l = 0; l < 32; ++l)
            for (int k = 8 * l; k < 8 * l + 8; ++k) lanes[l] = std::fma(s[k], bf2f(row_of(c, true, ids[w])[k]), lanes[l]);
          bil = warp_sum(lanes);
        }
        float cs;
        std::memcpy(&cs, &c.cands[row * 32 + 16 + w], 4);
        score[w] = bil + cs;
      }
      int best = 0;
      for (int w = 1; w < 16; ++w)
        if (ahead(score[w], ids[w], score[best], ids[best])) best = w;
      // The winner is chosen on uncapped scores; the cap enters only the probabilities.
      const float top = capped(score[best], c.softcap);
      float m = top, rest = 0.0f;
      if (with_rest && std::isfinite(c.rest[row].x) && c.rest[row].y > 0.0f) {
        // The shift is the larger of the two maxima, so no exponent is above zero. With a top of 2
        // and a rest of {1.5, 3}, m is 2 and the rest becomes 3 * exp(-0.5), about 1.82.
        m = std::fmax(top, c.rest[row].x);
        rest = c.rest[row].y * std::exp(c.rest[row].x - m);
      }
      std::vector<float> terms(32, 0.0f);
      for (int w = 0; w < 16; ++w) terms[w] = valid(ids[w]) ? std::exp(capped(score[w], c.softcap) - m) : 0.0f;
      const float z = rest + warp_sum(terms);
      tokens[row] = ids[best];
      // The winner's own term is part of z, so the result cannot exceed 1 beyond rounding. With no
      // valid candidate the probability is 0, which also avoids dividing zero by zero.
      probs[row] = valid(ids[best]) ? std::exp(top - m) / z : 0.0f;
      prev = ids[best];
    }
  }
}

TEST(Dflash2Select, StepsFollowTheModel) {
  SelectCase c;
  std::mt19937 rng(23);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  // Keeps the upper 16 bits of the float, so the low mantissa bits are cut off and not rounded.
  auto bf = [&](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>(u >> 16);
  };
  const int vocab = 40;
  c.map.resize(vocab);
  // Even tokens 0 to 38 map to rows 0 to 19, which is why the reduced tables are filled with 20
  // rows. The full tables get separate random values, so reading the wrong one shows up in the
  // result.
  for (int t = 0; t < vocab; ++t) c.map[t] = t % 2 == 0 ? t / 2 : -1;  // odd tokens: the full tables
  for (int i = 0; i < 20 * 256; ++i) {
    c.a.push_back(bf(nd(rng)));
    c.b.push_back(bf(nd(rng)));
  }
  for (int i = 0; i < vocab * 256; ++i) {
    c.full_a.push_back(bf(nd(rng)));
    c.full_b.push_back(bf(nd(rng)));
  }
  c.start = {5, -1};  // slot 1 starts from no token: no bilinear term at its first step
  const int rows = c.slots * c.steps;
  for (int i = 0; i < rows * 256; ++i) c.q.push_back(0.05f * nd(rng));
  c.cands.assign(rows * 32, 0);
  for (int row = 0; row < rows; ++row) {
    std::vector<int> ids(vocab);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int w = 0; w < 16; ++w) {
      int id = ids[w];
      float sc = 2.0f * nd(rng);
      if (w >= 13) {  // invalid tails
        id = kDf2Invalid;
        sc = -kInf;
      }
      c.cands[row * 32 + w] = id;
      std::memcpy(&c.cands[row * 32 + 16 + w], &sc, 4);
    }
    // Rows 2 and 5, the last step of each slot, carry no rest mass, which takes the branch that
    // leaves it out even when a rest array is passed.
    c.rest.push_back(row % 3 == 2 ? float2{-kInf, 0.0f} : float2{1.5f, 3.0f + row});
  }
  // Slot 1, step 0: two candidates tie at the top with no bilinear part: the lower id wins.
  const float top = 9.0f;
  // Row 3 is slot 1, step 0, with three steps per slot. A score of 9 lies far above the other
  // candidates, drawn with a deviation of 2.
  c.cands[3 * 32 + 4] = 30;
  c.cands[3 * 32 + 9] = 12;
  std::memcpy(&c.cands[3 * 32 + 16 + 4], &top, 4);
  std::memcpy(&c.cands[3 * 32 + 16 + 9], &top, 4);

  int* d_start = upload(c.start);
  int* d_cands = upload(c.cands);
  float2* d_rest = upload(c.rest);
  float* d_q = upload(c.q);
  uint16_t* d_a = upload(c.a);
  uint16_t* d_b = upload(c.b);
  uint16_t* d_fa = upload(c.full_a);
  uint16_t* d_fb = upload(c.full_b);
  int* d_map = upload(c.map);
  // Outputs have a stride of 4 for 3 steps, and the -5 filler reveals any write into the unused
  // fourth column.
  int* d_tokens = upload(std::vector<int>(c.slots * 4, -5));
  float* d_probs = upload(std::vector<float>(c.slots * 4, -5.0f));
  // The second pass normalizes over the 16 candidates alone. Both passes write the same output
  // buffers, and each is checked before the next overwrites it.
  for (const bool with_rest : {true, false}) {
    select(d_start, 1, d_cands, with_rest ? d_rest : nullptr, d_q, d_a, d_b, c.slots, c.steps, c.softcap, d_tokens, 4,
           d_probs, 4, nullptr, d_map, d_fa, d_fb);
    const std::vector<int> tokens = download<int>(d_tokens, c.slots * 4);
    const std::vector<float> probs = download<float>(d_probs, c.slots * 4);
    std::vector<int> want_t;
    std::vector<float> want_p;
    select_model(c, with_rest, want_t, want_p);
    for (int slot = 0; slot < c.slots; ++slot) {
      for (int step = 0; step < c.steps; ++step) {
        EXPECT_EQ(tokens[slot * 4 + step], want_t[slot * c.steps + step]) << slot << " " << step;
        EXPECT_EQ(probs[slot * 4 + step], want_p[slot * c.steps + step]) << slot << " " << step;
        EXPECT_GT(probs[slot * 4 + step], 0.0f);
        EXPECT_LE(probs[slot * 4 + step], 1.0f);
      }
      EXPECT_EQ(tokens[slot * 4 + 3], -5);  // the stride's gap is left alone
    }
    EXPECT_EQ(tokens[4], 12);
  }
  for (void* p : std::vector<void*>{d_start, d_cands, d_rest, d_q, d_a, d_b, d_fa, d_fb, d_map, d_tokens, d_probs})
    cudaFree(p);
}

}  // namespace
}  // namespace trevik::models::inkling2
