// The gemma4 attention kernels against plain CPU references: the preparation's query rows and
// cache rows bit for bit in fp16 and fp8 (the references sum each head's squares in the kernel's
// order: each lane's values with fused multiply-adds, then a warp butterfly), the derived keys
// of keys-are-values layers bit for bit, and the launchers' refusals.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/gemma4/attn.h"
#include "tests/models_gemma4/kernel_refs.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

using testing_support::DeviceVector;
namespace g4 = models::gemma4;


// One head normalised as the kernel does it (N values a lane), times the weight when given.
std::vector<float> norm_head(const float* x, int D, float eps, const float* w) {
  // Each lane takes a contiguous run of N elements, 8 for a width of 256 and 16 for 512. Float
  // addition is not associative, so summing in another order could change the last bit and fail
  // the exact comparisons.
  const int N = D / 32;
  std::vector<float> lanes(32, 0.0f);
  for (int l = 0; l < 32; ++l)
    for (int j = 0; j < N; ++j) lanes[l] = std::fmaf(x[l * N + j], x[l * N + j], lanes[l]);
  // The root is taken of the mean square plus eps, which keeps the divisor above zero for an
  // all-zero head.
  const float r = 1.0f / std::sqrt(butterfly(lanes) / static_cast<float>(D) + eps);
  std::vector<float> out(D);
  for (int e = 0; e < D; ++e) {
    // Scale first, weight second: two roundings in this order. Folding r and w[e] into one factor
    // could round differently.
    out[e] = x[e] * r;
    if (w != nullptr) out[e] = out[e] * w[e];
  }
  return out;
}

// Both tables hold interleaved cos and sin, D floats a row. Position 300 joins fine row 44 with
// coarse row 1, and 1030 joins fine row 6 with coarse row 4.
struct Tables {
  std::vector<float> fine, coarse;
  // cos and sin of position p on pair i, joined from the two tables as the kernels join them.
  std::pair<float, float> at(int64_t p, int i, int D) const {
    const float* a = &fine[(p % 256) * D + 2 * i];
    const float* b = &coarse[(p / 256) * D + 2 * i];
    // The angle-sum identities: the coarse angle plus the fine one gives the angle of the whole
    // position.
    return {a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]};
  }
};

// Pair i is elements i and i + D/2, not two neighbours. Elements beyond the given pairs stay as
// they are: with D 256 and 100 pairs, 100 to 127 and 228 to 255 are not rotated.
void rotate(std::vector<float>& x, int64_t p, int pairs, int D, const Tables& t) {
  for (int i = 0; i < pairs; ++i) {
    const auto [c, s] = t.at(p, i, D);
    // Both halves are read before either is written, since the second result still needs the old
    // x[i].
    const float lo = x[i], hi = x[i + D / 2];
    x[i] = lo * c - hi * s;
    x[i + D / 2] = hi * c + lo * s;
  }
}

class Gemma4Attn : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:sm2:1g"};
};

TEST_F(Gemma4Attn, PrepareWritesQueriesAndCacheRows) {
  struct Case {
    int D, n_head, n_kv, pairs;
    bool kv_is_v;
    int kv_type;
  };
  // The cases cover both widths, both cell types, one and two key heads, and rotations that cover
  // all or only part of a head.
  for (const Case& c : {Case{256, 2, 1, 128, false, 0}, Case{256, 4, 2, 100, false, 1}, Case{512, 2, 1, 64, true, 0},
                        Case{512, 2, 1, 64, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.D) + " kv_type " + std::to_string(c.kv_type) + " kv=v " + std::to_string(c.kv_is_v));
    const int rows = 3, D = c.D;
    const float eps = 1e-6f;
    // Position 0 uses the first row of both tables, 300 needs a coarse row other than the first,
    // and 1030 lies past the ring's 1024 slots, so it wraps.
    const std::vector<int32_t> positions = {0, 300, 1030};
    const int64_t capacity = 1024;
    Tables t;
    g4::rope_tables(D, c.pairs, 10000.0, 2048, t.fine, t.coarse);
    DeviceVector<float> fine(t.fine), coarse(t.coarse);
    const int64_t qs = c.n_head * D + 7, ks = c.n_kv * D + 3;  // strides wider than the heads
    const std::vector<float> q = random_floats(rows * qs, 1), k = random_floats(rows * ks, 2), v = random_floats(rows * ks, 3);
    const std::vector<float> qn = random_floats(D, 4), kn = random_floats(D, 5);
    DeviceVector<float> dq(q), dk(k), dv(v), dqn(qn), dkn(kn), qout(static_cast<size_t>(rows * c.n_head * D));
    DeviceVector<int32_t> dpos(positions);
    // Bytes per cached element: one in fp8, two in fp16.
    const int eb = c.kv_type == 1 ? 1 : 2;
    // Two segments: rows 0 and 1 go to the dense one, row 2 to one with a row stride.
    const int64_t stride1 = (c.n_kv * D + 64) * eb;
    DeviceVector<uint8_t> k0(static_cast<size_t>(capacity * c.n_kv * D * eb)), v0(k0.n);
    DeviceVector<uint8_t> k1(static_cast<size_t>(capacity * stride1)), v1(k1.n);
    g4::Prep a;
    a.q = dq.p;
    a.k = dk.p;
    a.v = dv.p;
    a.q_stride = qs;
    a.k_stride = ks;
    a.v_stride = ks;
    a.positions = dpos.p;
    a.q_norm = dqn.p;
    a.k_norm = dkn.p;
    a.rope_fine = reinterpret_cast<const float2*>(fine.p);
    a.rope_coarse = reinterpret_cast<const float2*>(coarse.p);
    a.eps = eps;
    // The braces fill the shape by position, so the values must follow the order in which
    // AttnShape declares its fields.
    a.shape = {c.n_head, c.n_kv, D, c.pairs, c.kv_is_v ? 0 : 32, static_cast<uint8_t>(c.kv_is_v), {}, c.kv_type};
    a.q_out = qout.p;
    a.segments = 2;
    a.first_rows[1] = 2;
    // A stride of 0 means packed slots, n_kv * D elements apart. The other segment's strides are
    // in bytes: one 256-wide fp16 head gives (256 + 64) * 2 = 640.
    a.seg[0] = {reinterpret_cast<uint64_t>(k0.p), reinterpret_cast<uint64_t>(v0.p), capacity, 0, 0};
    a.seg[1] = {reinterpret_cast<uint64_t>(k1.p), reinterpret_cast<uint64_t>(v1.p), capacity, stride1, stride1};
    a.attn_prep(rows, nullptr);
    const std::vector<float> gq = qout.get();
    const std::vector<uint8_t> gk0 = k0.get(), gv0 = v0.get(), gk1 = k1.get(), gv1 = v1.get();
    // Both cell types come back as 16 bits so that one comparison serves them. Fp8 clamps to the
    // largest finite value; fp16 rounds to nearest.
    const auto stored = [&](float x) -> uint16_t {
      if (c.kv_type == 1) return __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
      return __half_as_ushort(__float2half_rn(x));
    };
    // Here at counts elements, not bytes, hence the doubling for fp16.
    const auto read = [&](const std::vector<uint8_t>& ring, int64_t at) -> uint16_t {
      if (c.kv_type == 1) return ring[static_cast<size_t>(at)];
      uint16_t h;
      std::memcpy(&h, &ring[static_cast<size_t>(2 * at)], 2);
      return h;
    };
    for (int r = 0; r < rows; ++r) {
      const int64_t p = positions[r];
      for (int h = 0; h < c.n_head; ++h) {
        std::vector<float> want = norm_head(&q[r * qs + h * D], D, eps, qn.data());
        rotate(want, p, c.pairs, D, t);
        // The query output is packed, with no gap between heads or rows, although the input rows
        // have a wider stride.
        for (int e = 0; e < D; ++e) ASSERT_EQ(gq[(r * c.n_head + h) * D + e], want[e]) << r << " " << h << " " << e;
      }
      const int64_t slot = p % capacity;
      // Pins the wrap: 1030 % 1024 is 6. Changing the positions or the capacity must keep a
      // wrapped row here.
      EXPECT_EQ(slot, r == 2 ? 6 : p);
      for (int h = 0; h < c.n_kv; ++h) {
        // When keys are values, the cache holds the head normalised only. The weight and the
        // rotation are left to derive_keys, which has its own test below.
        std::vector<float> key = norm_head(&k[r * ks + h * D], D, eps, c.kv_is_v ? nullptr : kn.data());
        if (!c.kv_is_v) rotate(key, p, c.pairs, D, t);
        const std::vector<float> value = norm_head(&v[r * ks + h * D], D, eps, nullptr);
        for (int e = 0; e < D; ++e) {
          // The byte stride is divided by eb to index elements: in the 640-byte case, slot 6
          // starts at element 1920.
          const int64_t at = r < 2 ? (slot * c.n_kv + h) * D + e : stride1 / eb * slot + h * D + e;
          ASSERT_EQ(read(r < 2 ? gk0 : gk1, at), stored(key[e])) << r << " " << h << " " << e;
          if (!c.kv_is_v) {
            ASSERT_EQ(read(r < 2 ? gv0 : gv1, at), stored(value[e])) << r << " " << h << " " << e;
          }
        }
      }
    }
    if (c.kv_is_v) {
      // This count relies on the buffer starting out as zeros.
      EXPECT_EQ(std::count(gv0.begin(), gv0.end(), 0), static_cast<long>(gv0.size()));  // no values
    }
  }
}

TEST_F(Gemma4Attn, QueriesOnlyLeaveTheCacheAlone) {
  const int D = 256;
  Tables t;
  g4::rope_tables(D, 128, 10000.0, 256, t.fine, t.coarse);
  DeviceVector<float> fine(t.fine), coarse(t.coarse), q(random_floats(2 * D, 9)), qout(2 * D);
  DeviceVector<int32_t> pos(std::vector<int32_t>{5});
  // A nonzero fill, so that stray zeros would show in the count as well.
  DeviceVector<uint16_t> ring(64 * D, 0x3c00);
  g4::Prep a;
  a.q = q.p;
  a.q_stride = 2 * D;
  a.positions = pos.p;
  a.rope_fine = reinterpret_cast<const float2*>(fine.p);
  a.rope_coarse = reinterpret_cast<const float2*>(coarse.p);
  a.eps = 1e-6f;
  a.shape = {2, 1, D, 128, 32, 0, {}, 0};
  a.q_out = qout.p;
  // Keys and values share one ring, so a single check catches a write to either.
  a.seg[0] = {reinterpret_cast<uint64_t>(ring.p), reinterpret_cast<uint64_t>(ring.p), 64, 0, 0};
  a.queries_only = 1;
  a.attn_prep(1, nullptr);
  const std::vector<uint16_t> r = ring.get();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0x3c00), static_cast<long>(r.size()));
  // The same seed gives the same input again. The temporary lives until the end of the statement,
  // long enough for norm_head to read the second head from it.
  std::vector<float> want = norm_head(&random_floats(2 * D, 9)[D], D, 1e-6f, nullptr);
  rotate(want, 5, 128, D, t);
  EXPECT_EQ(qout.get()[D + 17], want[17]);
}

TEST_F(Gemma4Attn, DerivedKeysOfKeysAreValuesLayers) {
  for (int kv_type : {0, 1}) {
    for (int D : {256, 512}) {
      SCOPED_TRACE(std::to_string(D) + " " + std::to_string(kv_type));
      const int n_kv = 2, positions = 5, pairs = D / 8;
      const int64_t capacity = 4;  // positions 4 reads slot 0 again
      Tables t;
      g4::rope_tables(D, pairs, 1e6, positions, t.fine, t.coarse);
      DeviceVector<float> fine(t.fine), coarse(t.coarse), kn(random_floats(D, 3));
      const std::vector<float> vals = random_floats(static_cast<size_t>(capacity * n_kv * D), 4, -3.0f, 3.0f);
      std::vector<uint8_t> ring(vals.size() * (kv_type == 1 ? 1 : 2));
      // What a cell reads back as after rounding. The reference must start from this, not from
      // vals, to match bit for bit.
      std::vector<float> cached(vals.size());
      for (size_t i = 0; i < vals.size(); ++i) {
        if (kv_type == 1) {
          ring[i] = __nv_cvt_float_to_fp8(vals[i], __NV_SATFINITE, __NV_E4M3);
          cached[i] = __half2float(__half(__nv_cvt_fp8_to_halfraw(ring[i], __NV_E4M3)));
        } else {
          const uint16_t h = __half_as_ushort(__float2half_rn(vals[i]));
          std::memcpy(&ring[2 * i], &h, 2);
          cached[i] = __half2float(__ushort_as_half(h));
        }
      }
      DeviceVector<uint8_t> dring(ring);
      DeviceVector<__half> k16(static_cast<size_t>(positions * n_kv * D)), v16(k16.n);
      g4::SegKv seg{reinterpret_cast<uint64_t>(dring.p), 0, capacity, 0, 0};
      const g4::AttnShape shape{4, n_kv, D, pairs, 0, 1, {}, kv_type};
      // Expanded values are asked for only with an fp8 cache; the other pairings are refused, as
      // the last test checks.
      seg.derive_keys(kn.p, {fine.p, coarse.p}, shape, kv_type, positions, k16.p, kv_type == 1 ? v16.p : nullptr,
                      nullptr);
      const std::vector<__half> gk = k16.get(), gv = v16.get();
      const std::vector<float> w = random_floats(D, 3);
      for (int p = 0; p < positions; ++p)
        for (int h = 0; h < n_kv; ++h) {
          // Position 4 reads the same cells as position 0 but is rotated by 4, so its keys differ.
          // For D 256 and head 1 it reads from element 256 and its output starts at 2304.
          const float* src = &cached[((p % capacity) * n_kv + h) * D];
          std::vector<float> key(D);
          for (int e = 0; e < D; ++e) key[e] = src[e] * w[e];
          rotate(key, p, pairs, D, t);
          for (int e = 0; e < D; ++e) {
            const size_t at = static_cast<size_t>((p * n_kv + h) * D + e);
            ASSERT_EQ(__half_as_ushort(gk[at]), __half_as_ushort(__float2half_rn(key[e]))) << p << " " << h << " " << e;
            if (kv_type == 1) {
              // Every E4M3 value is exact in fp16, so the expanded values must equal the cached
              // ones with no rounding.
              ASSERT_EQ(__half2float(gv[at]), src[e]);
            }
          }
        }
    }
  }
}

TEST_F(Gemma4Attn, Refusals) {
  // An empty string means nothing was thrown. Exceptions of other types pass through and fail the
  // test.
  const auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  g4::SegKv seg;
  const std::string derive = "gemma4 derive_keys: not a layer whose keys are its values, or v16 against the cache type";
  // A non-null address with no memory behind it: the refusal has to come before any use of it.
  __half* some = reinterpret_cast<__half*>(16);
  // In turn: a layer whose keys are not its values, an fp16 cache given v16, and an fp8 cache
  // without it.
  EXPECT_EQ(message([&] { seg.derive_keys(nullptr, {}, {2, 1, 256, 64, 0, 0, {}, 0}, 0, 4, some, nullptr, nullptr); }),
            derive);
  EXPECT_EQ(message([&] { seg.derive_keys(nullptr, {}, {2, 1, 256, 64, 0, 1, {}, 0}, 0, 4, some, some, nullptr); }),
            derive);
  EXPECT_EQ(message([&] { seg.derive_keys(nullptr, {}, {2, 1, 256, 64, 0, 1, {}, 1}, 1, 4, some, nullptr, nullptr); }),
            derive);
  const std::string shape = "gemma4 attention: unsupported shape";
  // In turn: 33 heads, a width of 384, no key heads, 3 heads over 2 key heads, which do not divide
  // evenly, and 129 pairs where a 256-wide head has 128.
  for (const g4::AttnShape& s : {g4::AttnShape{33, 1, 256, 0, 0, 0, {}, 0}, g4::AttnShape{2, 1, 384, 0, 0, 0, {}, 0},
                                 g4::AttnShape{2, 0, 256, 0, 0, 0, {}, 0}, g4::AttnShape{3, 2, 256, 0, 0, 0, {}, 0},
                                 g4::AttnShape{2, 1, 256, 129, 0, 0, {}, 0}}) {
    // Only the shape is set, so the shape must be checked before the inputs are used.
    g4::Prep a;
    a.shape = s;
    EXPECT_EQ(message([&] { a.attn_prep(1, nullptr); }), shape);
  }
  g4::Prep none;  // no rows: nothing is checked or launched
  EXPECT_EQ(message([&] { none.attn_prep(0, nullptr); }), "");
}

}  // namespace
}  // namespace trevik::test
