// KV append, the conversions, gathers, SwiGLU forms and blob dequantisation against CPU models.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/gemm8/i8_gemm.h"
#include "kernels/qsa/qsa_records.h"
#include "models.h"
#include "prefill/kernels/prefill_kernels.h"

namespace {

using namespace prefill_test;
namespace pf = trevik::prefill;
using trevik::kernels::KvHostPools;

// The 8-bit form of one group of 64 values: the f16 scale and the codes made with it.
void kv8_model(const float* x, uint16_t& scale, int8_t* q) {
  float amax = 0;
  for (int i = 0; i < 64; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  scale = f16(amax / 127.0f);
  const float s = hf(scale);
  for (int i = 0; i < 64; ++i) q[i] = s > 0 ? q8(x[i] / s) : 0;
}

struct KvPools {
  int64_t cells, block_len;
  std::vector<uint16_t> k16, v16, ks, vs;
  std::vector<int8_t> k8, v8;
  KvPools(int64_t cells_, int64_t len)
      : cells(cells_),
        block_len(len),
        k16(static_cast<size_t>(cells_ * 2 * len * 256), 0xAAAA),
        v16(k16),
        ks(static_cast<size_t>(cells_ * 2 * len * 4), 0xAAAA),
        vs(ks),
        k8(k16.size(), 55),
        v8(k8) {}
};

TEST(PrefillKvAppend, WritesEveryCopyInBothForms) {
  const int64_t len = 4, tokens = 7, base = 2;  // positions 2..8 cross blocks 0, 1 and 2
  const std::vector<int32_t> table = {1, -1, 0};  // block 1 is not resident
  const int64_t blocks = 3;
  for (bool f32 : {false, true})
    for (bool bits16 : {true, false}) {
      auto k = random_floats(static_cast<size_t>(tokens * 512), 51u, -3, 3);
      auto v = random_floats(k.size(), 52u, -70000, 70000);
      std::fill(k.begin() + 512 + 64, k.begin() + 512 + 128, 0.0f);  // a group of zeros
      k[700] = 1e-6f, k[701] = -2e-6f;  // a small group: subnormal f16 scale
      std::fill(k.begin() + 704, k.begin() + 768, 1e-6f);
      std::vector<uint16_t> kb(k.size()), vb(v.size());
      for (size_t i = 0; i < k.size(); ++i) {
        kb[i] = bf16(k[i]), vb[i] = bf16(v[i]);
        if (!f32) k[i] = bf(kb[i]), v[i] = bf(vb[i]);
      }
      KvPools vram(2, len), host_a(blocks, len), host_b(blocks, len);
      Dev<uint16_t> dk16(vram.k16), dv16(vram.v16), dks(vram.ks), dvs(vram.vs);
      Dev<int8_t> dk8(vram.k8), dv8(vram.v8);
      Dev<uint16_t> ak16(host_a.k16), av16(host_a.v16), aks(host_a.ks), avs(host_a.vs);
      Dev<int8_t> ak8(host_a.k8), av8(host_a.v8);
      Dev<uint16_t> bk16(host_b.k16), bv16(host_b.v16), bks(host_b.ks), bvs(host_b.vs);
      Dev<int8_t> bk8(host_b.k8), bv8(host_b.v8);
      KvHostPools pa{ak16.p, av16.p, ak8.p, av8.p, aks.p, avs.p};
      KvHostPools pb{bk16.p, bv16.p, bk8.p, bv8.p, bks.p, bvs.p};
      Dev<int32_t> dtable(table);
      Dev<float> fk(k), fv(v);
      Dev<uint16_t> hk(kb), hv(vb);
      uint16_t* k16 = bits16 ? dk16.p : nullptr;
      uint16_t* v16 = bits16 ? dv16.p : nullptr;
      if (f32)
        pf::kv_append(fk.p, fv.p, tokens, base, dtable.p, len, k16, v16, dk8.p, dv8.p, dks.p, dvs.p, nullptr, &pa, &pb);
      else
        pf::kv_append(hk.p, hv.p, tokens, base, dtable.p, len, k16, v16, dk8.p, dv8.p, dks.p, dvs.p, nullptr, &pa, &pb);
      // Expected pools.
      KvPools want_vram(2, len), want_host(blocks, len);
      for (int64_t t = 0; t < tokens; ++t) {
        const int64_t p = base + t, b = p / len, o = p % len, cell = table[static_cast<size_t>(b)];
        for (int h = 0; h < 2; ++h)
          for (int kv = 0; kv < 2; ++kv) {
            const float* x = (kv ? v : k).data() + t * 512 + h * 256;
            for (int g = 0; g < 4; ++g) {
              uint16_t scale;
              int8_t q[64];
              kv8_model(x + 64 * g, scale, q);
              for (int d = 0; d < 64; ++d) {
                const int64_t hi = ((2 * b + h) * len + o) * 256 + 64 * g + d;
                const int64_t vi = ((2 * cell + h) * len + o) * 256 + 64 * g + d;
                if (bits16) {
                  (kv ? want_host.v16 : want_host.k16)[static_cast<size_t>(hi)] = f16(x[64 * g + d]);
                  if (cell >= 0) (kv ? want_vram.v16 : want_vram.k16)[static_cast<size_t>(vi)] = f16(x[64 * g + d]);
                } else {
                  (kv ? want_host.v8 : want_host.k8)[static_cast<size_t>(hi)] = q[d];
                  if (cell >= 0) (kv ? want_vram.v8 : want_vram.k8)[static_cast<size_t>(vi)] = q[d];
                }
              }
              if (!bits16) {
                (kv ? want_host.vs : want_host.ks)[static_cast<size_t>(((2 * b + h) * len + o) * 4 + g)] = scale;
                if (cell >= 0) (kv ? want_vram.vs : want_vram.ks)[static_cast<size_t>(((2 * cell + h) * len + o) * 4 + g)] = scale;
              }
            }
          }
      }
      const std::string where = std::string(f32 ? "f32" : "bf16") + (bits16 ? " 16-bit" : " 8-bit");
      EXPECT_EQ(dk16.get(), want_vram.k16) << where;
      EXPECT_EQ(dv16.get(), want_vram.v16) << where;
      EXPECT_EQ(dk8.get(), want_vram.k8) << where;
      EXPECT_EQ(dv8.get(), want_vram.v8) << where;
      EXPECT_EQ(dks.get(), want_vram.ks) << where;
      EXPECT_EQ(dvs.get(), want_vram.vs) << where;
      for (auto* set : {&ak16, &bk16}) EXPECT_EQ(set->get(), want_host.k16) << where;
      for (auto* set : {&av16, &bv16}) EXPECT_EQ(set->get(), want_host.v16) << where;
      for (auto* set : {&ak8, &bk8}) EXPECT_EQ(set->get(), want_host.k8) << where;
      for (auto* set : {&av8, &bv8}) EXPECT_EQ(set->get(), want_host.v8) << where;
      for (auto* set : {&aks, &bks}) EXPECT_EQ(set->get(), want_host.ks) << where;
      if (!bits16) {
        // Zeros give scale 0 and codes 0; the tiny group's largest values clamp to +-127.
        const auto got = dk8.get();
        EXPECT_EQ(got[static_cast<size_t>(((2 * 1 + 0) * len + 3) * 256 + 64)], 0);
      }
    }
}

TEST(PrefillKvAppend, NoTokensNoLaunchAndAbsentPoolsSkipped) {
  const int64_t len = 2;
  const std::vector<int32_t> table = {-1};
  Dev<int32_t> dtable(table);
  Dev<uint16_t> k(std::vector<uint16_t>(512, bf16(1.0f)));
  Dev<uint16_t> host_k(2 * len * 256, 7), host_v(2 * len * 256, 7), vram(2 * len * 256, 7);
  KvHostPools only_16{host_k.p, host_v.p, nullptr, nullptr, nullptr, nullptr};
  pf::kv_append(k.p, k.p, 0, 0, dtable.p, len, vram.p, vram.p, nullptr, nullptr, nullptr, nullptr, nullptr, &only_16,
                nullptr);
  EXPECT_EQ(host_k.get(), std::vector<uint16_t>(host_k.n, 7));
  // 8-bit form with a set that has only 16-bit pools: nothing is written anywhere.
  pf::kv_append(k.p, k.p, 1, 0, dtable.p, len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &only_16,
                nullptr);
  EXPECT_EQ(host_k.get(), std::vector<uint16_t>(host_k.n, 7));
}

TEST(PrefillBlob, DequantisesEveryCodeAndScale) {
  for (int geometry : {0, 1}) {
    GeometryScope scope(geometry);
    const pf::Geometry g = pf::current_geometry();
    const int64_t gu_bytes = 2 * g.ffn * g.width / 4, down_bytes = g.width * g.ffn / 4;
    std::vector<uint8_t> blob(static_cast<size_t>(pf::blob_bytes(g)));
    std::mt19937 rng(61u + geometry);
    for (int64_t i = 0; i < gu_bytes + down_bytes; ++i) blob[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
    const int64_t n_scales = (gu_bytes + down_bytes) / 16;
    for (int64_t s = 0; s < n_scales; ++s) {
      const uint16_t h = s % 97 == 0 ? 0 : f16(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 256.0f);
      blob[static_cast<size_t>(gu_bytes + down_bytes + 2 * s)] = static_cast<uint8_t>(h);
      blob[static_cast<size_t>(gu_bytes + down_bytes + 2 * s + 1)] = static_cast<uint8_t>(h >> 8);
    }
    Dev<uint8_t> dblob(blob);
    Dev<uint16_t> gu(static_cast<size_t>(4 * gu_bytes)), down(static_cast<size_t>(4 * down_bytes));
    pf::blob_dequant_f16(dblob.p, gu.p, down.p, nullptr);
    const auto got_gu = gu.get(), got_down = down.get();
    for (int64_t i = 0; i < gu_bytes + down_bytes; ++i) {
      const int64_t s = i / 16;
      const uint8_t* sb = &blob[static_cast<size_t>(gu_bytes + down_bytes + 2 * s)];
      const float scale = hf(static_cast<uint16_t>(sb[0] | sb[1] << 8));
      for (int k = 0; k < 4; ++k) {
        const uint16_t want = f16(scale * static_cast<float>(((blob[static_cast<size_t>(i)] >> (2 * k)) & 3) - 1));
        const uint16_t got = i < gu_bytes ? got_gu[static_cast<size_t>(4 * i + k)]
                                          : got_down[static_cast<size_t>(4 * (i - gu_bytes) + k)];
        ASSERT_EQ(got, want) << geometry << " byte " << i << " k " << k;
      }
    }
  }
}

TEST(PrefillSwiglu, InterleavedAndInt8FormsEqualTheirModels) {
  GeometryScope scope(1);
  const int64_t tokens = 3, f = 512;
  auto gu = random_floats(static_cast<size_t>(tokens * 2 * f), 71u, -6, 6);
  gu[1] = 1e6f, gu[0] = 10.0f;   // beyond the f16 range: clamped
  gu[3] = NAN;                   // NaN passes through
  Dev<float> dgu(gu);
  Dev<uint16_t> out(static_cast<size_t>(tokens * f));
  pf::swiglu_interleaved(dgu.p, out.p, tokens, nullptr);
  const auto got = out.get();
  auto clamp16 = [](float v) { return std::isnan(v) ? v : std::fmin(std::fmax(v, -65504.0f), 65504.0f); };
  for (int64_t e = 0; e < tokens * f; ++e) {
    const int64_t t = e / f, u = e % f;
    const float v = gu[static_cast<size_t>(t * 2 * f + 2 * u + 1)] * silu(gu[static_cast<size_t>(t * 2 * f + 2 * u)]);
    ASSERT_EQ(got[static_cast<size_t>(e)], f16(clamp16(v))) << e;
  }
  EXPECT_EQ(got[0], f16(65504.0f));
  // The int8 form, with n = F by default and an explicit n; row 1 all zero.
  for (int64_t n : {int64_t{0}, int64_t{136}}) {
    const int64_t cols = n > 0 ? n : f;
    auto gate = random_bf16(static_cast<size_t>(tokens * cols), 72u, -5, 5);
    auto up = random_bf16(gate.size(), 73u, -5, 5);
    std::fill(up.begin() + cols, up.begin() + 2 * cols, 0);
    Dev<uint16_t> dg(gate), du(up);
    const int64_t plane_bytes = static_cast<const char*>(trevik::prefill::i8::i8_plane_scales(nullptr, tokens, cols)) -
                                static_cast<const char*>(nullptr);
    Dev<int8_t> plane(static_cast<size_t>(plane_bytes + 4 * tokens));
    pf::swiglu_pair_i8(dg.p, du.p, plane.p, tokens, nullptr, n);
    const auto bytes = plane.get();
    for (int64_t t = 0; t < tokens; ++t) {
      std::vector<float> v(static_cast<size_t>(cols));
      float amax = 0;
      for (int64_t c = 0; c < cols; ++c) {
        const size_t i = static_cast<size_t>(t * cols + c);
        v[static_cast<size_t>(c)] = hf(f16(clamp16(silu(bf(gate[i])) * bf(up[i]))));
        amax = std::fmax(amax, std::fabs(v[static_cast<size_t>(c)]));
      }
      const float inv = amax == 0 ? 0 : 127.0f / amax;
      for (int64_t c = 0; c < cols; ++c)
        ASSERT_EQ(bytes[static_cast<size_t>(t * cols + c)], q8(v[static_cast<size_t>(c)] * inv)) << n << " " << t << " " << c;
      float scale;
      std::memcpy(&scale, &bytes[static_cast<size_t>(plane_bytes + 4 * t)], 4);
      EXPECT_EQ(scale, amax / 127.0f);
      if (t == 1) {
        EXPECT_EQ(scale, 0.0f);
      }
    }
  }
}

TEST(PrefillConvert, GathersCopiesAndConversionsAreExact) {
  const int64_t width = 24, tokens = 5;
  const auto src = random_bf16(static_cast<size_t>(9 * width), 81u);
  const std::vector<int32_t> idx = {8, 0, 3, 3, 5};
  Dev<uint16_t> dsrc(src), dst(static_cast<size_t>(tokens * width));
  Dev<int32_t> didx(idx);
  pf::gather_rows16(dsrc.p, didx.p, dst.p, tokens, width, nullptr);
  const auto gathered = dst.get();
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t c = 0; c < width; ++c)
      ASSERT_EQ(gathered[static_cast<size_t>(t * width + c)], src[static_cast<size_t>(idx[static_cast<size_t>(t)] * width + c)]);

  const int64_t n = 70001;  // past the grid caps: the grid-stride loops cover the rest
  std::vector<int32_t> ints(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ints[static_cast<size_t>(i)] = static_cast<int32_t>(i * 2654435761u);
  Dev<int32_t> di(ints), dcopy(static_cast<size_t>(n));
  pf::copy_i32(dcopy.p, di.p, n, nullptr);
  EXPECT_EQ(dcopy.get(), ints);

  auto x = random_floats(static_cast<size_t>(n), 82u, -1e5, 1e5);
  x[3] = 70000.0f;
  Dev<float> dx(x);
  Dev<uint16_t> h(static_cast<size_t>(n)), b(static_cast<size_t>(n));
  pf::to_f16(dx.p, h.p, n, nullptr);
  pf::to_bf16(dx.p, b.p, n, nullptr);
  const auto hv = h.get(), bv = b.get();
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(hv[static_cast<size_t>(i)], f16(x[static_cast<size_t>(i)])) << i;
    ASSERT_EQ(bv[static_cast<size_t>(i)], bf16(x[static_cast<size_t>(i)])) << i;
  }
  EXPECT_EQ(hv[3], 0x7C00);  // 70000 overflows to infinity
  // f16 back to f32: full groups of eight and a last partial group.
  for (int64_t m : {int64_t{16}, int64_t{8 * 300 + 5}}) {
    Dev<float> back(static_cast<size_t>(m) + 1, -1.0f);
    pf::h_to_f(h.p, back.p, m, nullptr);
    const auto got = back.get();
    for (int64_t i = 0; i < m; ++i)
      ASSERT_EQ(got[static_cast<size_t>(i)], hf(hv[static_cast<size_t>(i)])) << i;
    EXPECT_EQ(got[static_cast<size_t>(m)], -1.0f);
  }
  // Nothing to do for n = 0.
  pf::to_f16(dx.p, h.p, 0, nullptr);
  pf::copy_i32(dcopy.p, di.p, 0, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
