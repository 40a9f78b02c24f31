// A small grouped-query cache in any format, filled with encoded random rows, and a float softmax
// reference over its decoded rows.
#pragma once

#include <functional>

#include "attn_test_util.h"

namespace trevik::kernels::testing {

// Keeps the encoded rows twice, in host vectors for the reference and in device arrays for the
// kernels. The Dev members cannot be copied, so neither can the cache: pass it by reference.
struct TestCache {
  KvFormat f;
  int hd, kv_heads;
  int64_t cells;
  std::vector<uint8_t> k, v, ks, vs;  // fp16 rows live in k and v
  Dev<uint8_t> dk, dv, dks, dvs;

  TestCache(KvFormat fmt, int hd_, int kvh, int64_t n_cells, uint32_t seed)
      : f(fmt), hd(hd_), kv_heads(kvh), cells(n_cells) {
    const int64_t rows = cells * kv_heads;
    const int64_t kb = kv_k_row_bytes(f, hd), vb = kv_v_row_bytes(f, hd), sb = kv_scale_row_bytes(f, hd);
    k.assign(rows * kb, 0);
    v.assign(rows * vb, 0);
    // At least one byte is kept, so that row() can take the address of element 0 when the format
    // has no separate scale rows and sb is 0.
    ks.assign(std::max<int64_t>(1, rows * sb), 0);
    vs.assign(std::max<int64_t>(1, rows * sb), 0);
    // Keys use seed and values seed + 1. Caches of equal shape with adjacent seeds would therefore
    // share data: the values of one are the keys of the next.
    const auto kf = random_floats(rows * hd, seed, -1.5f, 1.5f);
    const auto vf = random_floats(rows * hd, seed + 1, -1.5f, 1.5f);
    for (int64_t r = 0; r < rows; ++r) encode(&kf[r * hd], &vf[r * hd], r);
    // Upload only after all rows are encoded, and resize first, because upload does not allocate.
    dk.resize(k.size());
    dk.upload(k);
    dv.resize(v.size());
    dv.upload(v);
    dks.resize(ks.size());
    dks.upload(ks);
    dvs.resize(vs.size());
    dvs.upload(vs);
  }

  // Writes row r of the host vectors only; a call after construction does not reach the device
  // arrays until they are uploaded again. hd must be a multiple of the group size, 64, 16 or 32 by
  // format, or the values past the last whole group stay unencoded.
  void encode(const float* kx, const float* vx, int64_t r) {
    const int64_t kb = kv_k_row_bytes(f, hd), vb = kv_v_row_bytes(f, hd), sb = kv_scale_row_bytes(f, hd);
    for (int d = 0; d < hd; ++d) {
      if (f == KvFormat::fp16) {
        const uint16_t a = f2h(kx[d]), b = f2h(vx[d]);
        std::memcpy(&k[r * kb + 2 * d], &a, 2);
        std::memcpy(&v[r * vb + 2 * d], &b, 2);
      }
    }
    if (f == KvFormat::int8)
      for (int g = 0; g < hd / 64; ++g) {
        ref_int8_group(kx + 64 * g, reinterpret_cast<int8_t*>(&k[r * kb + 64 * g]),
                       reinterpret_cast<uint16_t*>(&ks[r * sb + 2 * g]));
        ref_int8_group(vx + 64 * g, reinterpret_cast<int8_t*>(&v[r * vb + 64 * g]),
                       reinterpret_cast<uint16_t*>(&vs[r * sb + 2 * g]));
      }
    if (f == KvFormat::nvfp4)
      for (int g = 0; g < hd / 16; ++g) {
        // Sixteen values take 8 bytes of codes and one scale byte.
        ref_nvfp4_group(kx + 16 * g, &k[r * kb + 8 * g], &ks[r * sb + g]);
        ref_nvfp4_group(vx + 16 * g, &v[r * vb + 8 * g], &vs[r * sb + g]);
      }
    if (f == KvFormat::k8v5)
      for (int g = 0; g < hd / 32; ++g) {
        // Block strides differ: 34 bytes for keys and 24 for values, with the scales inside the
        // blocks.
        ref_q8_0(kx + 32 * g, &k[r * kb + 34 * g]);
        ref_q5_1(vx + 32 * g, &v[r * vb + 24 * g]);
      }
  }

  // Decoded rows (packed layout: row = cell * kv_heads + head), each value rounded to fp16 as the
  // kernels' tiles hold them.
  std::vector<float> krow(int64_t cell, int h) const { return row(cell, h, true); }
  std::vector<float> vrow(int64_t cell, int h) const { return row(cell, h, false); }
  std::vector<float> row(int64_t cell, int h, bool is_k) const {
    // With 2 heads, cell 3 and head 1 are row 7.
    const int64_t r = cell * kv_heads + h;
    const int64_t kb = kv_k_row_bytes(f, hd), vb = kv_v_row_bytes(f, hd), sb = kv_scale_row_bytes(f, hd);
    auto out =
        is_k ? ref_decode_k(f, &k[r * kb], &ks[r * sb], hd) : ref_decode_v(f, &v[r * vb], &vs[r * sb], hd);
    for (auto& x : out) x = h2f(f2h(x));
    return out;
  }

  // Null unless the format is fp16, where view() in turn returns a default KvInt8, so the rows are
  // handed out through one route or the other. The pointers belong to this cache and end with it.
  void* fp16_k() const { return f == KvFormat::fp16 ? dk.get() : nullptr; }
  void* fp16_v() const { return f == KvFormat::fp16 ? dv.get() : nullptr; }
  KvInt8 view() const {
    KvInt8 kv;
    if (f == KvFormat::fp16) return kv;
    kv.k = dk.get();
    kv.v = dv.get();
    kv.k_scale = dks.get();
    kv.v_scale = dvs.get();
    // With both flags false the view is plain int8.
    kv.fp4 = f == KvFormat::nvfp4;
    kv.k8v5 = f == KvFormat::k8v5;
    return kv;
  }
};

// Float softmax attention of query rows [rows][heads][hd] over positions the predicate admits;
// row_kv(row, pos, head) gives (K, V) of a position. A row that sees nothing gives zeros.
using KvAt = std::function<std::pair<std::vector<float>, std::vector<float>>(int row, int64_t pos, int kvh)>;
inline std::vector<float> ref_attention(const std::vector<float>& q, int rows, int heads, int kv_heads,
                                        int hd, int64_t max_pos,
                                        const std::function<bool(int row, int64_t pos)>& visible,
                                        const KvAt& kv_at) {
  std::vector<float> out(static_cast<size_t>(rows) * heads * hd, 0.0f);
  // Consecutive query heads share a key/value head: 8 heads over 2 give groups of 4, so heads 0 to
  // 3 read head 0 and 4 to 7 read head 1. heads must be a multiple of kv_heads.
  const int group = heads / kv_heads;
  for (int r = 0; r < rows; ++r)
    for (int h = 0; h < heads; ++h) {
      std::vector<double> sc;
      std::vector<std::vector<float>> vals;
      double m = -1e300;
      for (int64_t p = 0; p < max_pos; ++p) {
        // Hidden positions are skipped before kv_at is called, so it need not have rows for them.
        if (!visible(r, p)) continue;
        auto [kr, vr] = kv_at(r, p, h / group);
        double s = 0;
        for (int d = 0; d < hd; ++d) s += double(q[(size_t(r) * heads + h) * hd + d]) * kr[d];
        s /= std::sqrt(double(hd));
        sc.push_back(s);
        vals.push_back(vr);
        m = std::max(m, s);
      }
      double den = 0;
      std::vector<double> acc(hd, 0.0);
      for (size_t i = 0; i < sc.size(); ++i) {
        // Subtracting the largest score makes the top weight 1 and avoids overflow: scores 1000
        // and 999 weigh 1 and about 0.368, while exp(1000) is infinite in double. The shift
        // cancels in the division by den.
        const double w = std::exp(sc[i] - m);
        den += w;
        for (int d = 0; d < hd; ++d) acc[d] += w * vals[i][d];
      }
      // den stays 0 when no position was visible, and the zeros out was filled with remain.
      if (den > 0)
        for (int d = 0; d < hd; ++d) out[(size_t(r) * heads + h) * hd + d] = static_cast<float>(acc[d] / den);
    }
  return out;
}

}  // namespace trevik::kernels::testing
