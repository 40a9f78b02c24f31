// The DSpark block stack's kernels (and the DFlash 2 query/key preparation that shares their
// head rule) against CPU models of the same arithmetic: block inputs, query/key preparation with
// f16 and int8 stores, the commit by segments, the mix with its ring skip rule, the combine,
// the draft-row packing and the recurrent weight's split.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "models/inkling2/kernels/dflash2.h"
#include "models/inkling2/kernels/dspark.h"
#include "trevik/kernels/fast_math.h"
#include "tests/models_inkling2/drafter_test_util.h"

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;


// The fixed seed makes the data the same on each run, so exact float comparisons are repeatable;
// each buffer takes its own seed so that mixed-up inputs give different results. The scale is the
// standard deviation.
std::vector<float> normals(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng);
  return v;
}
// Keeps the upper 16 bits of the float and drops the rest, so it truncates instead of rounding.
// Expected values must therefore be built from the stored bits through bf2f, not from the original
// float.
uint16_t bf16_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}
// Five rounds with partners 16, 8, 4, 2 and 1 lanes away leave the sum of all 32 values in each
// lane, so lane 0 is enough. Float addition is not associative: a plain left-to-right loop could
// differ in the last bits and break the exact comparisons. The vector is taken by value, so the
// caller's lanes survive.
float butterfly(std::vector<float> v) {
  for (int off = 16; off >= 1; off /= 2) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ off];
    v = next;
  }
  return v[0];
}
// 256 threads, nine values each by fused squares; butterflies; the eight partials in order.
float sum256_sq(const float* x) {
  float s = 0.0f;
  // 8 groups x 32 lanes x 9 values cover the 2304 values once. Lane 0 of group 0, for example,
  // takes values 0, 256, 512 and so on up to 2048.
  for (int w = 0; w < 8; ++w) {
    std::vector<float> lanes(32, 0.0f);
    for (int l = 0; l < 32; ++l)
      for (int m = 0; m < 9; ++m) lanes[l] = std::fma(x[32 * w + l + 256 * m], x[32 * w + l + 256 * m], lanes[l]);
    s += butterfly(lanes);
  }
  return s;
}
// Root-mean-square norm: the mean of the squares plus eps goes through the same fast_rsqrt helper
// the model takes from the kernel headers, since a libm square root could differ in the last bit.
// The product order, x * r and then * w, matters for the same reason; eps keeps an all-zero row
// finite.
std::vector<float> norm256(const float* x, const float* w, float eps) {
  const float r = kernels::fast_rsqrt(sum256_sq(x) / static_cast<float>(kW) + eps);
  std::vector<float> o(kW);
  for (int i = 0; i < kW; ++i) o[i] = x[i] * r * w[i];
  return o;
}
// A head of 128: norm, then the half-split rotation at position p.
std::vector<float> head_model(const float* x, const float* w, float eps, const DsRopeFreq& f, int p, bool fast) {
  float parts[4];
  for (int g = 0; g < 4; ++g) {
    std::vector<float> lanes(32);
    // Here each value is squared and rounded before it is added, unlike the fused sum of the
    // 2304-wide norm; swapping the two forms changes low bits.
    for (int l = 0; l < 32; ++l) lanes[l] = x[32 * g + l] * x[32 * g + l];
    parts[g] = butterfly(lanes);
  }
  // The four partial sums of 32 are added strictly left to right, which the parentheses fix.
  const float ss = ((parts[0] + parts[1]) + parts[2]) + parts[3];
  const float r = kernels::fast_rsqrt(ss * (1.0f / 128.0f) + eps);
  float n[128];
  for (int t = 0; t < 128; ++t) n[t] = x[t] * r * w[t];
  std::vector<float> out(128);
  for (int t = 0; t < 128; ++t) {
    // Value t and value t + 64 share one frequency and form a rotated pair: t = 70 uses freq[6]
    // and is combined with value 6. The fast flag picks the sine and cosine, because the two
    // preparation kernels tested below are matched by different ones.
    const float angle = f.freq[t % 64] * static_cast<float>(p);
    const float sn = fast ? kernels::fast_sin(angle) : std::sin(angle);
    const float cs = fast ? kernels::fast_cos(angle) : std::cos(angle);
    out[t] = t < 64 ? n[t] * cs - n[t + 64] * sn : n[t - 64] * sn + n[t] * cs;
  }
  return out;
}

// Runs the single-block kernel and then the batched one into the same buffers. Outputs start at -1
// so that a row or value left unwritten can be told from a written one.
TEST(DsparkBlock, BlockInputs) {
  const int vocab = 6, ring_len = 32;
  std::vector<uint16_t> emb, mkv;
  for (float x : normals(vocab * kW, 1)) emb.push_back(bf16_of(x));
  for (float x : normals(vocab * 256, 2)) mkv.push_back(bf16_of(x));
  const std::vector<float> norm_w = normals(kW, 3), mask = normals(kW, 4), ring = normals(ring_len * kW, 5);
  uint16_t* d_emb = upload(emb);
  uint16_t* d_mkv = upload(mkv);
  float* d_norm = upload(norm_w);
  float* d_mask = upload(mask);
  float* d_ring = upload(ring);
  // Pairs of token and position, one pair a slot: token 3 at position 40, then token 5 at position
  // 1. The single-block call uses the first pair only.
  int* d_tp = upload(std::vector<int>{3, 40, 5, 1});
  float* d_out = upload(std::vector<float>(2 * 8 * kW, -1.0f));
  int* d_pos3 = upload(std::vector<int>(24, -1));
  int* d_tok = upload(std::vector<int>(2, -1));
  float* d_mz = upload(std::vector<float>(2 * 512, -1.0f));
  float* d_feat = upload(std::vector<float>(2 * kW, -1.0f));
  uint16_t* d_mo = upload(std::vector<uint16_t>(2 * 256));

  // A block of 2 rows is refused by this call, and the token output still holding -1 afterwards
  // shows that the throw came before any kernel ran.
  EXPECT_THROW(dspark_block_inputs(d_emb, d_tp, d_norm, 1e-6f, d_mask, 2, d_out, d_pos3, d_tok, d_mz, d_ring, ring_len,
                                   d_feat, d_mkv, d_mo, nullptr),
               std::runtime_error);
  EXPECT_EQ(download<int>(d_tok, 1)[0], -1);  // nothing launched
  dspark_block_inputs(d_emb, d_tp, d_norm, 1e-6f, d_mask, 8, d_out, d_pos3, d_tok, d_mz, d_ring, ring_len, d_feat,
                      d_mkv, d_mo, nullptr);
  std::vector<float> out = download<float>(d_out, 8 * kW);
  std::vector<float> x(kW);
  // The expected input is the embedding row read back from its bf16 bits, so the truncation in
  // bf16_of is on both sides of the comparison.
  for (int i = 0; i < kW; ++i) x[i] = bf2f(emb[3 * kW + i]);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + kW), norm256(x.data(), norm_w.data(), 1e-6f));
  // Only row 0 holds the token's normed embedding; the other seven are the mask row copied as it
  // is, without a norm.
  for (int r = 1; r < 8; ++r) EXPECT_EQ(std::vector<float>(out.begin() + r * kW, out.begin() + (r + 1) * kW), mask);
  const std::vector<int> pos3 = download<int>(d_pos3, 24);
  // The three position components of a row are equal and count up from the slot's position: row 2
  // holds 42, 42, 42.
  for (int r = 0; r < 8; ++r)
    for (int t = 0; t < 3; ++t) EXPECT_EQ(pos3[r * 3 + t], 40 + r);
  EXPECT_EQ(download<int>(d_tok, 1)[0], 3);
  const std::vector<float> mz = download<float>(d_mz, 512);
  // The kernel clears 256 values for one slot; the next value must keep its -1, which bounds the
  // write.
  for (int t = 0; t < 256; ++t) EXPECT_EQ(mz[t], 0.0f);
  EXPECT_EQ(mz[256], -1.0f);
  // Position 40: ring row 39 mod 32.
  EXPECT_EQ(download<float>(d_feat, kW), std::vector<float>(ring.begin() + 7 * kW, ring.begin() + 8 * kW));
  EXPECT_EQ(download<uint16_t>(d_mo, 256), std::vector<uint16_t>(mkv.begin() + 3 * 256, mkv.begin() + 4 * 256));

  // Two slots of three rows: each its own token, ring and outputs.
  DsBatchFr rings;
  rings.ring[0] = d_ring;
  // This ring overlaps the first, one row further on, so its last row would lie beyond the upload.
  // Slot 1 is at position 1 and reads only ring row 0, which is row 1 of the host copy.
  rings.ring[1] = d_ring + kW;  // another ring: rows shifted by one
  dspark_block_inputs_batch(d_emb, d_tp, d_norm, 1e-6f, d_mask, 3, 2, d_out, d_tok, d_mz, rings, ring_len, d_feat,
                            d_mkv, d_mo, nullptr);
  out = download<float>(d_out, 6 * kW);
  for (int i = 0; i < kW; ++i) x[i] = bf2f(emb[5 * kW + i]);
  // With three rows a slot, slot 1 begins at output row 3 with the embedding of token 5, and rows
  // 4 and 5 are its mask rows.
  EXPECT_EQ(std::vector<float>(out.begin() + 3 * kW, out.begin() + 4 * kW), norm256(x.data(), norm_w.data(), 1e-6f));
  EXPECT_EQ(std::vector<float>(out.begin() + 5 * kW, out.begin() + 6 * kW), mask);
  EXPECT_EQ(download<int>(d_tok, 2), (std::vector<int>{3, 5}));
  const std::vector<float> feat = download<float>(d_feat, 2 * kW);
  EXPECT_EQ(std::vector<float>(feat.begin() + kW, feat.end()), std::vector<float>(ring.begin() + kW, ring.begin() + 2 * kW));
  EXPECT_EQ(std::vector<float>(feat.begin(), feat.begin() + kW), std::vector<float>(ring.begin() + 7 * kW, ring.begin() + 8 * kW));
  for (void* p : std::vector<void*>{d_emb, d_mkv, d_norm, d_mask, d_ring, d_tp, d_out, d_pos3, d_tok, d_mz, d_feat, d_mo})
    cudaFree(p);
}

// One call serves two slots with different cache formats. Queries and keys are normed and rotated;
// values are stored as they come. The model repeats the arithmetic, so the checks ask for equal
// bits, not for closeness.
TEST(DsparkBlock, QueryKeyPrepStoresF16AndInt8) {
  // Slot 0 (f16 cache) starts at position 0, slot 1 (int8 cache) at 40 with a ring of 32 rows.
  const int per = 2, slots = 2, rows = per * slots;
  std::vector<float> q = normals(rows * 24 * 128, 6), k = normals(rows * 8 * 128, 7), v = normals(rows * 8 * 128, 8);
  // Row 3 is slot 1's second row, at position 41, so this zero half reaches the int8 path, where
  // its scale becomes 0.
  for (int i = 0; i < 64; ++i) v[(3 * 8 + 5) * 128 + 64 + i] = 0.0f;  // row 3, head 5: a zero half
  const std::vector<float> qn = normals(128, 9), kn = normals(128, 10);
  const std::vector<int> tok_pos = {1, 0, 2, 40};
  const float theta = 10000.0f, eps = 1e-6f;
  const long long cache_len = 32;
  float* d_q = upload(q);
  float* d_k = upload(k);
  float* d_v = upload(v);
  float* d_qn = upload(qn);
  float* d_kn = upload(kn);
  int* d_tp = upload(tok_pos);
  float* d_qo = upload(std::vector<float>(q.size()));
  const size_t cache = cache_len * 8 * 128;
  uint16_t* d_k0 = upload(std::vector<uint16_t>(cache));
  uint16_t* d_v0 = upload(std::vector<uint16_t>(cache));
  int8_t* d_k1 = upload(std::vector<int8_t>(cache));
  int8_t* d_v1 = upload(std::vector<int8_t>(cache));
  // Each cache row has 16 scales: 8 heads, each split in two halves of 64 values with a scale of
  // their own.
  uint16_t* d_ks = upload(std::vector<uint16_t>(cache_len * 16));
  uint16_t* d_vs = upload(std::vector<uint16_t>(cache_len * 16));
  // Only slot 1 is given scale arrays, and its stores are checked as int8 codes; slot 0's are
  // checked as f16.
  DsBatchKv kv;
  kv.k[0] = d_k0;
  kv.v[0] = d_v0;
  kv.k[1] = d_k1;
  kv.v[1] = d_v1;
  kv.k_scale[1] = d_ks;
  kv.v_scale[1] = d_vs;
  dspark_block_qk_prep_batch(d_q, d_k, d_v, d_qn, d_kn, eps, theta, d_tp, per, slots, d_qo, kv, cache_len, nullptr);
  const DsRopeFreq f = dspark_rope_freq(theta);
  // The base-10000 table steps by an exponent of -2/128 for a 128-wide head, computed in double
  // and rounded once to float.
  EXPECT_EQ(f.freq[1], static_cast<float>(std::pow(10000.0, -2.0 / 128.0)));
  const std::vector<float> qo = download<float>(d_qo, q.size());
  for (int row = 0; row < rows; ++row) {
    // Rows 0 and 1 are slot 0 at positions 0 and 1; rows 2 and 3 are slot 1 at positions 40 and
    // 41.
    const int p = tok_pos[2 * (row / per) + 1] + row % per;
    for (int h = 0; h < 24; ++h) {
      const std::vector<float> want = head_model(&q[(row * 24 + h) * 128], qn.data(), eps, f, p, false);
      for (int t = 0; t < 128; ++t) ASSERT_EQ(qo[(row * 24 + h) * 128 + t], want[t]) << row << " " << h << " " << t;
    }
  }
  // Position 0 leaves the normed values unrotated.
  const std::vector<float> at0 = head_model(&q[0], qn.data(), eps, f, 0, false);
  // An empty frequency table gives the same result, since a finite frequency times position 0 is
  // angle 0, with sine 0 and cosine 1. Both sides are the CPU model; the kernel's row 0 was
  // compared with it in the loop above.
  const std::vector<float> unrotated = head_model(&q[0], qn.data(), eps, DsRopeFreq{}, 0, false);
  EXPECT_EQ(at0, unrotated);

  const std::vector<uint16_t> k0 = download<uint16_t>(d_k0, cache), v0 = download<uint16_t>(d_v0, cache);
  const std::vector<int8_t> k1 = download<int8_t>(d_k1, cache), v1 = download<int8_t>(d_v1, cache);
  const std::vector<uint16_t> ks = download<uint16_t>(d_ks, cache_len * 16), vs = download<uint16_t>(d_vs, cache_len * 16);
  for (int row = 0; row < rows; ++row) {
    const int slot = row / per, p = tok_pos[2 * slot + 1] + row % per, c = p % 32;
    EXPECT_EQ(c, slot == 0 ? row : 8 + row % per);  // position 40 lands at row 8
    for (int kh = 0; kh < 8; ++kh) {
      const std::vector<float> key = head_model(&k[(row * 8 + kh) * 128], kn.data(), eps, f, p, false);
      const float* val = &v[(row * 8 + kh) * 128];
      for (int g = 0; g < 2; ++g) {
        float ak = 0.0f, av = 0.0f;
        for (int t = 64 * g; t < 64 * g + 64; ++t) {
          ak = std::fmax(ak, std::fabs(key[t]));
          av = std::fmax(av, std::fabs(val[t]));
        }
        // The scale maps the half's largest magnitude to 127 and is rounded to f16 before use. The
        // codes below divide by the rounded scale, the one stored beside them, so that code times
        // stored scale gives back the value as closely as possible.
        const uint16_t sk = f2h(ak / 127.0f), sv = f2h(av / 127.0f);
        bool k_edge = false;
        for (int t = 64 * g; t < 64 * g + 64; ++t) {
          const size_t e = (c * 8 + kh) * 128 + t;
          if (slot == 0) {
            ASSERT_EQ(k0[e], f2h(key[t]));
            ASSERT_EQ(v0[e], f2h(val[t]));
            continue;
          }
          auto q8 = [](float x, float s) {
            // A zero scale must give code 0 without dividing, as 0 / 0 is not a number. The clamp
            // keeps codes within -127..127, so -128 does not occur, and rint sends ties to the
            // even code.
            return s <= 0.0f ? 0 : static_cast<int>(std::fmin(std::fmax(std::rint(x / s), -127.0f), 127.0f));
          };
          ASSERT_EQ(k1[e], q8(key[t], h2f(sk))) << row << " " << kh << " " << t;
          ASSERT_EQ(v1[e], q8(val[t], h2f(sv))) << row << " " << kh << " " << t;
          k_edge = k_edge || std::abs(k1[e]) == 127;
        }
        if (slot == 1) {
          // Rounding the scale to f16 moves the largest quotient only slightly away from 127, so
          // it still rounds to 127; a scale taken over the whole head would leave the smaller half
          // short of it.
          EXPECT_TRUE(k_edge);  // the half's largest key stores +-127
          EXPECT_EQ(ks[(c * 8 + kh) * 2 + g], sk);
          EXPECT_EQ(vs[(c * 8 + kh) * 2 + g], sv);
        }
      }
    }
  }
  // Position 41 is cache row 9 (41 mod 32), and index 1 is the upper half that was zeroed in row
  // 3.
  EXPECT_EQ(vs[(9 * 8 + 5) * 2 + 1], 0);  // the zero half: scale 0 and zero values
  for (int t = 64; t < 128; ++t) EXPECT_EQ(v1[(9 * 8 + 5) * 128 + t], 0);

  // cache_len 0 stores at the position itself; the DFlash 2 form (32 query heads, f16 only).
  std::vector<float> q32 = normals(1 * 32 * 128, 11);
  float* d_q32 = upload(q32);
  float* d_qo32 = upload(std::vector<float>(q32.size()));
  int* d_tp3 = upload(std::vector<int>{0, 3});
  // One row at position 3 reuses the key and value buffers, so it stores their row 0. The earlier
  // call wrote only rows 0 and 1 of slot 0's cache, so finding the key at row 3 proves this call's
  // store.
  block_qk_prep_batch(d_q32, d_k, d_v, d_qn, d_kn, eps, theta, d_tp3, 1, 1, d_qo32, kv, 0, nullptr);
  const std::vector<float> qo32 = download<float>(d_qo32, q32.size());
  for (int h = 0; h < 32; ++h) {
    // This kernel is matched with the fast sine and cosine, unlike the DSpark form above.
    const std::vector<float> want = head_model(&q32[h * 128], qn.data(), eps, f, 3, true);
    for (int t = 0; t < 128; ++t) ASSERT_EQ(qo32[h * 128 + t], want[t]) << h << " " << t;
  }
  const std::vector<uint16_t> k0b = download<uint16_t>(d_k0, cache);
  const std::vector<float> key3 = head_model(&k[2 * 128], kn.data(), eps, f, 3, true);
  for (int t = 0; t < 128; ++t) EXPECT_EQ(k0b[(3 * 8 + 2) * 128 + t], f2h(key3[t]));
  for (void* p : std::vector<void*>{d_q, d_k, d_v, d_qn, d_kn, d_tp, d_qo, d_k0, d_v0, d_k1, d_v1, d_ks, d_vs, d_q32,
                                    d_qo32, d_tp3})
    cudaFree(p);
}

// Each segment has its own cache, so a row sent to the wrong one leaves zeros where its key and
// value are looked for.
TEST(DsparkBlock, CommitFindsEachRowsSegment) {
  // 12 rows in 10 segments (binary search) and with no table (all in segment 0).
  const int n_rows = 12, n_segs = 10;
  // The count comes first, then each segment's first row. Segment 2 holds rows 2 and 3 and segment
  // 6 holds rows 7 and 8, so rows 3 and 8 test the search for a row that does not start a segment.
  const std::vector<int> table = {n_segs, 0, 1, 2, 4, 5, 6, 7, 9, 10, 11};
  std::vector<int> positions(n_rows);
  for (int r = 0; r < n_rows; ++r) positions[r] = 3 + r;
  const std::vector<float> k = normals(n_rows * 1024, 12), v = normals(n_rows * 1024, 13), kn = normals(128, 14);
  float* d_k = upload(k);
  float* d_v = upload(v);
  float* d_kn = upload(kn);
  int* d_pos = upload(positions);
  int* d_table = upload(table);
  const long long cache_len = 16;
  std::vector<uint16_t*> ck, cv;
  DsCommitSegs segs;
  segs.segs = d_table;
  for (int s = 0; s < n_segs; ++s) {
    ck.push_back(upload(std::vector<uint16_t>(cache_len * 1024)));
    cv.push_back(upload(std::vector<uint16_t>(cache_len * 1024)));
    segs.k[s] = ck.back();
    segs.v[s] = cv.back();
  }
  dspark_kv_commit_batch(d_k, d_v, d_kn, 1e-6f, 10000.0f, d_pos, n_rows, segs, cache_len, nullptr);
  const DsRopeFreq f = dspark_rope_freq(10000.0f);
  for (int r = 0; r < n_rows; ++r) {
    // The row belongs to the last segment whose first row is not beyond it; a linear scan gives
    // the reference for the kernel's search. Row 8 passes start 7 but not start 9, so it is in
    // segment 6.
    int s = 0;
    for (int i = 0; i < n_segs; ++i)
      if (table[1 + i] <= r) s = i;
    const std::vector<uint16_t> got = download<uint16_t>(ck[s], cache_len * 1024);
    const std::vector<uint16_t> got_v = download<uint16_t>(cv[s], cache_len * 1024);
    const int c = positions[r] % 16;
    for (int kh = 0; kh < 8; ++kh) {
      const std::vector<float> key = head_model(&k[(r * 8 + kh) * 128], kn.data(), 1e-6f, f, positions[r], false);
      for (int t = 0; t < 128; ++t) {
        ASSERT_EQ(got[(c * 8 + kh) * 128 + t], f2h(key[t])) << r << " " << s;
        ASSERT_EQ(got_v[(c * 8 + kh) * 128 + t], f2h(v[(r * 8 + kh) * 128 + t])) << r << " " << s;
      }
    }
  }
  segs.segs = nullptr;  // every row to segment 0
  // A fresh zeroed cache keeps the first run's keys from satisfying this check. The replaced
  // pointer is still held in ck and is freed from there, while segment 0's values go on to the old
  // buffer.
  uint16_t* z = upload(std::vector<uint16_t>(cache_len * 1024));
  segs.k[0] = z;
  dspark_kv_commit_batch(d_k, d_v, d_kn, 1e-6f, 10000.0f, d_pos, n_rows, segs, cache_len, nullptr);
  const std::vector<uint16_t> all = download<uint16_t>(z, cache_len * 1024);
  for (int r = 0; r < n_rows; ++r) {
    const std::vector<float> key = head_model(&k[(r * 8) * 128], kn.data(), 1e-6f, f, positions[r], false);
    // Positions 3 to 14 fall in different rows of the 16-row cache, so no row overwrites another
    // and one value of head 0 a row is enough to show where it went.
    EXPECT_EQ(all[((positions[r] % 16) * 8) * 128 + 7], f2h(key[7])) << r;
  }
  for (uint16_t* p : ck) cudaFree(p);
  for (uint16_t* p : cv) cudaFree(p);
  for (void* p : std::vector<void*>{d_k, d_v, d_kn, d_pos, d_table, z}) cudaFree(p);
}

// Output stream y is the sum of the four input streams weighted by row y of the mix matrix, then
// normed with that stream's own weights. The fused steps run from stream 0 to 3, an order the
// exact comparison depends on.
std::vector<float> mix_model(const std::vector<float>& in, long long in_stride, const std::vector<float>& mix,
                             const std::vector<float>& norm, int row, int y) {
  std::vector<float> m(kW);
  for (int i = 0; i < kW; ++i) {
    float acc = 0.0f;
    for (int s = 0; s < 4; ++s) acc = std::fma(mix[y * 4 + s], in[s * in_stride + row * kW + i], acc);
    m[i] = acc;
  }
  return norm256(m.data(), norm.data() + y * kW, 1e-6f);
}

// Streams 0 to 2 go to the output buffer and stream 3 goes to the ring, at the row's position
// modulo the ring length.
TEST(DsparkBlock, MixWritesStreamsAndTheRing) {
  const int n_rows = 40, ring_len = 32;
  const long long in_stride = n_rows * kW, out_stride = n_rows * kW;
  const std::vector<float> in = normals(4 * in_stride, 15), norm = normals(4 * kW, 16);
  std::vector<float> mix = normals(16, 17);
  std::vector<int> positions(n_rows);
  for (int r = 0; r < n_rows; ++r) positions[r] = 100 + r;
  float* d_in = upload(in);
  float* d_norm = upload(norm);
  float* d_mix = upload(mix);
  int* d_pos = upload(positions);
  float* d_out = upload(std::vector<float>(3 * out_stride));
  float* d_ring = upload(std::vector<float>(ring_len * kW, -9.0f));
  int* d_pos3 = upload(std::vector<int>(n_rows * 3));
  DsMixArgs a;
  a.mix = d_mix;
  for (int y = 0; y < 4; ++y) a.norm[y] = d_norm + y * kW;
  dspark_mix(d_in, in_stride, n_rows, a, d_out, out_stride, d_pos, d_ring, ring_len, d_pos3, nullptr);
  const std::vector<float> out = download<float>(d_out, 3 * out_stride), ring = download<float>(d_ring, ring_len * kW);
  // Samples rows 0, 13, 26 and 39, so both ends of the range are covered.
  for (int r = 0; r < n_rows; r += 13)
    for (int y = 0; y < 3; ++y)
      ASSERT_EQ(std::vector<float>(out.begin() + y * out_stride + r * kW, out.begin() + y * out_stride + (r + 1) * kW),
                mix_model(in, in_stride, mix, norm, r, y)) << r << " " << y;
  // Rows 0..7 write no ring row (rows 32..39 own theirs); rows 8..39 write positions mod 32.
  for (int r = 8; r < n_rows; ++r) {
    const int c = positions[r] % ring_len;
    ASSERT_EQ(std::vector<float>(ring.begin() + c * kW, ring.begin() + (c + 1) * kW), mix_model(in, in_stride, mix, norm, r, 3)) << r;
  }
  EXPECT_EQ(download<int>(d_pos3, n_rows * 3)[3 * 39 + 2], 139);

  // Batched: two segments, each its own ring, no skip rule.
  int* d_table = upload(std::vector<int>{2, 0, 20});
  float* d_r0 = upload(std::vector<float>(ring_len * kW));
  float* d_r1 = upload(std::vector<float>(ring_len * kW));
  DsCommitSegs segs;
  segs.segs = d_table;
  segs.ring[0] = d_r0;
  segs.ring[1] = d_r1;
  dspark_mix_batch(d_in, in_stride, 24, a, d_out, out_stride, d_pos, segs, ring_len, nullptr);
  const std::vector<float> r0 = download<float>(d_r0, ring_len * kW), r1 = download<float>(d_r1, ring_len * kW);
  EXPECT_EQ(std::vector<float>(r0.begin() + 4 * kW, r0.begin() + 5 * kW), mix_model(in, in_stride, mix, norm, 0, 3));
  // Row 23 is at position 123, and 123 mod 32 is 27.
  EXPECT_EQ(std::vector<float>(r1.begin() + 27 * kW, r1.begin() + 28 * kW), mix_model(in, in_stride, mix, norm, 23, 3));
  // Segment 1 writes only ring rows 24 to 27 (positions 120 to 123); row 4 belongs to position
  // 100, which is in segment 0.
  EXPECT_EQ(r1[4 * kW], 0.0f);  // segment 0's rows went to its own ring
  for (void* p : std::vector<void*>{d_in, d_norm, d_mix, d_pos, d_out, d_ring, d_pos3, d_table, d_r0, d_r1}) cudaFree(p);
}

TEST(DsparkBlock, CombinePackAndSplit) {
  const int n = 2;
  std::vector<float> base = normals(3 * kW, 18), m = normals(n * 256, 19), bias = normals(kW, 20, 0.1f);
  std::vector<uint16_t> u;
  for (float x : normals(kW * 256, 21, 0.05f)) u.push_back(bf16_of(x));
  float* d_base = upload(base);
  float* d_m = upload(m);
  float* d_bias = upload(bias);
  uint16_t* d_u = upload(u);
  // A row of 2304 values becomes 72 blocks of 32, each with a scale d, a sum s and 32 codes.
  Q81* d_out = upload(std::vector<Q81>(n * 72));
  dspark_combine_h_batch(d_base, d_m, d_u, d_bias, 1, 1, n, d_out, nullptr);  // base rows 1 and 2
  const std::vector<Q81> out = download<Q81>(d_out, n * 72);
  for (int row = 0; row < n; ++row)
    for (int x = 0; x < 72; ++x) {
      std::vector<float> h(32);
      for (int j = 0; j < 32; ++j) {
        const int o = 32 * x + j;
        std::vector<float> lanes(32, 0.0f);
        for (int l = 0; l < 32; ++l)
          for (int pr = 0; pr < 4; ++pr) {
            // Each lane takes eight neighbouring products in four pairs, and a pair is summed
            // before it joins the lane: lane 3, pair 1 is values 26 and 27. The lanes are then
            // joined by the butterfly.
            const int e = 8 * l + 2 * pr;
            lanes[l] += bf2f(u[o * 256 + e]) * m[row * 256 + e] + bf2f(u[o * 256 + e + 1]) * m[row * 256 + e + 1];
          }
        // Base and bias are added to each other first and then to the product sum; another
        // grouping could round differently.
        h[j] = butterfly(lanes) + (base[(1 + row) * kW + o] + bias[o]);
      }
      float a = 0.0f;
      for (float v : h) a = std::fmax(a, std::fabs(v));
      const float d = a / 127.0f;
      const Q81& b = out[row * 72 + x];
      // The block stores its scale as f16, but the codes below are divided by the unrounded float,
      // unlike the int8 cache, which divides by the rounded scale.
      ASSERT_EQ(b.d, f2h(d)) << row << " " << x;
      for (int j = 0; j < 32; ++j) {
        const float hd = h[j] / d;
        // Adding half a unit away from zero and truncating rounds ties outward: 2.5 gives 3 and
        // -2.5 gives -3, where rint would give 2 and -2.
        ASSERT_EQ(b.qs[j], static_cast<int8_t>(std::trunc(hd + std::copysign(0.5f, hd)))) << row << " " << x << " " << j;
      }
      // The sum is taken over the unquantized values, not over the codes times the scale.
      EXPECT_EQ(b.s, f2h(butterfly(h)));
    }
  // All-zero inputs: d 0, s 0, zero values.
  float* d_zero = upload(std::vector<float>(kW * 3, 0.0f));
  uint16_t* d_uz = upload(std::vector<uint16_t>(kW * 256, 0));
  // The output blocks still hold the results from above, so the zeros must be written by this
  // call. With a largest magnitude of 0 the scale is 0, and the codes must come out as 0 although
  // h / d is undefined.
  dspark_combine_h(d_zero, d_zero, d_uz, d_zero, d_out, nullptr);
  for (const Q81& b : download<Q81>(d_out, 72)) {
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.s, 0);
    for (int8_t q : b.qs) EXPECT_EQ(q, 0);
  }

  // Draft rows: rows 1..3 of each 5-row block, placed after one slot's worth of rows.
  const std::vector<float> src = normals(2 * 5 * kW, 22);
  float* d_src = upload(src);
  float* d_dst = upload(std::vector<float>(3 * 3 * kW, 0.0f));
  // Source rows 1 to 3 go to destination rows 3 to 5, and the second block's rows 6 to 8 to
  // destination rows 6 to 8. The first three destination rows are left alone.
  dspark_pack_draft_rows(d_src, 5, 2, 1, 3, d_dst, nullptr);
  const std::vector<float> dst = download<float>(d_dst, 9 * kW);
  for (int s = 0; s < 2; ++s)
    for (int r = 0; r < 3; ++r)
      ASSERT_EQ(std::vector<float>(dst.begin() + ((s + 1) * 3 + r) * kW, dst.begin() + ((s + 1) * 3 + r + 1) * kW),
                std::vector<float>(src.begin() + (s * 5 + 1 + r) * kW, src.begin() + (s * 5 + 2 + r) * kW));
  EXPECT_EQ(dst[5], 0.0f);

  std::vector<uint16_t> w(768 * 5120);
  // The multiplier is odd, so any 65536 consecutive elements get distinct 16-bit values, and a
  // column or row copied from a wrong nearby place shows up.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(i * 40503u);
  uint16_t* d_w = upload(w);
  uint16_t* d_a = upload(std::vector<uint16_t>(768 * 512));
  uint16_t* d_b = upload(std::vector<uint16_t>(768 * kW));
  uint16_t* d_c = upload(std::vector<uint16_t>(768 * kW));
  dspark_split_rnn(d_w, d_a, d_b, d_c, nullptr);
  const std::vector<uint16_t> sa = download<uint16_t>(d_a, 768 * 512), sb = download<uint16_t>(d_b, 768 * kW),
                              sc = download<uint16_t>(d_c, 768 * kW);
  for (int r = 0; r < 768; r += 97) {
    for (int i = 0; i < 512; ++i) ASSERT_EQ(sa[r * 512 + i], w[r * 5120 + i]);
    for (int i = 0; i < kW; ++i) ASSERT_EQ(sb[r * kW + i], w[r * 5120 + 512 + i]);
    // Each 5120-wide row is cut into 512, 2304 and 2304 columns, so the third part starts at 512 +
    // 2304 = 2816.
    for (int i = 0; i < kW; ++i) ASSERT_EQ(sc[r * kW + i], w[r * 5120 + 2816 + i]);
  }
  for (void* p : std::vector<void*>{d_base, d_m, d_bias, d_u, d_out, d_zero, d_uz, d_src, d_dst, d_w, d_a, d_b, d_c})
    cudaFree(p);
}

}  // namespace
}  // namespace trevik::models::inkling2
